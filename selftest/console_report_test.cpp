// The pretty and terse console reports, driven call by call into a memory output and compared
// byte for byte.
#include "console_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution.hpp"
#include "memory_output.hpp"
#include "report_fixtures.hpp"
#include "report_text.hpp"

namespace {

using namespace std::chrono_literals;
using runner::Duration;
using runner::OutputError;
using runner::RunSummary;
using runner::TestDescriptor;
using runner::TestKind;
using runner::TestOutcome;
using selftest::FailingOutput;
using selftest::FakeTerminal;
using selftest::MemoryOutput;

using selftest::benchmark;
using selftest::ignored_test;
using selftest::named;
using selftest::samples;

// Drives a writer the way the run loop does: start, result, then the tally, which the writer
// sees only from the next result on.
struct ScriptedRun {
  // Held by reference, so the writer must outlive the script. Tests therefore name their writer in
  // a variable before building a ScriptedRun around it.
  runner::ReportWriter& writer;
  // Left open to the tests, which set flags such as show_output on it before the first result. The
  // same object goes to the writer with each result and again at the end.
  RunSummary summary;

  void start(std::size_t count, std::optional<std::uint64_t> seed = {}) {
    summary.total = count;
    writer.run_start(count, seed);
  }

  void test(const TestDescriptor& desc, const TestOutcome& outcome, const std::string& output = {},
            std::optional<Duration> time = {}) {
    writer.test_start(desc);
    // The summary passed here does not yet include this test, because record_result runs
    // afterwards. Swapping the two calls would show the writer a tally that is one test ahead of
    // what the run loop gives it.
    writer.test_result(desc, outcome, time, output, summary);
    runner::record_result(summary, desc, outcome, output);
  }

