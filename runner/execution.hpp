// Running a selected set of tests: dispatching each on a worker thread, turning the way it
// ended into an outcome, the run loops, the summary and the log file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "env.hpp"
#include "options.hpp"
#include "output_error.hpp"
#include "panic.hpp"
#include "runner/records.hpp"
#include "selection.hpp"

namespace runner {

// How a run goes, beyond its options.
struct RunSettings {
  // How many tests run at once (test_thread_count); one runs them in order on one worker at a
  // time, more run them side by side.
  std::size_t threads = 1;
  // When a still-running test gets its long-running warning (many-thread runs only).
  Duration warning_after = std::chrono::seconds(60);
};

// How a run ended.
struct [[nodiscard]] RunResult {
  // The run finished and no test failed. False too when the run ended by a panic of the calling
  // thread (a bad variable, a worker that could not start), whose report is out already.
  bool passed = false;
  // The failed write of a report or of the log file that ended the run at once; the run was
  // then not finished (no summary was written).
  std::optional<OutputError> output_error;
  // The run ended while tests were still running on worker threads that nobody waits for:
  // fail-fast stopped it, or an output error did. Those threads go on using the process's
  // state, so the process must end without destroying it.
  bool left_tests_running = false;
};

// Runs the selected tests as the options and settings say, reporting through `writer`: from
// run_start to run_finish, unless an output error ends the run before.
RunResult run_tests(const TestOptions& options, const RunSelection& tests, ReportWriter& writer,
                    const RunSettings& settings);

// Whether a finished run passed: no test failed (ignored tests and an empty run pass). The one
// place this is decided; report formats only show it.
[[nodiscard]] bool run_passed(const RunSummary& summary);

// Counts a handled result and files the test with its captured output in the summary's list of
// its outcome; a failure with a message gets "note: " and the message after its last byte.
void record_result(RunSummary& summary, const TestDescriptor& desc, const TestOutcome& outcome,
                   CapturedOutput output);

// The outcome of a test that ended as described (a returned failure text counts as a panic
// with that text), applying should_panic and, with fail_on_excess, the time limit.
TestOutcome decide_outcome(const TestDescriptor& desc, bool panicked, const PanicPayload& payload,
                           std::optional<Duration> exec_time,
                           const std::optional<TimeThresholds>& thresholds);

// The stack of each test's thread, in bytes: PROBE_MIN_STACK, a decimal number, held within
// what the race and the stack overflow report need at least (Windows' smallest thread of the
// platform layer, whose overflow report keeps 64 KiB in reserve, holds them both on every
// system) and the most a thread should reserve; any other value, or none, gives the default.
inline constexpr std::size_t default_test_stack = std::size_t{2} << 20;  // 2 MiB
inline constexpr std::size_t min_test_stack = std::size_t{256} << 10;    // 256 KiB
inline constexpr std::size_t max_test_stack = std::size_t{1} << 30;      // 1 GiB
[[nodiscard]] std::size_t test_stack_size(const EnvLookup& env);

// The thread count when --test-threads is absent: PROBE_TEST_THREADS, else the processors. A
// bad value of the variable panics.
std::size_t default_test_threads(const EnvLookup& env);

// The thread count of a run: --test-threads when given (the variable is then not read), else
// default_test_threads.
[[nodiscard]] std::size_t test_thread_count(const TestOptions& options, const EnvLookup& env);

}  // namespace runner
