// duplex_soak --decide: the sequential test's arithmetic against values computed apart from our
// code, the order in which the runs' outcomes count, the command line, the record in the
// summary, and the soak that decides as its users run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/decide.hpp"
#include "../soak/model.hpp"
#include "../soak/options.hpp"
#include "../soak/probe_run.hpp"
#include "../soak/runs.hpp"
#include "../soak/sprt.hpp"
#include "../soak/summary.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "soak_program.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::on_windows;
using soak::Decision;
using soak::RateTest;

std::string text(const fs::path& path) { return platform::utf8_from_path(path); }

// ---- the arithmetic
// ------------------------------------------------------------------------------

// Computed apart from this code with Python's standard library: the bounds and Wald's expected
// runs from their formulas, the fixed designs by exact binomial tails in rational arithmetic
// (for 0.1 % against 1 %: at 627 runs P(X < 3 | 1 %) = 0.05016 is above 5 %; at 628 it is 0.04979,
// with P(X >= 3 | 0.1 %) = 0.0259; for 1 % against 2 %: at 1566 runs P(X < 23 | 2 %) = 0.050005,
// at 1567 0.049652).
TEST(SoakSequentialArithmetic, BoundsExpectedRunsAndFixedDesigns) {
  struct Case {
    RateTest test;
    double lower, upper, at_p0, at_p1;
    std::uint64_t fixed_runs, fixed_failures;
  };
  const Case cases[] = {
      {{0.001, 0.01, 0.05, 0.05}, -2.9444390, 2.9444390, 393.27934, 188.39032, 628, 3},
      {{0.01, 0.02, 0.05, 0.05}, -2.9444390, 2.9444390, 849.52732, 677.12128, 1567, 23},
      {{0.01, 0.1, 0.01, 0.2}, -1.5993876, 4.3820266, 21.583442, 22.049821, 42, 3},
      {{0.05, 0.5, 0.05, 0.05}, -2.9444390, 2.9444390, 5.3575091, 3.1913594, 11, 3},
      {{0.01, 0.5, 0.05, 0.05}, -2.9444390, 2.9444390, 4.1591669, 1.6414095, 5, 1},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.test.p0) + " against " + std::to_string(c.test.p1);
    const soak::LlrBounds bounds = soak::llr_bounds(c.test);
    EXPECT_NEAR(bounds.lower, c.lower, 1e-7) << name;
    EXPECT_NEAR(bounds.upper, c.upper, 1e-7) << name;
    const soak::ExpectedRuns expected = soak::wald_expected_runs(c.test);
    EXPECT_NEAR(expected.at_p0, c.at_p0, 1e-5) << name;
    EXPECT_NEAR(expected.at_p1, c.at_p1, 1e-5) << name;
    const soak::FixedDesign fixed = soak::fixed_design(c.test);
    EXPECT_EQ(fixed.runs, c.fixed_runs) << name;
    EXPECT_EQ(fixed.failures, c.fixed_failures) << name;
  }
  // 3 failures in 100 runs, 1 % against 0.1 %: 3 ln 10 + 97 ln(0.99 / 0.999).
  EXPECT_NEAR(soak::log_likelihood_ratio({0.001, 0.01, 0.05, 0.05}, 3, 100), 6.0299212, 1e-7);
}

// A ratio on a bound decides; the nearest ratio inside it does not.
TEST(SoakSequentialArithmetic, ABoundDecidesAndTheRatioJustInsideDoesNot) {
  const RateTest test{0.01, 0.1, 0.01, 0.2};
  const soak::LlrBounds bounds = soak::llr_bounds(test);
  EXPECT_EQ(soak::decision_at(test, bounds.upper), Decision::at_least_p1);
  EXPECT_EQ(soak::decision_at(test, std::nextafter(bounds.upper, 0.0)), Decision::none);
  EXPECT_EQ(soak::decision_at(test, bounds.lower), Decision::at_most_p0);
  EXPECT_EQ(soak::decision_at(test, std::nextafter(bounds.lower, 0.0)), Decision::none);
}

