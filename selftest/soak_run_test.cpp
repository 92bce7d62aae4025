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

#include "../soak/classify.hpp"
#include "../soak/model.hpp"
#include "../soak/probe_run.hpp"
#include "../soak/runs.hpp"
#include "../soak/stats.hpp"
#include "../soak/summary.hpp"
#include "../soak/texts.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "platform/windows_rules.hpp"
#include "process_watch.hpp"
#include "soak_program.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

using platform::EnvOverride;
using selftest::on_windows;

using selftest::fake_probe;
using selftest::lines_of;
using selftest::run_soak;
using selftest::soak_command;

// The documented exit status of a soak that an interrupt cut short.
constexpr int interrupted_status = 130;

std::string text(const fs::path& path) { return platform::utf8_from_path(path); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(text(entry.path().filename()));
  // Directory iteration has no specified order, so the names are sorted to let tests compare them
  // with a fixed list.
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

// A summary of one soak: `ok` passing runs and `both` failing ones, on `platform`.
soak::Summary summary_with(std::uint64_t ok, std::uint64_t both, const std::string& platform) {
  soak::Summary summary;
  for (std::uint64_t i = 0; i < ok; ++i) summary.add(soak::passed_kind(), 600);
  for (std::uint64_t i = 0; i < both; ++i) {
    summary.add({soak::RunClass::failure, "exactly-once invariant violated"}, 700);
  }
  soak::SoakRecord soak;
  soak.probe = "duplex_probe";
  soak.platform = platform;
  soak.start = "2024-05-01T12:00:00Z";
  soak.runs = ok + both;
  summary.soaks = {soak};
  return summary;
}

class SoakRun : public testing::Test {
 protected:
  // The file `name` holding summary_with(ok, both, platform).
  fs::path written_summary(const std::string& name, std::uint64_t ok, std::uint64_t both,
                           const std::string& platform) {
    const soak::Summary summary = summary_with(ok, both, platform);
    platform::write_file(dir_ / name, soak::summary_json(soak::SoakModel(summary)));
    return dir_ / name;
  }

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
    // Other report lines are skipped; the ones counted here must be numbered 1, 2, 3 and so on
    // without a gap.
    if (!line.starts_with("run ")) continue;
    ++run_lines;
    // No "/total" follows the number, since a soak limited by time cannot know how many runs it
    // will make. Searching backwards from position 0 can match only at the start of the line.
    EXPECT_EQ(line.rfind("run " + std::to_string(run_lines) + ": ok, ", 0), 0u) << line;
  }
  EXPECT_GE(run_lines, 1u);
  // Ties the report to the file: each run printed must also be counted in the summary.
  EXPECT_EQ(soak::read_summary(summary).runs(), run_lines);
}

TEST_F(SoakRun, MoreRunsAtOnceThanProcessorsAreSaidToBeSo) {
  const unsigned processors = platform::logical_processor_count();
  // The test needs one job more than there are processors, and --jobs ends at 64. With 63
  // processors it can still ask for 64; with 64 it would ask for 65 and get an error instead of
  // the warning.
  if (processors >= 64) GTEST_SKIP() << "more processors than --jobs allows";
  const std::string jobs = std::to_string(processors + 1);
  const platform::Output result =
      run_soak({"--runs", "1", "--jobs", jobs, fake_probe(), "--", "ok"});
  EXPECT_EQ(result.exit_code, 0);
  // Comparing the whole of standard error shows that the warning is the only thing written there.
  // It does not change the exit status, and the report on standard output carries a note of its
  // own, so a saved report still shows the condition.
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
  // An abort: SIGABRT on POSIX, named with its number; the C runtime's exit status 3 on Windows.
  const std::string kind =
      on_windows ? "no result (exit status 3)" : "no result (ended by signal 6 (SIGABRT))";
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
  // A directory holding that name makes the last step, replacing the file, fail whatever rights
  // the user running the tests has.
  fs::create_directories(kept / "ok.txt");  // where the first run's file belongs
  const fs::path summary = dir_ / "summary.json";
  const platform::Output result = run_soak(
      {"--runs", "2", "--keep", text(kept), "--summary", text(summary), fake_probe(), "--", "ok"});
  EXPECT_EQ(result.exit_code, 101) << "every run passed, but an output is missing";
  const std::vector<std::string> errors = lines_of(result.err);
  // One error for two passing runs: only the first run of a kind is kept, so the second makes no
  // further attempt.
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_EQ(
      errors[0].rfind(
          "error: cannot keep the output of run 1: replace " + text(kept / "ok.txt") + ": ", 0),
      0u)
      << errors[0];
  // The directory is still the only entry, so the text prepared for the failed replacement was
  // removed again.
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
  // The label joins the kind's text and its count, so three failures with the same message share
  // one entry. The picture is written even though the runs failed.
  EXPECT_NE(svg.find(">bad luck (3)</text>"), std::string::npos) << svg;
  EXPECT_NE(result.out.find("picture: " + text(picture) + "\n"), std::string::npos) << result.out;
}

