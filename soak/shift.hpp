// How far one sample of wall times lies from another: the Hodges-Lehmann estimate of the shift
// (the median of every difference after - before) with its distribution-free interval, read off
// the null distribution of the rank-sum statistic U (compare_stats.hpp). Soaks have thousands of
// runs a side, so the m * n differences are never made: the k-th smallest of them is selected
// from the two sorted samples in O((m + n) log(m + n)) per step, O(log(m * n)) steps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace soak {

// The ends of the interval of a shift, in the unit of the samples.
struct ShiftInterval {
  double low = 0;
  double high = 0;
};

struct LocationShift {
  double estimate = 0;  // the median of the m * n differences after - before
  // At the soak's confidence: from the C-th smallest difference to the C-th largest, C the
  // largest count with P(U <= C - 1) <= (1 - confidence) / 2. nullopt when no such C exists:
  // the samples are too small for an interval at that confidence (2 and 2 values, 3 and 3).
  std::optional<ShiftInterval> interval;
  bool exact = false;  // C from the exact distribution of U, else the normal approximation
};

// The shift of `after` against `before`, both non-empty. C is exact where rank_sum_exact says so;
// otherwise C = floor(m * n / 2 + 0.5 - z * sqrt(var U)), with the tie-corrected variance of U and
// the continuity correction of the rank-sum test, so that the interval leaves 0 out about where
// that test shows a change.
LocationShift hodges_lehmann(std::vector<double> before, std::vector<double> after);

// The k-th smallest (k from 1 to m * n) of the differences after[j] - before[i] over every pair,
// from the two samples sorted in ascending order, neither empty.
double kth_difference(const std::vector<double>& before_sorted,
                      const std::vector<double>& after_sorted, std::uint64_t k);

}  // namespace soak