// The outcomes of runs 1, 2, 3, ... of `length` runs, those numbered in `failed` failing.
std::vector<bool> outcomes(std::size_t length, const std::set<std::size_t>& failed) {
  std::vector<bool> runs(length);
  for (std::size_t i = 0; i < length; ++i) runs[i] = failed.contains(i + 1);
  return runs;
}

// The run at which a sequence of outcomes decides, found apart from this code by summing the
// steps in Python (5 % against 50 %: a failure +2.302585, a pass -0.641854, bounds +-2.944439;
// 0.1 % against 1 %: +2.302585 and -0.0090498; 1 % against 10 % with alpha 1 % and beta 20 %:
// +2.302585 and -0.0953102, bounds -1.599388 and +4.382027; 1 % against 50 %: +3.912023 and
// -0.683197).
TEST(SoakSequentialArithmetic, TheRunAtWhichASequenceDecides) {
  struct Case {
    const char* name;
    RateTest test;
    std::vector<bool> runs;
    Decision decision;
    std::uint64_t at, failed;
  };
  const RateTest five_fifty{0.05, 0.5, 0.05, 0.05};
  const RateTest tenth_one{0.001, 0.01, 0.05, 0.05};
  const RateTest one_ten{0.01, 0.1, 0.01, 0.2};
  const RateTest one_fifty{0.01, 0.5, 0.05, 0.05};
  const Case cases[] = {
      // Four passes (-2.567) do not decide, the fifth (-3.209) does.
      {"5 %/50 %, every run passes", five_fifty, outcomes(20, {}), Decision::at_most_p0, 5, 0},
      {"5 %/50 %, the first runs fail", five_fifty, outcomes(20, {1, 2, 3}), Decision::at_least_p1,
       2, 2},
      // One failure, then nine passes: -3.474; after eight: -2.832.
      {"5 %/50 %, the first fails", five_fifty, outcomes(20, {1}), Decision::at_most_p0, 10, 1},
      {"5 %/50 %, the fifth fails", five_fifty, outcomes(20, {5}), Decision::at_most_p0, 10, 1},
      {"5 %/50 %, the sixth fails after five passes", five_fifty, outcomes(20, {6}),
       Decision::at_most_p0, 5, 0},
      {"5 %/50 %, every second fails", five_fifty, outcomes(20, {2, 4, 6, 8}),
       Decision::at_least_p1, 4, 2},
      // 326 passes: -2.9502; 325: -2.9412.
      {"0.1 %/1 %, every run passes", tenth_one, outcomes(1000, {}), Decision::at_most_p0, 326, 0},
      {"0.1 %/1 %, run 100 fails", tenth_one, outcomes(1000, {100}), Decision::at_most_p0, 581, 1},
      {"0.1 %/1 %, runs 11 and 22 fail", tenth_one, outcomes(1000, {11, 22}), Decision::at_least_p1,
       22, 2},
      {"1 %/10 %, every run passes", one_ten, outcomes(100, {}), Decision::at_most_p0, 17, 0},
      {"1 %/10 %, every fifth fails", one_ten, outcomes(100, {5, 10, 15, 20}),
       Decision::at_least_p1, 15, 3},
      {"1 %/50 %, a pass and a failure", one_fifty, outcomes(10, {2}), Decision::at_least_p1, 2, 1},
      {"1 %/50 %, every third fails", one_fifty, outcomes(10, {3, 6, 9}), Decision::at_least_p1, 6,
       2},
      {"1 %/50 %, four passes", one_fifty, outcomes(4, {}), Decision::none, 4, 0},
  };
  for (const Case& c : cases) {
    soak::SequentialDecision decision(c.test, c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) decision.take(i + 1, c.runs[i]);
    const soak::DecideRecord record = decision.record();
    EXPECT_EQ(record.decision, c.decision) << c.name;
    EXPECT_EQ(record.counted, c.at) << c.name;
    EXPECT_EQ(record.failures, c.failed) << c.name;
  }
}

// ---- the order in which outcomes count ---------------------------------------------------------