// A run with more than one failing test is named after its first failure, and its kept output
// shows that test's captured output.
TEST_F(SoakRun, ARunWithSeveralFailingTestsIsNamedAfterItsFirstFailure) {
  const fs::path summary = dir_ / "summary.json";
  const fs::path kept = dir_ / "kept";
  const platform::Output result =
      run_soak({"--runs", "2", "--summary", text(summary), "--keep", text(kept), fake_probe(), "--",
                "fail", "the first failure", "the second failure"});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_EQ(counts_in(summary),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"the first failure", 2}}));
  EXPECT_EQ(names_in(kept), std::vector<std::string>{"the_first_failure.txt"});
  const std::string kept_text = platform::read_file(kept / "the_first_failure.txt");
  const std::string captured_heading = "---- the failed test's captured output ----\n";
  const std::size_t captured = kept_text.find(captured_heading);
  ASSERT_NE(captured, std::string::npos) << kept_text;
  const std::string section =
      kept_text.substr(captured, kept_text.find("---- standard output ----") - captured);
  EXPECT_NE(section.find("\nthe first failure\n"), std::string::npos) << section;
  EXPECT_EQ(section.find("the second failure"), std::string::npos) << section;
}

// A quill that colours its standard error puts escape sequences into a failure's message: every
// output shows them as visible escapes (the run lines, the table, the kept file and its name, the
// picture, which stays well-formed XML), and the summary keeps the text itself, escaped as JSON.
TEST_F(SoakRun, ControlCharactersOfAKindAreShownEscapedInEveryOutput) {
  const std::string message = "\x1B[1mbold\x1B[m\rback \x7F del \xC2\x9B csi";
  const std::string shown = "\\u{1b}[1mbold\\u{1b}[m\\u{d}back \\u{7f} del \\u{9b} csi";
  const fs::path summary = dir_ / "summary.json";
  const fs::path kept = dir_ / "kept";
  const fs::path picture = dir_ / "runs.svg";
  const platform::Output result =
      run_soak({"--runs", "2", "--summary", text(summary), "--keep", text(kept), "--svg",
                text(picture), fake_probe(), "--", "fail", message});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_NE(result.out.find("run 2/2: " + shown + ", "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("   " + shown + "\n"), std::string::npos) << result.out;
  for (const char c : result.out + result.err) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && byte != 0xC2))
        << "a control character reached the terminal: " << static_cast<unsigned>(byte);
  }
  EXPECT_EQ(counts_in(summary), (std::vector<std::pair<std::string, std::uint64_t>>{{message, 2}}));
  const std::string stem = "u_1b_1mbold_u_1b_m_u_d_back_u_7f_del_u_9b_csi";
  ASSERT_EQ(names_in(kept), std::vector<std::string>{stem + ".txt"});
  EXPECT_TRUE(platform::read_file(kept / (stem + ".txt")).starts_with("run 1: " + shown + "\n"));
  const std::string svg = platform::read_file(picture);
  EXPECT_NE(svg.find(">" + shown + " (2)</text>"), std::string::npos) << svg;
  if (const std::optional<int> status = selftest::xmllint_status(svg, "")) {
    EXPECT_EQ(*status, 0) << svg;
  }
}

