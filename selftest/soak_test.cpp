// The soak's parts that need no probe: its arithmetic, the failure kinds, reading a run's
// events, the summary and merge, the command line, the progress line, kept file names and the
// histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/classify.hpp"
#include "../soak/compare_stats.hpp"
#include "../soak/keep.hpp"
#include "../soak/kind.hpp"
#include "../soak/model.hpp"
#include "../soak/options.hpp"
#include "../soak/progress.hpp"
#include "../soak/stats.hpp"
#include "../soak/summary.hpp"
#include "../soak/svg.hpp"
#include "../soak/table.hpp"
#include "../soak/texts.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using soak::RunClass;

// ---- arithmetic --------------------------------------------------------------------------------

// Reference values: the Wilson score interval at z = 1.959964, computed apart from this code
// from the interval's formula.
TEST(SoakArithmetic, WilsonIntervalOfAShare) {
  // low and high are shares from 0 to 1, not percentages. The references are rounded to six
  // decimals or finer, so their own error is at most 5e-7 and stays inside the tolerance of 1e-6
  // used below.
  struct Case {
    std::uint64_t count;
    std::uint64_t total;
    double low;
    double high;
  };
  // With z^2 = 3.841459, the row for 0 of 10 is 3.841459 / 13.841459 = 0.277533. The rows for 0 of
  // N and N of N mirror each other: 1 - 0.277533 gives the 0.722467 of 10 of 10.
  const Case cases[] = {
      {0, 1, 0.0, 0.793451},       // 0 of 1: z^2 / (1 + z^2)
      {1, 1, 0.206549, 1.0},       // 1 of 1
      {0, 10, 0.0, 0.277533},      // 0 of N: z^2 / (N + z^2)
      {10, 10, 0.722467, 1.0},     // N of N
      {0, 2000, 0.0, 0.00191705},  // the zero-failure bound of 2000 runs
      {7, 2000, 0.00169643, 0.00720720},
      {5, 20, 0.111862, 0.468701},
      {50, 100, 0.403832, 0.596168},
  };
  for (const Case& c : cases) {
    const soak::Interval interval = soak::wilson_interval(c.count, c.total);
    EXPECT_NEAR(interval.low, c.low, 1e-6) << c.count << " of " << c.total;
    EXPECT_NEAR(interval.high, c.high, 1e-6) << c.count << " of " << c.total;
  }
  // The ends of 0 of N and N of N are exact, not merely close.
  EXPECT_EQ(soak::wilson_interval(0, 3).low, 0.0);
  // Compared with EXPECT_EQ because rounding in the formula could leave a bound just below 0 or
  // just above 1, which a tolerance would let through.
  EXPECT_EQ(soak::wilson_interval(3, 3).high, 1.0);
}

// The z of the confidence is the normal quantile of its two-sided interval: the two tails beyond
// it, erfc(z / sqrt(2)), hold what the confidence leaves out; and the published quantiles of 95 %
// two-sided and of 80 % one-sided (the power of the runs a change takes to show).
TEST(SoakArithmetic, TheConfidenceAndItsZAgree) {
  EXPECT_NEAR(std::erfc(soak::confidence.z() / std::sqrt(2.0)), 1 - soak::confidence.level(),
              1e-15);
  EXPECT_NEAR(soak::confidence.z(), 1.959963984540054, 1e-12);
  EXPECT_NEAR(soak::power.z(), 0.8416212335729143, 1e-12);
  EXPECT_EQ(soak::confidence_text(), std::to_string(soak::confidence.percent) + " %");
  EXPECT_EQ(soak::test_level_text(), std::to_string(100 - soak::confidence.percent) + " %");
}

// Nearest rank takes the value at position ceil(p * n) of the sorted values and does not
// interpolate. For 1, 2, 3, 4 the median is rank 2, so 2, and p90 is rank ceil(3.6) = 4, so 4. The
// result is therefore a value that was really measured.
TEST(SoakArithmetic, NearestRankPercentiles) {
  struct Case {
    std::vector<double> values;
    // The braces in the table fill p50, p90, p99 and max in this order.
    soak::Percentiles expected;
  };
  std::vector<double> hundred;
  // Rank and value are equal in 1 to 100, which makes this the one row where p99 (99) and the
  // maximum (100) differ. Falling order shows that percentiles must sort for itself.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  std::vector<double> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(i * 10.0);
  const Case cases[] = {
      {{42}, {42, 42, 42, 42}},  {{3, 1}, {1, 3, 3, 3}},       {{1, 2, 3, 4}, {2, 4, 4, 4}},
      {ten, {50, 90, 100, 100}}, {hundred, {50, 90, 99, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.values.size()) + " values");
    const auto p = soak::percentiles(c.values);
    // ASSERT leaves the test here when there is no result, so the reads through p below cannot
    // touch an empty optional.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->p50, c.expected.p50) << c.values.size() << " values";
    EXPECT_EQ(p->p90, c.expected.p90) << c.values.size() << " values";
    EXPECT_EQ(p->p99, c.expected.p99) << c.values.size() << " values";
    EXPECT_EQ(p->max, c.expected.max) << c.values.size() << " values";
  }
  // No values give no percentiles at all. A caller must test for that, since zeros would look like
  // measured times.
  EXPECT_FALSE(soak::percentiles({}).has_value());
}

TEST(SoakArithmetic, PercentText) {
  // The argument is a share and the text is in percent without its sign. The decimals depend on
  // the size: one from 10 % up, two from 1 % up, and two significant digits below that, so
  // 0.0000383 becomes 0.0038. Exactly 0 and exactly 1 carry no decimals, which sets "0" apart from
  // a small share that was rounded.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},       {1.0, "100"},          {0.0015, "0.15"},
      {0.0035, "0.35"}, {0.0000383, "0.0038"}, {0.0188, "1.88"},
      {0.965, "96.5"},  {0.1, "10.0"},         {0.25, "25.0"},
      {0.0999, "9.99"}, {0.00191716, "0.19"},
  };
  for (const auto& [share, text] : cases) EXPECT_EQ(soak::percent_text(share), text) << share;
}

// ---- failure kinds -----------------------------------------------------------------------------

