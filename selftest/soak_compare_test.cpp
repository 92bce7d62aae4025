// duplex_soak compare: the interval of a change of share, the verdicts and their edges, the
// rank-sum test and the runs it would take.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "soak/compare_stats.hpp"

namespace {

using soak::Shift;

// ---- the interval of a change ------------------------------------------------------------------

// Expected values computed once apart from this code, with Python's standard library from the
// formulas (the Wilson interval at z = 1.959964, then Newcombe's method 10 on top). The first six
// are Newcombe's own worked examples (Statistics in Medicine 17, 1998, table II), whose
// published four decimals they match: 56/70 - 48/80 gives 0.0524 to 0.3339.
TEST(SoakCompareArithmetic, ChangeIntervalAgainstIndependentValues) {
  struct Case {
    std::uint64_t before_count, before_total, after_count, after_total;
    double diff, low, high;
  };
  const Case cases[] = {
      {48, 80, 56, 70, 0.2, 0.05243147, 0.33387265},
      {3, 10, 9, 10, 0.6, 0.17052272, 0.80901797},
      {2, 7, 6, 7, 0.57142857, 0.05822793, 0.80624964},
      {0, 29, 5, 56, 0.08928571, -0.03813715, 0.19256001},
      {0, 20, 0, 10, 0.0, -0.16112516, 0.27753280},
      {0, 20, 10, 10, 1.0, 0.67908604, 1.0},
      // Both sides without a failure, and one side without.
      {0, 100, 0, 100, 0.0, -0.03699350, 0.03699350},
      {0, 2000, 7, 2000, 0.0035, 0.00086790, 0.00720720},
      {7, 2000, 0, 2000, -0.0035, -0.00720720, -0.00086790},
      // All failing, on one side and on both.
      {20, 20, 0, 20, -1.0, -1.0, -0.77213462},
      {10, 10, 10, 10, 0.0, -0.27753280, 0.27753280},
      // The smallest soaks: one run each.
      {0, 1, 1, 1, 1.0, -0.12210872, 1.0},
      {1, 1, 1, 1, 0.0, -0.79345069, 0.79345069},
      // Very large soaks.
      {350, 100'000, 300, 100'000, -0.0005, -0.00100134, -0.00000069},
      {3'500'000, 1'000'000'000, 3'400'000, 1'000'000'000, -0.0001, -0.00010514, -0.00009486},
      // Unequal run counts, both ways round.
      {7, 2000, 1, 500, -0.0015, -0.00555653, 0.00791507},
      {1, 500, 7, 2000, 0.0015, -0.00791507, 0.00555653},
  };
  for (const Case& c : cases) {
    const soak::ShareDifference change =
        soak::share_difference(c.before_count, c.before_total, c.after_count, c.after_total);
    const std::string name = std::to_string(c.before_count) + "/" + std::to_string(c.before_total) +
                             " -> " + std::to_string(c.after_count) + "/" +
                             std::to_string(c.after_total);
    EXPECT_NEAR(change.diff, c.diff, 1e-8) << name;
    EXPECT_NEAR(change.low, c.low, 1e-8) << name;
    EXPECT_NEAR(change.high, c.high, 1e-8) << name;
  }
}

TEST(SoakCompareArithmetic, VerdictEdges) {
  // An interval that touches zero shows no change; one just past it does.
  const double tiny = 1e-12;
  EXPECT_EQ(soak::shift_of({-0.01, -0.02, 0.0}), Shift::none);
  EXPECT_EQ(soak::shift_of({-0.01, -0.02, -tiny}), Shift::down);
  EXPECT_EQ(soak::shift_of({0.01, 0.0, 0.02}), Shift::none);
  EXPECT_EQ(soak::shift_of({0.01, tiny, 0.02}), Shift::up);
  EXPECT_EQ(soak::shift_of({0.0, -0.02, 0.02}), Shift::none);

  // The last count on one side of each edge and the first on the other, found apart from this
  // code with the same computation as above: 350 of 100000 before, then after 300 is better
  // (high -0.0000006929) and 301 is not (high +0.0000097105); 403 shows no change (low
  // -0.0000072255) and 404 is worse (low +0.0000024369). Likewise 7 of 2000 before: 1 and 2,
  // 16 and 17; and 0 of 100 before: 4 and 5 after.
  struct Case {
    std::uint64_t before_count, before_total, after_count;
    Shift shift;
  };
  const Case cases[] = {
      {350, 100'000, 300, Shift::down}, {350, 100'000, 301, Shift::none},
      {350, 100'000, 403, Shift::none}, {350, 100'000, 404, Shift::up},
      {7, 2000, 1, Shift::down},        {7, 2000, 2, Shift::none},
      {7, 2000, 16, Shift::none},       {7, 2000, 17, Shift::up},
      {0, 100, 4, Shift::none},         {0, 100, 5, Shift::up},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(soak::shift_of(soak::share_difference(c.before_count, c.before_total, c.after_count,
                                                    c.before_total)),
              c.shift)
        << c.before_count << " -> " << c.after_count << " of " << c.before_total;
  }

}

// The runs each side needs to show a change to half the before share, two-sided 5 %, power
// 80 %: computed apart from this code with Python's standard library from the formula, rounded
// up (13418.72 -> 13419).
TEST(SoakCompareArithmetic, RunsToShowAChange) {
  const std::pair<double, double> cases[] = {
      {0.0035, 13419}, {0.01, 4673}, {0.1, 435}, {0.5, 58}, {1.0, 11}, {1e-6, 47093242},
  };
  for (const auto& [before, runs] : cases) {
    EXPECT_EQ(soak::runs_to_show(before, before / 2), runs) << before;
  }
  EXPECT_EQ(soak::runs_to_show(0, 0), std::nullopt);
  EXPECT_EQ(soak::runs_to_show(0.25, 0.25), std::nullopt);
}

// ---- the rank-sum test -------------------------------------------------------------------------

// `m` distinct values of which exactly `u` pairs exceed one of the `n` values 0, 2, 4, ...
std::vector<std::vector<double>> samples_with_u(std::size_t m, std::size_t n, std::size_t u) {
  std::vector<double> first;
  std::vector<double> second;
  for (std::size_t j = 0; j < n; ++j) second.push_back(2.0 * static_cast<double>(j));
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t above = std::min(n, u);  // the second's values this one exceeds
    u -= above;
    first.push_back(2.0 * static_cast<double>(above) - 1 - 0.01 * static_cast<double>(i));
  }
  return {first, second};
}

