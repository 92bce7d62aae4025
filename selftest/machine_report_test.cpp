// The JSON event lines and the JUnit document, driven call by call into a memory output and
// compared byte for byte; JSON lines are also read back with a JSON parser and a JUnit document
// is checked against the JUnit schema.
#include "machine_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "execution.hpp"
#include "fixture.hpp"
#include "memory_output.hpp"
#include "platform/platform.hpp"
#include "report_fixtures.hpp"
#include "report_text.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using runner::Duration;
using runner::OutputError;
using runner::RunSummary;
using runner::TestDescriptor;
using runner::TestKind;
using runner::TestOutcome;
using selftest::FailingOutput;
using selftest::MemoryOutput;

// The expected JSON and XML texts below spell this name out in full, so a change here must be
// repeated in them. It is used with TestKind::integration, for which JUnit takes the class
// "integration" and keeps the whole name as the case name.
constexpr std::string_view race_test = "stream_and_hook_check_deliver_exactly_once";

using selftest::benchmark;
using selftest::ignored_test;
using selftest::named;
using selftest::samples;

// Sets just the flag that decides whether a passing test's output is shown; the other fields keep
// their defaults, so this serves single test_result calls and not a run_finish whose counts
// matter.
RunSummary summary_with(bool show_output) {
  RunSummary summary;
  summary.show_output = show_output;
  return summary;
}

// Every write must be exactly one event line; answers the lines.
std::vector<std::string> event_lines(const MemoryOutput& out) {
  // Rebuilt from the separate writes, to be held against the text the output gathered as a whole.
  std::string joined;
  for (const std::string& write : out.writes) {
    // The emptiness check is needed beside the newline check: for an empty write, find() answers
    // npos and size() - 1 wraps round to the same value, so the comparison below would pass.
    EXPECT_FALSE(write.empty());
    // The first newline must also be the last byte. A write without a newline fails because npos
    // is not size() - 1, and two lines in one write fail because the first newline comes too
    // early.
    EXPECT_EQ(write.find('\n'), write.size() - 1) << "not one line per write: " << write;
    joined += write;
  }
  EXPECT_EQ(joined, out.text);
  return out.writes;
}

// ---- JSON events --------------------------------------------------------------------------------

TEST(JsonReport, PassingRunOfTheRaceTest) {
  // One test from start to finish. The comparison is by bytes, so the order of the fields counts
  // too: a started line has "event" before "name", a result line has them the other way round.
  MemoryOutput out;
  runner::JsonReportWriter writer(out);
  const TestDescriptor desc = named(race_test, TestKind::integration);
  RunSummary summary;
  writer.run_start(1, {});
  writer.test_start(desc);
  // The summary still has its default show_output here, and the expected line has no "stdout"
  // field: a passing test's output is left out unless it is asked for.
  writer.test_result(desc, TestOutcome::ok(), {}, "captured but not shown\n", summary);
  summary.passed = 1;
  // Written as seconds without trailing zeros: 3210 ms becomes 3.21.
  summary.exec_time = 3210ms;
  writer.run_finish(summary, runner::run_passed(summary));
  EXPECT_TRUE(runner::run_passed(summary));

  const std::vector<std::string> lines = event_lines(out);
  const std::vector<std::string> expected = {
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n",
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": "
      "\"stream_and_hook_check_deliver_exactly_once\" }\n",
      "{ \"type\": \"test\", \"name\": \"stream_and_hook_check_deliver_exactly_once\", "
      "\"event\": \"ok\" }\n",
      "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, \"ignored\": 0, "
      "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": 3.21 }\n",
  };
  EXPECT_EQ(lines, expected);
}

// One call of test_result and the line it must give. `expected` leaves out the final newline,
// which the loop adds, and `label` is there to name the case when an assertion fails.
struct JsonResultCase {
  const char* label;
  TestDescriptor desc;
  TestOutcome outcome;
  // Empty when the test was not timed; the line then has no "exec_time" field at all, rather than
  // a zero.
  std::optional<Duration> time;
  std::string captured;
  bool show_output;
  std::string expected;
};