TEST(SoakKind, WhatVariesBetweenRunsIsTakenOut) {
  struct Case {
    const char* message;
    const char* kind;
  };
  const Case cases[] = {
      {"assertion `left == right` failed: exactly-once invariant violated: stream_count=1 "
       "hook_count=1 (expected total=1)\nstream stdout: \"RACE_TOKEN_body_4409_1797428\\n\"",
       "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)"},
      {"assertion `left == right` failed: send must exit 0; stderr: quill: send refused\n\n"
       "  left: 1\n right: 0",
       "send must exit 0; stderr: quill: send refused"},
      {"info.json missing: open /tmp/duplex_probe-6luxmvuxq8946zi5/.nib/inkwell/"
       "duplex_probe_10106_1797428952650011071/info.json: No such file or directory (os error 2)",
       "info.json missing: open <path>: No such file or directory (os error 2)"},
      {"info.json missing: open C:\\Users\\Jane Doe\\AppData\\Local\\Temp\\duplex_probe-x1\\"
       ".nib\\inkwell\\l\\info.json: The system cannot find the path specified. (os error 3)",
       "info.json missing: open <path>: The system cannot find the path specified. (os error 3)"},
      {"spawn failed: spawn '/opt/quill/bin/quill': Permission denied (os error 13)",
       "spawn failed: spawn '<path>': Permission denied (os error 13)"},
      {"unknown agent 'duplex_probe_123456_1700000000000000000'",
       "unknown agent 'duplex_probe_#_#'"},
      {"session sess-0f3a9b2c1d4e5f60 refused at 2024-05-01T12:30:05.123Z after 250ms (0.53 s)",
       "session sess-# refused at #Z after #ms (# s)"},
      {"listener 0x7ffd1234 took 12:30 to answer", "listener # took # to answer"},
      {"a step that must succeed returned an error instead of a value: utf8 x86 e2e os error 5",
       "a step that must succeed returned an error instead of a value: utf8 x86 e2e os error 5"},
      {"stream_count=0 hook_count=0\r\nmore", "stream_count=0 hook_count=0"},
      {"spawn C:\\q\\quill.exe: Internal error. (os error 1359)",
       "spawn <path>: Internal error. (os error 1359)"},
  };
  for (const Case& c : cases) EXPECT_EQ(soak::failure_text(c.message), c.kind) << c.message;
}

// Messages that must stay apart do, and runs of one failure land in one kind.
TEST(SoakKind, KindsStayApartAndRunsOfOneKindMeet) {
  const auto exactly_once = [](int stream, int hook, const std::string& token) {
    return "assertion `left == right` failed: exactly-once invariant violated: stream_count=" +
           std::to_string(stream) + " hook_count=" + std::to_string(hook) +
           " (expected total=1)\nstream stdout: \"" + token + "\"";
  };
  const std::string both = soak::failure_text(exactly_once(1, 1, "RACE_TOKEN_body_1_2"));
  EXPECT_EQ(soak::failure_text(exactly_once(1, 1, "RACE_TOKEN_body_99999_123456789")), both);
  EXPECT_NE(soak::failure_text(exactly_once(0, 0, "")), both);
  EXPECT_NE(soak::failure_text(exactly_once(2, 0, "")), both);
  EXPECT_EQ(soak::failure_text("info.json missing: open /tmp/a-1234567/x: gone"),
            soak::failure_text("info.json missing: open /var/tmp/b-9999999/y/z: gone"));
  EXPECT_NE(soak::failure_text("info.json missing: open /tmp/x: gone"),
            soak::failure_text("info.json parse: open /tmp/x: gone"));
}

TEST(SoakKind, LongLinesAreCutAtAWholeCharacter) {
  std::string message = "send must exit 0; stderr: ";
  for (int i = 0; i < 100; ++i) message += "\xC3\xA9 ";  // é
  const std::string kind = soak::failure_text(message);
  EXPECT_LE(kind.size(), 200u);
  EXPECT_TRUE(kind.ends_with("...")) << kind;
  EXPECT_EQ(kind.find("\xC3..."), std::string::npos) << "cut inside a character";
}

// A kind keeps up to 200 bytes of its line; one more, and it is cut to 197 and "...".
TEST(SoakKind, KindsOfUpTo200BytesStayWhole) {
  EXPECT_EQ(soak::failure_text(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(soak::failure_text(std::string(201, 'x')), std::string(197, 'x') + "...");
}

// A word of letters and digits that holds a digit is an id once it is 8 long, hexadecimal or not
// ("run4x7q2"), so that runs differing in it are one kind; one of 7 that is not all hexadecimal
// stays, telling failures apart. The other limits of a word, on both sides.
TEST(SoakKind, IdsAreTakenOutFromTheirLengthOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"agent run4x7q refused", "agent run4x7q refused"},
      {"agent run4x7q2 refused", "agent # refused"},
      {"agent zz4x7q2yy refused", "agent # refused"},
      {"agent unstopped refused", "agent unstopped refused"},  // 9 letters, no digit
      {"code 123 then 1234", "code 123 then #"},
      {"hex ab1 then abc1", "hex ab1 then #"},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(soak::failure_text(message), kind) << message;
}

TEST(SoakKind, FileStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"ok", "ok"},
      {"exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)",
       "exactly-once_invariant_violated_stream_count_1_hook_count_1"},
      {"no result (exit status 3)", "no_result_exit_status_3"},
      {"timed out", "timed_out"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf"},
      {"\xE2\x9C\x93", "kind"},
      {"nul", "nul_"},
      {"COM1: busy", "COM1_busy"},
      {"com1", "com1_"},
      {"../../etc/passwd", ".._.._etc_passwd"},
  };
  // Up to 60 characters of a kind make its stem.
  EXPECT_EQ(soak::file_stem(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(soak::file_stem(std::string(61, 'a')), std::string(60, 'a'));
  for (const auto& [kind, stem] : cases) EXPECT_EQ(soak::file_stem(kind), stem) << kind;
}

// Kinds whose stems differ only in letter case get files apart: a file system that ignores case
// (Windows, a Mac) would otherwise keep one of them under both names. Compared alike on every
// system, so that a soak keeps the same files wherever it runs.
TEST(SoakKeep, KindsThatDifferOnlyInLetterCaseGetFilesApart) {
  const selftest::TempDir dir("soak-keep-test-");
  soak::KeptOutputs kept(dir.path());
  const platform::Command probe{"probe"};
  const soak::Kind kinds[] = {{RunClass::failure, "Both paths"},
                              {RunClass::failure, "both paths"},
                              {RunClass::failure, "BOTH PATHS"}};
  const char* names[] = {"Both_paths.txt", "both_paths-2.txt", "BOTH_PATHS-3.txt"};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    soak::RunOutput output;
    output.out = "output of run " + std::to_string(i + 1);
    const auto file = kept.keep(kinds[i], i + 1, output, probe);
    ASSERT_TRUE(file) << kinds[i].text;
    EXPECT_EQ(file->filename(), fs::path(names[i]));
  }
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const std::string content = platform::read_file(dir / names[i]);
    EXPECT_TRUE(content.starts_with("run " + std::to_string(i + 1) + ": " + kinds[i].text + "\n"))
        << content;
  }
}

