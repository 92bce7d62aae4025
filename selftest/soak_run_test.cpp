// duplex_soak as its users run it: against the probe and the stand-in (the contract kept, and
// faults in a known share of runs), against stand-ins for a probe that crash, hang or wait to
// be released, with bad input, with outputs that cannot be written, merging summaries, and
// interrupted by Ctrl-C.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/model.hpp"
#include "../soak/probe_run.hpp"
#include "../soak/runs.hpp"
#include "../soak/stats.hpp"
#include "../soak/summary.hpp"
#include "../soak/texts.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "process_watch.hpp"
#include "standin_env.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
using platform::EnvOverride;

using selftest::on_windows;

std::string fake_probe() { return selftest::program_path("fake_probe"); }

// duplex_soak with `args`; the variables that steer the stand-in and the probe are cleared
// first, so the environment the tests run in cannot leak into the runs.
platform::Command soak_command(std::vector<std::string> args, std::vector<EnvOverride> env = {}) {
  platform::Command command;
  command.program = SELFTEST_SOAK;
  command.args = std::move(args);
  command.env = standin_variables_unset();
  command.env.push_back({"PROBE_NOCAPTURE", std::nullopt});
  command.env.push_back({"PROBE_TEST_THREADS", std::nullopt});
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  return command;
}

platform::Output run_soak(std::vector<std::string> args, std::vector<EnvOverride> env = {}) {
  return platform::Child::spawn(soak_command(std::move(args), std::move(env))).wait_with_output();
}

std::string text(const fs::path& path) { return platform::utf8_from_path(path); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(text(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// The runs of each kind in a summary file.
std::vector<std::pair<std::string, std::uint64_t>> counts_in(const fs::path& summary_file) {
  const soak::Summary summary = soak::read_summary(summary_file);
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const soak::Row& row : summary.rows()) counts.emplace_back(row.kind.text, row.count());
  std::sort(counts.begin(), counts.end());
  return counts;
}

class SoakRun : public testing::Test {
 protected:
  selftest::TempDir dir_{"soak-run-test-"};
};

// ---- against the probe and the stand-in ------------------------------------------------------

// Without a probe named, the soak runs the duplex_probe beside it.
TEST_F(SoakRun, CorrectStandInPassesEveryRunWithTheZeroFailureBound) {
  const int runs = on_windows ? 2 : 3;
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result =
      run_soak({"--runs", std::to_string(runs), "--summary", text(summary)});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  for (int run = 1; run <= runs; ++run) {
    const std::string line = "run " + std::to_string(run) + "/" + std::to_string(runs) + ": ok, ";
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in:\n" << result.out;
  }
  const std::string bound = soak::percent_text(soak::wilson_interval(0, runs).high);
  EXPECT_NE(result.out.find("0 of " + std::to_string(runs) + " runs failed: below " + bound +
                            " % with 95 % confidence\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(counts_in(summary), (std::vector<std::pair<std::string, std::uint64_t>>{
                                    {"ok", static_cast<std::uint64_t>(runs)}}));
  const soak::Summary read = soak::read_summary(summary);
  ASSERT_EQ(read.soaks.size(), 1u);
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(read.soaks[0].probe), SELFTEST_PROBE));
  EXPECT_FALSE(read.soaks[0].interrupted);
}

