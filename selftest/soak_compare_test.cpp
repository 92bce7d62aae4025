// duplex_soak compare: the interval of a change of share, the verdicts and their edges, the
// rank-sum test, the runs it would take, the notes on unlike soaks, the table, the JSON and the
// picture; then the program itself with good and bad input and --fail-if-worse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/compare.hpp"
#include "../soak/compare_stats.hpp"
#include "../soak/compare_table.hpp"
#include "../soak/model.hpp"
#include "../soak/shift.hpp"
#include "../soak/summary.hpp"
#include "../soak/svg.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "soak_program.hpp"
#include "standin_env.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using soak::RunClass;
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
        soak::share_difference(soak::proportion_of(c.before_count, c.before_total),
                               soak::proportion_of(c.after_count, c.after_total));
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
    EXPECT_EQ(
        soak::shift_of(soak::share_difference(soak::proportion_of(c.before_count, c.before_total),
                                              soak::proportion_of(c.after_count, c.before_total))),
        c.shift)
        << c.before_count << " -> " << c.after_count << " of " << c.before_total;
  }

  EXPECT_STREQ(soak::share_verdict(Shift::down, false), "better");
  EXPECT_STREQ(soak::share_verdict(Shift::up, false), "worse");
  EXPECT_STREQ(soak::share_verdict(Shift::none, false), "no change shown");
  EXPECT_STREQ(soak::share_verdict(Shift::up, true), "better");
  EXPECT_STREQ(soak::share_verdict(Shift::down, true), "worse");
  EXPECT_STREQ(soak::share_verdict(Shift::none, true), "no change shown");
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

// ---- the shift of wall times ------------------------------------------------------------------

// 0, 1, ... m - 1 before and 10, 12, ... after: m * n distinct differences.
std::vector<double> counting(std::size_t size, double from, double step) {
  std::vector<double> values;
  for (std::size_t i = 0; i < size; ++i) values.push_back(from + step * static_cast<double>(i));
  return values;
}

// Expected values by brute force, apart from this code (Python's standard library: every
// difference made and sorted; C from the exact distribution of U, counted over every ordering,
// or from its normal approximation with the tie correction). The first two are the data of the
// rank-sum test above, Hollander and Wolfe's: 0.305 from -0.15 to 0.76, C = 9.
TEST(SoakCompareArithmetic, ShiftAndItsIntervalAgainstIndependentValues) {
  const std::vector<double> term = {0.80, 0.83, 1.89, 1.04, 1.45, 1.38, 1.91, 1.64, 0.73, 1.46};
  const std::vector<double> weeks = {1.15, 0.88, 0.90, 0.74, 1.21};
  struct Case {
    const char* name;
    std::vector<double> before, after;
    double estimate;
    std::optional<soak::ShiftInterval> interval;
    bool exact;
  };
  const Case cases[] = {
      {"Hollander and Wolfe", weeks, term, 0.305, soak::ShiftInterval{-0.15, 0.76}, true},
      {"the other way round", term, weeks, -0.305, soak::ShiftInterval{-0.76, 0.15}, true},
      // The smallest samples with an interval at 95 % (P(U = 0) = 1 / 45, 1 / 56, 1 / 70 at
      // most 2.5 %), and the largest without one (1 / 36, 1 / 35, 1 / 20 above it).
      {"2 and 8", counting(2, 0, 1), counting(8, 10, 2), 16.5, soak::ShiftInterval{9, 24}, true},
      {"3 and 5", counting(3, 0, 1), counting(5, 10, 2), 13, soak::ShiftInterval{8, 18}, true},
      {"4 and 4", counting(4, 0, 1), counting(4, 10, 2), 11.5, soak::ShiftInterval{7, 16}, true},
      {"2 and 7", counting(2, 0, 1), counting(7, 10, 2), 15.5, std::nullopt, true},
      {"3 and 4", counting(3, 0, 1), counting(4, 10, 2), 12, std::nullopt, true},
      {"3 and 3", counting(3, 0, 1), counting(3, 10, 2), 11, std::nullopt, true},
      {"2 and 2", counting(2, 0, 1), counting(2, 10, 2), 10.5, std::nullopt, true},
      // 10 and 10: C = 24, where the rank-sum test's 5 % edge lies (U = 23 shows a change).
      {"10 and 10", counting(10, 0, 1), counting(10, 3.5, 1), 3.5, soak::ShiftInterval{0.5, 6.5},
       true},
      // Exact below 50 values a sample (C = 925), the normal approximation from 50 on (C = 966).
      {"49 and 49", counting(49, 0, 1), counting(49, 10.5, 1), 10.5, soak::ShiftInterval{4.5, 16.5},
       true},
      {"50 and 50", counting(50, 0, 1), counting(50, 10.5, 1), 10.5, soak::ShiftInterval{4.5, 16.5},
       false},
      // Ties throughout: 1151 ... 1250 and the same 20 lower, C = 4198.
      {"100 and 100 with ties", counting(100, 1151, 1), counting(100, 1131, 1), -20,
       soak::ShiftInterval{-28, -12}, false},
  };
  for (const Case& c : cases) {
    const soak::LocationShift shift = soak::hodges_lehmann(c.before, c.after);
    EXPECT_NEAR(shift.estimate, c.estimate, 1e-9) << c.name;
    EXPECT_EQ(shift.exact, c.exact) << c.name;
    ASSERT_EQ(shift.interval.has_value(), c.interval.has_value()) << c.name;
    if (!c.interval) continue;
    EXPECT_NEAR(shift.interval->low, c.interval->low, 1e-9) << c.name;
    EXPECT_NEAR(shift.interval->high, c.interval->high, 1e-9) << c.name;
  }
}