// 1 % against 50 %: a failure alone (+3.912) would decide "at least 50 %" at once; after a pass
// (-0.683) it decides at the second run. Run 2 fails, the others pass. Whatever order the runs
// finish in, the test sees pass, fail: it decides when run 1 is in, after 2 runs, 1 failed.
TEST(SoakSequentialOrder, AnOutcomeCountsOnceEveryEarlierRunHasBeenCounted) {
  const RateTest test{0.01, 0.5, 0.05, 0.05};
  const std::vector<std::vector<std::uint64_t>> finish_orders = {
      {1, 2, 3, 4}, {2, 1, 3, 4}, {2, 3, 4, 1}, {4, 3, 2, 1}, {3, 2, 4, 1}};
  for (const std::vector<std::uint64_t>& order : finish_orders) {
    std::string name;
    for (const std::uint64_t number : order) name += std::to_string(number) + " ";
    soak::SequentialDecision decision(test, 4);
    std::set<std::uint64_t> taken;
    for (const std::uint64_t number : order) {
      taken.insert(number);
      const bool decided = decision.take(number, number == 2);
      EXPECT_EQ(decided, taken.contains(1) && taken.contains(2)) << name << "after run " << number;
      if (!taken.contains(1)) {
        EXPECT_EQ(decision.waiting(), taken.size()) << name << "after run " << number;
      }
    }
    const soak::DecideRecord record = decision.record();
    EXPECT_EQ(record.decision, Decision::at_least_p1) << name;
    EXPECT_EQ(record.counted, 2u) << name;
    EXPECT_EQ(record.failures, 1u) << name;
    EXPECT_EQ(decision.waiting(), 0u) << name << "runs after the decision still wait";
  }
}

// The same sequence (5 % against 50 %: run 1 fails, the rest pass; "at most 5 %" at run 10) in
// any order of finishing decides the same, and no run after the tenth changes it.
TEST(SoakSequentialOrder, AnyFinishingOrderDecidesAsTheStartOrderDoes) {
  const RateTest test{0.05, 0.5, 0.05, 0.05};
  std::vector<std::uint64_t> order(16);
  std::iota(order.begin(), order.end(), 1);
  std::mt19937 shuffler(20240501);
  for (int shuffle = 0; shuffle < 50; ++shuffle) {
    std::shuffle(order.begin(), order.end(), shuffler);
    soak::SequentialDecision decision(test, 16);
    // Runs after the tenth fail: were one counted, the decision would not fall at the tenth.
    for (const std::uint64_t number : order) decision.take(number, number == 1 || number > 10);
    const soak::DecideRecord record = decision.record();
    EXPECT_EQ(record.decision, Decision::at_most_p0) << "shuffle " << shuffle;
    EXPECT_EQ(record.counted, 10u) << "shuffle " << shuffle;
    EXPECT_EQ(record.failures, 1u) << "shuffle " << shuffle;
  }
}

// Runs 1 to 5 pass once released; every later run fails at once. The release comes only once
// runs 6 and 7 have failed and been seen, so the failures end first. 5 % against 50 %: five
// passes decide "at most 5 %" (-3.209); the two failures taken as they ended would have decided
// "at least 50 %" (+4.605) before any pass came.
class SlowPassesThenFastFailures : public soak::RunChoices {
 public:
  SlowPassesThenFastFailures(const fs::path& dir, soak::SequentialDecision& decision)
      : dir_(dir),
        decision_(decision),
        slow_pass_(soak::run_command({selftest::fake_probe(), {"wait", text(dir)}})),
        fast_failure_(soak::run_command({selftest::fake_probe(), {"fail", "early"}})),
        deciding_(commands_, decision) {}

  const platform::Command& command(std::uint64_t number) override {
    return deciding_.command(number);
  }
  bool finished(std::uint64_t number, const soak::Kind& kind,
                const soak::RunOutput& output) override {
    const bool stop = deciding_.finished(number, kind, output);
    if (number == 6 || number == 7) ++fast_seen_;
    if (fast_seen_ == 2 && !release_decision_) {
      release_decision_ = decision_.decision();
      waiting_at_release_ = decision_.waiting();
      platform::write_file(dir_ / "release", "");
    }
    return stop;
  }