// Faults in a known share of runs: the tally is exact, each fault is a kind of its own, and the
// first run of each kind is kept whole.
TEST_F(SoakRun, FaultShareGivesExactCountsKindsApartAndKeptOutputs) {
  // Natively: 20 runs, two at a time. Under Wine, where a run takes seconds: 4, one at a time.
  const int runs = on_windows ? 4 : 20;
  const std::string share = on_windows ? "both:2,send_fails:3" : "both:4,send_fails:5";
  const std::uint64_t both = on_windows ? 2 : 5;
  const std::uint64_t send_fails = on_windows ? 1 : 3;  // every 20th run is `both`
  const fs::path summary = dir_ / "summary.json";
  const fs::path kept = dir_ / "kept";
  const platform::Output result =
      run_soak({"--runs", std::to_string(runs), "--jobs", on_windows ? "1" : "2", "--summary",
                text(summary), "--keep", text(kept), SELFTEST_PROBE},
               {{"QUILL_STANDIN_FAULT_SHARE", share},
                {"QUILL_STANDIN_FAULT_COUNTER", text(dir_ / "counter")}});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;

  const std::string exactly_once =
      "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)";
  const std::string send_refused =
      "send must exit 0; stderr: quill: send refused (fault send_fails): "
      "\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac";
  EXPECT_EQ(
      counts_in(summary),
      (std::vector<std::pair<std::string, std::uint64_t>>{
          {exactly_once, both}, {"ok", runs - both - send_fails}, {send_refused, send_fails}}));
  const std::string failed =
      std::to_string(both + send_fails) + " of " + std::to_string(runs) + " runs failed: ";
  EXPECT_NE(result.out.find(failed), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("   " + exactly_once + "\n"), std::string::npos) << result.out;

  // Each kept output with the run's timeline beside it.
  EXPECT_EQ(
      names_in(kept),
      (std::vector<std::string>{
          "exactly-once_invariant_violated_stream_count_1_hook_count_1.timeline.jsonl",
          "exactly-once_invariant_violated_stream_count_1_hook_count_1.txt", "ok.timeline.jsonl",
          "ok.txt", "send_must_exit_0_stderr_quill_send_refused_fault_send_fails.timeline.jsonl",
          "send_must_exit_0_stderr_quill_send_refused_fault_send_fails.txt"}));
  const std::string both_kept =
      platform::read_file(kept / "exactly-once_invariant_violated_stream_count_1_hook_count_1.txt");
  EXPECT_TRUE(both_kept.starts_with("run ")) << both_kept;
  EXPECT_NE(both_kept.find(": " + exactly_once + "\nend: exit status 101, after "),
            std::string::npos)
      << both_kept;
  // The failure text in full, decoded, and the probe's own lines as they came.
  EXPECT_NE(both_kept.find("\nstream stdout: \"RACE_TOKEN_body_"), std::string::npos) << both_kept;
  EXPECT_NE(both_kept.find("---- standard output ----\n{ \"type\": \"suite\", \"event\": "
                           "\"started\", \"test_count\": 1 }\n"),
            std::string::npos)
      << both_kept;
  const std::string ok_kept = platform::read_file(kept / "ok.txt");
  EXPECT_NE(ok_kept.find("\"event\": \"ok\""), std::string::npos) << ok_kept;
}