// The selection finds what sorting every difference finds, at every rank of small samples with
// ties and at ranks spread over larger ones; one value a side is its smallest case.
TEST(SoakCompareArithmetic, KthDifferenceIsThatOfEveryDifferenceSorted) {
  std::mt19937 generator(7);
  const auto tenths = [&](std::size_t size, int spread) {
    std::uniform_int_distribution<int> draw(0, spread);
    std::vector<double> values;
    for (std::size_t i = 0; i < size; ++i) values.push_back(600 + draw(generator) / 10.0);
    std::sort(values.begin(), values.end());
    return values;
  };
  struct Case {
    std::size_t m, n;
    int spread;  // in tenths: few values, many ties
  };
  for (const Case& c : {Case{1, 1, 0}, Case{1, 5, 3}, Case{4, 1, 3}, Case{7, 9, 4},
                        Case{30, 20, 10}, Case{300, 200, 50}, Case{250, 400, 4000}}) {
    const std::vector<double> before = tenths(c.m, c.spread);
    const std::vector<double> after = tenths(c.n, c.spread);
    std::vector<double> all;
    for (const double a : after) {
      for (const double b : before) all.push_back(a - b);
    }
    std::sort(all.begin(), all.end());
    const std::uint64_t step = std::max<std::uint64_t>(1, all.size() / 97);
    for (std::uint64_t k = 1; k <= all.size(); k += step) {
      ASSERT_EQ(soak::kth_difference(before, after, k), all[k - 1])
          << c.m << " and " << c.n << ", k = " << k;
    }
    EXPECT_EQ(soak::kth_difference(before, after, all.size()), all.back()) << c.m << " " << c.n;
  }
}

// "faster" and "slower" need the whole interval of the shift beyond 1 % of the before median.
// Before: 1151 ... 1250 ms, median 1200, so the bound is 12 ms; after: the same shifted, whose
// interval is the shift from -8 to +8 ms (C = 4198, as above). At -20 the interval ends at the
// bound itself, which is not beyond it; at -21 it ends past it. At -12 the shift is as sure as
// the rank-sum test can say, and no more than the bound.
TEST(SoakCompareArithmetic, WallVerdictOnBothSidesOfTheOnePercentBound) {
  const std::vector<double> before = counting(100, 1151, 1);
  struct Case {
    double shift;
    Shift verdict;
  };
  const Case cases[] = {
      {-21, Shift::down}, {-20, Shift::none}, {-12, Shift::none}, {0, Shift::none},
      {12, Shift::none},  {20, Shift::none},  {21, Shift::up},
  };
  for (const Case& c : cases) {
    const soak::WallChange change = soak::wall_change(before, counting(100, 1151 + c.shift, 1));
    EXPECT_EQ(change.before_median, 1200) << c.shift;
    EXPECT_EQ(change.matters, 12) << c.shift;
    ASSERT_TRUE(change.change.interval.has_value()) << c.shift;
    EXPECT_NEAR(change.change.interval->low, c.shift - 8, 1e-9) << c.shift;
    EXPECT_NEAR(change.change.interval->high, c.shift + 8, 1e-9) << c.shift;
    EXPECT_EQ(change.shift, c.verdict) << c.shift;
    if (std::abs(c.shift) >= 12) {
      EXPECT_LT(change.test.p, 0.05) << c.shift << ": the rank-sum test shows a shift";
    }
  }
  // Too few runs for an interval: no verdict, however far apart.
  EXPECT_EQ(soak::wall_change({600, 601}, {900, 901}).shift, Shift::none);
  EXPECT_EQ(soak::wall_change(counting(2, 600, 1), counting(8, 900, 1)).shift, Shift::up);
}