  std::optional<Decision> release_decision_;  // the decision when runs 1 to 5 were released
  std::size_t waiting_at_release_ = 0;

 private:
  class ByNumber : public soak::RunChoices {
   public:
    explicit ByNumber(SlowPassesThenFastFailures& owner) : owner_(owner) {}
    const platform::Command& command(std::uint64_t number) override {
      return number <= 5 ? owner_.slow_pass_ : owner_.fast_failure_;
    }

   private:
    SlowPassesThenFastFailures& owner_;
  };

  fs::path dir_;
  soak::SequentialDecision& decision_;
  platform::Command slow_pass_;
  platform::Command fast_failure_;
  ByNumber commands_{*this};
  soak::DecidingChoices deciding_;
  int fast_seen_ = 0;
};

TEST(SoakSequentialOrder, FailuresThatEndFirstDoNotDecideBeforeTheRunsStartedBeforeThem) {
  const selftest::TempDir dir("soak-decide-order-");
  soak::SequentialDecision decision({0.05, 0.5, 0.05, 0.05}, 30);
  SlowPassesThenFastFailures choices(dir, decision);
  const soak::RunPlan plan{30, std::nullopt, 7, std::chrono::minutes(1)};
  std::optional<soak::KeptOutputs> kept;
  soak::LoadSeen load;
  const soak::RunsDone done = soak::run_probe(choices, plan, kept, load);

  ASSERT_TRUE(choices.release_decision_) << "runs 6 and 7 never came";
  EXPECT_EQ(*choices.release_decision_, Decision::none) << "decided before run 1 had ended";
  EXPECT_GE(choices.waiting_at_release_, 2u);
  const soak::DecideRecord record = decision.record();
  EXPECT_EQ(record.decision, Decision::at_most_p0);
  EXPECT_EQ(record.counted, 5u);
  EXPECT_EQ(record.failures, 0u);
  // The failures that came meanwhile are reported all the same.
  EXPECT_GE(done.summary.failures(), 2u);
  EXPECT_EQ(done.summary.runs() - done.summary.failures(), 5u);
}

// ---- the command line --------------------------------------------------------------------------

TEST(SoakDecideOptions, RatesAsFractionsOrPercentages) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.001", 0.001},
      {"0.1%", 0.001},
      {"1%", 0.01},
      {"50%", 0.5},
      {"12.5%", 0.125},
      {"0.5", 0.5},
      {"100%", 1.0},
      {"0", 0.0},
      {"", std::nullopt},
      {"%", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"-0.1", std::nullopt},
      {"1e-3", std::nullopt},
      {"0.1%%", std::nullopt},
      {"0x1p-3", std::nullopt},
      {"1 %", std::nullopt},
      {"0,1", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const auto& [rate, value] : cases) EXPECT_EQ(soak::parse_rate(rate), value) << rate;
}