// What a kept output says of its run can be pasted into a shell and runs the probe again as the
// soak ran it: the variables of the runner and of the stand-in that were set, in name order, the
// probe and every argument, quoted where the shell needs it; other variables stay out.
TEST_F(SoakRun, KeptOutputSaysHowToReproduceTheRun) {
  std::vector<EnvOverride> env;
  for (const std::string_view prefix : {"PROBE_", "QUILL_STANDIN_"}) {
    for (const auto& [name, value] : platform::env_with_prefix(prefix)) {
      env.push_back({name, std::nullopt});
    }
  }
  const std::string fault = "it's $HOME";
  env.push_back({"QUILL_STANDIN_FAULT", fault});
  env.push_back({"PROBE_BACKTRACE", "1"});
  env.push_back({"SOAK_TEST_UNRELATED", "1"});
  const fs::path kept = dir_ / "kept";
  const platform::Output result = run_soak(
      {"--runs", "1", "--keep", text(kept), fake_probe(), "--", "env", "QUILL_STANDIN_FAULT"}, env);
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  ASSERT_EQ(names_in(kept), std::vector<std::string>{"it_s_HOME.txt"});
  const std::string kept_text = platform::read_file(kept / "it_s_HOME.txt");
  const std::size_t start = kept_text.find("\ncommand: ");
  ASSERT_NE(start, std::string::npos) << kept_text;
  const std::string line =
      kept_text.substr(start + 10, kept_text.find('\n', start + 1) - start - 10);
  const std::string variables =
      "PROBE_BACKTRACE=1 PROBE_ENABLE_UNSTABLE=1 QUILL_STANDIN_FAULT='it'\\''s $HOME' ";
  EXPECT_TRUE(line.starts_with(variables)) << line;
  EXPECT_TRUE(line.ends_with(" -Z unstable-options --format json env QUILL_STANDIN_FAULT")) << line;
  EXPECT_EQ(line.find("SOAK_TEST_UNRELATED"), std::string::npos) << line;
  if (on_windows) return;  // no POSIX shell to paste it into
  platform::Command shell;
  shell.program = "/bin/sh";
  shell.args = {"-c", line};
  shell.env = env;
  shell.env.push_back({"QUILL_STANDIN_FAULT", "not the soak's"});
  shell.env.push_back({"PROBE_ENABLE_UNSTABLE", std::nullopt});
  shell.stdout_mode = platform::Stdio::pipe;
  shell.stderr_mode = platform::Stdio::pipe;
  const platform::Output again = platform::Child::spawn(shell).wait_with_output();
  EXPECT_EQ(soak::classify(again.out, again.err, {again.exit_code}),
            (soak::Kind{soak::RunClass::failure, soak::failure_text(fault)}))
      << again.out << again.err;
}

// ---- outputs proven writable before the first run
// ------------------------------------------------

// The probe's runs for the refusals below: each leaves a mark in `runs`, so a test can tell that
// none started.
std::vector<std::string> marking_probe(const fs::path& runs) {
  return {fake_probe(), "--", "sequence", text(runs), "ok"};
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// One error line holding `message`, exit status 2, nothing on standard output.
void expect_refused(const platform::Output& result, const std::string& message) {
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> errors = lines_of(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_TRUE(errors[0].starts_with("error: ")) << errors[0];
  EXPECT_NE(errors[0].find(message), std::string::npos) << errors[0];
}

// A device to name as an output: natively a full device of the test's own where it may make one
// (as root, who could replace /dev/full itself), /dev/full otherwise; on Windows the device NUL.
std::string a_device(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return "NUL";
#else
  if (::geteuid() != 0) return "/dev/full";
  const fs::path device = dir / "full";
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return "/dev/full";
  return text(device);
#endif
}

// What stands at `path`: its type and, for a file, its content.
std::string standing_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  std::string what = std::to_string(static_cast<int>(status.type()));
  if (fs::is_regular_file(status)) what += ":" + platform::read_file(path);
  return what;
}

// Each output that could not be written at the end is refused before the first run, with one
// line: an empty path, a name that with the temporary suffix is too long for the file system,
// --keep naming a file, an output over the probe, and a path naming what is no regular file.
// What the path named stays as it was.
TEST_F(SoakRun, OutputsThatCannotBeWrittenAreRefusedBeforeTheFirstRun) {
  const fs::path runs = dir_ / "runs";
  fs::create_directories(runs);
  platform::write_file(dir_ / "file", "a file");
  const fs::path probe_copy = dir_ / ("probe-copy" + std::string(SELFTEST_EXE_SUFFIX));
  fs::copy_file(fake_probe(), probe_copy);
  const std::string too_long = text(dir_ / std::string(235, 's'));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    std::optional<fs::path> left_as_it_was;
  };
  std::vector<Case> cases = {
      {"--summary ''", joined({"--summary", ""}, marking_probe(runs)),
       "cannot write --summary: the path is empty", std::nullopt},
      {"--svg ''", joined({"--svg", ""}, marking_probe(runs)),
       "cannot write --svg: the path is empty", std::nullopt},
      {"--keep ''", joined({"--keep", ""}, marking_probe(runs)),
       "cannot write --keep: the path is empty", std::nullopt},
      {"a name too long with the temporary suffix",
       joined({"--summary", too_long}, marking_probe(runs)),
       "cannot write --summary " + too_long + ": write " + too_long + ": ", std::nullopt},
      {"--keep naming a file", joined({"--keep", text(dir_ / "file")}, marking_probe(runs)),
       "cannot write --keep " + text(dir_ / "file") + ": it is a file, not a directory",
       dir_ / "file"},
      {"--summary over the probe",
       {"--summary", text(probe_copy), text(probe_copy), "--", "sequence", text(runs), "ok"},
       "--summary " + text(probe_copy) + " would write over the input " + text(probe_copy),
       probe_copy},
  };
  const std::string device = a_device(dir_);
  cases.push_back({"--svg naming a device", joined({"--svg", device}, marking_probe(runs)),
                   "cannot write --svg " + device + ": it is a device, not a regular file",
                   std::nullopt});
#ifndef _WIN32
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo(text(dir_ / "fifo").c_str(), 0666), 0);
  for (const auto& [name, what] :
       {std::pair{"link", "a symbolic link"}, std::pair{"dangling", "a symbolic link"},
        std::pair{"fifo", "a FIFO"}}) {
    const std::string path = text(dir_ / name);
    cases.push_back({std::string("--summary naming ") + what,
                     joined({"--summary", path}, marking_probe(runs)),
                     "cannot write --summary " + path + ": it is " + what + ", not a regular file",
                     dir_ / name});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.left_as_it_was ? standing_at(*c.left_as_it_was) : "";
    expect_refused(run_soak(c.args), c.message);
    EXPECT_TRUE(fs::is_empty(runs)) << "a run started";
    if (c.left_as_it_was) {
      EXPECT_EQ(standing_at(*c.left_as_it_was), before);
    }
  }
}