// ---- the comparison ----------------------------------------------------------------------------

soak::SoakRecord soak_record(std::uint64_t runs) {
  soak::SoakRecord m;
  m.probe = "C:\\probe\\duplex_probe.exe";
  m.platform = "windows-x86_64";
  m.start = "2024-05-01T12:00:00Z";
  m.end = "2024-05-01T12:10:00Z";
  m.jobs = 2;
  m.processors = 2;
  m.runs = runs;
  return m;
}

// A soak with `count` runs of each kind; passing runs take `ok_ms` and 0.1 ms more each.
soak::Summary soak_of(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                      double ok_ms = 600) {
  soak::Summary summary;
  for (const auto& [kind, count] : counts) {
    const RunClass run_class = kind == "ok" ? RunClass::ok : RunClass::failure;
    for (std::uint64_t i = 0; i < count; ++i) {
      summary.add({run_class, kind}, (kind == "ok" ? ok_ms : 700) + 0.1 * static_cast<double>(i));
    }
  }
  summary.soaks = {soak_record(summary.runs())};
  return summary;
}

// The comparison of two soaks, from their models.
soak::Comparison compared(const soak::Summary& before, const soak::Summary& after) {
  return soak::compare(soak::SoakModel(before), soak::SoakModel(after));
}

TEST(SoakCompare, EveryKindOfEitherSideOkFirst) {
  const soak::Summary before = soak_of({{"both paths", 7}, {"ok", 1993}});
  const soak::Summary after = soak_of({{"ok", 1975}, {"send refused", 25}});
  const soak::Comparison comparison = compared(before, after);
  ASSERT_EQ(comparison.kinds.size(), 3u);
  EXPECT_EQ(comparison.kinds[0].kind.text, "ok");
  EXPECT_EQ(comparison.kinds[1].kind.text, "both paths");
  EXPECT_EQ(comparison.kinds[2].kind.text, "send refused");
  // A kind missing on one side counts 0 there, of all that side's runs.
  EXPECT_EQ(comparison.kinds[1].change.after.count, 0u);
  EXPECT_EQ(comparison.kinds[1].change.after.runs, 2000u);
  EXPECT_EQ(comparison.kinds[1].change.shift, Shift::down);
  EXPECT_EQ(comparison.kinds[2].change.before.count, 0u);
  EXPECT_EQ(comparison.kinds[2].change.shift, Shift::up);
  // Fewer passing runs: the share of "ok" shrank, which is worse.
  EXPECT_EQ(comparison.kinds[0].change.shift, Shift::down);
  EXPECT_STREQ(soak::share_verdict(comparison.kinds[0].change.shift, true), "worse");
  const std::string text = soak::comparison_text(comparison, "a", "b");
  EXPECT_NE(text.find("   worse             ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   better            both paths\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   worse             send refused\n"), std::string::npos) << text;
  // Failures together: 7 -> 25 of 2000.
  EXPECT_EQ(comparison.failure_share.before.count, 7u);
  EXPECT_EQ(comparison.failure_share.after.count, 25u);
  EXPECT_EQ(comparison.failure_share.shift, Shift::up);
  const soak::ShareDifference expected =
      soak::share_difference(soak::proportion_of(7, 2000), soak::proportion_of(25, 2000));
  EXPECT_EQ(comparison.failure_share.change.low, expected.low);
  EXPECT_EQ(comparison.runs_to_show_half, std::nullopt) << "a change was shown";
}

// A kind is its class and its text: a failure whose text reads "ok" is compared as a failure,
// apart from the passing runs, on both sides.
TEST(SoakCompare, AKindIsItsClassAndItsText) {
  soak::Summary before = soak_of({{"ok", 90}});
  for (int i = 0; i < 10; ++i) before.add({RunClass::failure, "ok"}, 700);
  before.soaks = {soak_record(before.runs())};
  const soak::Summary after = soak_of({{"ok", 100}});
  const soak::Comparison comparison = compared(before, after);
  EXPECT_EQ(comparison.failure_share.before.count, 10u);
  ASSERT_EQ(comparison.kinds.size(), 2u);
  EXPECT_EQ(comparison.kinds[0].kind, soak::passed_kind());
  EXPECT_EQ(comparison.kinds[0].change.before.count, 90u);
  EXPECT_EQ(comparison.kinds[0].change.after.count, 100u);
  EXPECT_EQ(comparison.kinds[1].kind, (soak::Kind{RunClass::failure, "ok"}));
  EXPECT_EQ(comparison.kinds[1].change.before.count, 10u);
  EXPECT_EQ(comparison.kinds[1].change.after.count, 0u);
  EXPECT_EQ(comparison.kinds[1].change.shift, Shift::down);
  const std::string text = soak::comparison_text(comparison, "a", "b");
  EXPECT_NE(text.find("   better            ok\n"), std::string::npos) << text;
}