TEST(SoakDecideOptions, TheTestItsErrorRatesAndItsCap) {
  const auto parsed = soak::parse({"--decide", "0.1%,1%", "--alpha", "0.01", "--beta=20%"});
  const auto* options = std::get_if<soak::SoakOptions>(&parsed);
  ASSERT_NE(options, nullptr);
  ASSERT_TRUE(options->decide);
  EXPECT_EQ(options->decide->p0, 0.001);
  EXPECT_EQ(options->decide->p1, 0.01);
  EXPECT_EQ(options->decide->alpha, 0.01);
  EXPECT_EQ(options->decide->beta, 0.2);
  EXPECT_EQ(options->runs, 100'000u) << "the cap of a sequential soak";

  const auto defaults = std::get<soak::SoakOptions>(soak::parse({"--decide", "0.01,0.02"}));
  EXPECT_EQ(defaults.decide->alpha, 0.05);
  EXPECT_EQ(defaults.decide->beta, 0.05);
  const auto capped =
      std::get<soak::SoakOptions>(soak::parse({"--runs", "500", "--decide", "0.01,0.02"}));
  EXPECT_EQ(capped.runs, 500u);
  EXPECT_FALSE(std::get<soak::SoakOptions>(soak::parse({})).decide);
}

// Each limit from its last accepted to its first refused value: the rates inside (0, 1) with P0
// below P1, the error rates from 0.1 % to 50 %.
TEST(SoakDecideOptions, EachLimitFromItsLastAcceptedToItsFirstRefusedValue) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  const Case cases[] = {
      {{"--decide", "0,0.5"}, false},
      {{"--decide", "0.000001,0.5"}, true},
      {{"--decide", "0.5,0.999999"}, true},
      {{"--decide", "0.5,1"}, false},
      {{"--decide", "0.5,100%"}, false},
      {{"--decide", "1%,1.000001%"}, true},
      {{"--decide", "1%,1%"}, false},
      {{"--decide", "1%,0.01"}, false},
      {{"--decide", "2%,1%"}, false},
      {{"--decide", "1%,2%", "--alpha", "0.000999"}, false},
      {{"--decide", "1%,2%", "--alpha", "0.001"}, true},
      {{"--decide", "1%,2%", "--alpha", "0.1%"}, true},
      {{"--decide", "1%,2%", "--alpha", "0.0999%"}, false},
      {{"--decide", "1%,2%", "--beta", "0.5"}, true},
      {{"--decide", "1%,2%", "--beta", "50%"}, true},
      {{"--decide", "1%,2%", "--beta", "0.500001"}, false},
      {{"--decide", "1%,2%", "--beta", "50.01%"}, false},
  };
  for (const Case& c : cases) {
    const auto parsed = soak::parse(c.args);
    EXPECT_EQ(std::holds_alternative<soak::SoakOptions>(parsed), c.accepted)
        << c.args[1] << (c.args.size() > 2 ? " " + c.args[2] + " " + c.args[3] : "");
  }
}