TEST_F(SoakRun, ForADurationRunsStartUntilItHasPassed) {
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result =
      run_soak({"--for", "1s", "--summary", text(summary), fake_probe(), "--", "ok"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::uint64_t run_lines = 0;
  for (const std::string& line : lines_of(result.out)) {
    if (!line.starts_with("run ")) continue;
    ++run_lines;
    EXPECT_EQ(line.rfind("run " + std::to_string(run_lines) + ": ok, ", 0), 0u) << line;
  }
  EXPECT_GE(run_lines, 1u);
  EXPECT_EQ(soak::read_summary(summary).runs(), run_lines);
}

TEST_F(SoakRun, MoreRunsAtOnceThanProcessorsAreSaidToBeSo) {
  const unsigned processors = platform::logical_processor_count();
  if (processors >= 64) GTEST_SKIP() << "more processors than --jobs allows";
  const std::string jobs = std::to_string(processors + 1);
  const platform::Output result =
      run_soak({"--runs", "1", "--jobs", jobs, fake_probe(), "--", "ok"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "warning: " + jobs + " runs at once on " + std::to_string(processors) +
                            " processors: the race's fixed pauses can fail a correct quill on a "
                            "loaded machine\n");
  EXPECT_NE(result.out.find("\nnote: more runs at once than processors"), std::string::npos)
      << result.out;
}

TEST_F(SoakRun, AsManyRunsAtOnceAsProcessorsAreNoteworthyNeither) {
  const unsigned processors = platform::logical_processor_count();
  if (processors == 0 || processors > 64) GTEST_SKIP() << "no --jobs of that count";
  const platform::Output result =
      run_soak({"--runs", "1", "--jobs", std::to_string(processors), fake_probe(), "--", "ok"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find("note:"), std::string::npos) << result.out;
}

// The largest values the command line takes work as they say: 64 runs at once, and a time limit
// no run reaches, also one that a clock counting nanoseconds could not hold (past 292 years),
// which counts as the longest duration. One more is refused (SoakOptions).
TEST_F(SoakRun, TheLargestValuesWork) {
  for (const char* timeout : {"1000000000h", "2600000h"}) {
    const platform::Output result =
        run_soak({"--runs", "2", "--jobs", "64", "--timeout", timeout, fake_probe(), "--", "ok"});
    EXPECT_EQ(result.exit_code, 0) << timeout << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("0 of 2 runs failed"), std::string::npos) << timeout << result.out;
  }
}

TEST_F(SoakRun, HelpGoesToStandardOutput) {
  const platform::Output result = run_soak({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("usage: duplex_soak [OPTIONS] [PROBE [-- PROBE-ARGS...]]\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "");
}

// ---- probes that crash or hang ---------------------------------------------------------------

TEST_F(SoakRun, ProbeThatCrashesIsNoResultWithItsStatus) {
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result =
      run_soak({"--runs", "2", "--summary", text(summary), fake_probe(), "--", "crash"});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  // An abort: SIGABRT on POSIX; the C runtime's exit status 3 on Windows.
  const std::string kind =
      on_windows ? "no result (exit status 3)" : "no result (ended by a signal)";
  EXPECT_EQ(counts_in(summary), (std::vector<std::pair<std::string, std::uint64_t>>{{kind, 2}}));
  EXPECT_NE(result.out.find("run 2/2: " + kind), std::string::npos) << result.out;
}

TEST_F(SoakRun, ProbeThatHangsTimesOutAndNothingItStartedIsLeftRunning) {
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result = run_soak({"--runs", "1", "--timeout", "1s", "--summary",
                                            text(summary), fake_probe(), "--", "hang", text(dir_)});
  const auto probe =
      static_cast<std::uint32_t>(std::stoul(process_watch::await_file(dir_ / "probe")));
  const auto child =
      static_cast<std::uint32_t>(std::stoul(process_watch::await_file(dir_ / "child")));
  EXPECT_TRUE(process_watch::await_end(probe));
  EXPECT_TRUE(process_watch::await_end(child)) << "the probe's child holding its output";
  process_watch::end_process(probe);
  process_watch::end_process(child);

  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_EQ(counts_in(summary),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"timed out", 1}}));
  EXPECT_GE(soak::read_summary(summary).rows().at(0).wall_ms.at(0), 1000.0);
}

// ---- outputs ---------------------------------------------------------------------------------

TEST_F(SoakRun, KeptOutputThatCannotBeWrittenIsReportedAndNotHalfWritten) {
  const fs::path kept = dir_ / "kept";
  fs::create_directories(kept / "ok.txt");  // where the first run's file belongs
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result = run_soak(
      {"--runs", "2", "--keep", text(kept), "--summary", text(summary), fake_probe(), "--", "ok"});
  EXPECT_EQ(result.exit_code, 101) << "every run passed, but an output is missing";
  const std::vector<std::string> errors = lines_of(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_EQ(
      errors[0].rfind(
          "error: cannot keep the output of run 1: replace " + text(kept / "ok.txt") + ": ", 0),
      0u)
      << errors[0];
  EXPECT_EQ(names_in(kept), std::vector<std::string>{"ok.txt"}) << "a temporary file was left";
  EXPECT_TRUE(fs::is_empty(kept / "ok.txt"));
  EXPECT_EQ(counts_in(summary), (std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 2}}));
}

// A probe whose failure message reads "ok" fails all the same, whether such a failure comes
// before the passing runs or after them: its runs count as failures, in a row of their own.
TEST_F(SoakRun, AFailureWhoseMessageReadsOkIsNoPass) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  const Case cases[] = {{"passes first", {"ok", "fail:ok"}},
                        {"a failure first", {"fail:ok", "ok"}}};
  for (const Case& c : cases) {
    const fs::path dir = dir_ / (c.steps[0] == "ok" ? "passes-first" : "failure-first");
    fs::create_directories(dir);
    const fs::path summary = dir / "summary.json";
    const fs::path kept = dir / "kept";
    std::vector<std::string> args = {"--runs",   "4",        "--summary",  text(summary),
                                     "--keep",   text(kept), fake_probe(), "--",
                                     "sequence", text(dir)};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    const platform::Output result = run_soak(args);
    EXPECT_EQ(result.exit_code, 101) << c.name << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("\n2 of 4 runs failed: "), std::string::npos) << c.name << "\n"
                                                                            << result.out;
    const soak::Summary read = soak::read_summary(summary);
    EXPECT_EQ(read.failures(), 2u) << c.name;
    ASSERT_EQ(read.rows().size(), 2u) << c.name;
    const std::size_t ok_row = c.steps[0] == "ok" ? 0 : 1;
    EXPECT_EQ(read.rows()[ok_row].kind.run_class, soak::RunClass::ok) << c.name;
    EXPECT_EQ(read.rows()[ok_row].count(), 2u) << c.name;
    EXPECT_EQ(read.rows()[1 - ok_row].kind.run_class, soak::RunClass::failure) << c.name;
    EXPECT_EQ(read.rows()[1 - ok_row].kind.text, "ok") << c.name;
    EXPECT_EQ(read.rows()[1 - ok_row].count(), 2u) << c.name;
    // Each kind's first run is kept, the second "ok" beside the first.
    EXPECT_EQ(names_in(kept), (std::vector<std::string>{"ok-2.txt", "ok.txt"})) << c.name;
    const std::string failure_kept =
        platform::read_file(kept / (c.steps[0] == "ok" ? "ok-2.txt" : "ok.txt"));
    EXPECT_NE(failure_kept.find("\nend: exit status 101, after "), std::string::npos)
        << c.name << "\n"
        << failure_kept;
  }
}