  bool finish(Duration run_time = 0ms) {
    // The writer takes the run time from the summary, so it must be stored before run_finish. The
    // default of 0ms still prints "finished in 0.00s"; a test that wants no time at all calls
    // run_finish itself with exec_time empty.
    summary.exec_time = run_time;
    writer.run_finish(summary, runner::run_passed(summary));
    return runner::run_passed(summary);
  }
};

// The name column is fixed at 0 here, so benchmark names come out unpadded; a test about padding
// builds the writer directly. Without thresholds no time suffix is printed, even when a result
// carries a time.
runner::PrettyReportWriter pretty(runner::ConsoleOutput& out, bool multi_threaded = false,
                                  std::optional<runner::TimeThresholds> thresholds = {},
                                  bool use_colour = false) {
  return runner::PrettyReportWriter(out, use_colour, 0, multi_threaded, thresholds);
}

runner::TerseReportWriter terse(runner::ConsoleOutput& out, bool multi_threaded = false,
                                bool use_colour = false) {
  return runner::TerseReportWriter(out, use_colour, 0, multi_threaded);
}

// ---- run header, shared by both formats --------------------------------------------------------

struct HeaderCase {
  std::size_t count;
  std::optional<std::uint64_t> seed;
  std::string expected;
};

TEST(ConsoleRunHeader, NamesCountNounAndSeedInBothFormats) {
  // Only a count of 1 takes the singular noun, so 0 reads "0 tests". The last seed is the largest
  // unsigned 64-bit value, which a signed conversion on the way to the text would turn into -1.
  const std::vector<HeaderCase> cases = {
      {0, {}, "\nrunning 0 tests\n"},
      {1, {}, "\nrunning 1 test\n"},
      {2, {}, "\nrunning 2 tests\n"},
      {2, 7, "\nrunning 2 tests (shuffle seed: 7)\n"},
      {1, 18446744073709551615u, "\nrunning 1 test (shuffle seed: 18446744073709551615)\n"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.expected);
    MemoryOutput pretty_out;
    // The writer is a temporary that is gone after this statement. The text survives because it is
    // collected in the output, which the writer only refers to.
    pretty(pretty_out).run_start(c.count, c.seed);
    EXPECT_EQ(pretty_out.text, c.expected);
    EXPECT_TRUE(pretty_out.all_flushed());

    MemoryOutput terse_out;
    terse(terse_out).run_start(c.count, c.seed);
    EXPECT_EQ(terse_out.text, c.expected);
  }
}

// ---- pretty result lines ------------------------------------------------------------------------

TEST(PrettyReport, OneThreadWritesHeadWhenTestStartsAndWordWhenItEnds) {
  MemoryOutput out;
  auto writer = pretty(out, /*multi_threaded=*/false);
  const TestDescriptor desc = named("stream_and_hook_check_deliver_exactly_once");
  // The output's text accumulates, so the two comparisons split the line between the calls: the
  // first shows the head alone, the second the same head followed by the word. A test_result that
  // wrote the head again would fail the second one.
  writer.test_start(desc);
  EXPECT_EQ(out.text, "test stream_and_hook_check_deliver_exactly_once ... ");
  EXPECT_TRUE(out.all_flushed()) << "the head must reach the console before the test prints";
  writer.test_result(desc, TestOutcome::ok(), {}, "", RunSummary{});
  EXPECT_EQ(out.text, "test stream_and_hook_check_deliver_exactly_once ... ok\n");
  EXPECT_TRUE(out.all_flushed());
}

TEST(PrettyReport, ManyThreadsWriteTheWholeLineWhenTheTestEnds) {
  MemoryOutput out;
  auto writer = pretty(out, /*multi_threaded=*/true);
  const TestDescriptor desc = named("a::b");
  // With several threads another test's result could land between a head and its word, so
  // test_start must write nothing and test_result produces the complete line. The captured output
  // handed over with the result belongs to the later sections and must not appear here.
  writer.test_start(desc);
  EXPECT_EQ(out.text, "");
  writer.test_result(desc, TestOutcome::failed(), {}, "ignored by the line\n", RunSummary{});
  EXPECT_EQ(out.text, "test a::b ... FAILED\n");
}

struct ResultLineCase {
  const char* label;
  TestDescriptor desc;
  TestOutcome outcome;
  std::string expected;
};

TEST(PrettyReport, ResultLinesForEveryOutcomeAndModeNote) {
  // These descriptors pin which mode note wins. The one with both compile_fail and no_run set must
  // read "compile fail", while no_run alone reads "compile". An ignored test drops its
  // should-panic note, and an expected panic message such as "boom" is never shown on the line.
  TestDescriptor should_panic = named("p");
  should_panic.should_panic = runner::ShouldPanic::yes();
  TestDescriptor should_panic_with = named("pw");
  should_panic_with.should_panic = runner::ShouldPanic::with_message("boom");
  TestDescriptor ignored_should_panic = ignored_test("ip");
  ignored_should_panic.should_panic = runner::ShouldPanic::yes();
  TestDescriptor compile_fail = named("cf", TestKind::documentation);
  compile_fail.compile_fail = true;
  compile_fail.no_run = true;
  TestDescriptor no_run = named("nr", TestKind::documentation);
  no_run.no_run = true;

  const std::vector<ResultLineCase> cases = {
      {"ok", named("t"), TestOutcome::ok(), "test t ... ok\n"},
      {"failed", named("t"), TestOutcome::failed(), "test t ... FAILED\n"},
      {"message stays off the line", named("t"), TestOutcome::failed_with("why"),
       "test t ... FAILED\n"},
      {"time limit", named("t"), TestOutcome::time_limit_exceeded(),
       "test t ... FAILED (time limit exceeded)\n"},
      {"ignored", ignored_test("t"), TestOutcome::ignored(), "test t ... ignored\n"},
      {"ignored with message", ignored_test("t", "slow"), TestOutcome::ignored(),
       "test t ... ignored, slow\n"},
      {"should panic", should_panic, TestOutcome::ok(), "test p - should panic ... ok\n"},
      {"should panic with text", should_panic_with, TestOutcome::ok(),
       "test pw - should panic ... ok\n"},
      {"ignored hides the note", ignored_should_panic, TestOutcome::ignored(),
       "test ip ... ignored\n"},
      {"compile fail before no run", compile_fail, TestOutcome::ok(),
       "test cf - compile fail ... ok\n"},
      {"no run", no_run, TestOutcome::ok(), "test nr - compile ... ok\n"},
  };
  // Each case gets its own output and writer, so no text carries over. The writer runs in
  // single-threaded mode, so the expected line is the sum of what test_start and test_result
  // write.
  for (const ResultLineCase& c : cases) {
    MemoryOutput out;
    auto writer = pretty(out);
    writer.test_start(c.desc);
    writer.test_result(c.desc, c.outcome, {}, "", RunSummary{});
    EXPECT_EQ(out.text, c.expected) << c.label;
  }
}

TEST(PrettyReport, BenchmarkNamesArePaddedToTheColumnAndOthersAreNot) {
  MemoryOutput out;
  // Built directly because the helper has no parameter for the column, here 8. The name "b" gets 7
  // spaces to fill it, the 13 characters of "too_long_name" overflow without being cut, and the
  // plain test "t" is not padded at all. In the first benchmark, 1,234.50 is the median of the
  // three samples and 12.00 is their spread, 1242 - 1230.
  runner::PrettyReportWriter writer(out, false, 8, false, {});
  writer.test_start(benchmark("b"));
  writer.test_result(benchmark("b"), TestOutcome::benchmarked(samples({1230, 1234.5, 1242})), {},
                     "", RunSummary{});
  writer.test_start(benchmark("too_long_name"));
  writer.test_result(benchmark("too_long_name"), TestOutcome::benchmarked(samples({5})), {}, "",
                     RunSummary{});
  writer.test_start(named("t"));
  writer.test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{});
  EXPECT_EQ(out.text,
            "test b        ... bench:       1,234.50 ns/iter (+/- 12.00)\n"
            "test too_long_name ... bench:           5.00 ns/iter (+/- 0.00)\n"
            "test t ... ok\n");
}

TEST(PrettyReport, ResultWordsAreColouredOnlyOnATerminalWithColourOn) {
  struct Case {
    TestDescriptor desc;
    TestOutcome outcome;
    std::string expected;
  };
  // The fake terminal records colour changes as text, so their position can be compared too.
  // Colour 2 is green, 1 red, 3 yellow and 6 cyan. The reset follows the word at once, before the
  // newline; for a benchmark only "bench" is coloured, not the colon or the figures, while an
  // ignore message lies inside the colour.
  const std::vector<Case> cases = {
      {named("t"), TestOutcome::ok(), "test t ... <fg 2>ok<reset>\n"},
      {named("t"), TestOutcome::failed(), "test t ... <fg 1>FAILED<reset>\n"},
      {named("t"), TestOutcome::time_limit_exceeded(),
       "test t ... <fg 1>FAILED (time limit exceeded)<reset>\n"},
      {ignored_test("t", "slow"), TestOutcome::ignored(),
       "test t ... <fg 3>ignored, slow<reset>\n"},
      {benchmark("b"), TestOutcome::benchmarked(samples({2})),
       "test b ... <fg 6>bench<reset>:           2.00 ns/iter (+/- 0.00)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeTerminal coloured;
    auto writer = pretty(coloured, false, {}, /*use_colour=*/true);
    writer.test_start(c.desc);
    writer.test_result(c.desc, c.outcome, {}, "", RunSummary{});
    EXPECT_EQ(coloured.text, c.expected);
    EXPECT_TRUE(coloured.all_flushed());
  }

  // A terminal alone is not enough: with the flag off, the same kind of output must receive
  // neither a colour nor a reset.
  FakeTerminal colour_off;
  auto plain_on_terminal = pretty(colour_off, false, {}, /*use_colour=*/false);
  plain_on_terminal.test_start(named("t"));
  plain_on_terminal.test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{});
  EXPECT_EQ(colour_off.text, "test t ... ok\n");
}