// A word goes into a shell command as it stands only when the shell reads every character of it
// as itself; otherwise in single quotes, which keep everything but a single quote.
TEST(SoakKeep, ShellQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain/path-1.0_x:y@z+%,=", "plain/path-1.0_x:y@z+%,="},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"C:\\probe\\duplex_probe.exe", "'C:\\probe\\duplex_probe.exe'"},
      {"a*b", "'a*b'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"--format", "--format"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(soak::shell_quoted(word), quoted) << word;
}

// ---- what one run came to ----------------------------------------------------------------------

constexpr const char* started_lines =
    "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n"
    "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"t\" }\n";

// Puts the members into a test event as they are, so the caller supplies valid JSON with its
// quotes. The event names the test "t", the same name as the thread in the panic reports below.
// The line feed matters because the events are read line by line.
std::string result_line(const std::string& members) {
  return "{ \"type\": \"test\", \"name\": \"t\", " + members + " }\n";
}

TEST(SoakClassify, VerdictsFromEventsAndEnd) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    soak::RunEnd end;
    RunClass run_class;
    std::string kind;
  };
  const std::string panic_report =
      "\\nthread 't' (77) panicked at tests/x.cpp:1:1:\\nhook-check must always exit 0\\n  left: "
      "3\\n right: 0\\n";
  const Case cases[] = {
      {"passed", started_lines + result_line("\"event\": \"ok\""), "", {0}, RunClass::ok, "ok"},
      {"failed with a panic report",
       started_lines + result_line("\"event\": \"failed\", \"stdout\": \"" + panic_report + "\""),
       "",
       {101},
       RunClass::failure,
       "hook-check must always exit 0"},
      {"failed with a message",
       started_lines +
           result_line("\"event\": \"failed\", \"message\": \"test did not panic as expected\""),
       "",
       {101},
       RunClass::failure,
       "test did not panic as expected"},
      {"failed its time limit",
       started_lines + result_line("\"event\": \"failed\", \"reason\": \"time limit exceeded\""),
       "",
       {101},
       RunClass::failure,
       "time limit exceeded"},
      {"failed, its report on standard error",
       started_lines + result_line("\"event\": \"failed\""),
       "\nthread 't' (77) panicked at tests/x.cpp:1:1:\nsend must exit 0; stderr: \n",
       {101},
       RunClass::failure,
       "send must exit 0; stderr:"},
      {"failed without any message",
       started_lines + result_line("\"event\": \"failed\""),
       "",
       {101},
       RunClass::failure,
       "failed without a message"},
      {"crashed before a result",
       started_lines,
       "",
       {-1},
       RunClass::no_result,
#ifdef _WIN32
       "no result (exit status 0xFFFFFFFF)"
#else
       "no result (ended by a signal)"
#endif
      },
      {"refused its arguments",
       "",
       "error: Unrecognized option\n",
       {101},
       RunClass::no_result,
       "no result (exit status 101)"},
      {"passed, then crashed",
       started_lines + result_line("\"event\": \"ok\""),
       "",
       {3},
       RunClass::failure,
       "passed, then exit status 3"},
      {"ignored",
       started_lines + result_line("\"event\": \"ignored\""),
       "",
       {0},
       RunClass::failure,
       "ignored (the test did not run)"},
      {"timed out after passing", started_lines + result_line("\"event\": \"ok\""), "",
       soak::RunEnd{std::nullopt, true}, RunClass::timed_out, "timed out"},
      {"lines that are no events pass by",
       "not json\n{ broken\n[1,2]\n" + std::string(started_lines) +
           result_line("\"event\": \"ok\"") + "{ \"type\": \"test\", \"event\": \"timeout\" }\n",
       "",
       {0},
       RunClass::ok,
       "ok"},
  };
  for (const Case& c : cases) {
    const soak::Kind kind = soak::classify(c.out, c.err, c.end);
    EXPECT_EQ(kind.run_class, c.run_class) << c.name;
    EXPECT_EQ(kind.text, c.kind) << c.name;
  }
}

TEST(SoakClassify, ThePanicOfTheTestsOwnThreadNamesTheFailure) {
  // Two threads panic, and the helper thread does so first. Its "poisoned" is a side effect, so
  // taking simply the first panic would name the wrong cause.
  const std::string output =
      "printed first\n\nthread 'reader' (8) panicked at a.cpp:1:1:\npoisoned\n"
      "\nthread 't' (7) panicked at b.cpp:2:2:\nthe real failure\nnote: backtraces\n";
  EXPECT_EQ(soak::panic_message(output, "t"), "the real failure");
  // No thread is called "other", so the first panic in the text is used as the fallback.
  EXPECT_EQ(soak::panic_message(output, "other"), "poisoned");
  // Without a panic line there is no message, and nullopt lets the caller choose another wording.
  EXPECT_EQ(soak::panic_message("no panic here\n", "t"), std::nullopt);
}

TEST(SoakClassify, ListingCount) {
  // The count comes from the "tests" member of the completed event; the discovery event before it
  // carries no number.
  EXPECT_EQ(soak::listed_test_count("{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
                                    "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": "
                                    "1, \"benchmarks\": 0, \"total\": 1, \"ignored\": 0 }\n"),
            1u);
  // A listing of zero tests is an answer, 0, and must stay distinct from nullopt, which means that
  // no listing in the expected form was found.
  EXPECT_EQ(soak::listed_test_count("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": "
                                    "0 }\n"),
            0u);
  // The plain text form also says "1 test", but only the JSON events are read.
  EXPECT_EQ(soak::listed_test_count("stream_and_hook: test\n\n1 test, 0 benchmarks\n"),
            std::nullopt);
}

// ---- summaries and merge -------------------------------------------------------------------

soak::SoakRecord soak_record(std::uint64_t runs) {
  soak::SoakRecord m;
  m.probe = "C:\\probe dir\\duplex_probe.exe";
  m.probe_args = {"--exact", "a b"};
  m.platform = "windows-x86_64";
  m.start = "2024-05-01T12:00:00Z";
  m.end = "2024-05-01T12:10:00Z";
  m.jobs = 4;
  m.processors = 2;
  m.load_start = 0.5;
  m.load_max = 3.25;
  m.runs = runs;
  return m;
}

soak::Summary summary_of(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  soak::Summary summary;
  for (const auto& [kind, count] : counts) {
    const RunClass run_class = kind == "ok" ? RunClass::ok : RunClass::failure;
    for (std::uint64_t i = 0; i < count; ++i) {
      summary.add({run_class, kind}, 600.0 + static_cast<double>(i));
    }
  }
  summary.soaks = {soak_record(summary.runs())};
  return summary;
}

// The summary as JSON, from its model.
std::string json_of(const soak::Summary& summary) {
  return soak::summary_json(soak::SoakModel(summary));
}

class SoakSummary : public testing::Test {
 protected:
  selftest::TempDir dir_{"soak-test-"};

  // Returns the path it wrote, so that a call can stand directly as the argument of read_summary.
  fs::path written(const std::string& name, const std::string& content) {
    platform::write_file(dir_ / name, content);
    return dir_ / name;
  }

  // A good summary of two passing runs, changed by `change`, as a document.
  static std::string changed(const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json document = nlohmann::json::parse(json_of(summary_of({{"ok", 2}})));
    change(document);
    return document.dump();
  }

  // What read_summary refuses in the file `name` holding `content`; nullopt when it reads it.
  std::optional<std::string> refusal(const std::string& name, const std::string& content) {
    try {
      (void)soak::read_summary(written(name, content));
    } catch (const soak::SummaryError& error) {
      return error.what();
    }
    return std::nullopt;
  }
};

