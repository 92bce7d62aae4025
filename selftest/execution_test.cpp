// The runner's core: outcomes, capture, the run loops, warnings, fail-fast, the log file and
// the exit status, in process and through a program with tables made for the purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "abnormal_end.hpp"
#include "capture.hpp"
#include "execution.hpp"
#include "fixture.hpp"
#include "machine_report.hpp"
#include "memory_output.hpp"
#include "panic.hpp"
#include "platform/platform.hpp"
#include "raw_start.hpp"
#include "runner/runner.hpp"
#include "text/text.hpp"
#include "writers.hpp"

namespace fs = std::filesystem;
using runner::ShouldPanic;
using runner::TestDescriptor;
using runner::TestOutcome;

namespace {

// ---- outcome rules ------------------------------------------------------------------------------

struct OutcomeCase {
  const char* label;
  ShouldPanic expect;
  bool panicked;
  runner::PanicPayload payload;
  TestOutcome::Variant variant;
  // Compared in full, not as a part. Rows whose kind carries no message expect an empty string
  // here.
  const char* message;
};

// The instantiation below puts its prefix before this name, so these cases run as
// Table/OutcomeRules and the plain TEST further down forms a separate suite named OutcomeRules.
class OutcomeRules : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeRules, DecideTheOutcome) {
  const auto& c = GetParam();
  TestDescriptor desc{.name = "t",
                      .should_panic = c.expect,
                      .source_path = "src/t.cpp",
                      .start_line = 7,
                      .start_col = 4};
  const TestOutcome outcome =
      runner::decide_outcome(desc, c.panicked, c.payload, std::nullopt, std::nullopt);
  EXPECT_EQ(outcome.variant, c.variant);
  EXPECT_EQ(outcome.message, c.message);
}