TEST_F(SoakRun, PictureOfTheRuns) {
  const fs::path picture = dir_ / "runs.svg";
  const platform::Output result =
      run_soak({"--runs", "3", "--svg", text(picture), fake_probe(), "--", "fail", "bad luck"});
  EXPECT_EQ(result.exit_code, 101);
  const std::string svg = platform::read_file(picture);
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg;
  EXPECT_NE(svg.find(">bad luck (3)</text>"), std::string::npos) << svg;
  EXPECT_NE(result.out.find("picture: " + text(picture) + "\n"), std::string::npos) << result.out;
}

// ---- bad input ---------------------------------------------------------------------------------

// Each stops duplex_soak before any run with one "error: " line and exit status 2.
TEST_F(SoakRun, BadInputIsOneErrorLineBeforeAnyRun) {
  platform::write_file(dir_ / "notes.txt", "not a program");
  platform::write_file(dir_ / "not-json.json", "{ \"layout\": ");
  platform::write_file(dir_ / "other.json", "{ \"layout\": \"something else\" }");
  const soak::Summary empty;
  platform::write_file(dir_ / "good.json", soak::summary_json(soak::SoakModel(empty)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // the error line holds this
  };
  const std::string missing = text(dir_ / "missing");
  const Case cases[] = {
      {"probe missing", {missing}, "the probe " + missing + " does not exist"},
      {"probe a directory", {text(dir_)}, "is a directory, not a program"},
      {"probe not a program",
       {text(dir_ / "notes.txt")},
       on_windows ? "cannot run the probe: spawn " : "is not a program (it is not executable)"},
      {"probe that is no test program",
       {fake_probe(), "--", "silent"},
       "is not a test program: it listed no tests as JSON lines"},
      {"probe refusing its arguments",
       {fake_probe(), "--", "refuse"},
       "refused its arguments: error: Unrecognized option: 'refused'"},
      {"arguments selecting no test",
       {SELFTEST_PROBE, "--", "no_such_test", "--exact"},
       "the probe's arguments select none of its tests"},
      {"runs zero", {"--runs", "0"}, "--runs must be a whole number from 1"},
      {"runs negative", {"--runs", "-3"}, "not '-3'"},
      {"runs not a number", {"--runs", "many"}, "not 'many'"},
      {"jobs beyond the bound", {"--jobs", "1000"}, "--jobs must be a whole number from 1 to 64"},
      {"unknown option", {"--frobnicate"}, "unknown option '--frobnicate'"},
      {"summary where the kept outputs go",
       {"--summary", text(dir_ / "out"), "--keep", text(dir_ / "out"), fake_probe(), "--", "ok"},
       "--summary and --keep name the same file"},
      {"summary in a missing directory",
       {"--summary", missing + "/s.json", fake_probe(), "--", "ok"},
       "cannot write --summary"},
      {"merge of nothing", {"merge"}, "merge needs at least one summary file"},
      {"merge of a missing file", {"merge", missing}, missing},
      {"merge of a file that is not JSON",
       {"merge", text(dir_ / "not-json.json")},
       text(dir_ / "not-json.json") + ": not JSON"},
      {"merge of another layout",
       {"merge", text(dir_ / "good.json"), text(dir_ / "other.json")},
       "a summary of layout \"something else\""},
  };
  for (const Case& c : cases) {
    const platform::Output result = run_soak(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    const std::vector<std::string> errors = lines_of(result.err);
    ASSERT_EQ(errors.size(), 1u) << c.name << ": " << result.err;
    EXPECT_EQ(errors[0].rfind("error: ", 0), 0u) << c.name << ": " << errors[0];
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << c.name << ": " << errors[0];
  }
}

// ---- merge -------------------------------------------------------------------------------------

soak::Summary summary_with(std::uint64_t ok, std::uint64_t both, const std::string& platform) {
  soak::Summary summary;
  for (std::uint64_t i = 0; i < ok; ++i) summary.add(soak::passed_kind(), 600);
  for (std::uint64_t i = 0; i < both; ++i) {
    summary.add({soak::RunClass::failure, "exactly-once invariant violated"}, 700);
  }
  soak::SoakRecord soak;
  soak.probe = "duplex_probe";
  soak.platform = platform;
  soak.runs = ok + both;
  summary.soaks = {soak};
  return summary;
}

TEST_F(SoakRun, MergeAddsSummariesAndNeverWritesOverItsInputs) {
  const fs::path a = dir_ / "a.json";
  const fs::path b = dir_ / "b.json";
  const soak::Summary a_summary = summary_with(1000, 3, "windows-x86_64");
  const soak::Summary b_summary = summary_with(993, 4, "linux-x86_64");
  platform::write_file(a, soak::summary_json(soak::SoakModel(a_summary)));
  platform::write_file(b, soak::summary_json(soak::SoakModel(b_summary)));
  const fs::path all = dir_ / "all.json";
  const platform::Output merged = run_soak({"merge", "--summary", text(all), text(a), text(b)});
  EXPECT_EQ(merged.exit_code, 101) << merged.err;
  EXPECT_NE(merged.out.find("   1993 "), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("7 of 2000 runs failed: 0.35 % (95 % interval 0.17 - 0.72 %)\n"),
            std::string::npos)
      << merged.out;
  const soak::Summary sum = soak::read_summary(all);
  EXPECT_EQ(sum.runs(), 2000u);
  EXPECT_EQ(sum.failures(), 7u);
  EXPECT_EQ(sum.soaks.size(), 2u);

  const std::string a_before = platform::read_file(a);
  for (const std::vector<std::string>& over :
       {std::vector<std::string>{"merge", "--summary", text(a), text(a), text(b)},
        std::vector<std::string>{"merge", "--svg", text(dir_ / "." / "a.json"), text(b),
                                 text(a)}}) {
    const platform::Output refused = run_soak(over);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("would write over the input"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(platform::read_file(a), a_before);
}

// ---- Ctrl-C ----------------------------------------------------------------------------------

#ifndef _WIN32
// duplex_soak started in a process group of its own, as a shell starts a foreground job, with
// both outputs gathered while it runs.
class WatchedSoak {
 public:
  explicit WatchedSoak(std::vector<std::string> args) : child_(start(std::move(args))) {
    readers_.emplace_back([this, pipe = child_.take_stdout()]() mutable { gather(*pipe, out_); });
    readers_.emplace_back([this, pipe = child_.take_stderr()]() mutable { gather(*pipe, err_); });
  }
  ~WatchedSoak() {
    child_.kill_group();
    for (std::thread& reader : readers_) reader.join();
  }
  WatchedSoak(const WatchedSoak&) = delete;
  WatchedSoak& operator=(const WatchedSoak&) = delete;

  // What a Ctrl-C typed at the terminal does: SIGINT to the whole foreground group.
  void press_ctrl_c() { ASSERT_EQ(::kill(-static_cast<pid_t>(child_.id()), SIGINT), 0); }

  bool await_output(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, process_watch::patience,
                             [&] { return out_.find(text) != std::string::npos; });
  }

  int finish() {
    const int code = child_.wait();
    for (std::thread& reader : readers_) reader.join();
    readers_.clear();
    return code;
  }
  std::string out() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

 private:
  static platform::Child start(std::vector<std::string> args) {
    platform::Command command = soak_command(std::move(args));
    command.own_group = true;
    return platform::Child::spawn(command);
  }
  void gather(platform::PipeReader& pipe, std::string& into) {
    char buffer[4096];
    while (const std::size_t got = pipe.read(buffer, sizeof buffer)) {
      const std::lock_guard<std::mutex> lock(mutex_);
      into.append(buffer, got);
      changed_.notify_all();
    }
  }

  platform::Child child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::vector<std::thread> readers_;
};

// The probes' process ids, from the files each waiting probe writes.
std::vector<std::uint32_t> started_probes(const fs::path& dir, std::size_t expected) {
  std::vector<std::uint32_t> pids;
  const auto deadline = std::chrono::steady_clock::now() + process_watch::patience;
  while (std::chrono::steady_clock::now() < deadline) {
    pids.clear();
    for (const std::string& name : names_in(dir)) {
      if (name.starts_with("started-"))
        pids.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(8))));
    }
    if (pids.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

// A duration no clock counting nanoseconds could hold (past 292 years) lets runs start until
// Ctrl-C, as the longest duration. The runs wait to be released, so that the Ctrl-C comes while
// no probe is being started: a probe caught between its start and its own process group would
// take the Ctrl-C as the soak's.
TEST_F(SoakRun, DurationBeyondAnyClockRunsUntilCtrlC) {
  WatchedSoak soak({"--for", "2600000h", "--jobs", "2", fake_probe(), "--", "wait", text(dir_)});
  ASSERT_EQ(started_probes(dir_, 2).size(), 2u) << soak.out() << soak.err();
  soak.press_ctrl_c();
  ASSERT_TRUE(soak.await_output("Ctrl-C: no more runs start; 2 running will finish")) << soak.out();
  platform::write_file(dir_ / "release", "");
  EXPECT_EQ(soak.finish(), 0) << soak.out() << soak.err();
  EXPECT_NE(soak.out().find("runs for 876000h00m"), std::string::npos) << soak.out();
  EXPECT_NE(soak.out().find("0 of 2 runs failed"), std::string::npos) << soak.out();
}

TEST_F(SoakRun, CtrlCStartsNoMoreRunsLetsTheRunningFinishAndReportsThem) {
  const fs::path summary = dir_ / "summary.json";
  WatchedSoak soak({"--runs", "10", "--jobs", "2", "--summary", text(summary), fake_probe(), "--",
                    "wait", text(dir_)});
  ASSERT_EQ(started_probes(dir_, 2).size(), 2u);
  soak.press_ctrl_c();
  ASSERT_TRUE(soak.await_output("Ctrl-C: no more runs start; 2 running will finish")) << soak.out();
  platform::write_file(dir_ / "release", "");
  EXPECT_EQ(soak.finish(), 0) << soak.out() << soak.err();
  // The Ctrl-C reached the soak, not the probes in their own groups: both passed.
  EXPECT_EQ(counts_in(summary), (std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 2}}));
  EXPECT_TRUE(soak::read_summary(summary).soaks.at(0).interrupted);
  EXPECT_EQ(started_probes(dir_, 2).size(), 2u) << "a run started after Ctrl-C";
  EXPECT_NE(soak.out().find("0 of 2 runs failed"), std::string::npos) << soak.out();
}

TEST_F(SoakRun, SecondCtrlCEndsTheRunningRunsAndStillWritesTheSummary) {
  const fs::path summary = dir_ / "summary.json";
  WatchedSoak soak({"--runs", "10", "--jobs", "2", "--summary", text(summary), fake_probe(), "--",
                    "wait", text(dir_)});
  const std::vector<std::uint32_t> probes = started_probes(dir_, 2);
  ASSERT_EQ(probes.size(), 2u);
  soak.press_ctrl_c();
  ASSERT_TRUE(soak.await_output("Ctrl-C: no more runs start")) << soak.out();
  soak.press_ctrl_c();
  EXPECT_EQ(soak.finish(), 101) << "no run finished";
  for (const std::uint32_t probe : probes) EXPECT_TRUE(process_watch::await_end(probe));
  EXPECT_NE(soak.out().find("Ctrl-C again: ending the running runs"), std::string::npos)
      << soak.out();
  const soak::Summary read = soak::read_summary(summary);
  EXPECT_EQ(read.runs(), 0u);
  EXPECT_TRUE(read.soaks.at(0).interrupted);
}
#endif

// ---- the run loop's choices ------------------------------------------------------------------

// Odd runs pass, even runs fail with "even": the command of each run is chosen by its number.
class OddPassEvenFail : public soak::RunChoices {
 public:
  const platform::Command& command(std::uint64_t number) override {
    started.push_back(number);
    return number % 2 == 1 ? pass_ : fail_;
  }
  bool finished(std::uint64_t number, const soak::Kind& kind,
                const soak::RunOutput& /*output*/) override {
    seen.emplace_back(number, kind);
    return stop_after && seen.size() >= *stop_after;
  }
  std::string progress() const override { return "odd pass"; }

  std::optional<std::size_t> stop_after;
  std::vector<std::uint64_t> started;
  std::vector<std::pair<std::uint64_t, soak::Kind>> seen;

 private:
  platform::Command pass_ = soak::run_command({fake_probe(), {"ok"}});
  platform::Command fail_ = soak::run_command({fake_probe(), {"fail", "even"}});
};

soak::RunsDone run_loop(soak::RunChoices& choices, std::uint64_t runs, unsigned jobs) {
  const soak::RunPlan plan{runs, std::nullopt, jobs, std::chrono::minutes(1)};
  std::optional<soak::KeptOutputs> kept;
  soak::LoadSeen load;
  return soak::run_probe(choices, plan, kept, load);
}

// Each run starts the command chosen for its number, and comes back under that number, also
// with several runs at once finishing out of order.
TEST(SoakLoop, EachRunStartsTheCommandChosenForItsNumber) {
  OddPassEvenFail choices;
  const soak::RunsDone done = run_loop(choices, 9, 3);
  EXPECT_EQ(choices.started, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(choices.seen.size(), 9u);
  std::vector<std::uint64_t> numbers;
  for (const auto& [number, kind] : choices.seen) {
    numbers.push_back(number);
    EXPECT_EQ(kind, (number % 2 == 1 ? soak::Kind{soak::RunClass::ok, "ok"}
                                     : soak::Kind{soak::RunClass::failure, "even"}))
        << "run " << number;
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, choices.started);
  EXPECT_EQ(done.summary.runs(), 9u);
  EXPECT_EQ(done.summary.failures(), 4u);
  EXPECT_FALSE(done.stopped);
  EXPECT_FALSE(done.interrupted);
}

// A choice to stop starts no run after it; the runs going on then finish and are counted.
TEST(SoakLoop, ChoiceToStopStartsNoMoreRunsAndFinishesTheRunning) {
  for (const unsigned jobs : {1u, 2u}) {
    OddPassEvenFail choices;
    choices.stop_after = 3;
    const soak::RunsDone done = run_loop(choices, 20, jobs);
    EXPECT_TRUE(done.stopped) << jobs << " at once";
    EXPECT_FALSE(done.interrupted);
    // No run starts once the third has been seen; with two at once one other may be running.
    EXPECT_GE(choices.started.size(), 3u);
    EXPECT_LE(choices.started.size(), 2 + jobs) << jobs << " at once";
    if (jobs == 1) {
      EXPECT_EQ(choices.started.size(), 3u);
    }
    EXPECT_EQ(choices.seen.size(), choices.started.size()) << "a started run was not reported";
    EXPECT_EQ(done.summary.runs(), choices.started.size());
  }
}

// Two loops in one process: the process's Ctrl-C handler is set once, for every loop.
TEST(SoakLoop, LoopsOneAfterAnotherEachRunWithoutAWarning) {
  testing::internal::CaptureStderr();
  for (int loop = 0; loop < 2; ++loop) {
    OddPassEvenFail choices;
    EXPECT_EQ(run_loop(choices, 1, 1).summary.runs(), 1u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