TEST_F(SoakSummary, ReadsBackWhatItWrote) {
  soak::Summary summary;
  for (const double wall : {612.34, 601.0, 602.0}) summary.add(soak::passed_kind(), wall);
  for (const double wall : {600.0, 601.0}) summary.add({RunClass::failure, "both paths"}, wall);
  summary.add({RunClass::timed_out, "timed out"}, 300000);
  summary.soaks = {soak_record(summary.runs())};
  summary.soaks[0].interrupted = true;
  const nlohmann::json json = nlohmann::json::parse(json_of(summary));
  EXPECT_EQ(json["layout"], "duplex_soak summary 1");
  EXPECT_EQ(json["runs"], 6);
  EXPECT_EQ(json["failures"], 3);
  EXPECT_NEAR(json["failure_share"]["high"].get<double>(), soak::wilson_interval(3, 6).high, 1e-12);
  EXPECT_EQ(json["passing_wall_ms"]["p50"], 602.0);  // of 601, 602 and 612.34

  const soak::Summary read = soak::read_summary(written("s.json", json_of(summary)));
  ASSERT_EQ(read.rows().size(), 3u);
  EXPECT_EQ(read.rows()[0].wall_ms, (std::vector<double>{612.3, 601, 602}));
  EXPECT_EQ(read.rows()[1].kind.text, "both paths");
  EXPECT_EQ(read.rows()[1].kind.run_class, RunClass::failure);
  EXPECT_EQ(read.rows()[2].kind.run_class, RunClass::timed_out);
  ASSERT_EQ(read.soaks.size(), 1u);
  EXPECT_EQ(read.soaks[0].probe, summary.soaks[0].probe);
  EXPECT_EQ(read.soaks[0].probe_args, summary.soaks[0].probe_args);
  EXPECT_EQ(read.soaks[0].load_max, 3.25);
  EXPECT_TRUE(read.soaks[0].interrupted);
  EXPECT_EQ(read.soaks[0].runs, 6u);
}

TEST_F(SoakSummary, MergeAddsCountsAndTheIntervalIsThatOfTheSum) {
  const soak::Summary a = summary_of({{"ok", 95}, {"both paths", 5}});
  const soak::Summary b = summary_of({{"ok", 190}, {"no delivery", 6}, {"both paths", 4}});
  const soak::Summary sum = soak::merge({soak::read_summary(written("a.json", json_of(a))),
                                         soak::read_summary(written("b.json", json_of(b)))});
  EXPECT_EQ(sum.soaks.size(), 2u);
  EXPECT_EQ(sum.runs(), 300u);
  EXPECT_EQ(sum.failures(), 15u);
  ASSERT_EQ(sum.rows().size(), 3u);
  EXPECT_EQ(sum.rows()[0].kind.text, "ok");
  EXPECT_EQ(sum.rows()[0].count(), 285u);
  EXPECT_EQ(sum.rows()[1].kind.text, "both paths");
  EXPECT_EQ(sum.rows()[1].count(), 9u);
  EXPECT_EQ(sum.rows()[2].count(), 6u);
  const nlohmann::json json = nlohmann::json::parse(json_of(sum));
  const soak::Interval of_sum = soak::wilson_interval(15, 300);
  EXPECT_NEAR(json["failure_share"]["low"].get<double>(), of_sum.low, 1e-12);
  EXPECT_NEAR(json["failure_share"]["high"].get<double>(), of_sum.high, 1e-12);
  EXPECT_NEAR(json["kinds"][1]["high"].get<double>(), soak::wilson_interval(9, 300).high, 1e-12);
  // A merged summary merges again.
  const soak::Summary again =
      soak::merge({soak::read_summary(written("sum.json", json_of(sum))), a});
  EXPECT_EQ(again.runs(), 400u);
  EXPECT_EQ(again.soaks.size(), 3u);
}

TEST_F(SoakSummary, FilesThatAreNoSummaryAreRefusedWithTheirProblem) {
  struct Case {
    const char* name;
    std::string content;
    const char* problem;
  };
  const Case cases[] = {
      {"not JSON", "{ \"layout\": ", "not JSON"},
      {"another JSON document", "[1, 2, 3]", "not a duplex_soak summary"},
      {"another layout", changed([](auto& j) { j["layout"] = "duplex_soak summary 0"; }),
       "layout \"duplex_soak summary 0\""},
      {"kinds missing", changed([](auto& j) { j.erase("kinds"); }), "\"kinds\" is missing"},
      {"a count that is no count", changed([](auto& j) { j["kinds"][0]["count"] = "two"; }),
       "\"kinds[0].count\" is missing or not a count"},
      {"a count that disagrees", changed([](auto& j) { j["kinds"][0]["count"] = 3; }),
       "not the number of its wall times"},
      {"an unknown class", changed([](auto& j) { j["kinds"][0]["class"] = "great"; }), "no class"},
      {"a negative wall time", changed([](auto& j) { j["kinds"][0]["wall_ms"][0] = -1; }),
       "other than a time"},
      {"runs that do not add up", changed([](auto& j) { j["runs"] = 5; }), "do not add up"},
      {"a kind twice", changed([](auto& j) { j["kinds"].push_back(j["kinds"][0]); }),
       "\"kinds[1]\" is a kind that came before (class \"ok\", kind \"ok\")"},
      {"a machine without a probe", changed([](auto& j) { j["machines"][0].erase("probe"); }),
       "\"machines[0].probe\" is missing"},
  };
  for (const Case& c : cases) {
    const fs::path file = written("bad.json", c.content);
    try {
      (void)soak::read_summary(file);
      ADD_FAILURE() << c.name << ": read";
    } catch (const soak::SummaryError& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.rfind(platform::utf8_from_path(file) + ": ", 0), 0u) << c.name << ": " << what;
      EXPECT_NE(what.find(c.problem), std::string::npos) << c.name << ": " << what;
    }
  }
  EXPECT_THROW((void)soak::read_summary(dir_ / "missing.json"), soak::SummaryError);
}