// Two outputs name one file by the system's rule for names: on Windows "X" and "x" are one file,
// refused before the first run; elsewhere they are two, and both are written.
TEST_F(SoakRun, TwoOutputsNameOneFileByTheSystemsRuleForNames) {
  const fs::path runs = dir_ / "runs";
  fs::create_directories(runs);
  const fs::path upper = dir_ / "X.json";
  const fs::path lower = dir_ / "x.json";
  const platform::Output result =
      run_soak(joined({"--summary", text(upper), "--svg", text(lower)}, marking_probe(runs)));
  if (on_windows) {
    expect_refused(result, "--summary and --svg name the same file");
    EXPECT_TRUE(fs::is_empty(runs)) << "a run started";
    return;
  }
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"X.json", "runs", "x.json"}));
  EXPECT_TRUE(platform::read_file(upper).starts_with("{")) << "the summary";
  EXPECT_TRUE(platform::read_file(lower).starts_with("<svg ")) << "the picture";
}

// A file's temporary name is its name and 21 bytes more, and a name takes at most 255 bytes on
// the file systems here: every output of every command takes a name of 234 bytes and refuses
// one of 235 before anything runs or is read.
TEST_F(SoakRun, EveryOutputTakesANameAsLongAsItsTemporaryNameAllows) {
  const fs::path input = written_summary("in.json", 3, 0, "linux-x86_64");
  const fs::path runs = dir_ / "runs";
  fs::create_directories(runs);
  struct Case {
    std::vector<std::string> command;  // the output's option and path go after it
    std::string option;
  };
  const Case cases[] = {
      {{"--runs", "1"}, "--summary"},
      {{"--runs", "1"}, "--svg"},
      {{"merge", text(input)}, "--summary"},
      {{"merge", text(input)}, "--svg"},
      {{"compare", text(input), text(input)}, "--json"},
      {{"compare", text(input), text(input)}, "--svg"},
  };
  for (const Case& c : cases) {
    const bool soak = c.command[0] == "--runs";
    for (const std::size_t length : {234, 235}) {
      SCOPED_TRACE(c.command[0] + " " + c.option + " of " + std::to_string(length) + " bytes");
      const fs::path output = dir_ / std::string(length, c.option[2]);
      std::vector<std::string> args = joined(c.command, {c.option, text(output)});
      if (soak) args = joined(args, marking_probe(runs));
      const platform::Output result = run_soak(args);
      if (length == 234) {
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_TRUE(fs::is_regular_file(output));
        fs::remove(output);
      } else {
        expect_refused(result, "cannot write " + c.option + " " + text(output) + ": write " +
                                   text(output) + ": ");
        EXPECT_FALSE(fs::exists(output));
      }
    }
  }
  EXPECT_EQ(names_in(runs), (std::vector<std::string>{"run-1", "run-2"})) << "one run a soak";
}