TEST(SoakCompareArithmetic, RankSumTestAgainstKnownValues) {
  // Hollander and Wolfe (1973), p. 69, permeability of the human chorioamnion: W = 35, one-sided
  // p = 0.1272; exactly 382 of the 3003 orderings, so two-sided 764 / 3003.
  const soak::RankSum small = soak::rank_sum_test(
      {0.80, 0.83, 1.89, 1.04, 1.45, 1.38, 1.91, 1.64, 0.73, 1.46}, {1.15, 0.88, 0.90, 0.74, 1.21});
  EXPECT_TRUE(small.exact);
  EXPECT_EQ(small.u, 35);
  EXPECT_NEAR(small.p, 764.0 / 3003.0, 1e-12);

  // With ties: ozone in May against August (New York, 1973; R's airquality data), whose
  // published test gives W = 127.5, p = 0.0001208 by the normal approximation with the tie and
  // continuity corrections.
  const soak::RankSum tied =
      soak::rank_sum_test({41, 36, 12, 18, 28, 23, 19, 8, 7,  16, 11, 14,  18,
                           14, 34, 6,  30, 11, 1,  11, 4, 32, 23, 45, 115, 37},
                          {39, 9,  16, 78, 35, 66, 122, 89,  110, 44, 28,  65, 22,
                           59, 23, 31, 44, 21, 9,  45,  168, 73,  76, 118, 84, 85});
  EXPECT_FALSE(tied.exact);
  EXPECT_EQ(tied.u, 127.5);
  EXPECT_NEAR(tied.p, 0.0001208, 5e-8);
  // The other way round: U is the rest of the pairs, p the same.
  EXPECT_EQ(
      soak::rank_sum_test({1, 2, 2, 3}, {2, 5}).u + soak::rank_sum_test({2, 5}, {1, 2, 2, 3}).u, 8);
}

// The tables of the test give 23 as the largest U shown at 5 %, two-sided, for two samples of
// 10: exactly, p is 0.043257 at U = 23 and 0.052426 at U = 24 (counted apart from this code).
TEST(SoakCompareArithmetic, RankSumEdgeOfFivePercent) {
  for (const auto& [u, p] : {std::pair{23, 0.04325705}, std::pair{24, 0.05242590}}) {
    const auto samples = samples_with_u(10, 10, u);
    const soak::RankSum test = soak::rank_sum_test(samples[0], samples[1]);
    EXPECT_TRUE(test.exact);
    EXPECT_EQ(test.u, u);
    EXPECT_NEAR(test.p, p, 1e-8) << "U = " << u;
    // And the mirror image, U at the other end.
    const soak::RankSum mirrored = soak::rank_sum_test(samples[1], samples[0]);
    EXPECT_EQ(mirrored.u, 100 - u);
    EXPECT_NEAR(mirrored.p, p, 1e-8) << "U = " << 100 - u;
  }
}

// Exact below 50 values a sample, the normal approximation from 50 on: 0, 1, 2, ... against
// the same shifted by 10.5 (references from Python's standard library: exact counts, and the
// approximation's formula).
TEST(SoakCompareArithmetic, RankSumExactBelowFiftyValues) {
  struct Case {
    std::size_t size;
    double u;
    double p;
    bool exact;
  };
  for (const Case& c : {Case{49, 741, 0.00095957472, true}, Case{50, 780, 0.00120942311, false}}) {
    std::vector<double> first;
    std::vector<double> second;
    for (std::size_t i = 0; i < c.size; ++i) {
      first.push_back(static_cast<double>(i));
      second.push_back(static_cast<double>(i) + 10.5);
    }
    const soak::RankSum test = soak::rank_sum_test(first, second);
    EXPECT_EQ(test.exact, c.exact) << c.size;
    EXPECT_EQ(test.u, c.u) << c.size;
    EXPECT_NEAR(test.p, c.p, 1e-10) << c.size;
  }
  // Nothing to tell: p is 1, never a number that is none.
  EXPECT_EQ(soak::rank_sum_test({5, 5, 5}, {5, 5}).p, 1.0);
  EXPECT_EQ(soak::rank_sum_test({}, {1, 2}).p, 1.0);
  EXPECT_EQ(soak::rank_sum_test({1}, {2}).p, 1.0);
}

}  // namespace