using V = TestOutcome::Variant;
INSTANTIATE_TEST_SUITE_P(
    Table, OutcomeRules,
    ::testing::Values(
        OutcomeCase{"returns", ShouldPanic::no(), false, {}, V::ok, ""},
        OutcomeCase{"panics", ShouldPanic::no(), true, {true, "x", {}}, V::failed, ""},
        OutcomeCase{"expected_panic", ShouldPanic::yes(), true, {true, "x", {}}, V::ok, ""},
        OutcomeCase{"missing_panic",
                    ShouldPanic::yes(),
                    false,
                    {},
                    V::failed_with_message,
                    "test did not panic as expected at src/t.cpp:7:4"},
        OutcomeCase{"substring_found",
                    ShouldPanic::with_message("bad"),
                    true,
                    {true, "a bad day", {}},
                    V::ok,
                    ""},
        OutcomeCase{"substring_case_differs",
                    ShouldPanic::with_message("Bad"),
                    true,
                    {true, "a bad day", {}},
                    V::failed_with_message,
                    "panic did not contain expected string\n"
                    "      panic message: \"a bad day\"\n"
                    " expected substring: \"Bad\""},
        OutcomeCase{"non_text_payload",
                    ShouldPanic::with_message("x"),
                    true,
                    {false, {}, "int"},
                    V::failed_with_message,
                    "expected panic with string value,\n"
                    " found non-string value: `int`\n"
                    "     expected substring: \"x\""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(OutcomeRules, TimeLimitTurnsOnlyOkIntoTimeLimitExceeded) {
  const TestDescriptor unit{.name = "t", .kind = runner::TestKind::unit};
  runner::TimeThresholds limits;
  limits.fail_on_excess = true;
  const auto at_critical = limits.unit.critical;
  EXPECT_EQ(runner::decide_outcome(unit, false, {}, at_critical, limits).variant,
            V::time_limit_exceeded);
  EXPECT_EQ(
      runner::decide_outcome(unit, false, {}, at_critical - std::chrono::nanoseconds(1), limits)
          .variant,
      V::ok);
  EXPECT_EQ(runner::decide_outcome(unit, true, {}, at_critical, limits).variant, V::failed);
  limits.fail_on_excess = false;  // reporting alone never fails a test
  EXPECT_EQ(runner::decide_outcome(unit, false, {}, at_critical, limits).variant, V::ok);
}

// ---- runs in this process -----------------------------------------------------------------------

std::optional<std::string> quick() { return std::nullopt; }
// The 400 ms must stay well above the 100 ms warning delay and the 100 ms critical unit time used
// below. It also has to be long enough for a quick test on a second thread to finish first.
std::optional<std::string> slow() {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return std::nullopt;
}
// Writes through three different streams and from a second thread before it panics, so that one
// expected block can show that all of it lands in this test's output, in order.
std::optional<std::string> prints_then_fails() {
  std::cout << "to cout ";
  std::cerr << "to cerr ";
  // The join that follows fixes the order: the helper's text is complete before the panic report
  // is written. Without it the two could swap and the expected block would not match.
  runner::Thread helper = runner::spawn_thread([] { std::clog << "from helper "; });
  (void)helper.join();  // it only prints
  runner::panic("failed here");
}

struct InProcessRun : ::testing::Test {
  // This happens before each test in the same process, so installing the hooks again must do no
  // harm.
  void SetUp() override { runner::install_capture_hooks(); }

  // Selects from `table`, builds the writer of the format and runs, as the program does.
  bool run(std::span<const TestDescriptor> table, std::size_t threads,
           runner::RunSettings settings = {}) {
    settings.threads = threads;
    const auto writer = runner::make_report_writer(
        options.format, out, runner::run_writer_settings(options, table, false, threads));
    const runner::RunResult result =
        runner::run_tests(options, runner::select_run(table, options), *writer, settings);
    if (result.output_error) ADD_FAILURE() << "output error: " << result.output_error->what();
    left_tests_running = result.left_tests_running;
    return result.passed;
  }

  // Holds the answer of the latest run only; each call of run overwrites it.
  bool left_tests_running = false;

  runner::TestOptions options;
  // Collects the report text of every run in a test. A check that some text is absent needs a
  // clear() first if an earlier run may have written it.
  selftest::MemoryOutput out;
};

// The slow test comes first on purpose, so that the order of starting and the order of finishing
// differ as soon as there are two threads.
const TestDescriptor slow_then_quick[] = {{.name = "a_slow", .test = &slow},
                                          {.name = "b_quick", .test = &quick}};

TEST_F(InProcessRun, OneThreadReportsInDispatchOrder) {
  EXPECT_TRUE(run(slow_then_quick, 1));
  EXPECT_LT(out.text.find("test a_slow ... ok"), out.text.find("test b_quick ... ok"));
}

TEST_F(InProcessRun, ManyThreadsReportInFinishOrder) {
  EXPECT_TRUE(run(slow_then_quick, 2));
  // With two threads both tests start at about the same time, and b_quick returns at once while
  // a_slow still sleeps for 400 ms, so its line comes first.
  EXPECT_LT(out.text.find("test b_quick ... ok"), out.text.find("test a_slow ... ok"));
}

TEST_F(InProcessRun, LongRunningTestGetsOneWarningOnlyWithManyThreads) {
  runner::RunSettings settings;
  settings.warning_after = std::chrono::milliseconds(100);
  EXPECT_TRUE(run(slow_then_quick, 2, settings));
  const std::string warning = "test a_slow has been running for over 0.1 seconds\n";
  const auto first = out.text.find(warning);
  ASSERT_NE(first, std::string::npos) << out.text;
  EXPECT_EQ(out.text.find(warning, first + 1), std::string::npos);
  EXPECT_EQ(out.text.find("b_quick has been running"), std::string::npos);

  out.clear();
  EXPECT_TRUE(run(slow_then_quick, 1, settings));
  EXPECT_EQ(out.text.find("has been running"), std::string::npos) << out.text;
}

TEST_F(InProcessRun, CapturesTheTestAndTheThreadsItStarts) {
  const TestDescriptor table[] = {{.name = "prints_then_fails", .test = &prints_then_fails}};
  EXPECT_FALSE(run(table, 1));
  // The helper's text has no line end of its own; the newline after it opens the panic report. The
  // match stops at the parenthesis and leaves what the report puts inside it unchecked.
  const std::string block =
      "---- prints_then_fails stdout ----\nto cout to cerr from helper \n"
      "thread 'prints_then_fails' (";
  EXPECT_NE(out.text.find(block), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("failed here\n"), std::string::npos) << out.text;
}

// The terminate handlers the test and the thread it starts installed as they started.
std::atomic<std::terminate_handler> installed_by_worker{nullptr};
std::atomic<std::terminate_handler> installed_by_helper{nullptr};
std::optional<std::string> records_terminate_handlers() {
  installed_by_worker = runner::terminate_handler_installed_here();
  runner::Thread helper = runner::spawn_thread(
      [] { installed_by_helper = runner::terminate_handler_installed_here(); });
  (void)helper.join();  // it only records
  return std::nullopt;
}
[[noreturn]] void terminate_handler_of_the_test() { std::abort(); }

// MSVC's C runtime keeps a terminate handler per thread: a thread that did not install the abort
// path's would end without a report. Each worker and each runner::Thread installs its starter's,
// in a run of one thread and of many.
TEST_F(InProcessRun, EveryThreadItStartsInstallsItsStartersTerminateHandler) {
  const std::terminate_handler previous = std::set_terminate(terminate_handler_of_the_test);
  const TestDescriptor table[] = {{.name = "records", .test = &records_terminate_handlers}};
  for (const std::size_t threads : {1u, 2u}) {
    installed_by_worker = nullptr;
    installed_by_helper = nullptr;
    EXPECT_TRUE(run(table, threads)) << out.text;
    EXPECT_EQ(installed_by_worker.load(), &terminate_handler_of_the_test) << threads;
    EXPECT_EQ(installed_by_helper.load(), &terminate_handler_of_the_test) << threads;
  }
  std::set_terminate(previous);
}

TEST_F(InProcessRun, NoCaptureLeavesTheFailureSectionWithoutOutput) {
  const TestDescriptor table[] = {{.name = "prints_then_fails", .test = &prints_then_fails}};
  options.no_capture = true;
  // With capture off the test writes to the real streams, so GoogleTest redirects both for the
  // length of the run. This gives the test something to check and keeps the text out of the
  // self-test's own output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run(table, 1));
  const std::string printed = testing::internal::GetCapturedStdout();
  // The text is not needed, but the call ends the redirection of standard error. Left active, it
  // would swallow later output, and a second capture of the same stream would be a fatal error.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.text.find("---- prints_then_fails stdout ----"), std::string::npos) << out.text;
  // The failed test is still listed by name; only its output block is missing from the report.
  EXPECT_NE(out.text.find("\nfailures:\n    prints_then_fails\n"), std::string::npos) << out.text;
  EXPECT_NE(printed.find("to cout"), std::string::npos);
}

// Fails by returning a message instead of panicking.
std::optional<std::string> fails() { return std::string("no"); }

// Every variant of failure stops a fail-fast run: the test after it never starts.
std::atomic<bool> g_second_ran{false};
// Leaves a trace outside the report, so a fail-fast test can tell "never started" from "started
// but not reported". The flag is atomic because the body may run on another thread than the one
// that checks it.
std::optional<std::string> records_that_it_ran() {
  g_second_ran = true;
  return std::nullopt;
}

struct FailFastCase {
  const char* name;
  TestDescriptor first;
  // Turns on failing at the critical time. It is set only for the row whose test would otherwise
  // pass.
  bool ensure_time;
};
// GoogleTest prints the parameter when it describes a case. Without this operator it would fall
// back to dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FailFastCase& c) { return os << c.name; }

// TestWithParam would bring in a second testing::Test base beside the one InProcessRun already
// has, so only the parameter interface is added here.
class FailFast : public InProcessRun, public testing::WithParamInterface<FailFastCase> {};

TEST_P(FailFast, StopsTheRunAfterTheFirstFailure) {
  const FailFastCase& c = GetParam();
  const TestDescriptor table[] = {c.first, {.name = "b", .test = &records_that_it_ran}};
  options.fail_fast = true;
  if (c.ensure_time) {
    options.time_thresholds = runner::TimeThresholds{};
    options.time_thresholds->fail_on_excess = true;
  }
  // The flag is global and shared by every case of this suite, so it is cleared before each run.
  g_second_ran = false;
  // One thread is essential: the second test can start only after the first has its result. With
  // two threads both could be running before the failure is known.
  EXPECT_FALSE(run(table, 1));
  EXPECT_FALSE(g_second_ran.load());
  EXPECT_EQ(out.text.find("test b"), std::string::npos) << out.text;
  // The same count is expected for each row, so a passed time limit and a missing panic are added
  // to "failed" like a returned message.
  EXPECT_NE(out.text.find("0 passed; 1 failed;"), std::string::npos) << out.text;
}

// A test that runs until the test body lets it end, so that it is surely still running when
// the run ends. It ends by itself once its patience is over, so that a run that waits for it
// after all ends too, and the test fails on g_ended rather than hanging.
std::atomic<bool> g_may_end{false};
std::atomic<bool> g_ended{false};
std::optional<std::string> runs_until_released() {
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_may_end.load() && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_ended = true;
  return std::nullopt;
}

TEST_F(InProcessRun, FailFastSaysWhetherItLeftTestsRunning) {
  const TestDescriptor table[] = {{.name = "a", .test = &fails},
                                  {.name = "b", .test = &runs_until_released}};
  options.fail_fast = true;
  g_may_end = false;
  g_ended = false;
  EXPECT_FALSE(run(table, 2));
  EXPECT_TRUE(left_tests_running);
  EXPECT_FALSE(g_ended) << "the run waited for the test it left running";
  g_may_end = true;

  // One thread waits for every test it started.
  EXPECT_FALSE(run(table, 1));
  EXPECT_FALSE(left_tests_running);
  options.fail_fast = false;
  EXPECT_FALSE(run(table, 2));
  EXPECT_FALSE(left_tests_running);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FailFast,
    testing::Values(FailFastCase{"failed", {.name = "a", .test = &fails}, false},
                    FailFastCase{"failed_with_message",
                                 {.name = "a", .should_panic = ShouldPanic::yes(), .test = &quick},
                                 false},
                    // 400 ms is past a unit test's critical 100 ms.
                    FailFastCase{"time_limit_exceeded",
                                 {.name = "a", .kind = runner::TestKind::unit, .test = &slow},
                                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(InProcessRun, BenchWithoutTestIgnoresEveryTest) {
  const TestDescriptor table[] = {{.name = "a", .test = &fails}, {.name = "b", .test = &quick}};
  options.bench = true;
  options.tests_enabled = false;
  // The run passes although the table holds a test that would fail, because neither body is
  // executed: both rows are counted as ignored.
  EXPECT_TRUE(run(table, 2));
  EXPECT_NE(out.text.find("0 passed; 0 failed; 2 ignored; 0 measured;"), std::string::npos)
      << out.text;
}

TEST_F(InProcessRun, SummaryAddsUpToTheTable) {
  const TestDescriptor table[] = {{.name = "a", .test = &fails},
                                  {.name = "b", .test = &quick},
                                  {.name = "c", .ignore = true, .test = &quick},
                                  {.name = "d", .test = &quick}};
  // The filter removes one of four rows before the run is announced, so the report says 3 tests.
  // The ignored one is among them: 1 passed, 1 failed and 1 ignored make 3, and the filtered one
  // makes up the 4.
  options.skip = {"d"};
  EXPECT_FALSE(run(table, 2));
  EXPECT_NE(out.text.find("\nrunning 3 tests\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("1 passed; 1 failed; 1 ignored; 0 measured; 1 filtered out"),
            std::string::npos)
      << out.text;
}

// ---- the capture buffer: blocks that never move ----------------------------------------------

using runner::CapturedOutput;

TEST(CapturedOutput, EmptyOutputHoldsNoBlock) {
  CapturedOutput output;
  // Writing nothing must not allocate a block; otherwise pieces() would hold an empty one and
  // output that is really empty would look as if something were there.
  output.append("");
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(output.pieces().empty());
  EXPECT_EQ(output.text(), "");
  runner::CaptureBuffer buffer;
  EXPECT_TRUE(runner::take_captured(buffer).pieces().empty());
}

// Writes that span blocks keep their bytes in order; a filled block never moves, and the blocks
// grow from the first size to the largest, so what is held stays within one block of the bytes.
TEST(CapturedOutput, WritesSpanningBlocksKeepTheBytesInPlaceAndInOrder) {
  CapturedOutput output;
  // Stops two bytes short of the first block's end, so the four bytes of "bcde" are split: "bc"
  // fills that block and "de" goes into the next.
  const std::string start(runner::capture_first_block_bytes - 2, 'a');
  output.append(start);
  // The address is taken before the later writes and compared after them, which would expose a
  // block that was reallocated or copied as the output grew.
  const char* const first_block = output.pieces().front().data();
  // Longer than three of the largest blocks, so the writes have to pass through the growing sizes
  // and reach the largest one.
  const std::string large(3 * runner::capture_block_bytes + 5, 'z');
  output.append("bcde");
  output.append(large);
  EXPECT_EQ(output.pieces().front().data(), first_block);
  EXPECT_EQ(output.size(), start.size() + 4 + large.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(output.bytes() == start + "bcde" + large);
  const auto pieces = output.pieces();
  // Follows the growth rule: each block has twice the capacity of the one before, up to
  // capture_block_bytes. Every block but the last must be exactly full, since a gap would mean
  // that space was given up; the last may be partly filled.
  std::size_t capacity = runner::capture_first_block_bytes;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].size(), capacity) << "block " << i;
    capacity = std::min(2 * capacity, runner::capture_block_bytes);
  }
  EXPECT_LE(pieces.back().size(), capacity);
}

// A character or an invalid sequence cut by a block boundary reads as in one string.
TEST(CapturedOutput, TextAcrossABlockBoundaryIsTheTextOfTheBytes) {
  const std::string sequences = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82x\xF0\x9F\x98\xFF";
  // The padding leaves exactly this many bytes free in the first block, so the boundary falls
  // after that many bytes of the sequences. At 1 only the first byte fits, at the full size
  // everything just fits, and every position between is tried once.
  for (std::size_t before = 1; before <= sequences.size(); ++before) {
    CapturedOutput output;
    output.append(std::string(runner::capture_first_block_bytes - before, 'a'));
    output.append(sequences);
    // The reference decodes the joined bytes in one go. Decoding each block by itself would turn a
    // character cut at the boundary into replacement characters.
    EXPECT_EQ(output.text(), text::utf8_lossy(output.bytes())) << before;
  }
}

// The output changes hands by moving its blocks: writes after that stay out of it.
TEST(CaptureBuffer, WritesAfterTheOutputWasTakenStayOutOfIt) {
  runner::CaptureBuffer buffer;
  runner::append_capture(buffer, "kept");
  const char* const held = buffer.output.pieces().front().data();
  const CapturedOutput taken = runner::take_captured(buffer);
  runner::append_capture(buffer, " late");
  EXPECT_EQ(taken.bytes(), "kept");
  // The same address before and after shows that the block itself was handed over and not copied.
  EXPECT_EQ(taken.pieces().front().data(), held);
  // Taking the output leaves the buffer usable but empty, so the late write is the only thing in
  // it.
  EXPECT_EQ(buffer.output.bytes(), " late");
}

// Fills the first block but one byte, then a thread it starts writes a two-byte character
// across the boundary.
std::optional<std::string> crosses_a_block() {
  std::cout << std::string(runner::capture_first_block_bytes - 1, 'a');
  runner::Thread helper = runner::spawn_thread([] { std::cout << "\xC3\xA9 from helper\n"; });
  (void)helper.join();  // it only prints
  // Written by the test's own thread once the helper is done, so the report must show the helper's
  // line between the two writes of this thread.
  std::cout << "after join\n";
  return std::string("failed");
}
// Fails without printing anything, for the case where a report must leave out the output part
// altogether.
std::optional<std::string> quiet_fails() { return std::string("failed"); }

struct CapturedReportCase {
  const char* label;
  runner::ReportFormat format;
  bool show_output;
  TestDescriptor test;
  std::string expected;  // a part of the report
};

TEST_F(InProcessRun, ReportsShowOutputAcrossBlocksAsWrittenAndEmptyOutputNot) {
  // Rebuilt from the same constant as the test's own output, so it stays right if the size of the
  // first block changes.
  const std::string crossed = std::string(runner::capture_first_block_bytes - 1, 'a') +
                              "\xC3\xA9 from helper\nafter join\n";
  const TestDescriptor crosses{.name = "crosses", .test = &crosses_a_block};
  // The first three rows put the same text through each format, escaped for JSON and wrapped in
  // CDATA for JUnit. The last two expect no trace of empty output: no "---- quiet stdout ----"
  // block and no "stdout" key.
  const std::vector<CapturedReportCase> cases = {
      {"pretty", runner::ReportFormat::pretty, false, crosses,
       "\n---- crosses stdout ----\n" + crossed + "\n\nfailures:\n"},
      {"json", runner::ReportFormat::json, false, crosses,
       "\"event\": \"failed\", \"stdout\": \"" + runner::json_escape(crossed) + "\" }\n"},
      {"junit", runner::ReportFormat::junit, false, crosses,
       "<failure type=\"assert\"/><system-out>" + runner::cdata_wrap(crossed) +
           "</system-out></testcase>"},
      {"pretty, passing and quiet",
       runner::ReportFormat::pretty,
       true,
       {.name = "quiet", .test = &quick},
       "\nsuccesses:\n\nsuccesses:\n    quiet\n"},
      {"json, failing and quiet",
       runner::ReportFormat::json,
       false,
       {.name = "quiet", .test = &quiet_fails},
       "{ \"type\": \"test\", \"name\": \"quiet\", \"event\": \"failed\" }\n"},
  };
  for (const CapturedReportCase& c : cases) {
    // Each row must find its text in its own report, not in one left by an earlier row.
    out.clear();
    options.format = c.format;
    options.show_output = c.show_output;
    // A table of one row. The result is not checked, because some rows pass and others fail by
    // design.
    run(std::span(&c.test, 1), 1);
    EXPECT_NE(out.text.find(c.expected), std::string::npos) << c.label << "\n" << out.text;
  }
}

// ---- where a panic was --------------------------------------------------------------------------

// Every compiler's form of a source file reads the same in a report: relative to the project's
// root, with forward slashes.
TEST(PanicLocation, IsShownRelativeToTheRootWithForwardSlashes) {
  struct Case {
    const char* file;
    const char* root;
    const char* shown;
  };
  // Rows with a drive letter ignore case, and the root may end in a slash. The root must match
  // whole directory names: "duplex probe" is a prefix of "duplex probe-old", but that file lies
  // outside it and keeps its full path.
  const Case cases[] = {
      // MSVC: absolute, backslashes, the drive letter in either case.
      {"C:\\src\\duplex probe\\tests\\duplex_probe.cpp", "C:/src/duplex probe",
       "tests/duplex_probe.cpp"},
      {"c:\\SRC\\duplex probe\\runner\\panic.cpp", "C:/src/duplex probe/", "runner/panic.cpp"},
      {"\\\\host\\share\\probe\\entry\\main.cpp", "//host/share/probe", "entry/main.cpp"},
      // GCC and Clang with the root mapped away already.
      {"tests/duplex_probe.cpp", "C:/src/duplex probe", "tests/duplex_probe.cpp"},
      {"/home/dev/probe/tests/duplex_probe.cpp", "/home/dev/probe", "tests/duplex_probe.cpp"},
      // Outside the root: the whole path, with forward slashes.
      {"C:\\src\\duplex probe-old\\tests\\x.cpp", "C:/src/duplex probe",
       "C:/src/duplex probe-old/tests/x.cpp"},
      {"D:\\vendor\\lib.hpp", "C:/src/duplex probe", "D:/vendor/lib.hpp"},
      // POSIX paths differ by case.
      {"/home/Dev/probe/tests/x.cpp", "/home/dev/probe", "/home/Dev/probe/tests/x.cpp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner::shown_source_file(c.file, c.root), c.shown) << c.file << " in " << c.root;
  }
}

// ---- the program: exit status, log file, fatal stops, the panic that cannot unwind ------------

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

const std::string sample_tables = selftest::program_path("sample_tables");

// Starts the program, by default the one with the sample tables, and waits for its end. Standard
// input is null so that the child cannot wait for input, and the two output streams are piped
// apart so that tests can tell which one a text went to.
ProgramRun run_program(std::vector<std::string> args, std::vector<platform::EnvOverride> env,
                       const std::string& program = sample_tables) {
  platform::Command command{program, std::move(args), std::move(env)};
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  auto output = platform::Child::spawn(command).wait_with_output();
  return {output.exit_code, output.out, output.err};
}

TEST(Program, FailingRunReportsCapturedOutputAndExits101) {
  // With one thread the tests run one after another, so it is certain which panic comes first and
  // carries the note. The override without a value is meant to keep a PROBE_BACKTRACE from the
  // surrounding environment out of the child.
  const auto run = run_program({"--test-threads", "1"}, {{"PROBE_BACKTRACE", std::nullopt}});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.out.find("\nrunning 9 tests\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test should_panic_ok - should panic ... ok\n"), std::string::npos);
  EXPECT_NE(run.out.find("test ignored_slow ... ignored, slow\n"), std::string::npos);
  // The first panic of the process carries the backtrace note; later ones do not.
  EXPECT_NE(run.out.find("---- panics stdout ----\nboom\n\nthread 'panics' ("), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(") panicked at selftest/programs/sample_tables.cpp:"), std::string::npos);
  const std::string note =
      "note: run with `PROBE_BACKTRACE=1` environment variable to display a backtrace\n";
  EXPECT_NE(run.out.find("it broke\n" + note), std::string::npos);
  // Three more panics are shown, of two more tests (one in a thread it started).
  EXPECT_NE(run.out.find("child failed\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("parent failed\n"), std::string::npos) << run.out;
  // The first and the last occurrence are the same place, so the note appears exactly once.
  EXPECT_EQ(run.out.find(note), run.out.rfind(note)) << run.out;
  EXPECT_NE(run.out.find("---- should_panic_not stdout ----\nhello from passes\nnote: test did "
                         "not panic as expected\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("from child thread\n"), std::string::npos);
  EXPECT_NE(run.out.find("joined: child failed\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" found non-string value: `int`"), std::string::npos);
  EXPECT_NE(run.out.find("test result: FAILED. 3 passed; 5 failed; 1 ignored; 0 measured; 0 "
                         "filtered out; finished in "),
            std::string::npos)
      << run.out;
  // Even what the tests print to standard error is captured and shown in the report on standard
  // output, so nothing may arrive here.
  EXPECT_EQ(run.err, "");
}

TEST(Program, PassingSelectionExitsZero) {
  // With --exact the filter must equal the whole name. One of the nine tests is left, and the
  // other eight are counted as filtered out.
  const auto run = run_program({"passes", "--exact"}, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 8 filtered out"),
            std::string::npos)
      << run.out;
}

TEST(Program, BenchmarkRunsOnceAsAPlainTestAndIsMeasuredWithBench) {
  const auto plain = run_program({"-q", "measures"}, {});
  EXPECT_EQ(plain.status, 0);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // output begins with the text. Quiet mode shows a dot in place of the test's own line.
  EXPECT_EQ(plain.out.rfind("\nrunning 1 test\n.\ntest result: ok. 1 passed; 0 failed; 0 ignored; "
                            "0 measured; 8 filtered out;",
                            0),
            0u)
      << plain.out;
  const auto measured = run_program({"--bench", "measures"}, {});
  EXPECT_EQ(measured.status, 0);
  EXPECT_NE(measured.out.find("test measures ... bench: "), std::string::npos) << measured.out;
  EXPECT_NE(measured.out.find(" ns/iter (+/- "), std::string::npos) << measured.out;
  // A measured benchmark is counted under "measured" and not under "passed", unlike in the plain
  // run above.
  EXPECT_NE(measured.out.find("0 passed; 0 failed; 0 ignored; 1 measured; 8 filtered out"),
            std::string::npos)
      << measured.out;
}

TEST(Program, LogFileIsTruncatedAndGetsOneLinePerResult) {
  const selftest::TempDir dir("log-test-");
  const fs::path log = dir / "run.log";
  std::ofstream(log) << "old content that must go\n";
  const auto run = run_program({"--logfile", platform::utf8_from_path(log), "--test-threads", "1",
                                "--exact", "ignored_slow", "panics", "passes", "should_panic_not"},
                               {});
  std::ifstream file(log, std::ios::binary);
  const std::string lines{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  file.close();
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "warning: `--logfile` is deprecated");
  EXPECT_EQ(lines,
            "ignored: slow ignored_slow\nfailed panics\nok passes\n"
            "failed: test did not panic as expected should_panic_not\n");
}

// A path longer than MAX_PATH (260 characters), which Windows takes only in its extended form:
// the log file is written there, and the directories around it are made and removed again.
TEST(Program, LogFileWithAPathOf300Characters) {
  const selftest::TempDir dir("log-test-");
  fs::path deep = dir;
  while (platform::utf8_from_path(deep).size() < 240) deep /= std::string(40, 'd');
  const std::size_t name_size = 300 - platform::utf8_from_path(deep / "x").size() + 1;
  const fs::path log = deep / (std::string(name_size - 4, 'l') + ".log");
  ASSERT_EQ(platform::utf8_from_path(log).size(), 300u);
  platform::create_directories(deep);
  const auto run =
      run_program({"--logfile", platform::utf8_from_path(log), "--exact", "passes"}, {});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string lines;
  EXPECT_NO_THROW(lines = platform::read_file(log));
  EXPECT_EQ(lines, "ok passes\n");
  platform::remove_tree(dir);  // the removal of such a tree is checked here too
  std::error_code error;
  EXPECT_FALSE(fs::exists(dir, error)) << "left behind: " << platform::utf8_from_path(dir);
}

#ifdef _WIN32
// The programs users run declare themselves long-path aware in their manifest, so that paths
// beyond MAX_PATH work without the extended form too where the machine allows it.
TEST(Program, ManifestDeclaresLongPathAwareness) {
  for (const char* program : {SELFTEST_PROBE, SELFTEST_SOAK}) {
    const std::wstring path = platform::path_from_utf8(program).wstring();
    const HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr) << program;
    // RT_MANIFEST (24), number 1: the manifest a program is started with.
    const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    std::string manifest;
    if (found != nullptr) {
      const HGLOBAL loaded = LoadResource(image, found);
      const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
      if (bytes != nullptr)
        manifest.assign(static_cast<const char*>(bytes), SizeofResource(image, found));
    }
    FreeLibrary(image);
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos)
        << program << ": " << (manifest.empty() ? "no manifest" : manifest);
  }
}
#endif

TEST(Program, LogFileThatCannotBeCreatedEndsTheRunBeforeAnyReport) {
  const auto run = run_program({"--logfile", "/no/such/dir/run.log"}, {});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("error: create log file /no/such/dir/run.log: "), std::string::npos)
      << run.err;
}

// An argument that is not valid text would name another file than the user gave: the program
// stops before parsing, creating nothing.
#ifdef _WIN32
// An unpaired surrogate cannot be written as UTF-8, so this start builds its own command line.
ProgramRun run_with_argument_not_text(const fs::path& log) {
  const std::wstring program = platform::path_from_utf8(sample_tables).wstring();
  const std::wstring line = L"\"" + program + L"\" --list --logfile \"" + log.wstring() + L"\"";
  const fs::path err_file = log.parent_path() / "err.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE err = CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = err;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  if (raw_start::create_process(program, line, startup, process) != 0) {
    CloseHandle(err);
    return {-2, "", "CreateProcessW failed"};
  }
  CloseHandle(err);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return {static_cast<int>(code), "", platform::read_file(err_file)};
}
#endif

TEST(Program, ArgumentThatIsNotTextStopsBeforeParsing) {
  const selftest::TempDir dir("execution-test-");
#ifdef _WIN32
  const fs::path log = dir /
                       L"a\xD800"
                       L"b.log";
  const ProgramRun run = run_with_argument_not_text(log);
#else
  const fs::path log = dir /
                       "a\xFF"
                       "b.log";
  const ProgramRun run = run_program({"--list", "--logfile", log.string()}, {});
#endif
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: argument 3 is not valid text\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "err.txt")
      left.push_back(platform::utf8_from_path(entry.path()));
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// The thread-count variable from the last value refused to the first accepted: 0 and 1, with
// and without the sign.
TEST(DefaultThreadCount, IsAPositiveDecimalNumber) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"0", std::nullopt}, {"+0", std::nullopt}, {"1", 1}, {"+1", 1}, {"4", 4}, {"+4", 4},
  };
  for (const auto& [text, expected] : cases) {
    const runner::EnvLookup env = [text = std::string(text)](const std::string& name) {
      return name == "PROBE_TEST_THREADS" ? std::optional(platform::EnvValue{text}) : std::nullopt;
    };
    if (expected) {
      EXPECT_EQ(runner::default_test_threads(env), *expected) << text;
    } else {
      EXPECT_THROW((void)runner::default_test_threads(env), runner::Panic) << text;
    }
  }
}

// --test-threads wins over the variable, which is then not even read: a bad value does not stop
// a run that names its thread count.
TEST(DefaultThreadCount, GivesWayToTheOption) {
  const runner::EnvLookup bad = [](const std::string& name) {
    return name == "PROBE_TEST_THREADS" ? std::optional(platform::EnvValue{"0"}) : std::nullopt;
  };
  runner::TestOptions options;
  options.test_threads = 3;
  EXPECT_EQ(runner::test_thread_count(options, bad), 3u);
  options.test_threads.reset();
  EXPECT_THROW((void)runner::test_thread_count(options, bad), runner::Panic);
}

// PROBE_MIN_STACK, held within what a test's thread needs at least and may take at most: both
// sides of each limit, the number too large for any word, and what is no number at all.
TEST(TestStack, IsTheVariableHeldWithinItsLimits) {
  constexpr std::size_t min = runner::min_test_stack;
  constexpr std::size_t max = runner::max_test_stack;
  constexpr std::size_t default_size = runner::default_test_stack;
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, default_size},
      {"", default_size},
      {"abc", default_size},
      {"-1", default_size},
      {"+262144", default_size},
      {"262144 ", default_size},
      {"0", min},
      {"1", min},
      {"16384", min},
      {std::to_string(min - 1), min},
      {std::to_string(min), min},
      {std::to_string(min + 1), min + 1},
      {"2097152", 2097152},
      {std::to_string(max - 1), max - 1},
      {std::to_string(max), max},
      {std::to_string(max + 1), max},
      {"18446744073709551615", max},
      {"18446744073709551616", max},
      {"99999999999999999999999999", max},
  };
  for (const auto& [text, expected] : cases) {
    const runner::EnvLookup env = [text = text](const std::string& name) {
      return name == "PROBE_MIN_STACK" && text ? std::optional(platform::EnvValue{*text})
                                               : std::nullopt;
    };
    EXPECT_EQ(runner::test_stack_size(env), expected) << text.value_or("unset");
  }
  EXPECT_EQ(min, std::size_t{256 * 1024});
  EXPECT_EQ(max, std::size_t{1024 * 1024 * 1024});
}

// The race on the smallest stack a test gets, and on the largest: a stack too small for it
// overflowed, and one too large for the system crashed the program under Wine. The race itself
// runs to its verdict (whichever it is: its 500 ms settle is not for a loaded machine), and the
// run to its summary.
TEST(Program, RaceRunsToItsEndWithEveryValueOfTheVariable) {
  for (const char* value : {"1", "16384", "18446744073709551615"}) {
    const auto run = run_program({}, {{"PROBE_MIN_STACK", value}}, SELFTEST_PROBE);
    EXPECT_TRUE(run.status == 0 || run.status == 101) << value << ":\n" << run.out << run.err;
    EXPECT_NE(run.out.find("\ntest result: "), std::string::npos) << value << ":\n" << run.out;
  }
}

TEST(Program, BadThreadCountStopsBeforeAnyReport) {
  // Zero, a negative number, a leading space and a word are all refused, and the message repeats
  // the value exactly as given.
  for (const char* value : {"0", "-2", " 4", "four"}) {
    const auto run = run_program({}, {{"PROBE_TEST_THREADS", value}});
    EXPECT_EQ(run.status, 101) << value;
    EXPECT_EQ(run.out, "") << value;
    EXPECT_NE(run.err.find(std::string("PROBE_TEST_THREADS is `") + value +
                           "`, should be a positive integer.\n"),
              std::string::npos)
        << run.err;
  }
  // A leading plus sign is accepted, so "+4" counts as a positive integer.
  EXPECT_EQ(run_program({"passes", "--exact"}, {{"PROBE_TEST_THREADS", "+4"}}).status, 0);
}

TEST(Program, EnsureTimeFailsTestsAtTheirCriticalTime) {
  // Both runs below share this environment and differ only in the time option, so the different
  // exit status comes from that option alone.
  const std::vector<platform::EnvOverride> env = {
      {"SAMPLE_TABLE", "timed"}, {"PROBE_ENABLE_UNSTABLE", "1"}, {"PROBE_TIME_UNIT", "10,100"}};
  const auto ensured = run_program({"-Zunstable-options", "--ensure-time"}, env);
  EXPECT_EQ(ensured.status, 101);
  EXPECT_NE(ensured.out.find("test sleeps_unit ... FAILED (time limit exceeded) <"),
            std::string::npos)
      << ensured.out;
  EXPECT_NE(ensured.out.find("test sleeps_other ... ok <"), std::string::npos) << ensured.out;
  // Panicking as expected passes the test, and its time still counts.
  EXPECT_NE(
      ensured.out.find("test sleeps_then_panics - should panic ... FAILED (time limit exceeded) <"),
      std::string::npos)
      << ensured.out;
  EXPECT_NE(ensured.out.find("\nfailures (time limit exceeded):\n"), std::string::npos);

  // Reporting shows the times without judging them, so the same slow tests now pass and the
  // program exits with zero.
  const auto reported = run_program({"-Zunstable-options", "--report-time"}, env);
  EXPECT_EQ(reported.status, 0) << reported.out;
}

// The whole program under fail-fast: a failure while another test runs ends it at once, with
// the failure and the summary reported and status 101, without waiting for the running test,
// which would run until released, and without the end of a normal return from main, whose
// static destructors would take away what that test still uses. Should the program wait after
// all, it is released once the test's patience is over (well inside this program's time limit),
// and says so.
TEST(Program, FailFastEndsTheProgramWhileAnotherTestStillRuns) {
  const selftest::TempDir dir("fail-fast-");
  const fs::path release = dir / "release";
  platform::Command command{sample_tables,
                            {"--test-threads", "2", "-Zunstable-options", "--fail-fast"},
                            {{"SAMPLE_TABLE", "fail_fast"},
                             {"PROBE_ENABLE_UNSTABLE", "1"},
                             {"RELEASE_FILE", platform::utf8_from_path(release)}}};
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended; })) {
      platform::write_file(release, "");
    }
  });
  const platform::Output output = platform::Child::spawn(command).wait_with_output();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
  }
  changed.notify_all();
  watchdog.join();
  const bool released = fs::exists(release);

  EXPECT_FALSE(released) << "the program waited for the running test";
  EXPECT_EQ(output.exit_code, 101) << output.out << output.err;
  EXPECT_NE(output.out.find("\nrunning 2 tests\n"), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("test fails_while_the_other_runs ... FAILED\n"), std::string::npos)
      << output.out;
  EXPECT_NE(output.out.find("failed while another test runs\n"), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
                            "filtered out; finished in "),
            std::string::npos)
      << output.out;
  EXPECT_EQ(output.out.find("runs_until_released"), std::string::npos) << output.out;
  EXPECT_EQ(output.err.find("static objects destroyed"), std::string::npos) << output.err;
  EXPECT_EQ(output.out.find("released\n"), std::string::npos) << output.out;
}