TEST(SoakCompare, WallTimesOfThePassingRuns) {
  // Passing runs 600.0 ... 609.9 ms before; after, the same shifted.
  const soak::Summary before = soak_of({{"ok", 100}});
  struct Case {
    double after_ms;
    Shift shift;
  };
  for (const Case& c : {Case{590, Shift::down}, Case{610, Shift::up}, Case{600.1, Shift::none}}) {
    const soak::Comparison comparison = compared(before, soak_of({{"ok", 100}}, c.after_ms));
    ASSERT_TRUE(comparison.passing.has_value());
    EXPECT_EQ(comparison.passing->shift, c.shift) << c.after_ms;
    EXPECT_NEAR(comparison.passing->before_median, 604.9, 1e-9);
    EXPECT_NEAR(comparison.passing->after_median, c.after_ms + 4.9, 1e-9);
  }
  EXPECT_STREQ(soak::wall_verdict(Shift::down), "faster");
  EXPECT_STREQ(soak::wall_verdict(Shift::up), "slower");
  EXPECT_STREQ(soak::wall_verdict(Shift::none), "no change that matters");
  // No passing run on one side: nothing to compare.
  EXPECT_FALSE(compared(before, soak_of({{"both paths", 3}})).passing.has_value());
}

TEST(SoakCompare, TheRunsItWouldTake) {
  const soak::Comparison unclear =
      compared(soak_of({{"ok", 1993}, {"both", 7}}), soak_of({{"ok", 1998}, {"both", 2}}));
  EXPECT_EQ(unclear.failure_share.shift, Shift::none);
  EXPECT_EQ(unclear.runs_to_show_half, 13419);
  EXPECT_NE(soak::comparison_text(unclear, "a", "b")
                .find("to show a change to half the before share (0.35 % -> 0.18 %) takes about "
                      "13419 runs on each side (two-sided 5 %, power 80 %)\n"),
            std::string::npos);
  // No failure before: no share to halve, and no number divided by zero.
  const soak::Comparison none_before =
      compared(soak_of({{"ok", 100}}), soak_of({{"ok", 99}, {"both", 1}}));
  EXPECT_EQ(none_before.failure_share.shift, Shift::none);
  EXPECT_EQ(none_before.runs_to_show_half, std::nullopt);
  EXPECT_NE(soak::comparison_text(none_before, "a", "b")
                .find("no failure before: there is no "
                      "share to halve"),
            std::string::npos);
  // Every run failing before: half of it is still a share to show.
  const soak::Comparison all_before =
      compared(soak_of({{"both", 3}}), soak_of({{"ok", 1}, {"both", 2}}));
  EXPECT_EQ(all_before.failure_share.shift, Shift::none);
  EXPECT_EQ(all_before.runs_to_show_half, 11);
}

