// duplex_soak ab: the order of each pair from its seed and McNemar's test against published
// values, the command line, and two probes run in pairs as users run them: the pairs counted by
// which side failed, the verdict, the outputs, the same probe twice and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/options.hpp"
#include "../soak/pairs.hpp"
#include "../soak/summary.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "soak_program.hpp"

namespace {

namespace fs = std::filesystem;
using soak::Shift;
using soak::Side;

std::string text(const fs::path& path) { return platform::utf8_from_path(path); }

// ---- the arithmetic
// ------------------------------------------------------------------------------

// McNemar's exact test: b = 10, c = 2 gives 0.0386 and b = 7, c = 3 gives 0.344, as published;
// the others are the binomial sums at one half, by hand (0 and 6: 2 / 2^6; 1 and 9: 2 * 11 /
// 2^10). At 5 %, 0 against 5 (p = 0.0625) is the last count that shows no change, 0 against 6
// (p = 0.03125) the first that does.
TEST(SoakPairs, McNemarsExactTestAndItsVerdict) {
  struct Case {
    std::uint64_t only_before, only_after;
    double p;
    Shift shift;
  };
  const Case cases[] = {
      {10, 2, 0.03857421875, Shift::down},
      {2, 10, 0.03857421875, Shift::up},
      {7, 3, 0.34375, Shift::none},
      {0, 0, 1.0, Shift::none},
      {5, 5, 1.0, Shift::none},
      {0, 5, 0.0625, Shift::none},
      {0, 6, 0.03125, Shift::up},
      {6, 0, 0.03125, Shift::down},
      {1, 9, 0.021484375, Shift::up},
      {1, 8, 0.0390625, Shift::up},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.only_before) + " and " + std::to_string(c.only_after);
    EXPECT_NEAR(soak::mcnemar_exact_p(c.only_before, c.only_after), c.p, 1e-12) << name;
    const soak::PairedView view =
        soak::paired_view(7, {c.only_before, c.only_after, 3, 40});  // both and neither weigh nil
    EXPECT_NEAR(view.p, c.p, 1e-12) << name;
    EXPECT_EQ(view.shift, c.shift) << name;
    EXPECT_EQ(view.counts.pairs(), c.only_before + c.only_after + 43) << name;
  }
}

// The order of each pair is the top bit of SplitMix64's values from the seed. Its published
// first values from seed 1234567 are 6457827717110365317, 3203168211198807973,
// 9817491932198370423, 4593380528125082431 and 16408922859458223821: before, before, after,
// before, after first. The orders from the other seeds come from the same generator written
// apart in Python.
TEST(SoakPairs, TheOrderOfEachPairComesFromItsSeed) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1234567, "BBABABABBABBABBB"},
      {42, "ABBBBABABABBAAAB"},
      {0, "ABBABBBABABAAAAA"},
      {18446744073709551615ULL, "AABBAAABABBABABA"},
  };
  for (const auto& [seed, order] : cases) {
    std::string drawn;
    std::string sides;
    for (std::uint64_t pair = 1; pair <= order.size(); ++pair) {
      drawn += soak::before_runs_first(seed, pair) ? 'B' : 'A';
      for (const std::uint64_t run : {2 * pair - 1, 2 * pair}) {
        EXPECT_EQ(soak::pair_of_run(run), pair);
        sides += soak::side_of_run(seed, run) == Side::before ? 'B' : 'A';
      }
    }
    EXPECT_EQ(drawn, order) << "seed " << seed;
    // Each pair is one run of each side, the first as drawn.
    for (std::size_t pair = 0; pair < order.size(); ++pair) {
      EXPECT_EQ(sides[2 * pair], order[pair]) << "seed " << seed << ", pair " << pair + 1;
      EXPECT_NE(sides[2 * pair + 1], order[pair]) << "seed " << seed << ", pair " << pair + 1;
    }
  }
}

// ---- the command line --------------------------------------------------------------------------

TEST(SoakAbOptions, ProbesPairsSeedAndOutputs) {
  const auto parsed = soak::parse({"ab", "old/duplex_probe", "--runs", "400", "--jobs", "2",
                                   "--seed", "18446744073709551615", "new/duplex_probe",
                                   "--summary-before", "b.json", "--summary-after=a.json", "--json",
                                   "c.json", "--fail-if-worse", "--", "--exact"});
  const auto* options = std::get_if<soak::AbOptions>(&parsed);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->before, "old/duplex_probe");
  EXPECT_EQ(options->after, "new/duplex_probe");
  EXPECT_EQ(options->runs, 400u);
  EXPECT_EQ(options->jobs, 2u);
  EXPECT_EQ(options->seed, 18446744073709551615ULL);
  EXPECT_EQ(options->summary_before, fs::path("b.json"));
  EXPECT_EQ(options->summary_after, fs::path("a.json"));
  EXPECT_EQ(options->json, fs::path("c.json"));
  EXPECT_TRUE(options->fail_if_worse);
  EXPECT_EQ(options->probe_args, std::vector<std::string>{"--exact"});

  const auto defaults = std::get<soak::AbOptions>(soak::parse({"ab", "a", "b"}));
  EXPECT_EQ(defaults.runs, soak::default_runs);
  EXPECT_EQ(defaults.seed, std::nullopt);
  EXPECT_FALSE(defaults.fail_if_worse);
  EXPECT_EQ(std::get<soak::AbOptions>(soak::parse({"ab", "a", "b", "--seed", "0"})).seed, 0u);
  EXPECT_EQ(std::get<soak::AbOptions>(soak::parse({"ab", "a", "b", "--for", "10m"})).duration,
            std::chrono::minutes(10));
  EXPECT_TRUE(std::holds_alternative<soak::HelpShown>(soak::parse({"ab", "--help"})));
}

