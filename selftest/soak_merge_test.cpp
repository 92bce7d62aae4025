// duplex_soak merge: whether the merged summaries share one failure rate (the chi-square test,
// the Monte Carlo test where an expected count is small), the summary that stands apart and how
// it is named, what the merge shows and records; then the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/homogeneity.hpp"
#include "../soak/merge_model.hpp"
#include "../soak/merge_report.hpp"
#include "../soak/model.hpp"
#include "../soak/summary.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "soak_program.hpp"
#include "standin_env.hpp"

namespace {

namespace fs = std::filesystem;
using soak::HomogeneityTest;
using soak::RunClass;

// ---- the test of one rate ----------------------------------------------------------------------

// Expected values computed apart from this code with Python's standard library: X^2 from its
// formula, p from the chi-square distribution's survival function in closed form (erfc for 1
// degree of freedom, exp(-x / 2) for 2, erfc plus sqrt(2x / pi) exp(-x / 2) for 3,
// exp(-x / 2) (1 + x / 2) for 4), and the adjusted residuals from theirs.
TEST(SoakMergeArithmetic, ChiSquareAgainstIndependentValues) {
  struct Case {
    std::vector<soak::Tally> tallies;
    double statistic;
    double p;
    std::vector<double> residuals;
  };
  const Case cases[] = {
      {{{10, 1000}, {12, 1000}, {40, 1000}},
       27.80034696,
       9.18821949e-07,
       {-2.903848, -2.359376, 5.263224}},
      {{{7, 2000}, {9, 2000}, {12, 2000}, {30, 2000}},
       23.13323318,
       3.788131773e-05,
       {-2.282584, -1.673895, -0.760861, 4.717339}},
      {{{5, 300}, {8, 300}, {4, 300}, {6, 300}, {9, 300}},
       2.746083106,
       0.6011750844,
       {-0.625426, 0.714772, -1.072158, -0.178693, 1.161505}},
      {{{25, 2500}, {41, 2500}}, 3.930673, 0.047413, {-1.982592, 1.982592}},
  };
  for (const Case& c : cases) {
    const soak::Homogeneity result = soak::homogeneity_of(c.tallies);
    const std::string name = std::to_string(c.tallies.size()) + " tallies, the first " +
                             std::to_string(c.tallies[0].failures);
    EXPECT_EQ(result.test, HomogeneityTest::chi_square) << name;
    EXPECT_EQ(result.degrees_of_freedom, c.tallies.size() - 1) << name;
    EXPECT_NEAR(result.statistic, c.statistic, 1e-5) << name;
    EXPECT_NEAR(result.p / c.p, 1, 1e-5) << name;
    ASSERT_EQ(result.residuals.size(), c.residuals.size()) << name;
    for (std::size_t i = 0; i < c.residuals.size(); ++i) {
      EXPECT_NEAR(result.residuals[i], c.residuals[i], 1e-6) << name << ", residual " << i;
    }
  }
}

// Where an expected count is below 5, p comes from random tables with the same margins; the
// expected p is the exact one, summed apart from this code (Python, integers) over every table
// with those margins whose X^2 is at least the observed. The Monte Carlo p is fixed by its seed;
// it must lie within four of its standard errors of the exact one.
TEST(SoakMergeArithmetic, MonteCarloWhereAnExpectedCountIsBelowFive) {
  struct Case {
    std::vector<soak::Tally> tallies;
    double statistic;
    double exact_p;
  };
  const Case cases[] = {
      {{{3, 500}, {5, 400}}, 1.0657231, 0.47761539},
      {{{0, 200}, {1, 300}, {9, 100}}, 39.457627, 6.2670395e-07},
      {{{1, 50}, {2, 60}, {0, 40}, {4, 30}}, 9.3047069, 0.028950034},
      {{{2, 1000}, {0, 1000}, {1, 1000}}, 2.002002, 0.77755538},
      // Nearly every run failing: the passes are the small counts.
      {{{98, 100}, {100, 100}, {99, 100}}, 2.020202, 0.77553815},
  };
  const auto tables = static_cast<double>(soak::monte_carlo_tables);
  for (const Case& c : cases) {
    const soak::Homogeneity result = soak::homogeneity_of(c.tallies);
    const std::string name = "the first " + std::to_string(c.tallies[0].failures) + " of " +
                             std::to_string(c.tallies[0].runs);
    EXPECT_EQ(result.test, HomogeneityTest::monte_carlo) << name;
    EXPECT_NEAR(result.statistic, c.statistic, 1e-6) << name;
    const double error = std::sqrt(c.exact_p * (1 - c.exact_p) / tables) + 1 / tables;
    EXPECT_NEAR(result.p, c.exact_p, 4 * error) << name;
    // The same tallies, the same tables: the same p.
    EXPECT_EQ(soak::homogeneity_of(c.tallies).p, result.p) << name;
  }
}

// The chi-square test serves where every expected count is 5 or more: 100 and 100 runs with 10
// failures (or 10 passes) expect exactly 5 each; with 9 they expect 4.5. p: 0.1944 and 0.3062 by
// the chi-square distribution, 0.4977 exactly (apart from this code, as above).
TEST(SoakMergeArithmetic, ExpectedCountOfFiveIsTheLastForTheChiSquareTest) {
  struct Case {
    std::vector<soak::Tally> tallies;
    HomogeneityTest test;
    double p;
  };
  const Case cases[] = {
      {{{3, 100}, {7, 100}}, HomogeneityTest::chi_square, 0.19436591},
      {{{3, 100}, {6, 100}}, HomogeneityTest::monte_carlo, 0.49768940},
      {{{97, 100}, {93, 100}}, HomogeneityTest::chi_square, 0.19436591},
      {{{97, 100}, {94, 100}}, HomogeneityTest::monte_carlo, 0.49768940},
  };
  for (const Case& c : cases) {
    const soak::Homogeneity result = soak::homogeneity_of(c.tallies);
    EXPECT_EQ(result.test, c.test) << c.tallies[0].failures << " and " << c.tallies[1].failures;
    EXPECT_NEAR(result.p, c.p, c.test == HomogeneityTest::chi_square ? 1e-7 : 0.015)
        << c.tallies[0].failures << " and " << c.tallies[1].failures;
  }
}

// One share everywhere, 0 or 1: nothing to test, and no division by zero on the way.
TEST(SoakMergeArithmetic, NoFailureOrNoPassAnywhereIsNothingToTest) {
  for (const std::vector<soak::Tally>& tallies :
       {std::vector<soak::Tally>{{0, 100}, {0, 2000}}, {{50, 50}, {20, 20}, {1, 1}}}) {
    const soak::Homogeneity result = soak::homogeneity_of(tallies);
    EXPECT_EQ(result.test, HomogeneityTest::none);
    EXPECT_EQ(result.p, 1);
    EXPECT_EQ(result.statistic, 0);
    EXPECT_EQ(result.residuals, std::vector<double>(tallies.size(), 0.0));
    EXPECT_FALSE(soak::rates_differ(result));
  }
}

// ---- the merge's model and its texts -----------------------------------------------------------

soak::Summary summary_of(std::uint64_t failures, std::uint64_t runs) {
  soak::Summary summary;
  for (std::uint64_t i = 0; i < runs; ++i) {
    if (i < failures) {
      summary.add({RunClass::failure, "both paths"}, 700);
    } else {
      summary.add(soak::passed_kind(), 600 + static_cast<double>(i % 50));
    }
  }
  // Each soak made here is another: merge refuses one soak given twice.
  static unsigned made = 0;
  soak::SoakRecord record;
  record.probe = "duplex_probe.exe";
  record.platform = "windows-x86_64";
  record.start = "2026-12-01T00:00:00Z #" + std::to_string(++made);
  record.runs = runs;
  summary.soaks = {record};
  return summary;
}

std::vector<soak::MergeInput> inputs_of(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& tallies) {
  std::vector<soak::MergeInput> inputs;
  inputs.reserve(tallies.size());
  for (const auto& [failures, runs] : tallies) {
    inputs.push_back({std::string(1, static_cast<char>('a' + inputs.size())) + ".json",
                      summary_of(failures, runs)});
  }
  return inputs;
}

// A summary is named only when the rates differ and its residual lies beyond 3: 36 failures of
// 2000 beside three soaks with 20 each differ (p = 0.044) with a residual of 2.85, 37 with one of
// 3.008 (apart from this code, as above). The share and interval of 37 of 2000, 1.85 % from
// 1.35 to 2.54 %, are the Wilson interval's, the others' 60 of 6000 their pooled share.
TEST(SoakMerge, ASummaryStandsApartBeyondAResidualOfThree) {
  struct Case {
    std::uint64_t last_failures;
    std::string text;
  };
  const Case cases[] = {
      {36,
       "the 4 summaries do not share one failure rate: chi-square 8.10 with 3 degrees of freedom, "
       "p = 0.044\n"
       "no summary stands apart by itself (none has a standardized residual beyond 3 either "
       "way)\n"},
      {37,
       "the 4 summaries do not share one failure rate: chi-square 9.05 with 3 degrees of freedom, "
       "p = 0.029\n"
       "d.json: 1.85 % (1.35 - 2.54 %) against 1.00 % on the others\n"},
  };
  for (const Case& c : cases) {
    const soak::MergeModel model(
        inputs_of({{20, 2000}, {20, 2000}, {20, 2000}, {c.last_failures, 2000}}));
    ASSERT_TRUE(model.rate_test().has_value());
    EXPECT_TRUE(model.rate_test()->differ) << c.last_failures;
    EXPECT_EQ(model.rate_test()->summaries[3].apart, c.last_failures == 37);
    EXPECT_EQ(soak::rate_test_text(model), c.text) << c.last_failures;
  }
}

// Summaries that agree get no line of their own; a rate that differs by chance alone at p = 0.061
// is no difference, the next failure, at p = 0.047, is. The issue's own example: 10, 12 and 40
// of 1000 name the third alone, its residual 5.26 against -2.90 and -2.36.
TEST(SoakMerge, OnlyASummaryThatStandsApartIsNamed) {
  const soak::MergeModel agree(inputs_of({{25, 2500}, {40, 2500}}));
  EXPECT_FALSE(agree.rate_test()->differ);
  EXPECT_EQ(soak::rate_test_text(agree),
            "the 2 summaries share one failure rate: chi-square 3.51 with 1 degrees of freedom, "
            "p = 0.061\n");
  const soak::MergeModel barely(inputs_of({{25, 2500}, {41, 2500}}));
  EXPECT_TRUE(barely.rate_test()->differ);
  EXPECT_EQ(soak::rate_test_text(barely),
            "the 2 summaries do not share one failure rate: chi-square 3.93 with 1 degrees of "
            "freedom, p = 0.047\n"
            "no summary stands apart by itself (none has a standardized residual beyond 3 either "
            "way)\n");

  const soak::MergeModel three(inputs_of({{10, 1000}, {12, 1000}, {40, 1000}}));
  EXPECT_EQ(soak::rate_test_text(three),
            "the 3 summaries do not share one failure rate: chi-square 27.80 with 2 degrees of "
            "freedom, p < 0.0001\n"
            "c.json: 4.00 % (2.95 - 5.40 %) against 1.10 % on the others\n");
  // The merged table is made all the same: all 3000 runs, 62 failed.
  EXPECT_EQ(three.soak().runs(), 3000u);
  EXPECT_EQ(three.soak().failures()->count, 62u);
}

// A Monte Carlo test says so, with its tables and seed; a summary without runs takes no part; one
// summary with runs is no test.
TEST(SoakMerge, HowTheTestIsShownAndWhenThereIsNone) {
  const soak::MergeModel small(inputs_of({{0, 200}, {1, 300}, {9, 100}}));
  EXPECT_EQ(soak::rate_test_text(small),
            "the 3 summaries do not share one failure rate: chi-square 39.46, p < 0.0001 from "
            "20000 random tables of the same runs and failures (seed 1), as an expected count is "
            "below 5\n"
            "c.json: 9.00 % (4.81 - 16.2 %) against 0.20 % on the others\n");
  const soak::MergeModel with_empty(inputs_of({{3, 100}, {0, 0}, {7, 100}}));
  ASSERT_TRUE(with_empty.rate_test().has_value());
  EXPECT_EQ(with_empty.rate_test()->summaries.size(), 2u);
  EXPECT_EQ(with_empty.rate_test()->summaries[1].name, "c.json");
  EXPECT_FALSE(soak::MergeModel(inputs_of({{3, 100}, {0, 0}})).rate_test().has_value());
  EXPECT_EQ(soak::rate_test_text(soak::MergeModel(inputs_of({{3, 100}}))), "");
  EXPECT_EQ(soak::rate_test_text(soak::MergeModel(inputs_of({{0, 100}, {0, 50}}))),
            "the 2 summaries share one failure rate: no run failed in any\n");
}

TEST(SoakMerge, SummariesAreNamedByTheirFileUnlessTwoShareOne) {
  EXPECT_EQ(soak::input_names({fs::path("runs") / "summary-windows-2025.json", "b.json"}),
            (std::vector<std::string>{"summary-windows-2025.json", "b.json"}));
  const fs::path first = fs::path("windows-2022") / "summary.json";
  const fs::path second = fs::path("windows-2025") / "summary.json";
  EXPECT_EQ(soak::input_names({first, second, "other.json"}),
            (std::vector<std::string>{platform::utf8_from_path(first),
                                      platform::utf8_from_path(second), "other.json"}));
}

// The merged summary records the test; summary readers ignore the record, and a merged summary
// merges again.
TEST(SoakMerge, TheMergedSummaryRecordsTheTest) {
  const soak::MergeModel model(inputs_of({{10, 1000}, {12, 1000}, {40, 1000}}));
  const nlohmann::json json = nlohmann::json::parse(soak::merged_summary_json(model));
  EXPECT_EQ(json["runs"], 3000);
  const nlohmann::json& record = json["homogeneity"];
  EXPECT_EQ(record["test"], "chi-square");
  EXPECT_NEAR(record["statistic"].get<double>(), 27.80034696, 1e-6);
  EXPECT_EQ(record["degrees_of_freedom"], 2);
  EXPECT_NEAR(record["p"].get<double>(), 9.18821949e-07, 1e-12);
  EXPECT_TRUE(record["tables"].is_null());
  EXPECT_TRUE(record["seed"].is_null());
  EXPECT_EQ(record["differ"], true);
  ASSERT_EQ(record["summaries"].size(), 3u);
  const nlohmann::json& third = record["summaries"][2];
  EXPECT_EQ(third["file"], "c.json");
  EXPECT_EQ(third["runs"], 1000);
  EXPECT_EQ(third["failures"], 40);
  EXPECT_EQ(third["share"], 0.04);
  EXPECT_NEAR(third["others"].get<double>(), 0.011, 1e-15);
  EXPECT_NEAR(third["residual"].get<double>(), 5.263224, 1e-6);
  EXPECT_EQ(third["apart"], true);
  EXPECT_EQ(third["note"], "c.json: 4.00 % (2.95 - 5.40 %) against 1.10 % on the others");
  EXPECT_EQ(record["summaries"][0]["apart"], false);
  EXPECT_TRUE(record["summaries"][0]["note"].is_null());

  const nlohmann::json monte_carlo = nlohmann::json::parse(
      soak::merged_summary_json(soak::MergeModel(inputs_of({{3, 500}, {5, 400}}))));
  EXPECT_EQ(monte_carlo["homogeneity"]["test"], "Monte Carlo");
  EXPECT_EQ(monte_carlo["homogeneity"]["tables"], 20000);
  EXPECT_EQ(monte_carlo["homogeneity"]["seed"], 1);
  EXPECT_TRUE(nlohmann::json::parse(
                  soak::merged_summary_json(soak::MergeModel(inputs_of({{3, 5}}))))["homogeneity"]
                  .is_null());

  const selftest::TempDir dir("soak-merge-test-");
  platform::write_file(dir.path() / "merged.json", soak::merged_summary_json(model));
  const soak::Summary read = soak::read_summary(dir.path() / "merged.json");
  EXPECT_EQ(read.runs(), 3000u);
  EXPECT_EQ(read.failures(), 62u);
}

// ---- the program -------------------------------------------------------------------------------

class SoakMergeRun : public testing::Test {
 protected:
  static platform::Output run_soak(std::vector<std::string> args) {
    return selftest::run_soak(std::move(args));
  }