// The rows fix which optional fields appear and in what order: exec_time comes right after the
// event word, then stdout, then message or reason. Output appears for a failure whatever
// show_output says, for a pass only when it is true, and an empty output gives no field in either
// case.
TEST(JsonReport, ResultLineForEveryOutcome) {
  const std::vector<JsonResultCase> cases = {
      {"passing output hidden",
       named("t"),
       TestOutcome::ok(),
       {},
       "hi\n",
       false,
       R"({ "type": "test", "name": "t", "event": "ok" })"},
      {"passing output shown",
       named("t"),
       TestOutcome::ok(),
       {},
       "hi\n",
       true,
       R"({ "type": "test", "name": "t", "event": "ok", "stdout": "hi\n" })"},
      {"failing output always shown",
       named("t"),
       TestOutcome::failed(),
       {},
       "a\"b\n",
       false,
       R"({ "type": "test", "name": "t", "event": "failed", "stdout": "a\"b\n" })"},
      {"failing without output",
       named("t"),
       TestOutcome::failed(),
       {},
       "",
       true,
       R"({ "type": "test", "name": "t", "event": "failed" })"},
      {"runner's message",
       named("t"),
       TestOutcome::failed_with("test did not panic\tas \"expected\""),
       {},
       "",
       false,
       R"({ "type": "test", "name": "t", "event": "failed", "message": "test did not panic\tas \"expected\"" })"},
      {"time limit after time and output", named("t"), TestOutcome::time_limit_exceeded(), 1500ms,
       "late", false,
       R"({ "type": "test", "name": "t", "event": "failed", "exec_time": 1.5, "stdout": "late", "reason": "time limit exceeded" })"},
      {"ignored with message",
       ignored_test("NAME", "slow"),
       TestOutcome::ignored(),
       {},
       "",
       false,
       R"({ "type": "test", "name": "NAME", "event": "ignored", "message": "slow" })"},
      {"ignored without message",
       ignored_test("NAME"),
       TestOutcome::ignored(),
       {},
       "",
       true,
       R"({ "type": "test", "name": "NAME", "event": "ignored" })"},
      {"time right after the event word", named("t"), TestOutcome::ok(), 1500ms, "x", true,
       R"({ "type": "test", "name": "t", "event": "ok", "exec_time": 1.5, "stdout": "x" })"},
      {"message after output", named("t"), TestOutcome::failed_with("m"), 2s, "o", false,
       R"({ "type": "test", "name": "t", "event": "failed", "exec_time": 2, "stdout": "o", "message": "m" })"},
      {"escaped name",
       named("a\"b\\c"),
       TestOutcome::ok(),
       {},
       "",
       false,
       R"({ "type": "test", "name": "a\"b\\c", "event": "ok" })"},
  };
  for (const JsonResultCase& c : cases) {
    // A new output and writer for each row, so that the text compared holds this row's line and
    // nothing from the row before.
    MemoryOutput out;
    runner::JsonReportWriter writer(out);
    writer.test_result(c.desc, c.outcome, c.time, c.captured, summary_with(c.show_output));
    EXPECT_EQ(out.text, c.expected + "\n") << c.label;
    EXPECT_EQ(out.writes.size(), 1u) << c.label;
    // The byte comparison alone would accept a mistyped expectation that the writer happens to
    // match; the parser checks separately that the line is valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(out.text)) << c.label;
  }
}