TEST(SoakCompare, SoaksNotAlikeAreNoted) {
  const soak::Summary base = soak_of({{"ok", 10}});
  EXPECT_EQ(compared(base, base).unlike, std::vector<std::string>{});

  soak::Summary linux_soak = base;
  linux_soak.soaks[0].platform = "linux-x86_64";
  soak::Summary with_args = base;
  with_args.soaks[0].probe_args = {"--exact", "a b"};
  soak::Summary crowded = base;
  crowded.soaks[0].jobs = 3;  // on 2 processors
  EXPECT_EQ(compared(base, linux_soak).unlike,
            std::vector<std::string>{
                "the soaks ran on different platforms: windows-x86_64 before, linux-x86_64 after"});
  EXPECT_EQ(compared(with_args, base).unlike,
            std::vector<std::string>{"the probe ran with different arguments: --exact \"a b\" "
                                     "before, no arguments after"});
  EXPECT_EQ(compared(base, crowded).unlike,
            std::vector<std::string>{"more runs at once than processors after (3 at a time on 2): "
                                     "the race's fixed pauses can fail a correct quill on a loaded "
                                     "machine"});

  // Load: one side's processors busy (1 or more each at its peak), the other at half or less.
  const auto loaded = [&](double load_max, unsigned processors) {
    soak::Summary summary = base;
    summary.soaks[0].load_max = load_max;
    summary.soaks[0].processors = processors;
    summary.soaks[0].jobs = 1;
    return summary;
  };
  struct Case {
    double before_load;
    unsigned before_processors;
    double after_load;
    bool noted;
  };
  const Case cases[] = {
      {2.0, 2, 0.5, true},    // 1.0 against 0.5 per processor
      {2.0, 2, 0.51, false},  // 1.0 against 0.51
      {1.98, 2, 0.4, false},  // 0.99 against 0.4: neither busy
      {0.5, 1, 4.0, true},    // the other way round
      {2.0, 2, 0.0, true},
  };
  for (const Case& c : cases) {
    const auto notes =
        compared(loaded(c.before_load, c.before_processors), loaded(c.after_load, 1)).unlike;
    EXPECT_EQ(notes.size(), c.noted ? 1u : 0u) << c.before_load << " against " << c.after_load;
  }
  EXPECT_EQ(compared(loaded(2.0, 2), loaded(0.5, 1)).unlike.at(0),
            "very different load: at most 1.00 per processor before, 0.50 after");
  // Without a load average on one side (Windows has none), load is not compared.
  EXPECT_TRUE(compared(loaded(4.0, 1), base).unlike.empty());
}

// ---- what the user reads -----------------------------------------------------------------------

TEST(SoakCompare, TheTable) {
  soak::Summary before = soak_of({{"ok", 1993}, {"both paths", 7}});
  soak::Summary after = soak_of({{"ok", 1998}, {"both paths", 1}, {"send refused", 1}}, 590);
  after.soaks[0].platform = "linux-x86_64";
  // The figures: 7 -> 2 of 2000 runs failing, -0.25 points from -0.627756 to +0.069638;
  // 1993 -> 1998 ok the mirror image; 7 -> 1 from -0.672999 to -0.005600; 0 -> 1 from
  // -0.146076 to +0.282686 (computed apart from this code, as the table of intervals above).
  const std::string text =
      soak::comparison_text(compared(before, after), "before.json", "after.json");
  EXPECT_EQ(text,
            "before: before.json: 7 of 2000 runs failed\n"
            "after:  after.json: 2 of 2000 runs failed\n"
            "note: the soaks ran on different platforms: windows-x86_64 before, linux-x86_64 "
            "after\n"
            "\n"
            "failure share 0.35 % -> 0.10 %: -0.25 points (95 % interval -0.63 to +0.070): no "
            "change shown\n"
            "\n"
            " before     share    after     share   points       95 % interval   verdict           "
            "kind\n"
            "   1993    99.7 %     1998    99.9 %    +0.25     -0.070 to +0.63   no change shown  "
            " ok\n"
            "      7    0.35 %        1   0.050 %    -0.30    -0.67 to -0.0056   better           "
            " both paths\n"
            "      0       0 %        1   0.050 %   +0.050      -0.15 to +0.28   no change shown  "
            " send refused\n"
            "\n"
            // The shift, -9.75 ms from -13.4 to -6.1 (by brute force over the 3982014
            // differences, apart from this code), is sure but not wholly beyond 1 % of 699.6 ms.
            "wall time of the passing runs, median 699.6 ms -> 689.8 ms: shift -9.8 ms (95 % "
            "interval -13.4 to -6.1 ms): no change that matters (1 % of the before median is "
            "7.0 ms; Mann-Whitney p < 0.0001)\n"
            "to show a change to half the before share (0.35 % -> 0.18 %) takes about 13419 runs "
            "on each side (two-sided 5 %, power 80 %)\n")
      << text;
  EXPECT_EQ(soak::points_text(0), "0");
  EXPECT_EQ(soak::points_text(-1), "-100");
  EXPECT_EQ(soak::points_text(0.00003), "+0.0030");

  const std::string no_passing =
      soak::comparison_text(compared(before, soak_of({{"both", 3}})), "a", "b");
  EXPECT_NE(no_passing.find("wall time of the passing runs: not compared, no passing run in the "
                            "after soak\n"),
            std::string::npos)
      << no_passing;
}

