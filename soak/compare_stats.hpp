// The arithmetic of comparing two soaks: how sure a change of share is (Newcombe's hybrid score
// interval), how many runs would show a change, and whether wall times shifted (the
// Mann-Whitney rank-sum test).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "stats.hpp"

namespace soak {

// The level of the two-sided tests of a comparison: a change is shown where the interval at the
// soak's confidence leaves zero out, so 5 % beside a 95 % interval.
inline double test_level() { return (100 - confidence.percent) / 100.0; }

// The power with which runs_to_show would show a change, in percent.
struct Power {
  int percent = 0;

  // z_b, the standard normal quantile of the power: 0.841621 at 80 %.
  double z() const { return normal_quantile(percent / 100.0); }
};
inline constexpr Power power{80};

// A change of share from before to after: `diff` is after minus before, and [low, high] its
// two-sided interval at the soak's confidence, each from -1 to 1.
struct ShareDifference {
  double diff = 0;
  double low = 0;
  double high = 0;
};

// The interval of the difference of two independent shares, built from their Wilson intervals
// (Newcombe's hybrid score interval, his method 10): with d = p_after - p_before,
//   low  = d - sqrt((p_after - L_after)^2 + (U_before - p_before)^2)
//   high = d + sqrt((U_after - p_after)^2 + (p_before - L_before)^2).
// Like the Wilson interval it stays meaningful at 0 of N and N of N.
ShareDifference share_difference(const Proportion& before, const Proportion& after);

// Which way a change went, when the test shows one.
enum class Shift { down, up, none };

// down when the whole interval lies below zero, up when it lies above, none when it holds or
// touches zero.
Shift shift_of(const ShareDifference& difference);

// The runs each of two soaks needs so that a change of share from `before` to `after` shows
// (two-sided at the test level, with `power`), by the usual sample-size formula for two
// proportions:
//   n = (z_a * sqrt(2 * m * (1 - m)) + z_b * sqrt(b * (1 - b) + a * (1 - a)))^2 / (b - a)^2
// with b = before, a = after, m = (b + a) / 2, z_a the confidence's z (1.96, the 97.5 % normal
// quantile, for two-sided 5 %) and z_b the power's (0.84 for 80 %), rounded up to whole runs.
// nullopt when the two shares are equal: no number of runs shows a change that is not there.
std::optional<double> runs_to_show(double before, double after);

// The null distribution of U, the Mann-Whitney statistic of samples of m and n values: the pairs
// in which the first sample's value is the larger, ties counted half. The rank-sum test and the
// interval of a shift of wall times (shift.hpp) both read it.
//
// The exact distribution serves while neither sample has 50 values or more and no value comes
// twice (`ties`, the sum of t^3 - t over the groups of t equal values of both samples together,
// is 0); beyond, U's normal approximation is close, and the exact count grows as the product of
// the sizes squared.
inline constexpr std::size_t exact_rank_sum_below = 50;
bool rank_sum_exact(std::size_t m, std::size_t n, double ties);

// P(U <= u) for u = 0 .. m * n, for samples without ties, every ordering equally likely.
std::vector<double> rank_sum_cdf(std::size_t m, std::size_t n);

// The variance of U about its mean m * n / 2, with the tie correction:
// m * n / 12 * ((m + n + 1) - ties / ((m + n) * (m + n - 1))).
double rank_sum_variance(std::size_t m, std::size_t n, double ties);

// The Mann-Whitney rank-sum test of two samples, two-sided.
struct RankSum {
  double u = 0;  // of the first sample: the pairs in which its value is the larger, ties half
  double p = 1;
  bool exact = false;  // p from the exact distribution of U, else the normal approximation
};

// Exact where rank_sum_exact says so: the p value is then twice the smaller tail of U's
// distribution, counted over every ordering of the two samples. Otherwise U's normal approximation
// with the tie correction of its variance and a continuity correction of 0.5. p is 1 where the test
// cannot tell (an empty sample, every value the same).
RankSum rank_sum_test(const std::vector<double>& first, const std::vector<double>& second);

}  // namespace soak
