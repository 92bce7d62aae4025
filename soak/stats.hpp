// The arithmetic of one soak: the confidence of every interval the soak shows, how sure a share
// of runs is (the Wilson score interval) and the percentiles of wall times.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace soak {

// The confidence of every interval the soak shows, in percent. A change is shown where an
// interval of it leaves zero out, so the tests a comparison makes are two-sided at
// 100 - `percent` %. The texts come from `percent` (texts.hpp).
struct ConfidenceLevel {
  int percent = 0;

  double level() const { return percent / 100.0; }
  // The standard normal quantile of a two-sided interval at that confidence,
  // Phi^-1(1 - (1 - level) / 2): 1.959964 at 95 %.
  double z() const;
};
inline constexpr ConfidenceLevel confidence{95};

// The standard normal quantile Phi^-1(p), 0 < p < 1 (Boost.Math's).
double normal_quantile(double p);

// The two-sided interval of a share at the soak's confidence, both ends from 0 to 1.
struct Interval {
  double low = 0;
  double high = 0;
};

// The Wilson score interval of the share `count` of `total` runs (total > 0). It stays inside
// [0, 1] and is meaningful at 0 of N and N of N, where the plain normal interval collapses to a
// point: 0 of N gives [0, z^2 / (N + z^2)], at 95 % [0, 3.84 / (N + 3.84)].
Interval wilson_interval(std::uint64_t count, std::uint64_t total);

// `count` of `runs` runs, with their share and its Wilson interval.
struct Proportion {
  std::uint64_t count = 0;
  std::uint64_t runs = 0;
  double share = 0;
  Interval interval;
};

// The proportion of `count` among `runs` runs (runs > 0).
Proportion proportion_of(std::uint64_t count, std::uint64_t runs);

struct Percentiles {
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};

// The nearest-rank percentiles of `values`: the p-th is the smallest value that at least p %
// of the values do not exceed. nullopt for no values.
std::optional<Percentiles> percentiles(std::vector<double> values);

}  // namespace soak