TEST(SoakCompare, JsonHasExactlyItsShape) {
  const soak::Summary before = soak_of({{"ok", 95}, {"both paths", 5}});
  const soak::Summary after = soak_of({{"ok", 100}});
  const nlohmann::json json = nlohmann::json::parse(soak::comparison_json(compared(before, after)));
  const auto keys = [](const nlohmann::json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  const Names side = {"count", "high", "low", "runs", "share"};
  const Names change = {"after", "before", "change", "verdict"};
  EXPECT_EQ(keys(json), (Names{"failure_share", "kinds", "layout", "passing_wall_ms"}));
  EXPECT_EQ(json["layout"], "duplex_soak comparison 1");
  EXPECT_EQ(keys(json["failure_share"]), change);
  EXPECT_EQ(keys(json["failure_share"]["before"]), side);
  EXPECT_EQ(keys(json["failure_share"]["change"]), (Names{"diff", "high", "low"}));
  EXPECT_EQ(json["failure_share"]["before"]["runs"], 100);
  EXPECT_EQ(json["failure_share"]["before"]["count"], 5);
  EXPECT_EQ(json["failure_share"]["before"]["share"], 0.05);
  EXPECT_EQ(json["failure_share"]["after"]["count"], 0);
  const soak::ShareDifference expected =
      soak::share_difference(soak::proportion_of(5, 100), soak::proportion_of(0, 100));
  EXPECT_EQ(json["failure_share"]["change"]["diff"], -0.05);
  EXPECT_EQ(json["failure_share"]["change"]["low"], expected.low);
  EXPECT_EQ(json["failure_share"]["change"]["high"], expected.high);
  EXPECT_EQ(json["failure_share"]["verdict"], "better");
  ASSERT_EQ(json["kinds"].size(), 2u);
  EXPECT_EQ(keys(json["kinds"][0]),
            (Names{"after", "before", "change", "kind", "offsets_ms", "verdict"}));
  EXPECT_EQ(json["kinds"][0]["kind"], "ok");
  EXPECT_EQ(json["kinds"][0]["verdict"], "better") << "the share of ok grew";
  EXPECT_EQ(json["kinds"][1]["kind"], "both paths");
  EXPECT_EQ(json["kinds"][1]["verdict"], "better");
  EXPECT_EQ(json["kinds"][1]["after"]["share"], 0.0);
  EXPECT_EQ(keys(json["passing_wall_ms"]),
            (Names{"after_median", "before_median", "high", "low", "p", "shift", "verdict"}));
  EXPECT_EQ(json["passing_wall_ms"]["before_median"], 604.7);
  EXPECT_EQ(json["passing_wall_ms"]["after_median"], 604.9);
  // The shift of 600.0 ... 609.9 against 600.0 ... 609.4 and its interval, by brute force over
  // the 9500 differences apart from this code: 0.25 from -0.6 to 1.1 ms.
  EXPECT_EQ(json["passing_wall_ms"]["shift"], 0.25);
  EXPECT_EQ(json["passing_wall_ms"]["low"], -0.6);
  EXPECT_EQ(json["passing_wall_ms"]["high"], 1.1);
  EXPECT_EQ(json["passing_wall_ms"]["verdict"], "no change that matters");

  const nlohmann::json no_passing =
      nlohmann::json::parse(soak::comparison_json(compared(before, soak_of({{"both paths", 2}}))));
  EXPECT_TRUE(no_passing["passing_wall_ms"].is_null());
  EXPECT_EQ(no_passing["failure_share"]["verdict"], "worse");
}

// First the shares, the question, then the wall times: 10 of 40 runs failing before (25.0 %, from
// 14.2 to 40.2 % by the Wilson interval, computed apart from this code), none of 20 after (0 to
// 16.1 %).
TEST(SoakCompare, PictureOfTheSharesThenBothSoaksWallTimesOnOneAxis) {
  const soak::Summary before = soak_of({{"ok", 30}, {"both", 10}});
  const soak::Summary after = soak_of({{"ok", 20}}, 650);
  const soak::SoakModel before_model(before);
  const soak::SoakModel after_model(after);
  const std::string svg = soak::comparison_svg(soak::compare(before_model, after_model),
                                               before_model, "a<1>.json", after_model, "b.json");
  const std::size_t title = svg.find(">Failure share 25.0 % -> 0 %: better</text>");
  EXPECT_NE(title, std::string::npos) << svg;
  const std::size_t all = svg.find(">all failures: better</text>");
  const std::size_t kind = svg.find(">both: better</text>");
  EXPECT_NE(all, std::string::npos) << svg;
  EXPECT_NE(kind, std::string::npos) << svg;
  EXPECT_EQ(svg.find(">ok: "), std::string::npos) << "the share of ok is the rest" << svg;
  EXPECT_NE(svg.find(">25.0 % (14.2 - 40.2 %)</text>", all), std::string::npos) << svg;
  EXPECT_NE(svg.find(">0 % (0 - 16.1 %)</text>", all), std::string::npos) << svg;
  EXPECT_LT(kind, svg.find("Wall times of the runs of both soaks")) << svg;
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find(">before: a&lt;1&gt;.json (40 runs)</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">after: b.json (20 runs)</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("fill=\"#1f77b4\"><title>before: "), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ff7f0e\"><title>after: "), std::string::npos);
  EXPECT_NE(svg.find("% of the soak's runs"), std::string::npos);
  // Every run of each soak is in one of its bars.
  const auto runs_in_bars = [&](const std::string& label) {
    const std::string marker = "<title>" + label + ": ";
    std::uint64_t total = 0;
    for (auto at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at + 1)) {
      total += std::stoull(svg.substr(at + marker.size()));
    }
    return total;
  };
  EXPECT_EQ(runs_in_bars("before: a&lt;1&gt;.json"), 40u);
  EXPECT_EQ(runs_in_bars("after: b.json"), 20u);
}