#ifndef _WIN32
// The options unshare(1) takes to give a command a mount namespace of its own where this process
// may mount a file system: as root directly, otherwise as root of a user namespace of its own.
std::vector<std::string> private_mount_options() {
  if (::geteuid() == 0) return {"-m", "--propagation", "private"};
  return {"-U", "-r", "-m", "--propagation", "private"};
}

// The soak run with `args` after `mount` (a shell command that mounts a file system on "$1",
// `mount_point`) in a mount namespace of its own, so that nothing outside sees the mount and it
// goes with the soak. nullopt when the mount cannot be made here.
std::optional<platform::Output> run_soak_over_mount(const std::string& mount,
                                                    const fs::path& mount_point,
                                                    const std::vector<std::string>& args) {
  if (std::system("unshare --version >/dev/null 2>&1") != 0) return std::nullopt;
  constexpr int no_mount = 97;
  platform::Command command = soak_command({});
  command.program = "/usr/bin/unshare";
  command.args = private_mount_options();
  const std::string script =
      mount + " || exit " + std::to_string(no_mount) + "; shift; exec \"$@\"";
  command.args.insert(command.args.end(),
                      {"/bin/sh", "-c", script, "sh", text(mount_point), SELFTEST_SOAK});
  command.args.insert(command.args.end(), args.begin(), args.end());
  platform::Output result = platform::Child::spawn(command).wait_with_output();
  if (result.exit_code == no_mount) return std::nullopt;
  return result;
}

// A file system that is full or read-only takes no output: the soak refuses it before its first
// run, where it would have lost every run at the end. A small tmpfs shows both.
TEST_F(SoakRun, FullOrReadOnlyFileSystemIsRefusedBeforeTheFirstRun) {
  const fs::path runs = dir_ / "runs";
  fs::create_directories(runs);
  const fs::path mounted = dir_ / "mounted";
  fs::create_directories(mounted);
  struct Case {
    const char* name;
    std::string mount;
    int error;
  };
  const Case cases[] = {
      {"full", "mount -t tmpfs -o size=64k tmpfs \"$1\" && { cat /dev/zero >\"$1/fill\"; true; }",
       ENOSPC},
      {"read-only", "mount -t tmpfs -o ro tmpfs \"$1\"", EROFS},
  };
  for (const Case& c : cases) {
    for (const auto& [option, name] :
         {std::pair{"--summary", "summary.json"}, std::pair{"--keep", "kept"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + option);
      const std::string output = text(mounted / name);
      const auto result = run_soak_over_mount(c.mount + " 2>/dev/null", mounted,
                                              joined({option, output}, marking_probe(runs)));
      if (!result) GTEST_SKIP() << "no file system of the test's own can be mounted here";
      expect_refused(*result, std::string(option) + " " + output + ": ");
      EXPECT_NE(result->err.find(std::system_category().message(c.error)), std::string::npos)
          << result->err;
      EXPECT_TRUE(fs::is_empty(runs)) << "a run started";
    }
  }
}
#endif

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

TEST_F(SoakRun, MergeAddsSummariesAndNeverWritesOverItsInputs) {
  const fs::path a = written_summary("a.json", 1000, 3, "windows-x86_64");
  const fs::path b = written_summary("b.json", 993, 4, "linux-x86_64");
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

// A soak given twice would count its runs twice: merge refuses it by content, whether the same
// file comes twice, a copy of it, or a merged summary beside one of the summaries it holds.
TEST_F(SoakRun, MergeRefusesASoakGivenTwice) {
  const fs::path a = written_summary("a.json", 1000, 3, "windows-x86_64");
  const fs::path b = written_summary("b.json", 993, 4, "linux-x86_64");
  const fs::path a_copy = dir_ / "a-copy.json";
  const fs::path all = dir_ / "all.json";
  fs::copy_file(a, a_copy);
  ASSERT_EQ(run_soak({"merge", "--summary", text(all), text(a), text(b)}).exit_code, 101);
  struct Case {
    std::vector<fs::path> inputs;
    std::string first;  // where the soak came first, and where again
    std::string again;
  };
  const Case cases[] = {
      {{a, a}, text(a) + " (machines[0])", text(a) + " (machines[0])"},
      {{a, a_copy}, text(a) + " (machines[0])", text(a_copy) + " (machines[0])"},
      {{all, b}, text(all) + " (machines[1])", text(b) + " (machines[0])"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"merge"};
    for (const fs::path& input : c.inputs) args.push_back(text(input));
    SCOPED_TRACE(args[1] + " " + args[2]);
    expect_refused(run_soak(args), c.again + " is a soak that " + c.first + " holds already (");
  }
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
  // What `kill` or a CI runner cancelling a job does: a signal to the soak alone.
  void send(int signal) { ASSERT_EQ(::kill(static_cast<pid_t>(child_.id()), signal), 0); }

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
  // Looks again every 10 ms until enough probes have started. When time runs out it returns what
  // it found, so callers must check the size; it may also return more than `expected`, which is
  // how an extra run is noticed.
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
  EXPECT_EQ(soak.finish(), interrupted_status) << soak.out() << soak.err();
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
  // Interrupted, though every run that finished passed.
  EXPECT_EQ(soak.finish(), interrupted_status) << soak.out() << soak.err();
  // The Ctrl-C reached the soak, not the probes in their own groups: both passed.
  EXPECT_EQ(counts_in(summary), (std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 2}}));
  EXPECT_TRUE(soak::read_summary(summary).soaks.at(0).interrupted);
  EXPECT_EQ(started_probes(dir_, 2).size(), 2u) << "a run started after Ctrl-C";
  EXPECT_NE(soak.out().find("0 of 2 runs failed"), std::string::npos) << soak.out();
}