// Each count of a summary is checked as it is read, on both sides of its range: runs at once
// from 1 to 64 as the soak takes them, processors within what the soak holds them in, and the
// runs of the machines added without wrapping round (7 + 18446744073709551609 is one past the
// largest count; one less is refused only because the runs do not add up).
TEST_F(SoakSummary, EachCountIsCheckedAsItIsRead) {
  const auto two_machines = [&](std::uint64_t second) {
    return changed([&](nlohmann::json& j) {
      j["machines"].push_back(j["machines"][0]);
      j["machines"][0]["runs"] = 7;
      j["machines"][1]["runs"] = second;
    });
  };
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> problem;  // nullopt: read
  };
  const auto jobs = [&](std::uint64_t n) {
    return changed([&](nlohmann::json& j) { j["machines"][0]["jobs"] = n; });
  };
  const auto processors = [&](std::uint64_t n) {
    return changed([&](nlohmann::json& j) { j["machines"][0]["processors"] = n; });
  };
  const std::string of_jobs = ", not a count of runs at once from 1 to 64";
  const std::string of_processors = ", not a count of processors from 0 to 4294967295";
  const Case cases[] = {
      {"jobs 0", jobs(0), "member \"machines[0].jobs\" is 0" + of_jobs},
      {"jobs 1", jobs(1), std::nullopt},
      {"jobs 64", jobs(64), std::nullopt},
      {"jobs 65", jobs(65), "member \"machines[0].jobs\" is 65" + of_jobs},
      {"jobs 4294967297", jobs(4294967297), "member \"machines[0].jobs\" is 4294967297" + of_jobs},
      {"processors 0", processors(0), std::nullopt},
      {"processors 4294967295", processors(4294967295), std::nullopt},
      {"processors 4294967296", processors(4294967296),
       "member \"machines[0].processors\" is 4294967296" + of_processors},
      {"runs that add up to the largest count", two_machines(largest - 7),
       "its run counts do not add up"},
      {"runs that add up past it", two_machines(largest - 6),
       "member \"machines[1].runs\" makes the runs of the machines more than " +
           std::to_string(largest)},
      {"runs 7 + 18446744073709551615", two_machines(largest),
       "member \"machines[1].runs\" makes the runs of the machines more than"},
      {"a kind without a text", changed([](nlohmann::json& j) { j["kinds"][0]["kind"] = ""; }),
       "member \"kinds[0].kind\" is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> refused = refusal("counts.json", c.content);
    if (!c.problem) {
      EXPECT_EQ(refused, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refused) << "read";
    EXPECT_NE(refused->find(*c.problem), std::string::npos) << *refused;
  }
}

// A summary nested deeper than any summary nests is refused before its value is built: a
// "layout" nested 100 000 deep once crashed merge and compare, whose error messages wrote the
// whole value out again. A value nested 32 levels deep (the document's object counting as one)
// is read; 33 are refused.
TEST_F(SoakSummary, DeepNestingIsRefusedBeforeAnythingWalksIt) {
  const auto nested = [](std::size_t arrays) {
    return std::string(arrays, '[') + std::string(arrays, ']');
  };
  const std::string good = json_of(summary_of({{"ok", 2}}));
  const auto with_member = [&](const std::string& value) {
    return "{\"extra\": " + value + ", " + good.substr(good.find('{') + 1);
  };
  EXPECT_EQ(refusal("31.json", with_member(nested(31))), std::nullopt);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"32 arrays in the document", with_member(nested(32))},
      {"a layout nested 100 000 deep", "{\"layout\": " + nested(100'000) + "}"},
      {"a kind nested 100 000 deep",
       "{\"layout\": \"duplex_soak summary 1\", \"kinds\": [" + nested(100'000) + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> refused = refusal("deep.json", c.content);
    ASSERT_TRUE(refused) << "read";
    EXPECT_NE(refused->find("it nests deeper than 32 levels"), std::string::npos) << *refused;
  }
}

// An error quotes at most a short prefix of what it refuses: one line, whatever the summary
// holds.
TEST_F(SoakSummary, ErrorsQuoteAShortPrefixOfWhatTheyRefuse) {
  const std::string huge(1'000'000, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::string problem;
  };
  const std::string prefix = std::string(40, 'x') + "\"...";
  const Case cases[] = {
      {"a long layout", changed([&](auto& j) { j["layout"] = huge; }),
       "a summary of layout \"" + prefix},
      {"a layout that is no string", changed([&](auto& j) {
         j["layout"] = {{"a", huge}};
       }),
       "its \"layout\" is no string"},
      {"a long class", changed([&](auto& j) { j["kinds"][0]["class"] = huge; }),
       "member \"kinds[0].class\" is \"" + prefix + ", no class"},
      {"a long kind twice", changed([&](auto& j) {
         j["kinds"][0]["kind"] = huge;
         j["kinds"][0]["class"] = "failure";
         j["kinds"].push_back(j["kinds"][0]);
       }),
       "kind \"" + prefix + ")"},
      {"a long string cut short", "{\"layout\": \"" + huge, "not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> refused = refusal("long.json", c.content);
    ASSERT_TRUE(refused) << "read";
    EXPECT_NE(refused->find(c.problem), std::string::npos) << refused->substr(0, 500);
    EXPECT_LT(refused->size(), 400u) << refused->substr(0, 500);
    EXPECT_EQ(refused->find('\n'), std::string::npos);
  }
}

// A row is its class and its text together: runs of two classes whose texts are the same stay
// in two rows, whichever came first, so a failure reading "ok" never counts as a pass, and no
// class's text can pull another's runs into its row.
TEST_F(SoakSummary, RowsOfTheSameTextAndAnotherClassStayApart) {
  const RunClass classes[] = {RunClass::ok, RunClass::failure, RunClass::no_result,
                              RunClass::timed_out};
  const auto is_failure = [](RunClass run_class) { return run_class != RunClass::ok; };
  for (const RunClass first : classes) {
    for (const RunClass second : classes) {
      if (first == second) continue;
      // The text the first class's runs have; the second class's runs have it too.
      const std::string text = std::string(soak::class_name(first));
      SCOPED_TRACE(text + " as " + std::string(soak::class_name(first)) + " first, then as " +
                   std::string(soak::class_name(second)));
      // Two rows of `each` runs, the first class's first; never a soak that passed.
      const auto expect_apart = [&](const soak::Summary& summary, std::uint64_t each) {
        ASSERT_EQ(summary.rows().size(), 2u);
        EXPECT_EQ(summary.rows()[0].kind, (soak::Kind{first, text}));
        EXPECT_EQ(summary.rows()[0].count(), each);
        EXPECT_EQ(summary.rows()[1].kind, (soak::Kind{second, text}));
        EXPECT_EQ(summary.rows()[1].count(), each);
        EXPECT_EQ(summary.runs(), 2 * each);
        EXPECT_EQ(summary.failures(), each * (is_failure(first) + is_failure(second)));
        EXPECT_FALSE(soak::SoakModel(summary).all_passed());
      };
      soak::Summary summary;
      for (int i = 0; i < 2; ++i) {
        summary.add({first, text}, 600);
        summary.add({second, text}, 700);
      }
      expect_apart(summary, 2);
      // Merged, and written and read back, they stay apart too.
      summary.soaks = {soak_record(4)};
      const soak::Summary read = soak::read_summary(written("s.json", json_of(summary)));
      expect_apart(soak::merge({read, read}), 4);
    }
  }
}

TEST(SoakTable, KindsSharesIntervalsAndTheFailureShare) {
  const soak::Summary failing = summary_of({{"ok", 1993}, {"both paths", 7}});
  const std::string table = soak::table_text(soak::SoakModel(failing));
  EXPECT_NE(table.find("   1993    99.7 %    99.3 - 99.8 %   ok\n"), std::string::npos) << table;
  EXPECT_NE(table.find("      7    0.35 %    0.17 - 0.72 %   both paths\n"), std::string::npos)
      << table;
  EXPECT_NE(table.find("wall time of the 1993 passing runs: 50 % 1596 ms, 90 % 2393 ms, 99 % "
                       "2573 ms, max 2592 ms\n"),
            std::string::npos)
      << table;
  EXPECT_TRUE(table.ends_with("7 of 2000 runs failed: 0.35 % (95 % interval 0.17 - 0.72 %)\n"))
      << table;
  EXPECT_NE(table.find("note: more runs at once than processors"), std::string::npos) << table;

  const soak::Summary passing = summary_of({{"ok", 2000}});
  EXPECT_EQ(soak::failure_share_text(soak::SoakModel(passing)),
            "0 of 2000 runs failed: below 0.19 % with 95 % confidence");
  const soak::Summary empty = summary_of({});
  EXPECT_EQ(soak::failure_share_text(soak::SoakModel(empty)), "no run finished: nothing to tell");
}

// The note comes with more runs at once than processors, from the first run over their number;
// a system that tells no processor count gets none.
TEST(SoakTable, NoteOnMoreRunsAtOnceThanProcessors) {
  struct Case {
    unsigned jobs;
    unsigned processors;
    bool noted;
  };
  const Case cases[] = {{1, 4, false}, {4, 4, false}, {5, 4, true}, {64, 63, true}, {64, 0, false}};
  for (const Case& c : cases) {
    soak::SoakRecord soak;
    soak.jobs = c.jobs;
    soak.processors = c.processors;
    const std::string text = soak::soak_line(soak);
    EXPECT_EQ(text.find("\nnote: more runs at once than processors") != std::string::npos, c.noted)
        << c.jobs << " jobs on " << c.processors << " processors: " << text;
  }
}

// A kind's text as the tool wrote it may hold control characters: the table and the run lines
// show them as escapes, so the terminal shows the text instead of obeying it.
TEST(SoakTable, ControlCharactersOfAKindAreShownEscaped) {
  const std::string raw = "\x1B[31mred\x1B[0m\r\t\x7F\xC2\x9B";
  const std::string shown = "\\u{1b}[31mred\\u{1b}[0m\\u{d}\\u{9}\\u{7f}\\u{9b}";
  const soak::Summary summary = summary_of({{"ok", 3}, {raw, 2}});
  const std::string table = soak::table_text(soak::SoakModel(summary));
  EXPECT_NE(table.find("   " + shown + "\n"), std::string::npos) << table;
  EXPECT_EQ(table.find('\x1B'), std::string::npos) << table;
  EXPECT_EQ(soak::run_line(2, 5, {RunClass::failure, raw}, 700), "run 2/5: " + shown + ", 700 ms");
}

// ---- command line ------------------------------------------------------------------------------

// The help shows the settings' own figures, each in its place.
TEST(SoakOptions, TheHelpHoldsTheFigures) {
  const std::string help = soak::help_text();
  EXPECT_EQ(help.find('{'), std::string::npos) << help;
  for (const char* line :
       {"its count, its share and the 95 % interval of that share, and the wall times of the",
        "  --runs N            runs to make (default 100)\n",
        "  --jobs J            runs at once, 1 to 64 (default 1); the race has fixed pauses",
        "counts as \"timed out\" (default 5m)\n",
        "change in percentage points with its\n95 % interval", "(Mann-Whitney, two-sided, 5 %)",
        "below 5, 20000 random tables of the same margins, seed 1)",
        "do not at 5 %,\nnames each summary", "a standardized residual beyond 3\neither way",
        "interval lies beyond 1 % of the before median",
        "failure share over the course of the soak with its 95 % interval",
        "could not be written, 130 when an\ninterrupt cut the soak short"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

TEST(SoakOptions, ValuesAndTheProbesArguments) {
  const auto parsed = soak::parse({"--runs", "200", "--jobs=4", "--timeout", "1m30s", "--summary",
                                   "s.json", "--keep", "kept", "--svg", "w.svg",
                                   "build/duplex_probe", "--", "--exact", "--"});
  const auto* options = std::get_if<soak::SoakOptions>(&parsed);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->runs, 200u);
  EXPECT_EQ(options->jobs, 4u);
  EXPECT_EQ(options->timeout, std::chrono::seconds(90));
  EXPECT_EQ(options->summary, fs::path("s.json"));
  EXPECT_EQ(options->keep, fs::path("kept"));
  EXPECT_EQ(options->svg, fs::path("w.svg"));
  EXPECT_EQ(options->probe, "build/duplex_probe");
  EXPECT_EQ(options->probe_args, (std::vector<std::string>{"--exact", "--"}));

  const auto defaults = std::get<soak::SoakOptions>(soak::parse({}));
  EXPECT_EQ(defaults.runs, soak::default_runs);
  EXPECT_EQ(defaults.jobs, 1u);
  EXPECT_EQ(defaults.timeout, std::chrono::minutes(5));
  EXPECT_EQ(defaults.probe, std::nullopt);

  const auto timed = std::get<soak::SoakOptions>(soak::parse({"--for", "2h"}));
  EXPECT_EQ(timed.duration, std::chrono::hours(2));

  const auto merged = std::get<soak::MergeOptions>(
      soak::parse({"merge", "a.json", "--summary", "all.json", "b.json"}));
  EXPECT_EQ(merged.inputs, (std::vector<fs::path>{"a.json", "b.json"}));
  EXPECT_EQ(merged.summary, fs::path("all.json"));
  EXPECT_TRUE(std::holds_alternative<soak::HelpShown>(soak::parse({"-h"})));
  EXPECT_TRUE(std::holds_alternative<soak::HelpShown>(soak::parse({"merge", "--help"})));
}

TEST(SoakOptions, BadCommandLinesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--runs", "0"}, "--runs must be a whole number from 1 to 1000000000, not '0'"},
      {{"--runs", "-5"}, "--runs must be a whole number from 1 to 1000000000, not '-5'"},
      {{"--runs", "ten"}, "--runs must be a whole number from 1 to 1000000000, not 'ten'"},
      {{"--runs", "1e3"}, "--runs must be a whole number from 1 to 1000000000, not '1e3'"},
      {{"--runs=99999999999"},
       "--runs must be a whole number from 1 to 1000000000, not '99999999999'"},
      {{"--jobs", "65"}, "--jobs must be a whole number from 1 to 64, not '65'"},
      {{"--jobs", "0"}, "--jobs must be a whole number from 1 to 64, not '0'"},
      {{"--for", "10"}, "--for must be a duration such as 90s, 10m or 1h30m, not '10'"},
      {{"--for", "0s"}, "--for must be a duration such as 90s, 10m or 1h30m, not '0s'"},
      {{"--timeout", "5 m"}, "--timeout must be a duration such as 90s, 10m or 1h30m, not '5 m'"},
      {{"--runs", "5", "--for", "1m"}, "--runs and --for exclude each other"},
      {{"--runs", "5", "--runs", "6"}, "--runs given twice"},
      {{"--runs"}, "--runs needs a value"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--frobnicate=1"}, "unknown option '--frobnicate'"},
      {{"probe", "other"}, "unexpected argument 'other' (arguments for the probe go after --)"},
      {{"merge"}, "merge needs at least one summary file"},
      {{"merge", "--runs", "5", "a.json"}, "merge takes no --runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parsed = soak::parse(c.args);
    const auto* error = std::get_if<soak::ParseError>(&parsed);
    ASSERT_NE(error, nullptr) << c.message;
    EXPECT_EQ(error->message, c.message);
  }
}

// Each number the command line takes, at the last value it accepts and the first it refuses on
// both ends of its range.
TEST(SoakOptions, EachRangeFromItsLastAcceptedToItsFirstRefusedValue) {
  struct Case {
    const char* option;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"--runs", "0", false},
      {"--runs", "1", true},
      {"--runs", "1000000000", true},
      {"--runs", "1000000001", false},
      {"--jobs", "0", false},
      {"--jobs", "1", true},
      {"--jobs", "64", true},
      {"--jobs", "65", false},
      {"--for", "0ms", false},
      {"--for", "1ms", true},
      {"--for", "1000000000h", true},
      {"--for", "1000000001h", false},
      {"--timeout", "0ms", false},
      {"--timeout", "1ms", true},
      {"--timeout", "1000000000ms", true},
      {"--timeout", "1000000001ms", false},
  };
  for (const Case& c : cases) {
    const auto parsed = soak::parse({c.option, c.value});
    EXPECT_EQ(std::holds_alternative<soak::SoakOptions>(parsed), c.accepted)
        << c.option << " " << c.value;
  }
  const auto largest = std::get<soak::SoakOptions>(
      soak::parse({"--runs", "1000000000", "--jobs", "64", "--timeout", "1000000000h"}));
  EXPECT_EQ(largest.runs, 1'000'000'000u);
  EXPECT_EQ(largest.jobs, 64u);
  EXPECT_EQ(largest.timeout, soak::longest_duration);
}

TEST(SoakOptions, Durations) {
  using std::chrono::milliseconds;
  const std::pair<const char*, std::optional<milliseconds>> cases[] = {
      {"90s", milliseconds(90'000)},
      {"10m", milliseconds(600'000)},
      {"1h30m", milliseconds(5'400'000)},
      {"500ms", milliseconds(500)},
      {"1m5s", milliseconds(65'000)},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"s", std::nullopt},
      {"5x", std::nullopt},
      {"-5s", std::nullopt},
      {"0m0s", std::nullopt},
      {"1h 30m", std::nullopt},
      // The largest number, and the first one above it.
      {"1000000000ms", milliseconds(1'000'000'000)},
      {"1000000001ms", std::nullopt},
      {"1000000000s1000000000ms", milliseconds(1'001'000'000'000)},
      // The longest duration, and anything longer, which counts as the longest.
      {"876000h", soak::longest_duration},
      {"876000h1ms", soak::longest_duration},
      {"1000000000h", soak::longest_duration},
      {"1000000000h1000000000h1000000000h", soak::longest_duration},
  };
  for (const auto& [text, duration] : cases)
    EXPECT_EQ(soak::parse_duration(text), duration) << text;
  EXPECT_EQ(soak::parse_duration("875999h59m59s999ms"), soak::longest_duration - milliseconds(1));
  EXPECT_EQ(soak::duration_text(milliseconds(850)), "850ms");
  EXPECT_EQ(soak::duration_text(milliseconds(59'999)), "59s");
  EXPECT_EQ(soak::duration_text(milliseconds(125'000)), "2m05s");
  EXPECT_EQ(soak::duration_text(milliseconds(3'720'000)), "1h02m");
}

// ---- progress ----------------------------------------------------------------------------------

TEST(SoakProgress, TheLineTellsTheStateWithinItsWidth) {
  soak::ProgressState state;
  state.done = 30;
  state.total = 200;
  state.elapsed = std::chrono::seconds(30);
  state.failed = 3;
  state.failed_by_kind = {{"exactly-once invariant violated: stream_count=1 hook_count=1", 2},
                          {"send must exit 0", 1}};
  EXPECT_EQ(soak::progress_line(state, 200),
            "30/200 runs, 3 failed (2x exactly-once invariant viol~, 1x send must exit 0), "
            "60.0 runs/min, about 2m50s left");
  const std::string narrow = soak::progress_line(state, 40);
  EXPECT_EQ(narrow, "30/200 runs, 3 failed (2x exactly-once ~");
  EXPECT_EQ(narrow.size(), 40u);

  state.stopping = true;
  state.running = 2;
  EXPECT_TRUE(
      soak::progress_line(state, 300).ends_with("60.0 runs/min; stopping, 2 still running"));

  // What a command adds stands after the failures, where a narrow line still shows it.
  state.failed_by_kind.clear();
  state.extra = "ratio -1.20 (bounds -2.94, 2.94)";
  EXPECT_EQ(soak::progress_line(state, 60),
            "30/200 runs, 3 failed, ratio -1.20 (bounds -2.94, 2.94), 60~");

  soak::ProgressState timed;
  timed.done = 1;
  timed.left = std::chrono::seconds(70);
  timed.elapsed = std::chrono::seconds(30);
  EXPECT_EQ(soak::progress_line(timed, 200), "1 run, 1m10s to go, 0 failed, 2.0 runs/min");

  EXPECT_EQ(soak::run_line(7, 20, {RunClass::ok, "ok"}, 612.4), "run 7/20: ok, 612 ms");
  EXPECT_EQ(soak::run_line(7, std::nullopt, {RunClass::timed_out, "timed out"}, 1000),
            "run 7: timed out, 1000 ms");
}

// ---- the course of a soak ----------------------------------------------------------------------

// The failure share after each run, in the order the runs were added (0 of 1, 0 of 2, 1 of 3, 1
// of 4, 2 of 5, 3 of 6), whatever the rows.
TEST(SoakCourse, TheShareAfterEachRunInTheOrderTheyFinished) {
  soak::Summary summary;
  for (const bool failed : {false, false, true, false, true, true}) {
    summary.add(failed ? soak::Kind{RunClass::failure, "both paths"} : soak::passed_kind(), 600);
  }
  const soak::SoakModel model(summary);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> course;
  for (const soak::CoursePoint& point : model.course()) {
    course.emplace_back(point.failures.count, point.runs);
    EXPECT_EQ(point.failures.runs, point.runs);
  }
  EXPECT_EQ(course, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                        {0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {3, 6}}));
  EXPECT_NE(soak::histogram_svg(model).find(">Failure share over the course of the soak, with its "
                                            "95 % interval: 3 of 6 runs failed</text>"),
            std::string::npos);
}

// Past 400 runs the points spread evenly, the last run the last point: of 1000, after runs 3, 5,
// 8, 10, ... (each 2.5 more, rounded up), 1000.
TEST(SoakCourse, AtMostFourHundredPoints) {
  soak::Summary summary;
  for (int i = 0; i < 1000; ++i) {
    summary.add(i % 10 == 0 ? soak::Kind{RunClass::failure, "both"} : soak::passed_kind(), 600);
  }
  const soak::SoakModel model(summary);
  ASSERT_EQ(model.course().size(), 400u);
  EXPECT_EQ(model.course()[0].runs, 3u);
  EXPECT_EQ(model.course()[0].failures.count, 1u);
  EXPECT_EQ(model.course()[1].runs, 5u);
  EXPECT_EQ(model.course()[2].runs, 8u);
  EXPECT_EQ(model.course()[3].runs, 10u);
  EXPECT_EQ(model.course().back().runs, 1000u);
  EXPECT_EQ(model.course().back().failures.count, 100u);
}

// A summary file keeps its rows, not the order of their runs; a merge has none either: no course.
TEST_F(SoakSummary, ReadOrMergedSummariesKnowNoCourse) {
  const soak::Summary summary = summary_of({{"ok", 5}, {"both paths", 2}});
  ASSERT_EQ(soak::SoakModel(summary).course().size(), 7u);
  const soak::Summary read = soak::read_summary(written("s.json", json_of(summary)));
  const soak::Summary merged = soak::merge({summary});
  for (const soak::Summary* without : {&read, &merged}) {
    const soak::SoakModel model(*without);
    EXPECT_TRUE(model.course().empty());
    EXPECT_EQ(soak::histogram_svg(model).find("over the course of the soak"), std::string::npos);
  }
}

// ---- the histogram -----------------------------------------------------------------------------

// The bins end at the 99th percentile (nearest rank): of 99 runs that is the slowest, of 100 the
// one before it, so the slowest of 100 is the first left out. A timed-out run never widens them.
TEST(SoakHistogram, BinsAreRoundAndEndAtThe99thPercentile) {
  std::vector<double> walls;
  walls.reserve(101);
  for (int i = 0; i < 99; ++i) walls.push_back(600 + i);
  soak::Bins bins = soak::choose_bins(walls);
  EXPECT_EQ(bins.width, 2.5);
  EXPECT_EQ(bins.start, 600);
  EXPECT_EQ(bins.count, 40u);
  EXPECT_EQ(bins.cut, std::nullopt);
  EXPECT_EQ(bins.index(600), 0u);
  EXPECT_EQ(bins.index(698), 39u);

  walls.push_back(699);
  bins = soak::choose_bins(walls);
  EXPECT_EQ(bins.cut, 698);
  EXPECT_TRUE(bins.holds(698));
  EXPECT_FALSE(bins.holds(699));
  EXPECT_EQ(bins.count, 40u);

  walls.push_back(300'000);  // a timed-out run
  bins = soak::choose_bins(walls);
  EXPECT_EQ(bins.cut, 699);
  EXPECT_EQ(bins.width, 2.5);
  EXPECT_EQ(bins.count, 40u);
  EXPECT_FALSE(bins.holds(300'000));
  EXPECT_EQ(bins.index(699), 39u);
}

// The runs the cut leaves out are counted under the histogram, the slowest named; the rest are
// all in bars, and the axis counts runs in whole numbers.
TEST(SoakHistogram, RunsBeyondTheCutAreCountedInANote) {
  soak::Summary summary = summary_of({{"ok", 99}});
  summary.add({RunClass::timed_out, "timed out"}, 300'000);
  const std::string svg = soak::histogram_svg(soak::SoakModel(summary));
  EXPECT_NE(svg.find(">not drawn: 1 run beyond the 99th percentile, 698 ms; the slowest took "
                     "300000 ms</text>"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.find("<title>timed out: "), std::string::npos) << svg;

  const soak::Summary few = summary_of({{"ok", 3}});
  const std::string three = soak::histogram_svg(soak::SoakModel(few));
  EXPECT_EQ(three.find("not drawn"), std::string::npos);
  // One run a bin: the runs axis reads 0 and 1, never a half.
  EXPECT_NE(three.find("text-anchor=\"end\">1</text>"), std::string::npos) << three;
  EXPECT_EQ(three.find("text-anchor=\"end\">0.5</text>"), std::string::npos) << three;
  // Eleven runs in one bin: steps of 2, not 2.5.
  soak::Summary same;
  for (int i = 0; i < 11; ++i) same.add(soak::passed_kind(), 600);
  const std::string eleven = soak::histogram_svg(soak::SoakModel(same));
  EXPECT_NE(eleven.find("text-anchor=\"end\">12</text>"), std::string::npos) << eleven;
  EXPECT_EQ(eleven.find("text-anchor=\"end\">2.5</text>"), std::string::npos) << eleven;
}

// A failure whose text reads "ok" is a row of its own, drawn in a failure's colour beside the
// passing runs' green.
TEST(SoakHistogram, EachRowHasItsOwnColour) {
  soak::Summary summary;
  for (int i = 0; i < 3; ++i) summary.add(soak::passed_kind(), 600);
  summary.add({RunClass::failure, "ok"}, 700);
  const std::string svg = soak::histogram_svg(soak::SoakModel(summary));
  EXPECT_NE(svg.find("fill=\"#2ca02c\"/><text x=\"90\" y=\"52\">ok (3)</text>"), std::string::npos)
      << svg;
  EXPECT_NE(svg.find("fill=\"#d62728\"/><text x=\"90\" y=\"74\">ok (1)</text>"), std::string::npos)
      << svg;
}

// Each kind is named with its count, and its bars add up to its count.
TEST(SoakHistogram, EveryRunIsInABarOfItsKind) {
  soak::Summary summary = summary_of({{"ok", 30}, {"both <paths> & \"more\"", 4}});
  summary.add({RunClass::timed_out, "timed out"}, 300'000);
  const std::string svg = soak::histogram_svg(soak::SoakModel(summary));
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find(">ok (30)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">both &lt;paths&gt; &amp; &quot;more&quot; (4)</text>"), std::string::npos);
  EXPECT_NE(svg.find("wall time of a run (ms)"), std::string::npos);
  EXPECT_NE(svg.find(">runs</text>"), std::string::npos);
  const auto runs_in_bars = [&](const std::string& kind) {
    const std::string marker = "<title>" + kind + ": ";
    std::uint64_t total = 0;
    for (auto at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at + 1)) {
      total += std::stoull(svg.substr(at + marker.size()));
    }
    return total;
  };
  EXPECT_EQ(runs_in_bars("ok"), 30u);
  EXPECT_EQ(runs_in_bars("both &lt;paths&gt; &amp; &quot;more&quot;"), 4u);
  EXPECT_EQ(runs_in_bars("timed out"), 1u);
}

// A kind may hold what no XML document can: the escape sequence of a coloured message, a byte
// that is not UTF-8. The picture shows them as escapes and stays well-formed.
TEST(SoakHistogram, ControlCharactersAndInvalidBytesAreShownEscaped) {
  const soak::Summary summary = summary_of({{"ok", 3}, {"\x1B[31mred\x1B[0m \xFF\xE2\x82 <&>", 2}});
  const std::string svg = soak::histogram_svg(soak::SoakModel(summary));
  EXPECT_NE(svg.find(">\\u{1b}[31mred\\u{1b}[0m \\xff\\xe2\\x82 &lt;&amp;&gt; (2)</text>"),
            std::string::npos)
      << svg;
  const std::optional<int> status = selftest::xmllint_status(svg, "");
  if (!status) GTEST_SKIP() << "no xmllint to run here";
  EXPECT_EQ(*status, 0) << svg;
}

}  // namespace