// What the test printed goes to standard output, the panic report to standard error.
TEST(Program, PanicThatCannotUnwindShowsCapturedOutputAndAborts) {
  const auto run = run_program({}, {{"SAMPLE_TABLE", "abort"}});
  EXPECT_NE(run.status, 0);
  // A status of 101 would mean that the runner finished and reported a failure. The process has to
  // end abnormally instead; the exact value is left open because it differs between platforms.
  EXPECT_NE(run.status, 101);
  // Written block by block, the "é" split between two blocks among them.
  EXPECT_TRUE(run.out.ends_with(std::string(runner::capture_first_block_bytes - 1, '.') +
                                "\xC3\xA9 before the end\n"))
      << run.out;
  EXPECT_EQ(run.out.find("panicked"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("\nthread 'cannot_unwind' ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(") panicked at "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(":\ncannot unwind\n"), std::string::npos) << run.err;
}

// With capture off, what the test printed is on the process's standard output already, where a
// pipe or a file keeps it in the C runtime's buffer: the end flushes it, or it is lost with the
// process. The file is the program's own standard output, opened over it as it starts.
TEST(Program, PanicThatCannotUnwindWithCaptureOffKeepsWhatThePipeOrFileWasGiven) {
  const std::string printed =
      std::string(runner::capture_first_block_bytes - 1, '.') + "\xC3\xA9 before the end\n";
  const selftest::TempDir dir("no-capture-");
  const fs::path file = dir / "stdout.txt";
  for (const bool to_file : {false, true}) {
    std::vector<platform::EnvOverride> env = {{"SAMPLE_TABLE", "abort"}};
    if (to_file) env.push_back({"SAMPLE_STDOUT_FILE", platform::utf8_from_path(file)});
    const auto run = run_program({"--no-capture"}, env);
    const std::string out = to_file ? platform::read_file(file) : run.out;
    EXPECT_NE(run.status, 0) << to_file;
    EXPECT_NE(run.status, 101) << to_file;
    EXPECT_TRUE(out.ends_with(printed)) << (to_file ? "to a file:\n" : "to a pipe:\n") << out;
    EXPECT_NE(run.err.find(":\ncannot unwind\n"), std::string::npos) << run.err;
  }
}

// However a thread dies badly, the process ends alike whichever C runtime is linked: with the one
// status of an abnormal end (Windows: 3; POSIX: killed by SIGABRT), nothing after the report, and
// no SIGABRT handler of the program's own run (abort() runs it on every runtime; msvcrt's then
// adds its message and Windows' own C runtime calls Windows Error Reporting).
TEST(Program, EveryAbnormalEndEndsTheProcessOneWayAfterTheReport) {
  const std::string no_backtrace_note =
      "note: run with `PROBE_BACKTRACE=1` environment variable to display a backtrace\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* table;
    std::string report_end;
  };
  const Case cases[] = {
      {"a panic that cannot unwind", {}, "abort", "\ncannot unwind\n" + no_backtrace_note},
      {"the same with capture off",
       {"--no-capture"},
       "abort",
       "\ncannot unwind\n" + no_backtrace_note},
      {"a stack overflow",
       {"overflows", "--exact"},
       "overflow",
       "\nthread 'overflows' has overflowed its stack\nfatal runtime error: stack overflow\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_program(c.args, {{"SAMPLE_TABLE", c.table},
                                                {"SAMPLE_ABORT_HANDLER", "1"},
                                                {"PROBE_BACKTRACE", std::nullopt}});
#ifdef _WIN32
    EXPECT_EQ(run.status, platform::abnormal_exit_status) << c.what;
#else
    EXPECT_EQ(run.status, -1) << c.what << ": not ended by a signal";
#endif
    EXPECT_TRUE(run.err.ends_with(c.report_end)) << c.what << ":\n" << run.err;
    EXPECT_EQ(run.err.find("SIGABRT handler"), std::string::npos) << c.what << ":\n" << run.err;
  }
}