TEST(SoakAbOptions, BadCommandLinesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"ab"}, "ab needs two probes, BEFORE and AFTER"},
      {{"ab", "a"}, "ab needs two probes, BEFORE and AFTER"},
      {{"ab", "a", "b", "c"},
       "unexpected argument 'c' (ab takes two probes, BEFORE and AFTER; arguments for both go "
       "after --)"},
      {{"ab", "a", "b", "--seed", "-1"},
       "--seed must be a whole number from 0 to 18446744073709551615, not '-1'"},
      {{"ab", "a", "b", "--seed", "18446744073709551616"},
       "--seed must be a whole number from 0 to 18446744073709551615, not '18446744073709551616'"},
      {{"ab", "a", "b", "--runs", "0"},
       "--runs must be a whole number from 1 to 1000000000, not '0'"},
      {{"ab", "a", "b", "--runs", "5", "--for", "1m"}, "--runs and --for exclude each other"},
      {{"ab", "a", "b", "--decide", "1%,2%"}, "ab takes no --decide"},
      {{"ab", "a", "b", "--summary", "s.json"}, "ab takes no --summary"},
      {{"ab", "a", "b", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--seed", "1"}, "unknown option '--seed'"},
  };
  for (const Case& c : cases) {
    const auto parsed = soak::parse(c.args);
    const auto* error = std::get_if<soak::ParseError>(&parsed);
    ASSERT_NE(error, nullptr) << c.message;
    EXPECT_EQ(error->message, c.message);
  }
}

// ---- two probes in pairs -----------------------------------------------------------------------

class SoakAbRun : public testing::Test {
 protected:
  selftest::TempDir dir_{"soak-ab-test-"};
};

// The before probe fails its first six runs and passes from then on; the after probe passes
// every run. Of 8 pairs, 6 failed on the before side alone: p = 2 / 2^6 = 0.03125, "better". At
// one run at a time the runs start in the order the seed draws (seed 42: after first, then
// before first four times, ...); at two at once the pairs still count exactly, as the after
// probe never fails.
void check_pairs(const fs::path& dir, const std::string& jobs) {
  const std::string before = selftest::fake_probe_with_steps(
      dir, "before",
      "fail:before broke\nfail:before broke\nfail:before broke\n"
      "fail:before broke\nfail:before broke\nfail:before broke\nok\n");
  const std::string after = selftest::fake_probe_with_steps(dir, "after", "ok\n");
  const fs::path json = dir / "comparison.json";
  const fs::path before_summary = dir / "before.json";
  const fs::path after_summary = dir / "after.json";
  const platform::Output result = selftest::run_soak(
      {"ab", before, after, "--runs", "8", "--jobs", jobs, "--seed", "42", "--summary-before",
       text(before_summary), "--summary-after", text(after_summary), "--json", text(json),
       "--fail-if-worse", "--", "steps", text(dir)});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("pairing " + before + " (before) and " + after +
                                     " (after): 8 pairs, the order of each pair drawn from seed "
                                     "42, " +
                                     jobs + " at a time on "))
      << result.out;
  EXPECT_NE(result.out.find("\nbefore: " + before + ": 6 of 8 runs failed\nafter:  " + after +
                            ": 0 of 8 runs failed\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\npairs: 8 (seed 42): only before failed 6, only after failed 0, "
                            "both 0, neither 2\npaired: McNemar's exact test on the 6 pairs in "
                            "which one run failed, p = 0.031: better\n"),
            std::string::npos)
      << result.out;

  const nlohmann::json pairs = nlohmann::json::parse(platform::read_file(json))["pairs"];
  EXPECT_EQ(pairs["seed"], 42);
  EXPECT_EQ(pairs["pairs"], 8);
  EXPECT_EQ(pairs["only_before_failed"], 6);
  EXPECT_EQ(pairs["only_after_failed"], 0);
  EXPECT_EQ(pairs["neither_failed"], 2);
  EXPECT_NEAR(pairs["p"].get<double>(), 0.03125, 1e-12);
  EXPECT_EQ(pairs["verdict"], "better");
  const soak::Summary before_runs = soak::read_summary(before_summary);
  const soak::Summary after_runs = soak::read_summary(after_summary);
  EXPECT_EQ(before_runs.runs(), 8u);
  EXPECT_EQ(before_runs.failures(), 6u);
  EXPECT_EQ(after_runs.runs(), 8u);
  EXPECT_EQ(after_runs.failures(), 0u);
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(before_runs.soaks.at(0).probe), before));
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(after_runs.soaks.at(0).probe), after));
  if (jobs != "1") return;
  std::string started;
  for (int run = 1; run <= 16; ++run) {
    const std::string name = platform::read_file(dir / ("run-" + std::to_string(run)) / "program");
    started += name == "before" ? 'B' : 'A';
  }
  EXPECT_EQ(started, "ABBABABABAABBAAB") << "pairs as seed 42 orders them: ABBBBABA";
}