TEST(JsonReport, SuiteStartTimeoutBenchmarkAndFinishLines) {
  MemoryOutput out;
  runner::JsonReportWriter writer(out);
  // The second argument is the shuffle seed: 7 appears as "shuffle_seed", while the empty value
  // passed by other tests leaves the field out.
  writer.run_start(2, 7);
  writer.test_timeout(named("slow"), 60s);
  // The samples 1230, 1234.5 and 1242 give the median 1234.5 and the deviation 12, which is 1242 -
  // 1230. Neither the 5 s nor the captured text reaches a benchmark's line, even with show_output
  // true.
  writer.test_result(benchmark("b"), TestOutcome::benchmarked(samples({1230, 1234.5, 1242})), 5s,
                     "never shown", summary_with(true));
  // A single sample is its own median and has deviation 0. The 300 given with it adds the
  // "mib_per_second" field, which the benchmark above does without.
  writer.test_result(benchmark("fast"), TestOutcome::benchmarked(samples({0.5}, 300)), {}, "",
                     RunSummary{});
  // A different number in each count, so that two counts written under each other's names would
  // show up in the comparison.
  RunSummary summary;
  summary.passed = 1;
  summary.failed = 2;
  summary.ignored = 3;
  summary.measured = 4;
  summary.filtered_out = 5;
  summary.exec_time = 100ns;
  writer.run_finish(summary, runner::run_passed(summary));
  EXPECT_FALSE(runner::run_passed(summary));
  // Without a time the finish line ends after "filtered_out". Clearing the failures as well turns
  // the decision to passed, though the ignored, measured and filtered counts stay as they were.
  summary.exec_time.reset();
  summary.failed = 0;
  writer.run_finish(summary, runner::run_passed(summary));
  EXPECT_TRUE(runner::run_passed(summary));

  const std::vector<std::string> expected = {
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2, \"shuffle_seed\": 7 }\n",
      "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"slow\" }\n",
      "{ \"type\": \"bench\", \"name\": \"b\", \"median\": 1234.5, \"deviation\": 12 }\n",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, in two pieces
      "{ \"type\": \"bench\", \"name\": \"fast\", \"median\": 0.5, \"deviation\": 0, "
      "\"mib_per_second\": 300 }\n",
      "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 2, \"ignored\": 3, "
      "\"measured\": 4, \"filtered_out\": 5, \"exec_time\": 0.0000001 }\n",
      "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, \"ignored\": 3, "
      "\"measured\": 4, \"filtered_out\": 5 }\n",
  };
  EXPECT_EQ(event_lines(out), expected);
  for (const std::string& line : expected) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// A run with nothing in it counts as passed, even when a test was filtered out. A time of 0 ns is
// still a time, so "exec_time": 0 is written, unlike when the field is empty.
TEST(JsonReport, EmptyRunStartsWithZeroAndFinishesOk) {
  MemoryOutput out;
  runner::JsonReportWriter writer(out);
  writer.run_start(0, {});
  RunSummary summary;
  summary.filtered_out = 1;
  summary.exec_time = 0ns;
  writer.run_finish(summary, runner::run_passed(summary));
  EXPECT_TRUE(runner::run_passed(summary));
  EXPECT_EQ(
      out.text,
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0 }\n"
      "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, \"ignored\": 0, "
      "\"measured\": 0, \"filtered_out\": 1, \"exec_time\": 0 }\n");
}

// The suite's event word is the run's decision as the runner hands it over, not the writer's
// reading of the tally.
TEST(JsonReport, SuiteFinishedEventFollowsTheRunsDecision) {
  MemoryOutput out;
  runner::JsonReportWriter writer(out);
  RunSummary summary;
  // Tally and decision disagree on purpose, in both directions: no failures with a failed run
  // first, then one failure with a passed run. A writer that worked the word out from the counts
  // would get both lines wrong.
  writer.run_finish(summary, false);
  summary.failed = 1;
  writer.run_finish(summary, true);
  EXPECT_EQ(out.text,
            "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 0, \"failed\": 0, "
            "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 0 }\n"
            "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 1, "
            "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 0 }\n");
}

TEST(JsonReport, CapturedOutputSurvivesAParserRoundTrip) {
  std::string every_control_byte;
  // Appended byte by byte because the first one is NUL, which would end a string built from a
  // plain literal.
  for (int byte = 0; byte < 0x20; ++byte) every_control_byte += static_cast<char>(byte);
  every_control_byte += "\x7F \"quoted\" back\\slash caf\xC3\xA9 \xE2\x9C\x93";

  MemoryOutput out;
  // The outcome is a failure so that the output is written even with the default summary.
  runner::JsonReportWriter(out).test_result(named("t"), TestOutcome::failed(), {},
                                            every_control_byte, RunSummary{});
  const nlohmann::json event = nlohmann::json::parse(out.text);
  // Compares what a reader gets back, not how it was escaped, so either valid spelling of a
  // control byte would pass here; the exact spellings are fixed by the JsonEscape test.
  EXPECT_EQ(event.at("stdout").get<std::string>(), every_control_byte);
  EXPECT_EQ(event.at("event"), "failed");
}

