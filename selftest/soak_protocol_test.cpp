// What the runner writes, the soak reads: a test program of the runner, started as the soak
// starts the probe (its arguments for a run and for a listing, the variable that lets them
// through), reports each way a test ends in JSON event lines, and the soak's classifier turns
// each into the right class and text; the runner's JSON writer driven call by call does the
// same for the endings no sample test has.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../soak/classify.hpp"
#include "../soak/probe_run.hpp"
#include "fixture.hpp"
#include "machine_report.hpp"
#include "memory_output.hpp"
#include "platform/platform.hpp"
#include "report_fixtures.hpp"
#include "runner/protocol.hpp"

namespace {

using soak::RunClass;

// The runner's own test program of sample tests, with arguments that select them.
soak::Probe sample_tests(std::vector<std::string> args) {
  return {selftest::program_path("sample_tables"), std::move(args)};
}

soak::RunOutput run(const platform::Command& command) {
  platform::Command cleared = command;
  // The sample program picks its table from this variable: the default one here.
  cleared.env.insert(cleared.env.begin(), {"SAMPLE_TABLE", std::nullopt});
  return soak::run_once(cleared, std::chrono::minutes(2), std::make_shared<soak::RunSignal>());
}

TEST(SoakProtocol, EachEndOfARunnersTestReadsAsItsKind) {
  struct Case {
    const char* test;
    soak::Kind kind;
    int exit_code;
  };
  const Case cases[] = {
      {"passes", soak::passed_kind(), 0},
      // The panic report in the captured output names the failure.
      {"panics", {RunClass::failure, "it broke"}, runner::protocol::failure_exit_status},
      // Of two reports, the one of the test's own thread.
      {"spawns_thread",
       {RunClass::failure, "parent failed"},
       runner::protocol::failure_exit_status},
      // A failure with a message of its own.
      {"should_panic_not",
       {RunClass::failure, "test did not panic as expected"},
       runner::protocol::failure_exit_status},
      {"ignored_slow", {RunClass::failure, "ignored (the test did not run)"}, 0},
  };
  for (const Case& c : cases) {
    const soak::RunOutput output = run(soak::run_command(sample_tests({c.test, "--exact"})));
    EXPECT_EQ(output.end.exit_code, c.exit_code) << c.test << "\n" << output.out << output.err;
    const soak::Kind kind = soak::classify(output.out, output.err, output.end);
    EXPECT_EQ(kind.run_class, c.kind.run_class) << c.test << "\n" << output.out << output.err;
    EXPECT_EQ(kind.text, c.kind.text) << c.test << "\n" << output.out << output.err;
  }
}

// The listing with which the soak checks a probe counts what the arguments select: one test,
// and none.
TEST(SoakProtocol, TheListingCountsTheSelectedTests) {
  for (const auto& [name, count] : {std::pair{"passes", 1u}, std::pair{"no_such_test", 0u}}) {
    const soak::RunOutput output = run(soak::listing_command(sample_tests({name, "--exact"})));
    EXPECT_EQ(output.end.exit_code, 0) << name << "\n" << output.err;
    EXPECT_EQ(soak::listed_test_count(output.out), count) << name << "\n" << output.out;
  }
}

// Without the variable the runner refuses the arguments, as the soak's check before the first
// run shows.
TEST(SoakProtocol, WithoutTheGateTheArgumentsAreRefused) {
  platform::Command command = soak::listing_command(sample_tests({}));
  command.env.push_back({runner::protocol::unstable_gate, std::nullopt});
  const soak::RunOutput output = run(command);
  EXPECT_EQ(output.end.exit_code, runner::protocol::failure_exit_status)
      << output.out << output.err;
  EXPECT_EQ(soak::listed_test_count(output.out), std::nullopt) << output.out;
}

TEST(SoakProtocol, WhatTheJsonWriterWritesTheClassifierReads) {
  const std::string report =
      "printed first\n\n" +
      runner::protocol::panic_report_first_line("race", 7, "tests/race.cpp", 3, 5) + "\n" +
      std::string(runner::protocol::equality_failure_prefix) + "both paths delivered\n  left: 2\n" +
      " right: 1\n";
  struct Case {
    const char* name;
    runner::TestOutcome outcome;
    std::string captured;
    soak::Kind kind;
  };
  const Case cases[] = {
      {"passed", runner::TestOutcome::ok(), "", soak::passed_kind()},
      {"a panic report in the captured output",
       runner::TestOutcome::failed(),
       report,
       {RunClass::failure, "both paths delivered"}},
      {"a message",
       runner::TestOutcome::failed_with("it said so\nand more"),
       "",
       {RunClass::failure, "it said so"}},
      {"the time limit",
       runner::TestOutcome::time_limit_exceeded(),
       report,
       {RunClass::failure, "time limit exceeded"}},
  };
  const runner::TestDescriptor race = selftest::named("race");
  for (const Case& c : cases) {
    selftest::MemoryOutput out;
    runner::JsonReportWriter writer(out);
    writer.run_start(1, std::nullopt);
    writer.test_start(race);
    writer.test_result(race, c.outcome, std::nullopt, runner::CapturedOutput(c.captured), {});
    const int exit_code = c.outcome.is_failure() ? runner::protocol::failure_exit_status : 0;
    const soak::Kind kind = soak::classify(out.text, "", {exit_code});
    EXPECT_EQ(kind.run_class, c.kind.run_class) << c.name << "\n" << out.text;
    EXPECT_EQ(kind.text, c.kind.text) << c.name << "\n" << out.text;
  }
}

}  // namespace