TEST(SoakDecideOptions, BadCommandLinesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--decide", "0.01"},
       "--decide must be two rates P0,P1 such as 0.001,0.01 or 0.1%,1%, not '0.01'"},
      {{"--decide", "0.01,0.02,0.03"},
       "--decide must be two rates P0,P1 such as 0.001,0.01 or 0.1%,1%, not '0.01,0.02,0.03'"},
      {{"--decide", "low,high"},
       "--decide must be two rates P0,P1 such as 0.001,0.01 or 0.1%,1%, not 'low,high'"},
      {{"--decide", "0,1%"},
       "--decide: each rate must lie between 0 and 1 (0 % and 100 %), not '0,1%'"},
      {{"--decide", "50%,150%"},
       "--decide: each rate must lie between 0 and 1 (0 % and 100 %), not '50%,150%'"},
      {{"--decide", "2%,1%"}, "--decide: P0 must be below P1, not '2%,1%'"},
      {{"--decide", "1%,1%"}, "--decide: P0 must be below P1, not '1%,1%'"},
      {{"--decide", "1%,2%", "--alpha", "0.6"},
       "--alpha must be a rate from 0.1 % to 50 %, not '0.6'"},
      {{"--decide", "1%,2%", "--beta", "0"}, "--beta must be a rate from 0.1 % to 50 %, not '0'"},
      {{"--alpha", "0.01"}, "--alpha needs --decide"},
      {{"--beta", "0.01"}, "--beta needs --decide"},
      {{"--decide", "1%,2%", "--for", "10m"}, "--decide and --for exclude each other"},
      {{"merge", "--decide", "1%,2%", "a.json"}, "merge takes no --decide"},
  };
  for (const Case& c : cases) {
    const auto parsed = soak::parse(c.args);
    const auto* error = std::get_if<soak::ParseError>(&parsed);
    ASSERT_NE(error, nullptr) << c.message;
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(SoakDecideOptions, TheHelpTellsTheTest) {
  const std::string help = soak::help_text();
  for (const char* line :
       {"  --decide P0,P1      decide in as few runs as the evidence allows whether exactly-once",
        "out count as failed); --runs is then the cap (default 100000)\n",
        "  --alpha A           with --decide: the chance of deciding \"at least P1\" when the rate "
        "is P0,\n                      0.1 % to 50 % (default 5 %)\n",
        "with --decide 0 when it decided \"at most P0\""}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

// ---- the record in the summary -----------------------------------------------------------------

soak::Summary decided_summary(Decision decision, std::uint64_t counted) {
  soak::Summary summary;
  for (std::uint64_t i = 0; i < counted + 2; ++i) summary.add(soak::passed_kind(), 600);
  soak::SoakRecord record;
  record.probe = "duplex_probe";
  record.platform = "linux-x86_64";
  record.runs = summary.runs();
  record.decide = soak::DecideRecord{{0.001, 0.01, 0.05, 0.02}, 100'000, decision, counted, 0};
  summary.soaks = {record};
  return summary;
}

std::string json_of(const soak::Summary& summary) {
  return soak::summary_json(soak::SoakModel(summary));
}

TEST(SoakDecideSummary, TheTestAndTheRunAtWhichItDecidedAreReadBack) {
  const selftest::TempDir dir("soak-decide-summary-");
  const soak::Summary summary = decided_summary(Decision::at_most_p0, 326);
  const nlohmann::json json = nlohmann::json::parse(json_of(summary));
  const nlohmann::json& decide = json["machines"][0]["decide"];
  EXPECT_EQ(decide["test"], "sequential probability ratio");
  EXPECT_EQ(decide["p0"], 0.001);
  EXPECT_EQ(decide["beta"], 0.02);
  EXPECT_EQ(decide["max_runs"], 100'000);
  EXPECT_EQ(decide["decision"], "at most p0");
  EXPECT_EQ(decide["decided_at"], 326);

  platform::write_file(dir / "s.json", json_of(summary));
  const soak::Summary read = soak::read_summary(dir / "s.json");
  ASSERT_TRUE(read.soaks.at(0).decide);
  const soak::DecideRecord& record = *read.soaks[0].decide;
  EXPECT_EQ(record.test.p1, 0.01);
  EXPECT_EQ(record.test.beta, 0.02);
  EXPECT_EQ(record.decision, Decision::at_most_p0);
  EXPECT_EQ(record.counted, 326u);

  // No decision: no run at which it fell.
  const nlohmann::json undecided =
      nlohmann::json::parse(json_of(decided_summary(Decision::none, 7)))["machines"][0]["decide"];
  EXPECT_EQ(undecided["decision"], "none");
  EXPECT_TRUE(undecided["decided_at"].is_null());
  // A fixed soak records none, and reads back without one.
  soak::Summary fixed = decided_summary(Decision::none, 1);
  fixed.soaks[0].decide.reset();
  platform::write_file(dir / "fixed.json", json_of(fixed));
  EXPECT_TRUE(nlohmann::json::parse(json_of(fixed))["machines"][0]["decide"].is_null());
  EXPECT_FALSE(soak::read_summary(dir / "fixed.json").soaks.at(0).decide);
}

TEST(SoakDecideSummary, ARecordThatIsNoTestIsRefused) {
  const selftest::TempDir dir("soak-decide-summary-");
  const nlohmann::json good =
      nlohmann::json::parse(json_of(decided_summary(Decision::at_least_p1, 20)));
  struct Case {
    const char* member;
    nlohmann::json value;
    const char* message;
  };
  const Case cases[] = {
      {"decision", "maybe", "member \"machines[0].decide.decision\" is \"maybe\", no decision"},
      {"p0", 0.02, "\"machines[0].decide\" is no test of two rates"},
      {"alpha", 0.6, "\"machines[0].decide\" is no test of two rates"},
      {"p1", "1%", "member \"machines[0].decide.p1\" is missing or not a number"},
      {"decided_at", 19, "member \"machines[0].decide.decided_at\" does not go with its decision"},
      {"decided_at", nullptr,
       "member \"machines[0].decide.decided_at\" does not go with its decision"},
      {"failures", 21, "\"machines[0].decide\" counts more than it ran"},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = good;
    changed["machines"][0]["decide"][c.member] = c.value;
    platform::write_file(dir / "s.json", changed.dump());
    try {
      (void)soak::read_summary(dir / "s.json");
      ADD_FAILURE() << c.member << " read";
    } catch (const soak::SummaryError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.member << ": " << error.what();
    }
  }
}

// ---- the soak that decides ---------------------------------------------------------------------

class SoakDecideRun : public testing::Test {
 protected:
  selftest::TempDir dir_{"soak-decide-run-"};
};

// The stand-in's fault share gives the exact sequence pass, fail ("both" every second listener)
// at one run at a time: 1 % against 50 % decides "at least 50 %" at the second run (-0.683 +
// 3.912 = 3.229), which ends the soak. Wald's expected runs (Python): 4.16 at 1 %, 1.64 at 50 %.
TEST_F(SoakDecideRun, FaultShareDecidesAtTheRunTheSequenceGives) {
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result =
      selftest::run_soak({"--decide", "1%,50%", "--summary", text(summary), SELFTEST_PROBE},
                         {{"QUILL_STANDIN_FAULT_SHARE", "both:2"},
                          {"QUILL_STANDIN_FAULT_COUNTER", text(dir_ / "counter")}});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_NE(result.out.find(": at most 100000 runs, 1 at a time on "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\ndecides whether exactly-once fails at most 1 % of runs or at least "
                            "50 %, in at most 100000 runs (a sequential test, --alpha 5 %, --beta "
                            "5 %)\nexpected runs: about 4 when the rate is 1 %, about 2 when it is "
                            "50 %\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n\nat least 50 %: decided after 2 runs (1 failed)\n\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n1 of 2 runs failed: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nnote: stopped by its own results (--decide): not a fixed sample, "
                            "so its intervals are approximate\n"),
            std::string::npos)
      << result.out;
  const soak::Summary read = soak::read_summary(summary);
  EXPECT_EQ(read.runs(), 2u);
  ASSERT_TRUE(read.soaks.at(0).decide);
  EXPECT_EQ(read.soaks[0].decide->decision, Decision::at_least_p1);
  EXPECT_EQ(read.soaks[0].decide->counted, 2u);
  EXPECT_EQ(read.soaks[0].decide->failures, 1u);
}

// The first run passes slowly, the second fails at once, every later one passes (5 % against
// 50 %: "at most 5 %" at the tenth run, the failure among them; it would decide at the fifth
// run had five passes come before the failure). Four runs at once may start and end in another
// order, and the failing run usually ends first; counted in start order, the decision is the
// same. The run that draws the failing step started among the first five (when it draws, at most
// one run has ended and at most three others are going), so no order of starting or finishing
// moves the failure past the fifth counted run. The cap of 40 runs bounds those that end while
// the slow one holds the count.
TEST_F(SoakDecideRun, SameDecisionAtOneAndAtFourRunsAtOnce) {
  for (const char* jobs : {"1", "4"}) {
    const fs::path dir = dir_ / (std::string("jobs-") + jobs);
    fs::create_directories(dir);
    const std::string probe =
        selftest::fake_probe_with_steps(dir, "probe", "slow:300\nfail:both paths\nok\n");
    const fs::path summary = dir / "summary.json";
    const platform::Output result =
        selftest::run_soak({"--decide", "5%,50%", "--runs", "40", "--jobs", jobs, "--summary",
                            text(summary), probe, "--", "steps", text(dir)});
    EXPECT_EQ(result.exit_code, 0) << jobs << " at once\n" << result.out << result.err;
    EXPECT_NE(result.out.find("\n\nat most 5 %: decided after 10 runs (1 failed)\n\n"),
              std::string::npos)
        << jobs << " at once\n"
        << result.out;
    const soak::Summary read = soak::read_summary(summary);
    ASSERT_TRUE(read.soaks.at(0).decide) << jobs;
    EXPECT_EQ(read.soaks[0].decide->counted, 10u) << jobs;
    // The runs that ended while an earlier one was still going, and those still going when it
    // decided, are in the table, but did not change the decision.
    EXPECT_GE(read.runs(), 10u) << jobs;
    EXPECT_LE(read.runs(), jobs[0] == '1' ? 10u : 40u) << jobs;
    EXPECT_EQ(read.failures(), 1u) << jobs;
  }
}

// 1 % against 50 %: four passes do not decide (-2.733), five do (-3.416). A cap of four runs is
// no decision, and exit status 101; a cap of five decides "at most 1 %", exit status 0.
TEST_F(SoakDecideRun, ACapBelowTheDecidingRunIsNoDecision) {
  struct Case {
    const char* cap;
    int exit_code;
    const char* line;
  };
  const Case cases[] = {{"4", 101, "\n\nno decision after 4 runs (0 failed)\n\n"},
                        {"5", 0, "\n\nat most 1 %: decided after 5 runs (0 failed)\n\n"}};
  for (const Case& c : cases) {
    const platform::Output result = selftest::run_soak(
        {"--decide", "1%,50%", "--runs", c.cap, selftest::fake_probe(), "--", "ok"});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.cap << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << c.cap << "\n" << result.out;
    EXPECT_NE(result.out.find("\n0 of " + std::string(c.cap) + " runs failed"), std::string::npos)
        << result.out;
    // Only a soak that decided is one stopped by its own results.
    EXPECT_EQ(result.out.find("note: stopped by its own results") != std::string::npos,
              c.exit_code == 0)
        << result.out;
  }
}

// Merged or compared, a summary of a soak that decided brings its note.
TEST_F(SoakDecideRun, MergeAndCompareNoteASoakStoppedByItsOwnResults) {
  const fs::path decided = dir_ / "decided.json";
  const fs::path fixed = dir_ / "fixed.json";
  soak::Summary fixed_summary = decided_summary(Decision::none, 20);
  fixed_summary.soaks[0].decide.reset();
  platform::write_file(decided, json_of(decided_summary(Decision::at_most_p0, 326)));
  platform::write_file(fixed, json_of(fixed_summary));

  const platform::Output merged = selftest::run_soak({"merge", text(decided), text(fixed)});
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  const std::vector<std::string> lines = selftest::lines_of(merged.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "note: stopped by its own results (--decide): not a fixed sample, so its "
                       "intervals are approximate"),
            1)
      << merged.out;

  const platform::Output compared = selftest::run_soak({"compare", text(fixed), text(decided)});
  EXPECT_EQ(compared.exit_code, 0) << compared.err;
  EXPECT_NE(compared.out.find("\nnote: the after soak stopped by its own results (--decide): not "
                              "a fixed sample, so its intervals are approximate\n"),
            std::string::npos)
      << compared.out;
  EXPECT_EQ(compared.out.find("the before soak stopped"), std::string::npos) << compared.out;
}

// Each stops duplex_soak before any run with one "error: " line and exit status 2, and writes
// nothing.
TEST_F(SoakDecideRun, BadInputIsOneErrorLineBeforeAnyRun) {
  const std::string summary = text(dir_ / "summary.json");
  const std::string ok_probe = selftest::fake_probe();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--decide", "2%,1%"}, "--decide: P0 must be below P1, not '2%,1%'"},
      {{"--decide", "0%,1%"}, "--decide: each rate must lie between 0 and 1"},
      {{"--decide", "1%,100%"}, "--decide: each rate must lie between 0 and 1"},
      {{"--decide", "1%,2%", "--alpha", "0.0001"}, "--alpha must be a rate from 0.1 % to 50 %"},
      {{"--decide", "1%,2%", "--beta", "51%"}, "--beta must be a rate from 0.1 % to 50 %"},
      {{"--decide", "1%,2%", "--for", "1m"}, "--decide and --for exclude each other"},
  };
  for (Case c : cases) {
    c.args.insert(c.args.end(), {"--summary", summary, ok_probe, "--", "ok"});
    const platform::Output result = selftest::run_soak(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.message << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.message;
    const std::vector<std::string> errors = selftest::lines_of(result.err);
    ASSERT_EQ(errors.size(), 1u) << c.message << ": " << result.err;
    EXPECT_TRUE(errors[0].starts_with("error: " + c.message)) << errors[0];
  }
  EXPECT_FALSE(fs::exists(summary));
}

}  // namespace