TEST(JsonReport, InvalidUtf8IsReplacedSoTheLineStillParses) {
  MemoryOutput out;
  // C0 AF can never be valid UTF-8 and becomes two replacement characters, one for each byte. E2
  // 9C is the start of a three-byte character cut short, and the two bytes together become one.
  runner::JsonReportWriter(out).test_result(named("t"), TestOutcome::failed(), {},
                                            std::string("bad \xC0\xAF and cut \xE2\x9C"),
                                            RunSummary{});
  const nlohmann::json event = nlohmann::json::parse(out.text);
  EXPECT_EQ(event.at("stdout").get<std::string>(),
            "bad \xEF\xBF\xBD\xEF\xBF\xBD and cut \xEF\xBF\xBD");
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x1B[31m", "\\u001b[31m"},
      {"\x7F", "\\u007f"},
      {std::string(1, '\0') + "\x01\x0B\x1F", "\\u0000\\u0001\\u000b\\u001f"},
      {"caf\xC3\xA9 / <tag>", "caf\xC3\xA9 / <tag>"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(runner::json_escape(text), expected) << text;
}

TEST(JsonNumbers, ShortestRoundTripDecimalWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2, "2"},
      {1.5, "1.5"},
      {0.001, "0.001"},
      {1e-7, "0.0000001"},
      {0, "0"},
      {1234.5, "1234.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.25e-10, "0.000000000125"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(runner::json_number(value), expected) << value;

  // The smallest positive double: its 5 stands at the 324th decimal place, so 323 zeros come
  // before it. The largest double is checked by reading it back instead of by its full row of
  // digits.
  const std::string tiny = runner::json_number(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(std::stod(runner::json_number(1.7976931348623157e308)), 1.7976931348623157e308);
}

// Nanoseconds must survive the change to seconds: 3723456789012 ns keeps its nine decimals as
// 3723.456789012.
TEST(JsonNumbers, DurationsInSeconds) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {2s, "2"},      {1500ms, "1.5"},
      {1ms, "0.001"}, {100ns, "0.0000001"},
      {0ns, "0"},     {3723456789012ns, "3723.456789012"},
  };
  for (const auto& [time, expected] : cases) {
    EXPECT_EQ(runner::seconds_number(time), expected) << time.count() << " ns";
  }
}

TEST(JsonListing, DiscoveryLines) {
  MemoryOutput out;
  runner::JsonReportWriter writer(out);
  // The source path holds one backslash, which must come out as two in the JSON line, and each
  // position field but the repeated line number has its own value, so swapped columns would be
  // noticed.
  TestDescriptor race = named(race_test, TestKind::integration);
  race.source_path = "tests\\duplex_probe.cpp";
  race.start_line = 120;
  race.start_col = 6;
  race.end_line = 120;
  race.end_col = 48;
  // An ignored benchmark with quotes in both its name and its message. Its source fields are left
  // alone and are listed as an empty path and zeros, not left out. Its type reads "benchmark"
  // here, but "bench" in a result line.
  TestDescriptor skipped = benchmark("b\"q");
  skipped.ignore = true;
  skipped.ignore_message = "needs \"net\"";

  writer.discovery_start();
  writer.test_discovered(race);
  writer.test_discovered(skipped);
  // The ignored benchmark is counted among the benchmarks as well, so "total" is 1 + 1 = 2 and the
  // ignored count is not added to it.
  writer.discovery_finish({1, 1, 1});

  const std::vector<std::string> expected = {
      "{ \"type\": \"suite\", \"event\": \"discovery\" }\n",
      "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": "
      "\"stream_and_hook_check_deliver_exactly_once\", \"ignore\": false, \"ignore_message\": "
      "\"\", "
      "\"source_path\": \"tests\\\\duplex_probe.cpp\", \"start_line\": 120, \"start_col\": 6, "
      "\"end_line\": 120, \"end_col\": 48 }\n",
      "{ \"type\": \"benchmark\", \"event\": \"discovered\", \"name\": \"b\\\"q\", \"ignore\": "
      "true, "
      "\"ignore_message\": \"needs \\\"net\\\"\", \"source_path\": \"\", \"start_line\": 0, "
      "\"start_col\": 0, \"end_line\": 0, \"end_col\": 0 }\n",
      "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 1, "
      "\"total\": 2, \"ignored\": 1 }\n",
  };
  EXPECT_EQ(event_lines(out), expected);
  for (const std::string& line : expected) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// With nothing selected both suite lines are still written, so a reader finds a start and an end.
TEST(JsonListing, EmptySelection) {
  MemoryOutput out;
  runner::JsonReportWriter writer(out);
  writer.discovery_start();
  writer.discovery_finish({});
  EXPECT_EQ(out.text,
            "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
            "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 0, \"benchmarks\": 0, "
            "\"total\": 0, \"ignored\": 0 }\n");
}

// Each JSON event is written at once, so each call reports the failure itself. A failed call does
// not silence the writer: the next one tries the output again and throws as well.
TEST(JsonReport, OutputErrorEndsTheOperation) {
  FailingOutput out;
  runner::JsonReportWriter writer(out);
  EXPECT_THROW(writer.run_start(1, {}), OutputError);
  EXPECT_THROW(writer.test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{}),
               OutputError);
  EXPECT_THROW(writer.run_finish(RunSummary{}, true), OutputError);
  EXPECT_EQ(out.text, "");
}

// ---- JUnit --------------------------------------------------------------------------------------

struct JunitResult {
  TestDescriptor desc;
  TestOutcome outcome;
  // Empty when there is no time; JUnit then gets time="0", where a JSON line would drop the field.
  std::optional<Duration> time;
  std::string output;
};

// The counts come from the runner's own record_result, while total is set here to the number of
// results and so includes ignored tests.
RunSummary tally(const std::vector<JunitResult>& results, bool show_output) {
  RunSummary summary;
  summary.show_output = show_output;
  summary.total = results.size();
  for (const JunitResult& r : results) runner::record_result(summary, r.desc, r.outcome, r.output);
  return summary;
}

// Plays a whole run and answers the document. Each result also gets a start and a timeout call,
// and the run a shuffle seed, none of which leaves a trace in the expected documents.
std::string junit_document(const std::vector<JunitResult>& results, bool show_output = false) {
  MemoryOutput out;
  runner::JunitReportWriter writer(out);
  writer.run_start(results.size(), 3);
  // The tally is finished before the first result is reported, so each test_result sees the final
  // summary, including show_output.
  const RunSummary summary = tally(results, show_output);
  for (const JunitResult& r : results) {
    writer.test_start(r.desc);
    writer.test_timeout(r.desc, 60s);
    writer.test_result(r.desc, r.outcome, r.time, r.output, summary);
  }
  writer.run_finish(summary, runner::run_passed(summary));
  EXPECT_EQ(runner::run_passed(summary), summary.failed == 0);
  return out.text;
}

constexpr std::string_view declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// Closes the document with its only newline. The testcases function looks for this exact text, so
// it must change together with the writer's closing elements.
constexpr std::string_view document_end = "<system-out/><system-err/></testsuite></testsuites>\n";

// The testcase elements of a document.
std::string testcases(const std::string& document) {
  // The suite's opening tag is the first place where a quote, a space and ">" meet. If it is
  // missing, npos + 3 wraps round to 2, which the check below catches as a start under 3.
  const std::size_t start = document.find("\" >") + 3;
  // Searched from the end, so that the same text inside a test's output is not taken for the end
  // of the document.
  const std::size_t end = document.rfind(document_end);
  if (start < 3 || end == std::string::npos || end < start) return "<malformed>";
  return document.substr(start, end - start);
}

TEST(JunitReport, PassingRunOfTheRaceTest) {
  EXPECT_EQ(
      junit_document(
          {{named(race_test, TestKind::integration), TestOutcome::ok(), {}, "printed\n"}}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" "
      "package=\"test\" id=\"0\" errors=\"0\" failures=\"0\" tests=\"1\" skipped=\"0\" >"
      "<testcase classname=\"integration\" name=\"stream_and_hook_check_deliver_exactly_once\" "
      "time=\"0\"/><system-out/><system-err/></testsuite></testsuites>\n");
}

// One result run through a whole document. `expected` is just the testcase element, and is empty
// for an ignored test, which gets none.
struct TestcaseCase {
  const char* label;
  JunitResult result;
  bool show_output;
  std::string expected;
};

// Two rules differ from the JSON lines: a test over its time limit does not show its output, even
// with show_output true, and a benchmark takes its time from its samples, 1.5 + 2 + 2.5 = 6, not
// from the 1 s passed along.
TEST(JunitReport, TestcaseForEveryOutcome) {
  const std::vector<TestcaseCase> cases = {
      {"ok hides output",
       {named("t"), TestOutcome::ok(), 250ms, "x\n"},
       false,
       R"(<testcase classname="main" name="t" time="0.25"/>)"},
      {"ok shows output",
       {named("t"), TestOutcome::ok(), {}, "a\nb"},
       true,
       R"(<testcase classname="main" name="t" time="0"><system-out><![CDATA[a]]>&#xA;<![CDATA[b]]></system-out></testcase>)"},
      {"ok without output",
       {named("t"), TestOutcome::ok(), {}, ""},
       true,
       R"(<testcase classname="main" name="t" time="0"/>)"},
      {"failed with output",
       {named("m::t"), TestOutcome::failed(), 2s, "boom\n"},
       false,
       R"(<testcase classname="m" name="t" time="2"><failure type="assert"/><system-out><![CDATA[boom]]>&#xA;<![CDATA[]]></system-out></testcase>)"},
      {"failed quietly",
       {named("t"), TestOutcome::failed(), {}, ""},
       true,
       R"(<testcase classname="main" name="t" time="0"><failure type="assert"/></testcase>)"},
      {"runner's message",
       {named("t"), TestOutcome::failed_with("panic did not contain \"x\"\n <at> & here"), {}, "o"},
       false,
       R"(<testcase classname="main" name="t" time="0"><failure message="panic did not contain &quot;x&quot;&#xA; &lt;at> &amp; here" type="assert"/><system-out><![CDATA[o]]></system-out></testcase>)"},
      {"time limit never shows output",
       {named("slow", TestKind::integration), TestOutcome::time_limit_exceeded(), 1s, "late\n"},
       true,
       R"(<testcase classname="integration" name="slow" time="1"><failure type="timeout"/></testcase>)"},
      {"ignored is left out",
       {ignored_test("t", "slow"), TestOutcome::ignored(), {}, ""},
       true,
       ""},
      {"benchmark time is the sample sum",
       {benchmark("b"), TestOutcome::benchmarked(samples({1.5, 2, 2.5})), 1s, ""},
       false,
       R"(<testcase classname="benchmark::main" name="b" time="6" />)"},
  };
  for (const TestcaseCase& c : cases) {
    EXPECT_EQ(testcases(junit_document({c.result}, c.show_output)), c.expected) << c.label;
  }
}

// The names arrive as z, y, a, so a writer that sorted them would fail. The ignored y has no
// testcase element, yet it is counted in tests="3" and skipped="1".
TEST(JunitReport, ResultsKeepArrivalOrderAndCountsComeFromTheSummary) {
  const std::string document = junit_document({
      {named("z"), TestOutcome::ok(), {}, ""},
      {ignored_test("y"), TestOutcome::ignored(), {}, ""},
      {named("a"), TestOutcome::failed(), {}, ""},
  });
  EXPECT_NE(document.find("failures=\"1\" tests=\"3\" skipped=\"1\" >"), std::string::npos);
  EXPECT_EQ(testcases(document),
            R"(<testcase classname="main" name="z" time="0"/>)"
            R"(<testcase classname="main" name="a" time="0"><failure type="assert"/></testcase>)");
}

// Ignored tests show up only in the counts, so a run of nothing else has the same empty body as a
// run without tests.
TEST(JunitReport, AllIgnoredAndEmptyRuns) {
  EXPECT_EQ(junit_document({{ignored_test("a"), TestOutcome::ignored(), {}, ""},
                            {ignored_test("b", "why"), TestOutcome::ignored(), {}, ""}}),
            std::string(declaration) +
                "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" "
                "failures=\"0\" tests=\"2\" skipped=\"2\" >" +
                std::string(document_end));
  EXPECT_EQ(junit_document({}),
            std::string(declaration) +
                "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" "
                "failures=\"0\" tests=\"0\" skipped=\"0\" >" +
                std::string(document_end));
}

TEST(JunitReport, DocumentIsOneLineWhateverTheTestsPrinted) {
  const std::string document = junit_document(
      {{named("t"), TestOutcome::failed_with("line one\nline \"two\"\n"), 1ms, "\n\nout\n\n"},
       {named("u"), TestOutcome::ok(), {}, "a\r\nb\n"},
       {named("v"), TestOutcome::failed(), {}, "<?xml?>]]>\n"}},
      true);
  // As in event_lines, the first newline has to be the last byte. Newlines from messages and
  // output must therefore have become character references.
  EXPECT_EQ(document.find('\n'), document.size() - 1) << document;
}

TEST(JunitReport, WritesOnlyTheDeclarationUntilTheRunFinishes) {
  MemoryOutput out;
  runner::JunitReportWriter writer(out);
  writer.discovery_start();
  writer.test_discovered(named("t"));
  writer.discovery_finish({1, 0, 0});
  // Listing tests writes nothing, not even the declaration, which comes with run_start.
  EXPECT_EQ(out.text, "");
  writer.run_start(1, {});
  writer.test_start(named("t"));
  writer.test_timeout(named("t"), 60s);
  // The result is held back: the suite's counts stand in its opening tag, before the testcases,
  // and are known only when run_finish brings the summary.
  writer.test_result(named("t"), TestOutcome::ok(), {}, "", RunSummary{});
  EXPECT_EQ(out.text, declaration);
}

TEST(JunitReport, OutputErrorLeavesTheDeclarationAlone) {
  MemoryOutput out;
  // Lets the declaration through as the single write that succeeds. The failed result does not
  // touch the output, so the error first appears in run_finish.
  out.fail_after_writes(1);
  runner::JunitReportWriter writer(out);
  writer.run_start(1, {});
  writer.test_result(named("t"), TestOutcome::failed(), {}, "x", RunSummary{});
  RunSummary summary;
  summary.total = 1;
  summary.failed = 1;
  EXPECT_THROW(writer.run_finish(summary, runner::run_passed(summary)), OutputError);
  EXPECT_EQ(out.text, declaration);

  // With an output that fails from the first write, run_start throws already, because it writes
  // the declaration.
  FailingOutput broken;
  EXPECT_THROW(runner::JunitReportWriter(broken).run_start(0, {}), OutputError);
}

// Only names of the default kind are split at "::", at the last one: "tests::io::reads" gives
// "tests::io" and "reads", and a name without any gets the class "main". In "a:::b" the first two
// colons are the separator, leaving ":b". A documentation test is trimmed and split at " - ";
// integration and other kinds keep the whole name.
TEST(JunitNames, ClassAndCaseByKind) {
  struct Case {
    TestDescriptor desc;
    std::string class_name;
    std::string name;
  };
  const std::vector<Case> cases = {
      {named("tests::io::reads"), "tests::io", "reads"},
      {named("solo"), "main", "solo"},
      {named("a:::b"), "a", ":b"},
      {named(race_test, TestKind::integration), "integration", std::string(race_test)},
      {named("x::y", TestKind::integration), "integration", "x::y"},
      {named("  src/lib.rs - parse (line 12)  ", TestKind::documentation), "src/lib.rs",
       "parse (line 12)"},
      {named("odd::name", TestKind::other), "unknown", "odd::name"},
  };
  for (const Case& c : cases) {
    const runner::JunitName junit = runner::junit_class_and_name(c.desc);
    EXPECT_EQ(junit.class_name, c.class_name) << c.desc.name;
    EXPECT_EQ(junit.name, c.name) << c.desc.name;
  }
}

// A newline closes the section, stands outside as &#xA; and opens a new one. The empty section
// between two newlines is dropped, but those at the start and end of the text stay. "]]>" would
// end a section early, so it is split after "]]", and "<?" is split between its characters.
TEST(JunitText, CdataWrapKeepsEverythingOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\n", "<![CDATA[a]]>&#xA;<![CDATA[b]]>&#xA;<![CDATA[]]>"},
      {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"<?xml", "<![CDATA[<]]><![CDATA[?xml]]>"},
      {"", "<![CDATA[]]>"},
      {"\nlead", "<![CDATA[]]>&#xA;<![CDATA[lead]]>"},
      {"]]>\n", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[]]>"},
      {"bad \xFF byte", "<![CDATA[bad \xEF\xBF\xBD byte]]>"},
      {"tab\tand\rreturn stay", "<![CDATA[tab\tand\rreturn stay]]>"},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(runner::cdata_wrap(output), expected) << output;
}

// Control characters and U+FFFE/U+FFFF cannot appear in an XML document in any form, so they
// are replaced rather than producing a report no reader accepts.
TEST(JunitText, CharactersXmlCannotHoldBecomeReplacementCharacters) {
  // Just the escape byte is replaced; the rest of the colour code, such as "[31m", is ordinary
  // text and stays.
  EXPECT_EQ(runner::cdata_wrap("\x1B[31mred\x1B[0m\n"),
            "<![CDATA[\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m]]>&#xA;<![CDATA[]]>");
  // The sv suffix keeps the length of the literal, without which the text would end at the NUL.
  // U+FFFF is replaced, while U+FFFC, three code points lower, is kept.
  EXPECT_EQ(runner::cdata_wrap("nul \0 bell \a end \xEF\xBF\xBF \xEF\xBF\xBC"sv),
            "<![CDATA[nul \xEF\xBF\xBD bell \xEF\xBF\xBD end \xEF\xBF\xBD \xEF\xBF\xBC]]>");
  // The expected text is in two pieces because "feed" consists of hex digits: written directly
  // after \xBD, they would be read as part of that escape.
  EXPECT_EQ(runner::xml_attribute_escape("form\ffeed \xEF\xBF\xBE & \xFF"),
            "form\xEF\xBF\xBD"
            "feed \xEF\xBF\xBD &amp; \xEF\xBF\xBD");
}

// Where each character XML refuses starts and ends, and the last character of a text too: the
// characters on either side of each refused range stay as they are.
TEST(JunitText, RefusedCharactersAreReplacedUpToTheirBoundsAndAtTheVeryEnd) {
  struct Case {
    const char* name;
    std::string_view text;
    // One expectation serves both functions, which works as long as no text here holds a newline,
    // a quote or markup, since those are treated differently in CDATA and in attributes.
    std::string_view shown;
  };
  // The rows stand on both sides of each bound: U+FFFD is kept and U+FFFE replaced, U+FFFF
  // replaced and U+10000 kept, U+001F replaced and the space after it kept. Bad characters at the
  // very end catch a scan that stops a few bytes early.
  const Case cases[] = {
      {"u+fffe at the end", "end \xEF\xBF\xBE", "end \xEF\xBF\xBD"},
      {"u+ffff at the end", "end \xEF\xBF\xBF", "end \xEF\xBF\xBD"},
      {"u+ffff alone", "\xEF\xBF\xBF", "\xEF\xBF\xBD"},
      {"u+fffd stays at the end", "end \xEF\xBF\xBD", "end \xEF\xBF\xBD"},
      {"u+fffc stays at the end", "end \xEF\xBF\xBC", "end \xEF\xBF\xBC"},
      {"u+10000 after u+ffff stays", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"u+001f at the end", "end \x1F", "end \xEF\xBF\xBD"},
      {"nul at the end", "end \0"sv, "end \xEF\xBF\xBD"},
      {"space stays at the end", "end  ", "end  "},
      {"tab stays at the end", "end\t", "end\t"},
      {"u+0080 stays", "\xC2\x80", "\xC2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner::cdata_wrap(c.text), "<![CDATA[" + std::string(c.shown) + "]]>") << c.name;
    EXPECT_EQ(runner::xml_attribute_escape(c.text), c.shown) << c.name;
  }
}

// Only what would break a double-quoted attribute or the single line is escaped: "&", "<", the
// double quote and the newline. ">", the apostrophe and the tab stay as they are.
TEST(JunitText, AttributeEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain::name", "plain::name"},  {"a & b", "a &amp; b"},
      {"<tag>", "&lt;tag>"},           {"say \"hi\"", "say &quot;hi&quot;"},
      {"two\nlines", "two&#xA;lines"}, {"it's\ttabbed", "it's\ttabbed"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(runner::xml_attribute_escape(text), expected) << text;
  }
}

// The schema check needs the host's xmllint; the document itself is the same on every platform.
TEST(JunitReport, DocumentMatchesTheJunitSchema) {
  // Gathers the hard texts in one document: "]]>" and "<?" in output, markup and quotes in a
  // message, control bytes, invalid UTF-8, and U+FFFF and U+FFFE as last characters. One that
  // slipped through unescaped could make xmllint refuse the document.
  const std::string document = junit_document(
      {{named("tests::passing"), TestOutcome::ok(), 12ms, "shown\n"},
       {named("failing"), TestOutcome::failed(), 3ms,
        "line 1\n]]> <?pi?> & <b>\n\x1B[31mcoloured\x1B[0m \xFF\xEF\xBF\xBF\r\n"},
       {named("message"),
        TestOutcome::failed_with("did not panic\n\"quoted\" <&> \x01"),
        {},
        "out"},
       {named("ends_with_noncharacters"),
        TestOutcome::failed_with("message ends with \xEF\xBF\xBF"),
        {},
        "output ends with \xEF\xBF\xBE"},
       {named(race_test, TestKind::integration), TestOutcome::time_limit_exceeded(), 1s, "late"},
       {ignored_test("ignored", "slow"), TestOutcome::ignored(), {}, ""}},
      true);
  const std::string schema = std::string(SELFTEST_SOURCE_DIR) + "/selftest/data/junit-10.xsd";
  // The options become part of a shell command, so the schema's path is quoted to keep a path with
  // spaces in one piece.
  const std::optional<int> status = selftest::xmllint_status(document, "--schema '" + schema + "'");
  // Must come before the status is read, as there is no value where xmllint cannot run. GTEST_SKIP
  // also returns from the test.
  if (!status) GTEST_SKIP() << "no xmllint to run here";
  EXPECT_EQ(*status, 0) << document;
}

}  // namespace
