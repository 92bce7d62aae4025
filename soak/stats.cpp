/*
 * Computes normal quantiles, Wilson intervals of shares and nearest-rank percentiles;
 * `proportion_of` rests on `wilson_interval`, which takes its z from the one shared confidence
 * level.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>

#include <boost/math/distributions/normal.hpp>

namespace soak {

double normal_quantile(double p) {
  return boost::math::quantile(boost::math::normal_distribution<double>(), p);
}

double ConfidenceLevel::z() const { return normal_quantile(1 - (1 - level()) / 2); }

// `total` must be above 0, since the share divides by it.
Interval wilson_interval(std::uint64_t count, std::uint64_t total) {
  const double z = confidence.z();
  const auto n = static_cast<double>(total);
  const double p = static_cast<double>(count) / n;
  const double z2 = z * z;
  const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
  const double half = z / (1 + z2 / n) * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
  // At 0 of N and N of N one end is exactly 0 or 1; rounding must not move it.
  const double low = count == 0 ? 0.0 : std::max(0.0, centre - half);
  // The clamp to [0, 1] absorbs rounding for the other counts.
  const double high = count == total ? 1.0 : std::min(1.0, centre + half);
  return {low, high};
}

Proportion proportion_of(std::uint64_t count, std::uint64_t runs) {
  return {count, runs, static_cast<double>(count) / static_cast<double>(runs),
          wilson_interval(count, runs)};
}

// Taken by value, so sorting leaves the caller's order alone.
std::optional<Percentiles> percentiles(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto at = [&](double p) {
    // Rank ceil(p / 100 * n), counted from 1; the small allowance keeps 0.9 * 10 at rank 9.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()) - 1e-9);
    // Rank to index: of 10 values, p50 is rank 5 (index 4) and p99 is ceil(9.9) = 10 (index 9). A
    // single value serves as each percentile.
    const auto index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
    return values[std::min(index, values.size() - 1)];
  };
  return Percentiles{at(50), at(90), at(99), values.back()};
}

}  // namespace soak