// A closing console gives the soak console_close_hold in all (only real Windows sends the close):
// the runs it ends get the short grace, so that two seconds at least are left to write what
// finished; any other end gives the probes the longer one.
TEST(SoakEnd, RunsEndedAsTheConsoleClosesLeaveTimeToWrite) {
  EXPECT_LE(soak::end_grace(true) + std::chrono::seconds(2), platform::console_close_hold);
  EXPECT_GT(soak::end_grace(false), soak::end_grace(true));
}

// SIGTERM (a cancelled CI job) and SIGHUP (a closed terminal) end a soak as the first Ctrl-C
// does: no run starts after it, the running ones finish and count, the summary is written and the
// status tells of the interruption; a second one ends the running runs, and the summary is still
// written.
TEST_F(SoakRun, SigtermAndSighupEndTheSoakAsCtrlCDoesAndTheSummaryIsKept) {
  struct Case {
    const char* name;
    int signal;
    bool twice;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}, {"SIGTERM", SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.twice ? " twice" : ""));
    const fs::path dir = dir_ / (std::string(c.name) + (c.twice ? "-twice" : ""));
    fs::create_directories(dir);
    const fs::path summary = dir / "summary.json";
    WatchedSoak soak({"--runs", "10", "--jobs", "2", "--summary", text(summary), fake_probe(), "--",
                      "wait", text(dir)});
    const std::vector<std::uint32_t> probes = started_probes(dir, 2);
    ASSERT_EQ(probes.size(), 2u) << soak.out() << soak.err();
    soak.send(c.signal);
    ASSERT_TRUE(
        soak.await_output(std::string(c.name) + ": no more runs start; 2 running will finish"))
        << soak.out();
    if (c.twice) {
      soak.send(c.signal);
      ASSERT_TRUE(soak.await_output(std::string(c.name) + " again: ending the running runs"))
          << soak.out();
    } else {
      platform::write_file(dir / "release", "");
    }
    EXPECT_EQ(soak.finish(), interrupted_status) << soak.out() << soak.err();
    for (const std::uint32_t probe : probes) EXPECT_TRUE(process_watch::await_end(probe));
    const std::vector<std::pair<std::string, std::uint64_t>> finished =
        c.twice ? std::vector<std::pair<std::string, std::uint64_t>>{}
                : std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 2}};
    EXPECT_EQ(counts_in(summary), finished);
    EXPECT_TRUE(soak::read_summary(summary).soaks.at(0).interrupted);
    EXPECT_EQ(started_probes(dir, 2).size(), 2u) << "a run started after " << c.name;
  }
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
  EXPECT_EQ(soak.finish(), interrupted_status) << "no run finished, and the soak was interrupted";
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