// ---- the program -------------------------------------------------------------------------------

class SoakCompareRun : public testing::Test {
 protected:
  static platform::Output run_soak(std::vector<std::string> args) {
    return selftest::run_soak(std::move(args));
  }

  std::string written(const std::string& name, const soak::Summary& summary) {
    platform::write_file(dir_ / name, soak::summary_json(soak::SoakModel(summary)));
    return text(dir_ / name);
  }

  static std::string text(const fs::path& path) { return platform::utf8_from_path(path); }

  selftest::TempDir dir_{"soak-compare-test-"};
};

TEST_F(SoakCompareRun, TableJsonAndPictureInOneCommand) {
  const std::string before = written("before.json", soak_of({{"ok", 1993}, {"both paths", 7}}));
  const std::string after = written("after.json", soak_of({{"ok", 1998}, {"both paths", 2}}));
  const fs::path json = dir_ / "comparison.json";
  const fs::path svg = dir_ / "comparison.svg";
  const platform::Output result =
      run_soak({"compare", before, after, "--json", text(json), "--svg", text(svg)});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("before: " + before + ": 7 of 2000 runs failed\n"))
      << result.out;
  EXPECT_NE(result.out.find("\nfailure share 0.35 % -> 0.10 %: -0.25 points"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("comparison: " + text(json) + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("picture: " + text(svg) + "\n"), std::string::npos) << result.out;
  const nlohmann::json written_json = nlohmann::json::parse(platform::read_file(json));
  EXPECT_EQ(written_json["failure_share"]["after"]["count"], 2);
  EXPECT_EQ(written_json["failure_share"]["verdict"], "no change shown");
  EXPECT_TRUE(platform::read_file(svg).starts_with("<svg "));
}

// A CI job gates on --fail-if-worse: 101 when the failure share is worse, 0 otherwise, and 0
// without the flag whatever the verdict.
TEST_F(SoakCompareRun, FailIfWorse) {
  const std::string few = written("few.json", soak_of({{"ok", 995}, {"both paths", 5}}));
  const std::string many = written("many.json", soak_of({{"ok", 975}, {"both paths", 25}}));
  const std::string some = written("some.json", soak_of({{"ok", 993}, {"both paths", 7}}));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"compare", few, many, "--fail-if-worse"}, 101},  // worse
      {{"compare", few, many}, 0},
      {{"compare", many, few, "--fail-if-worse"}, 0},  // better
      {{"compare", few, some, "--fail-if-worse"}, 0},  // no change shown
      {{"compare", "--fail-if-worse", few, few}, 0},
  };
  for (const Case& c : cases) {
    const platform::Output result = run_soak(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[1] << " " << c.args[2] << "\n"
                                             << result.out << result.err;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(SoakCompareRun, BadInputIsOneErrorLineAndNothingWritten) {
  const std::string good = written("good.json", soak_of({{"ok", 10}}));
  const std::string empty = written("empty.json", soak::Summary{});
  platform::write_file(dir_ / "not-json.json", "{ \"layout\": ");
  platform::write_file(dir_ / "other.json", "{ \"layout\": \"duplex_soak summary 0\" }");
  platform::write_file(dir_ / "list.json", "[1, 2]");
  const std::string missing = text(dir_ / "missing.json");
  const std::string out = text(dir_ / "out.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // the error line holds this
  };
  const Case cases[] = {
      {"no summaries", {"compare"}, "compare needs two summaries, BEFORE and AFTER"},
      {"one summary", {"compare", good}, "compare needs two summaries, BEFORE and AFTER"},
      {"three summaries",
       {"compare", good, good, good},
       "unexpected argument '" + good + "' (compare takes two summaries, BEFORE and AFTER)"},
      {"a soak's option", {"compare", good, good, "--runs", "5"}, "unknown option '--runs'"},
      {"a flag with a value",
       {"compare", good, good, "--fail-if-worse=yes"},
       "--fail-if-worse takes no value"},
      {"a flag twice",
       {"compare", good, good, "--fail-if-worse", "--fail-if-worse"},
       "--fail-if-worse given twice"},
      {"--json without a file", {"compare", good, good, "--json"}, "--json needs a value"},
      {"missing", {"compare", good, missing, "--json", out}, missing},
      {"not JSON",
       {"compare", text(dir_ / "not-json.json"), good, "--json", out},
       text(dir_ / "not-json.json") + ": not JSON"},
      {"not a summary",
       {"compare", good, text(dir_ / "list.json"), "--json", out},
       text(dir_ / "list.json") + ": not a duplex_soak summary"},
      {"another layout",
       {"compare", text(dir_ / "other.json"), good, "--json", out},
       "a summary of layout \"duplex_soak summary 0\""},
      {"no runs", {"compare", good, empty, "--json", out}, empty + ": it holds no runs to compare"},
      {"--json over an input",
       {"compare", good, empty, "--json", empty},
       "--json " + empty + " would write over the input " + empty},
      {"--svg over an input",
       {"compare", good, empty, "--svg", good},
       "--svg " + good + " would write over the input " + good},
      {"--json and --svg the same",
       {"compare", good, good, "--json", out, "--svg", out},
       "--json and --svg name the same file"},
      {"--json in a missing directory",
       {"compare", good, good, "--json", text(dir_ / "no" / "c.json")},
       "cannot write --json"},
  };
  const std::string good_before = platform::read_file(dir_ / "good.json");
  for (const Case& c : cases) {
    const platform::Output result = run_soak(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << result.err;
    EXPECT_TRUE(result.err.starts_with("error: ")) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.json"));
  EXPECT_EQ(platform::read_file(dir_ / "good.json"), good_before);
}

// An output that cannot be written is reported after the table, and makes the status 101, with
// or without --fail-if-worse; the other output is written all the same. Every output is proven
// writable before the comparison (so a name too long for the file system is refused then:
// soak_run_test), so the test takes the --json directory away after that proof: the soak reads
// its first summary from a FIFO, and is past its checks once it has opened it. POSIX only: a FIFO
// is no Windows file.
TEST_F(SoakCompareRun, OutputThatCannotBeWrittenIsExitStatus101) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFO to hold the soak between its checks and its writes";
#else
  const std::string good = written("good.json", soak_of({{"ok", 10}}));
  const fs::path fifo = dir_ / "before.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const fs::path gone = dir_ / "gone";
  fs::create_directories(gone);
  const fs::path json = gone / "comparison.json";
  const fs::path picture = dir_ / "comparison.svg";
  for (const bool fail_if_worse : {false, true}) {
    SCOPED_TRACE(fail_if_worse ? "--fail-if-worse" : "without --fail-if-worse");
    fs::create_directories(gone);
    std::vector<std::string> args = {"compare",  text(fifo), good,         "--json",
                                     text(json), "--svg",    text(picture)};
    if (fail_if_worse) args.emplace_back("--fail-if-worse");
    platform::Command command;
    command.program = SELFTEST_SOAK;
    command.args = args;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::spawn(command);
    std::thread feed([&] {
      // Opening the FIFO waits for the soak to open it for reading, which it does once its
      // outputs have passed their checks.
      platform::FileWriter writer(fifo);
      fs::remove_all(gone);
      writer.write_all(platform::read_file(good));
    });
    const platform::Output result = child.wait_with_output();
    // A soak that ended without reading the FIFO would leave the feed waiting for a reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    feed.join();
    if (reader != -1) ::close(reader);
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with("before: " + text(fifo))) << result.out;
    EXPECT_TRUE(result.err.starts_with("error: cannot write --json " + text(json) + ": "))
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(fs::exists(picture));
    fs::remove(picture);
  }
#endif
}

TEST_F(SoakCompareRun, HelpShowsCompare) {
  const platform::Output result = run_soak({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find(
                "duplex_soak compare BEFORE AFTER [--json FILE] [--svg FILE] [--fail-if-worse]\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(run_soak({"compare", "--help"}).exit_code, 0);
}

}  // namespace