TEST(PrettyReport, LongRunningLineNamesTheTestAndSixtySeconds) {
  // Taken from the run's default settings rather than written as 60s, so a change of that default
  // shows up here as a changed line.
  const Duration warning_after = runner::RunSettings{}.warning_after;
  MemoryOutput out;
  // The column of 20 is set on purpose and the test is a benchmark, yet "slow_one" stays unpadded:
  // the warning line does not use the name column.
  runner::PrettyReportWriter writer(out, false, 20, true, {});
  writer.test_timeout(benchmark("slow_one"), warning_after);
  EXPECT_EQ(out.text, "test slow_one has been running for over 60 seconds\n");

  MemoryOutput terse_out;
  terse(terse_out).test_timeout(named("x"), warning_after);
  EXPECT_EQ(terse_out.text, "test x has been running for over 60 seconds\n");
}

// The seconds are the run's warning time, as short as they read exactly.
TEST(ConsoleReport, LongRunningLineTellsTheWarningTimeItWasGiven) {
  // Whole seconds carry no decimal point and trailing zeros are dropped, so 1500ms reads "1.5".
  // The last case is one nanosecond short of a minute and must keep all nine decimals; rounding it
  // would claim 60 seconds.
  const std::pair<Duration, std::string> cases[] = {
      {100ms, "0.1"}, {1s, "1"}, {1500ms, "1.5"}, {90s, "90"}, {59'999'999'999ns, "59.999999999"}};
  for (const auto& [running_for, seconds] : cases) {
    const std::string expected = "test x has been running for over " + seconds + " seconds\n";
    MemoryOutput pretty_out;
    pretty(pretty_out, true).test_timeout(named("x"), running_for);
    EXPECT_EQ(pretty_out.text, expected);
    MemoryOutput terse_out;
    terse(terse_out, true).test_timeout(named("x"), running_for);
    EXPECT_EQ(terse_out.text, expected);
  }
}

// ---- time suffix --------------------------------------------------------------------------------

struct SuffixCase {
  const char* label;
  TestKind kind;
  Duration time;
  bool use_colour;
  // Begins with the space that separates it from the result word. In coloured cases the colour
  // starts before that space, so the space belongs to the coloured part.
  std::string expected_suffix;
};

TEST(PrettyReport, TimeSuffixColourFollowsTheKindsThresholds) {
  // A threshold counts as reached when the time equals it: a unit test is plain at 49ms, yellow
  // from 50ms and red from 100ms. The matching limits are 500ms and 1s for integration tests, and
  // 60s and 120s for the kind "other". The last case separates rounding from cutting: 41999999ns
  // is 41.999999ms, which rounds to 0.042s but would be cut to 0.041s.
  const std::vector<SuffixCase> cases = {
      {"integration below warn", TestKind::integration, 499ms, true, " <0.499s>"},
      {"integration at warn", TestKind::integration, 500ms, true, "<fg 3> <0.500s><reset>"},
      {"integration warn", TestKind::integration, 700ms, true, "<fg 3> <0.700s><reset>"},
      {"integration at critical", TestKind::integration, 1s, true, "<fg 1> <1.000s><reset>"},
      {"integration over critical", TestKind::integration, 2500ms, true, "<fg 1> <2.500s><reset>"},
      // Each kind's last time below a threshold, in whole milliseconds, and the threshold.
      {"unit below warn", TestKind::unit, 49ms, true, " <0.049s>"},
      {"unit warn", TestKind::unit, 50ms, true, "<fg 3> <0.050s><reset>"},
      {"unit below critical", TestKind::unit, 99ms, true, "<fg 3> <0.099s><reset>"},
      {"unit critical", TestKind::unit, 100ms, true, "<fg 1> <0.100s><reset>"},
      {"documentation below warn", TestKind::documentation, 499ms, true, " <0.499s>"},
      {"documentation warn", TestKind::documentation, 600ms, true, "<fg 3> <0.600s><reset>"},
      {"documentation below critical", TestKind::documentation, 999ms, true,
       "<fg 3> <0.999s><reset>"},
      {"documentation critical", TestKind::documentation, 1s, true, "<fg 1> <1.000s><reset>"},
      {"integration below critical", TestKind::integration, 999ms, true, "<fg 3> <0.999s><reset>"},
      {"other is fixed", TestKind::other, 59s, true, " <59.000s>"},
      {"other below warn", TestKind::other, 59999ms, true, " <59.999s>"},
      {"other warn", TestKind::other, 60s, true, "<fg 3> <60.000s><reset>"},
      {"other below critical", TestKind::other, 119999ms, true, "<fg 3> <119.999s><reset>"},
      {"other critical", TestKind::other, 120s, true, "<fg 1> <120.000s><reset>"},
      {"colour off", TestKind::integration, 1s, false, " <1.000s>"},
      {"rounded, not cut", TestKind::unit, 41999999ns, true, " <0.042s>"},
  };
  for (const SuffixCase& c : cases) {
    FakeTerminal out;
    // Multi-threaded mode lets test_result write the whole line without a test_start before it.
    // The case's colour flag governs both the word and the suffix.
    auto writer = pretty(out, true, runner::TimeThresholds{}, c.use_colour);
    const TestDescriptor desc = named("t", c.kind);
    writer.test_result(desc, TestOutcome::failed(), c.time, "", RunSummary{});
    // The word is coloured and reset on its own before the suffix starts its colour. All cases use
    // a failed outcome, so the word stays red while the suffix goes through plain, yellow and red:
    // the two colours are independent.
    const std::string word = c.use_colour ? "<fg 1>FAILED<reset>" : "FAILED";
    EXPECT_EQ(out.text, "test t ... " + word + c.expected_suffix + "\n") << c.label;
  }
}

TEST(PrettyReport, NoTimeSuffixWithoutThresholdsOrWithoutATime) {
  // The suffix needs both a set of thresholds and a measured time. Here 3s is given without
  // thresholds; the next two outputs have thresholds but no time, the last of them for an ignored
  // test.
  MemoryOutput without_thresholds;
  pretty(without_thresholds, true).test_result(named("t"), TestOutcome::ok(), 3s, "", RunSummary{});
  EXPECT_EQ(without_thresholds.text, "test t ... ok\n");

  MemoryOutput without_time;
  pretty(without_time, true, runner::TimeThresholds{})
      .test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{});
  EXPECT_EQ(without_time.text, "test t ... ok\n");

  MemoryOutput ignored;
  pretty(ignored, true, runner::TimeThresholds{})
      .test_result(ignored_test("t"), TestOutcome::ignored(), {}, "", RunSummary{});
  EXPECT_EQ(ignored.text, "test t ... ignored\n");
}

// ---- sections and summary -----------------------------------------------------------------------

// A whole pretty run, from the header to the summary: the sections show each captured output
// in arrival order (invalid UTF-8 replaced) and the names sorted bytewise.
struct ScriptedTest {
  TestDescriptor desc;
  TestOutcome outcome;
  std::string output;
};

struct PrettyRunCase {
  // Also serves as the name of the generated test, so it must be unique within the suite and hold
  // only letters, digits and underscores, as GoogleTest requires. Spaces, which the labels of the
  // other tables use, are not possible here.
  const char* label;
  bool show_output;
  std::vector<ScriptedTest> tests;
  Duration run_time;
  std::string expected;
  // The expected answer of run_passed for the finished tally, checked apart from the word in the
  // summary line.
  bool success;
};

// GoogleTest prints a parameter through this operator when a case fails; without it, it would fall
// back to a dump of the object's bytes. It must stay in the namespace of PrettyRunCase to be found
// by argument lookup.
std::ostream& operator<<(std::ostream& os, const PrettyRunCase& c) { return os << c.label; }

class PrettyRun : public testing::TestWithParam<PrettyRunCase> {};

TEST_P(PrettyRun, WritesHeaderResultLinesSectionsAndSummary) {
  const PrettyRunCase& c = GetParam();
  MemoryOutput out;
  auto writer = pretty(out);
  ScriptedRun run{writer, {}};
  // Set before the first test is recorded, so that each call of the script sees the same flag.
  run.summary.show_output = c.show_output;
  run.start(c.tests.size());
  for (const ScriptedTest& t : c.tests) run.test(t.desc, t.outcome, t.output);
  // The run must be finished before the text is compared, since the sections and the summary are
  // written only then. The call is also what yields the pass decision.
  EXPECT_EQ(run.finish(c.run_time), c.success);
  EXPECT_EQ(out.text, c.expected);
  EXPECT_TRUE(out.all_flushed());
}

// The summary line from just after the passed count, for a run in which nothing else was counted
// and the time rounds to zero. The count is put in front of it, as in "ok. 2".
const std::string no_failure_tail =
    " passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n";

// Each output block adds one newline to what the test printed: "boom\n" leaves an empty line
// behind it, "from b" does not. A test without output gets no block but is still listed by name.
// Bytewise order puts "B" before the lower-case names and "a::b" before "a_b", since ':' is 0x3A
// and '_' is 0x5F. A failure message follows the output as a "note:" line. In the UTF-8 case the
// valid two-byte character stays, while 0xFF and the 0xC3 cut off by a space become one
// replacement character each.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrettyRun,
    testing::Values(
        PrettyRunCase{"passing_race_test",
                      false,
                      {{named("stream_and_hook_check_deliver_exactly_once", TestKind::integration),
                        TestOutcome::ok(), "printed but not shown\n"}},
                      3214ms,
                      "\nrunning 1 test\n"
                      "test stream_and_hook_check_deliver_exactly_once ... ok\n"
                      "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
                      "out; finished in 3.21s\n\n",
                      true},
        PrettyRunCase{"failure_shows_its_output_block_and_name",
                      false,
                      {{named("boom"), TestOutcome::failed(), "boom\n"}},
                      4ms,
                      "\nrunning 1 test\n"
                      "test boom ... FAILED\n"
                      "\nfailures:\n"
                      "\n"
                      "---- boom stdout ----\nboom\n\n"
                      "\nfailures:\n"
                      "    boom\n"
                      "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
                      "filtered out; finished in 0.00s\n\n",
                      false},
        PrettyRunCase{"failure_without_output_has_no_block",
                      false,
                      {{named("quiet"), TestOutcome::failed(), ""}},
                      0ms,
                      "\nrunning 1 test\n"
                      "test quiet ... FAILED\n"
                      "\nfailures:\n\nfailures:\n    quiet\n"
                      "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
                      "filtered out; finished in 0.00s\n\n",
                      false},
        PrettyRunCase{"names_sorted_bytewise_blocks_in_arrival_order",
                      false,
                      {{named("b"), TestOutcome::failed(), "from b"},
                       {named("a_b"), TestOutcome::failed(), "from a_b\n"},
                       {named("a::b"), TestOutcome::failed_with("did not panic"), "from a::b\n"},
                       {named("B"), TestOutcome::failed(), ""}},
                      0ms,
                      "\nrunning 4 tests\n"
                      "test b ... FAILED\ntest a_b ... FAILED\ntest a::b ... FAILED\n"
                      "test B ... FAILED\n"
                      "\nfailures:\n"
                      "\n"
                      "---- b stdout ----\nfrom b\n"
                      "---- a_b stdout ----\nfrom a_b\n\n"
                      "---- a::b stdout ----\nfrom a::b\nnote: did not panic\n"
                      "\nfailures:\n"
                      "    B\n"
                      "    a::b\n"
                      "    a_b\n"
                      "    b\n"
                      "\ntest result: FAILED. 0 passed; 4 failed; 0 ignored; 0 measured; 0 "
                      "filtered out; finished in 0.00s\n\n",
                      false},
        PrettyRunCase{"show_output_lists_successes_even_when_there_are_none",
                      true,
                      {{named("f"), TestOutcome::failed(), ""}},
                      0ms,
                      "\nrunning 1 test\n"
                      "test f ... FAILED\n"
                      "\nsuccesses:\n\nsuccesses:\n"
                      "\nfailures:\n\nfailures:\n    f\n"
                      "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
                      "filtered out; finished in 0.00s\n\n",
                      false},
        PrettyRunCase{
            "show_output_shows_what_successes_printed",
            true,
            {{named("z"), TestOutcome::ok(), "z says hi\n"}, {named("y"), TestOutcome::ok(), ""}},
            0ms,
            "\nrunning 2 tests\n"
            "test z ... ok\ntest y ... ok\n"
            "\nsuccesses:\n\n---- z stdout ----\nz says hi\n\n\nsuccesses:\n    y\n    z\n"
            "\ntest result: ok. 2" +
                no_failure_tail,
            true},
        PrettyRunCase{
            "invalid_utf8_in_output_is_replaced",
            false,
            {{named("t"), TestOutcome::failed(), std::string("caf\xC3\xA9 \xFF\xC3 end")}},
            0ms,
            "\nrunning 1 test\n"
            "test t ... FAILED\n"
            "\nfailures:\n"
            "\n---- t stdout ----\ncaf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end\n"
            "\nfailures:\n    t\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
            "filtered out; finished in 0.00s\n\n",
            false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ConsoleSections, TimeLimitFailuresHaveTheirOwnPrettySectionAndNoTerseSection) {
  MemoryOutput pretty_out;
  auto pretty_writer = pretty(pretty_out);
  ScriptedRun pretty_run{pretty_writer, {}};
  pretty_run.start(1);
  pretty_run.test(named("slow"), TestOutcome::time_limit_exceeded(), "late\n", 2s);
  // Drops the header and the result line, so that the comparison below covers only what the end of
  // the run writes. The terse half keeps its text and compares the whole run.
  pretty_out.clear();
  EXPECT_FALSE(pretty_run.finish());
  EXPECT_EQ(pretty_out.text,
            "\nfailures (time limit exceeded):\n\n---- slow stdout ----\nlate\n\n"
            "\nfailures (time limit exceeded):\n    slow\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");

  MemoryOutput terse_out;
  auto terse_writer = terse(terse_out);
  ScriptedRun terse_run{terse_writer, {}};
  terse_run.start(1);
  terse_run.test(named("slow"), TestOutcome::time_limit_exceeded(), "late\n", 2s);
  // In the terse format the test still counts as failed and opens the failures section, but
  // neither its output nor its name is listed there, which leaves the two headings empty.
  EXPECT_FALSE(terse_run.finish());
  EXPECT_EQ(terse_out.text,
            "\nrunning 1 test\n"
            "slow --- FAILED\n"
            "\nfailures:\n\nfailures:\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(ConsoleSections, SummaryCountsAndRoundedRunTime) {
  MemoryOutput out;
  auto writer = pretty(out);
  RunSummary summary;
  summary.passed = 12;
  summary.ignored = 3;
  summary.measured = 1;
  summary.filtered_out = 1234;
  // One nanosecond past 61.005 seconds, so rounding to hundredths must give 61.01, where cutting
  // would give 61.00. The ignored and filtered-out counts do not stop run_passed from answering
  // true.
  summary.exec_time = 61'005'000'001ns;
  writer.run_finish(summary, runner::run_passed(summary));
  EXPECT_TRUE(runner::run_passed(summary));
  EXPECT_EQ(out.text,
            "\ntest result: ok. 12 passed; 0 failed; 3 ignored; 1 measured; 1234 filtered out; "
            "finished in 61.01s\n\n");

  MemoryOutput untimed;
  // Without a run time the line ends after the filtered-out count; the separator before "finished
  // in" has to disappear with it.
  summary.exec_time.reset();
  pretty(untimed).run_finish(summary, runner::run_passed(summary));
  EXPECT_EQ(untimed.text,
            "\ntest result: ok. 12 passed; 0 failed; 3 ignored; 1 measured; 1234 filtered out\n\n");
}

// The summary's word is the run's decision as the runner hands it over: the writer never reads
// it off the tally, in either format.
TEST(ConsoleSections, SummaryWordFollowsTheRunsDecision) {
  struct Case {
    bool passed;
    std::size_t failed;
    std::string line;
  };
  // Both rows contradict the tally on purpose: a failed run with no failed test, and a passed run
  // with one. A writer that worked out the word from the failed count would get both wrong.
  const Case cases[] = {
      {false, 0,
       "\ntest result: FAILED. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n"},
      {true, 1, "\ntest result: ok. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n"},
  };
  for (const Case& c : cases) {
    RunSummary summary;
    summary.failed = c.failed;
    MemoryOutput pretty_out;
    pretty(pretty_out).run_finish(summary, c.passed);
    // Only the end is compared, because a failed count can bring sections before the summary line,
    // and those are not the subject here.
    EXPECT_TRUE(pretty_out.text.ends_with(c.line + "\n")) << pretty_out.text;
    MemoryOutput terse_out;
    terse(terse_out).run_finish(summary, c.passed);
    EXPECT_TRUE(terse_out.text.ends_with(c.line + "\n")) << terse_out.text;
  }
}

TEST(ConsoleSections, SummaryWordIsColoured) {
  FakeTerminal out;
  RunSummary summary;
  // Only the count is raised and no failure record is added, so the section prints its two
  // headings with nothing between or below them. The colour covers the word but not the full stop
  // after it.
  summary.failed = 1;
  summary.exec_time = 0ms;
  terse(out, false, /*use_colour=*/true).run_finish(summary, runner::run_passed(summary));
  EXPECT_FALSE(runner::run_passed(summary));
  EXPECT_EQ(out.text,
            "\nfailures:\n\nfailures:\n"
            "\ntest result: <fg 1>FAILED<reset>. 0 passed; 1 failed; 0 ignored; 0 measured; "
            "0 filtered out; finished in 0.00s\n\n");
}

// ---- terse --------------------------------------------------------------------------------------

TEST(TerseReport, HundredPassingTestsGetOneProgressMarkAfter87) {
  MemoryOutput out;
  auto writer = terse(out, true);
  ScriptedRun run{writer, {}};
  run.start(100);
  for (int i = 0; i < 100; ++i) run.test(named("t"), TestOutcome::ok());
  EXPECT_TRUE(run.finish(1500ms));
  // The progress mark follows the 87th character and ends its row. The remaining 13 dots get
  // neither a mark nor a newline of their own: the newline that starts the summary closes that
  // row.
  EXPECT_EQ(out.text, "\nrunning 100 tests\n" + std::string(87, '.') + " 87/100\n" +
                          std::string(13, '.') +
                          "\ntest result: ok. 100 passed; 0 failed; 0 ignored; 0 measured; "
                          "0 filtered out; finished in 1.50s\n\n");
}

TEST(TerseReport, ProgressMarksRepeatEvery87Characters) {
  MemoryOutput out;
  auto writer = terse(out);
  // The writer is driven directly, and each result comes with an empty summary. The numbers in the
  // marks can therefore come only from the writer's own count and the total given to run_start.
  writer.run_start(200, {});
  for (int i = 0; i < 180; ++i) {
    writer.test_result(named("t"), i % 2 == 0 ? TestOutcome::ok() : TestOutcome::ignored(), {}, "",
                       RunSummary{});
  }
  std::string pairs;
  for (int i = 0; i < 90; ++i) pairs += ".i";
  // Ignored tests take up a character just as passed ones do. Of the 180 characters, marks follow
  // the 87th and the 174th, and the last 6 stay on an open row. As 87 is odd, the second row
  // starts with "i".
  EXPECT_EQ(out.text, "\nrunning 200 tests\n" + pairs.substr(0, 87) + " 87/200\n" +
                          pairs.substr(87, 87) + " 174/200\n" + pairs.substr(174));
}

TEST(TerseReport, FailureLineEndsTheCurrentLineWithAProgressMark) {
  MemoryOutput out;
  auto writer = terse(out);
  ScriptedRun run{writer, {}};
  run.start(5);
  run.test(named("a"), TestOutcome::ok());
  run.test(named("b"), TestOutcome::ignored());
  run.test(named("c"), TestOutcome::ok());
  run.test(named("bad"), TestOutcome::failed(), "oops\n");
  run.test(named("e"), TestOutcome::ok());
  EXPECT_FALSE(run.finish());
  // The mark before the failure line says 3/5, so it counts the results already shown and not the
  // failing one. The dot after it starts a new row.
  EXPECT_EQ(out.text,
            "\nrunning 5 tests\n"
            ".i. 3/5\n"
            "bad --- FAILED\n"
            "."
            "\nfailures:\n\n---- bad stdout ----\noops\n\n\nfailures:\n    bad\n"
            "\ntest result: FAILED. 3 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(TerseReport, FirstResultFailingHasNoProgressMarkAndCountsTowardTheNext) {
  MemoryOutput out;
  auto writer = terse(out);
  writer.run_start(3, {});
  writer.test_result(named("first"), TestOutcome::failed_with("m"), {}, "", RunSummary{});
  writer.test_result(named("second"), TestOutcome::ok(), {}, "", RunSummary{});
  writer.test_result(named("third"), TestOutcome::time_limit_exceeded(), {}, "", RunSummary{});
  // No mark comes before the first failure because its row is still empty. That failure is counted
  // all the same, so the single dot after it is followed by 2/3 rather than 1/3. A time-limit
  // failure reads plain FAILED here, without the note the pretty format adds.
  EXPECT_EQ(out.text, "\nrunning 3 tests\nfirst --- FAILED\n. 2/3\nthird --- FAILED\n");
}

TEST(TerseReport, CharactersAndFailureWordAreColoured) {
  FakeTerminal out;
  auto writer = terse(out, false, /*use_colour=*/true);
  writer.run_start(3, {});
  // Removes the uncoloured run header, leaving only the result characters and the failure line.
  // Each character then has its own colour and reset, and the progress mark between them stays
  // plain.
  out.clear();
  writer.test_result(named("a"), TestOutcome::ok(), {}, "", RunSummary{});
  writer.test_result(named("b"), TestOutcome::ignored(), {}, "", RunSummary{});
  writer.test_result(named("c"), TestOutcome::failed(), {}, "", RunSummary{});
  EXPECT_EQ(out.text, "<fg 2>.<reset><fg 3>i<reset> 2/3\nc --- <fg 1>FAILED<reset>\n");
  EXPECT_TRUE(out.all_flushed());
}

TEST(TerseReport, SingleIgnoredTestWithMessageGetsANoteAfterTheSummary) {
  struct Case {
    const char* label;
    std::vector<TestDescriptor> tests;
    // The note needs three things together: a run of exactly one test, that test ignored, and an
    // ignore message on it. The second and third cases each take away one of them.
    bool note_expected;
  };
  const std::vector<Case> cases = {
      {"one ignored with message", {ignored_test("lonely", "slow")}, true},
      {"one ignored without message", {ignored_test("lonely")}, false},
      {"two tests", {ignored_test("lonely", "slow"), named("other")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryOutput out;
    auto writer = terse(out);
    ScriptedRun run{writer, {}};
    run.start(c.tests.size());
    for (const TestDescriptor& desc : c.tests) {
      run.test(desc, desc.ignore ? TestOutcome::ignored() : TestOutcome::ok());
    }
    EXPECT_TRUE(run.finish());
    const std::string summary_end = "finished in 0.00s\n\n";
    const std::string note = c.note_expected ? "test: lonely, ignore_message: slow\n\n" : "";
    // Has to stop the test when the text is too short: the unsigned subtraction below would wrap
    // around to a huge position and substr would throw.
    ASSERT_GE(out.text.size(), summary_end.size() + note.size()) << c.label;
    // Compares the tail of the text. In the cases without a note, this also proves that nothing
    // follows the summary.
    EXPECT_EQ(out.text.substr(out.text.size() - summary_end.size() - note.size()),
              summary_end + note)
        << c.label;
  }
}

TEST(TerseReport, ShowOutputListsSuccesses) {
  MemoryOutput out;
  auto writer = terse(out);
  ScriptedRun run{writer, {}};
  run.summary.show_output = true;
  run.start(1);
  run.test(named("chatty"), TestOutcome::ok(), "hello");
  EXPECT_TRUE(run.finish());
  // The captured "hello" has no newline, so its block supplies one. The dot's row is closed by the
  // newline that opens the successes section.
  EXPECT_EQ(out.text,
            "\nrunning 1 test\n."
            "\nsuccesses:\n\n---- chatty stdout ----\nhello\n\nsuccesses:\n    chatty\n"
            "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(TerseReport, BenchmarksGetAFullLineAndLeaveTheCountersAlone) {
  MemoryOutput one_thread;
  // The column of 6 pads "b" with 5 spaces. A single thread lets the benchmark's head appear at
  // its start, straight after the dot, since a benchmark does not first end the row of characters.
  runner::TerseReportWriter writer(one_thread, false, 6, false);
  writer.run_start(3, {});
  writer.test_start(named("plain"));
  writer.test_result(named("plain"), TestOutcome::ok(), {}, "", RunSummary{});
  writer.test_start(benchmark("b"));
  writer.test_result(benchmark("b"), TestOutcome::benchmarked(samples({1500, 1000, 2000}, 42)), {},
                     "", RunSummary{});
  writer.test_result(named("bad"), TestOutcome::failed(), {}, "", RunSummary{});
  // The mark before the failure reads 1/3: the passed test counted, the benchmark did not. The
  // median of 1500, 1000 and 2000 is 1,500 and the spread is 2000 - 1000; the 42 given to samples
  // comes out as the throughput.
  EXPECT_EQ(one_thread.text,
            "\nrunning 3 tests\n"
            ".test b      ... bench:       1,500.00 ns/iter (+/- 1,000.00) = 42 MB/s\n"
            " 1/3\nbad --- FAILED\n");

  MemoryOutput many_threads;
  runner::TerseReportWriter parallel(many_threads, false, 0, true);
  parallel.test_start(benchmark("b"));
  // With several threads the benchmark's head is held back as in the pretty format, and its whole
  // line appears with the result.
  EXPECT_EQ(many_threads.text, "");
  parallel.test_result(benchmark("b"), TestOutcome::benchmarked(samples({3})), {}, "",
                       RunSummary{});
  EXPECT_EQ(many_threads.text, "test b ... bench:           3.00 ns/iter (+/- 0.00)\n");
}

// ---- benchmark text -----------------------------------------------------------------------------

TEST(BenchText, GroupThousands) {
  // Groups below the leading one are filled with zeros, so 7007.5 gives "7,007.50" and not
  // "7,7.50". At most three separators are set: in the last case the digits above the thousand
  // millions stay together as "1234".
  const std::vector<std::pair<double, std::string>> cases = {
      {5.5, "5.50"},
      {0.25, "0.25"},
      {0, "0.00"},
      {999.994, "999.99"},
      {1000.25, "1,000.25"},
      {7007.5, "7,007.50"},
      {1234567.891, "1,234,567.89"},
      {1000000, "1,000,000.00"},
      {12000000000.0, "12,000,000,000.00"},
      {1234000567000.0, "1234,000,567,000.00"},
  };
  for (const auto& [ns, expected] : cases) EXPECT_EQ(runner::group_thousands(ns), expected) << ns;
}

TEST(BenchText, SummaryAlignsTheMedianAndAddsThroughput) {
  // The figure is right-aligned in 14 characters: "1,234.50" has 8, so 6 spaces come first. The
  // second call passes its samples out of order and must still find the median 20 and the spread
  // 30 - 10. The third figure has 18 characters and widens the field instead of being cut.
  EXPECT_EQ(runner::bench_summary_text(samples({1230, 1234.5, 1242})),
            "      1,234.50 ns/iter (+/- 12.00)");
  EXPECT_EQ(runner::bench_summary_text(samples({10, 30, 20}, 512)),
            "         20.00 ns/iter (+/- 20.00) = 512 MB/s");
  EXPECT_EQ(runner::bench_summary_text(samples({123456789012.0})),
            "123,456,789,012.00 ns/iter (+/- 0.00)");
}

// ---- listing ------------------------------------------------------------------------------------

TEST(ConsoleListing, PrettyListsEachTestAndTheTally) {
  MemoryOutput out;
  auto writer = pretty(out);
  writer.discovery_start();
  writer.test_discovered(named("stream_and_hook_check_deliver_exactly_once"));
  writer.discovery_finish({1, 0, 0});
  EXPECT_EQ(out.text, "stream_and_hook_check_deliver_exactly_once: test\n\n1 test, 0 benchmarks\n");
  EXPECT_TRUE(out.all_flushed());
}

TEST(ConsoleListing, PrettyTallyPhrases) {
  struct Case {
    runner::DiscoveryTally tally;
    std::string expected;
  };
  // The empty line before the tally separates it from the listed tests, so it is missing when
  // nothing was found. It depends on the tally alone, as no test is listed in this loop. The third
  // number of a tally does not show in the text: {1, 0, 1} reads as one test.
  const std::vector<Case> cases = {
      {{0, 0, 0}, "0 tests, 0 benchmarks\n"},
      {{1, 0, 1}, "\n1 test, 0 benchmarks\n"},
      {{2, 1, 0}, "\n2 tests, 1 benchmark\n"},
      {{0, 3, 0}, "\n0 tests, 3 benchmarks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    MemoryOutput out;
    pretty(out).discovery_finish(c.tally);
    EXPECT_EQ(out.text, c.expected);
  }
}

TEST(ConsoleListing, TerseListsOnlyTheTestLines) {
  MemoryOutput out;
  auto writer = terse(out);
  writer.discovery_start();
  writer.test_discovered(named("a"));
  writer.test_discovered(benchmark("b"));
  // Given a tally with one test and one benchmark, the terse format must add nothing after the
  // list.
  writer.discovery_finish({1, 1, 0});
  EXPECT_EQ(out.text, "a: test\nb: benchmark\n");
}

// ---- output errors ------------------------------------------------------------------------------

TEST(ConsoleOutputErrors, AFailedWriteEndsTheOperation) {
  FailingOutput out;
  EXPECT_THROW(pretty(out).run_start(1, {}), OutputError);
  EXPECT_THROW(terse(out).test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{}),
               OutputError);
  EXPECT_THROW(pretty(out).test_discovered(named("t")), OutputError);
  // One check for all three calls: none of them may leave any text behind, nor swallow the error
  // and go on.
  EXPECT_EQ(out.text, "");
}

TEST(ConsoleOutputErrors, TextBeforeTheFailureStaysAndTheColourIsNotReset) {
  FakeTerminal out;
  auto writer = pretty(out, true, {}, /*use_colour=*/true);
  // One write succeeds, and in multi-threaded mode that is the head of the line. The colour is
  // then set, and writing "ok" throws, so the reset that would follow is not reached.
  out.fail_after_writes(1);
  EXPECT_THROW(writer.test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{}),
               OutputError);
  EXPECT_EQ(out.text, "test t ... <fg 2>");

  MemoryOutput partial;
  auto finishing = pretty(partial);
  RunSummary summary;
  summary.failed = 1;
  summary.failures.push_back({named("f"), "out"});
  // The fourth write fails, before the list of names. The expected text thus depends on how
  // run_finish divides its output into writes: merging or splitting them moves the point of
  // failure, and this number must follow.
  partial.fail_after_writes(3);
  EXPECT_THROW(finishing.run_finish(summary, runner::run_passed(summary)), OutputError);
  EXPECT_EQ(partial.text, "\nfailures:\n\n---- f stdout ----\nout\n");
}

}  // namespace