TEST_F(SoakAbRun, PairsInTheSeedsOrderCountedByWhichSideFailed) {
  for (const std::string jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs + " at once");
    const fs::path dir = dir_ / ("jobs-" + jobs);
    fs::create_directories(dir);
    check_pairs(dir, jobs);
  }
}

// The same pairs the other way round are worse, which --fail-if-worse makes exit status 101;
// without it the status is 0.
TEST_F(SoakAbRun, FailIfWorseJudgesByThePairs) {
  const std::string failing = selftest::fake_probe_with_steps(
      dir_, "failing", "fail:broke\nfail:broke\nfail:broke\nfail:broke\nfail:broke\nfail:broke\n");
  const std::string passing = selftest::fake_probe_with_steps(dir_, "passing", "ok\n");
  for (const bool fail_if_worse : {true, false}) {
    std::vector<std::string> args = {"ab", passing, failing, "--runs",
                                     "6",  "--",    "steps", text(dir_)};
    if (fail_if_worse) args.insert(args.begin() + 3, "--fail-if-worse");
    const platform::Output result = selftest::run_soak(args);
    EXPECT_EQ(result.exit_code, fail_if_worse ? 101 : 0) << result.out << result.err;
    EXPECT_NE(result.out.find(": only before failed 0, only after failed 6, both 0, neither 0\n"
                              "paired: McNemar's exact test on the 6 pairs in which one run "
                              "failed, p = 0.031: worse\n"),
              std::string::npos)
        << result.out;
  }
}

TEST_F(SoakAbRun, TheSameProbeTwiceIsNotedAndMeasuresNoise) {
  const platform::Output result = selftest::run_soak(
      {"ab", selftest::fake_probe(), selftest::fake_probe(), "--runs", "2", "--", "ok"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(
                "\nnote: BEFORE and AFTER are the same probe: the soak measures its own noise\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\npairs: 2 (seed "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(": no change shown\n"), std::string::npos) << result.out;
}

// Each stops ab before any run with one "error: " line and exit status 2, and writes nothing.
TEST_F(SoakAbRun, BadInputIsOneErrorLineAndNothingWritten) {
  const std::string fake = selftest::fake_probe();
  const std::string missing = text(dir_ / "missing");
  const std::string json = text(dir_ / "comparison.json");
  const std::string summary = text(dir_ / "summary.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // the error line starts with it
  };
  const Case cases[] = {
      {"the after probe refuses the arguments",
       {"ab", fake, SELFTEST_PROBE, "--json", json, "--", "--frobnicate"},
       "after: the probe " + std::string(SELFTEST_PROBE) + " refused its arguments: "},
      {"the before probe refuses the arguments",
       {"ab", SELFTEST_PROBE, fake, "--json", json, "--", "--frobnicate"},
       "before: the probe " + std::string(SELFTEST_PROBE) + " refused its arguments: "},
      {"the after probe missing",
       {"ab", fake, missing, "--json", json, "--", "ok"},
       "after: the probe " + missing + " does not exist"},
      {"the before probe no test program",
       {"ab", fake, fake, "--json", json, "--", "silent"},
       "before: " + fake + " is not a test program"},
      {"both summaries one file",
       {"ab", fake, fake, "--summary-before", summary, "--summary-after", summary, "--", "ok"},
       "--summary-before and --summary-after name the same file"},
      {"a summary in a missing directory",
       {"ab", fake, fake, "--summary-after", text(dir_ / "no" / "s.json"), "--", "ok"},
       "cannot write --summary-after "},
      {"one probe", {"ab", fake}, "ab needs two probes, BEFORE and AFTER"},
      {"a bad seed", {"ab", fake, fake, "--seed", "x"}, "--seed must be a whole number"},
  };
  for (const Case& c : cases) {
    const platform::Output result = selftest::run_soak(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.name << ": " << result.out << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    const std::vector<std::string> errors = selftest::lines_of(result.err);
    ASSERT_EQ(errors.size(), 1u) << c.name << ": " << result.err;
    EXPECT_TRUE(errors[0].starts_with("error: " + c.message)) << c.name << ": " << errors[0];
  }
  EXPECT_FALSE(fs::exists(json));
  EXPECT_FALSE(fs::exists(summary));
}

TEST_F(SoakAbRun, HelpShowsAb) {
  const platform::Output result = selftest::run_soak({"ab", "--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("       duplex_soak ab BEFORE AFTER [OPTIONS] [-- PROBE-ARGS...]\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  --seed S            the seed of the pairs' order"),
            std::string::npos)
      << result.out;
}

}  // namespace