// ---- stack overflow -----------------------------------------------------------------------------

// A thread whose stack overflows ends the process with a report naming it, whichever thread it
// is: a test's worker (with the smallest stack a test gets too), a thread the test started, the
// main thread (benchmarks run there).
struct OverflowCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::vector<platform::EnvOverride> env;
  // The name that the report must show for the thread whose stack overflowed.
  const char* thread;
};
std::ostream& operator<<(std::ostream& os, const OverflowCase& c) { return os << c.name; }

class StackOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(StackOverflow, IsReportedWithTheThreadsNameAndEndsTheProcessAbnormally) {
  const OverflowCase& c = GetParam();
  const ProgramRun run = run_program(c.args, c.env, c.program);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 101);
  EXPECT_TRUE(
      run.err.ends_with(std::string("\nthread '") + c.thread +
                        "' has overflowed its stack\nfatal runtime error: stack overflow\n"))
      << run.err;
}

// On POSIX the fault handler is the process's for every SIGSEGV; anything but an overflow must
// get the action it had before.
TEST(StackOverflowReport, OtherFaultsKeepTheirOwnEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows handler passes every other exception on; an unhandled one starts "
                  "Wine's debugger, which waits";
#else
  const ProgramRun run = run_program({"writes_through_null"}, {{"SAMPLE_TABLE", "overflow"}});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 101);
  EXPECT_EQ(run.err.find("overflowed"), std::string::npos) << run.err;
#endif
}

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflow,
                         testing::Values(OverflowCase{"worker",
                                                      sample_tables,
                                                      {"overflows", "--exact"},
                                                      {{"SAMPLE_TABLE", "overflow"}},
                                                      "overflows"},
                                         OverflowCase{"thread_a_test_started",
                                                      sample_tables,
                                                      {"overflows_in_a_thread"},
                                                      {{"SAMPLE_TABLE", "overflow"}},
                                                      "deep"},
                                         OverflowCase{"unnamed_thread",
                                                      sample_tables,
                                                      {"overflows_in_an_unnamed_thread"},
                                                      {{"SAMPLE_TABLE", "overflow"}},
                                                      "<unnamed>"},
                                         OverflowCase{"main_thread",
                                                      sample_tables,
                                                      {"--bench", "overflows_measured"},
                                                      {{"SAMPLE_TABLE", "overflow"}},
                                                      "main"},
                                         // The smallest stack holds the report.
                                         OverflowCase{"worker_with_the_smallest_stack",
                                                      sample_tables,
                                                      {"overflows", "--exact"},
                                                      {{"SAMPLE_TABLE", "overflow"},
                                                       {"PROBE_MIN_STACK", "1"}},
                                                      "overflows"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
