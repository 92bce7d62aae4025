// The arithmetic of a soak: how sure a share of runs is (the Wilson score interval), the
// percentiles of wall times, and how shares are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// The two-sided 95 % interval of a share, both ends from 0 to 1.
struct Interval {
  double low = 0;
  double high = 0;
};

// The Wilson score interval at 95 % of the share `count` of `total` runs (total > 0). It stays
// inside [0, 1] and is meaningful at 0 of N and N of N, where the plain normal interval
// collapses to a point: 0 of N gives [0, 3.84 / (N + 3.84)].
Interval wilson_interval(std::uint64_t count, std::uint64_t total);

struct Percentiles {
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};

// The nearest-rank percentiles of `values`: the p-th is the smallest value that at least p %
// of the values do not exceed. nullopt for no values.
std::optional<Percentiles> percentiles(std::vector<double> values);

// A share from 0 to 1 in percent, without the sign: 2 significant digits and at least two
// decimals below 10 % ("0.15", "0.0038", "1.88"), one decimal from 10 % on ("96.5"), and "0"
// and "100" exactly.
std::string percent_text(double share);

}  // namespace soak