  std::string written(const std::string& name, const soak::Summary& summary) {
    platform::write_file(dir_ / name, soak::summary_json(soak::SoakModel(summary)));
    return platform::utf8_from_path(dir_ / name);
  }

  selftest::TempDir dir_{"soak-merge-test-"};
};

TEST_F(SoakMergeRun, TheTableThenTheTestAndTheSummaryThatStandsApart) {
  const std::string a = written("summary-windows-2022.json", summary_of(10, 1000));
  const std::string b = written("summary-windows-2025.json", summary_of(40, 1000));
  const std::string c = written("summary-windows-11.json", summary_of(12, 1000));
  const fs::path merged = dir_ / "merged.json";
  const platform::Output result =
      run_soak({"merge", a, b, c, "--summary", platform::utf8_from_path(merged)});
  EXPECT_EQ(result.exit_code, 101) << "runs failed" << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const std::size_t table = result.out.find("62 of 3000 runs failed: ");
  const std::size_t test = result.out.find(
      "\n\nthe 3 summaries do not share one failure rate: chi-square 27.80 with 2 degrees of "
      "freedom, p < 0.0001\n"
      "summary-windows-2025.json: 4.00 % (2.95 - 5.40 %) against 1.10 % on the others\n"
      "summary: ");
  EXPECT_NE(table, std::string::npos) << result.out;
  EXPECT_NE(test, std::string::npos) << result.out;
  EXPECT_LT(table, test) << result.out;
  const nlohmann::json json = nlohmann::json::parse(platform::read_file(merged));
  EXPECT_EQ(json["homogeneity"]["summaries"][1]["apart"], true);

  // Summaries that agree: the test's line alone.
  const platform::Output agree = run_soak({"merge", a, c});
  EXPECT_NE(agree.out.find("\n\nthe 2 summaries share one failure rate: "), std::string::npos)
      << agree.out;
  EXPECT_EQ(agree.out.find(" on the others\n"), std::string::npos) << agree.out;
}

}  // namespace
