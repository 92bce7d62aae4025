// Running a selected set of tests: workers, capture, outcomes, the summary and the log file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "options.hpp"
#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

struct RunSettings {
  // When a still-running test gets its long-running warning (many-thread runs only).
  Duration warning_after = std::chrono::seconds(60);
};

// Runs the tests the options select from `table` (already in name order), reporting through
// `out`. Returns whether no test failed. Throws OutputError when a report or log write fails.
// `output_is_terminal` feeds the colour decision.
bool run_tests(const TestOptions& options, std::span<const TestDescriptor> table,
               ConsoleOutput& out, bool output_is_terminal, const EnvLookup& env,
               const RunSettings& settings = {});

// How a caught exception reads as a panic payload.
struct PanicPayload {
  bool is_text = true;
  std::string text;       // the message, when is_text
  std::string type_name;  // the payload's type, otherwise
};

// The outcome of a test that ended as described (a returned failure text counts as a panic
// with that text), applying should_panic and, with fail_on_excess, the time limit.
TestOutcome decide_outcome(const TestDescriptor& desc, bool panicked, const PanicPayload& payload,
                           std::optional<Duration> exec_time,
                           const std::optional<TimeThresholds>& thresholds);

// Builds the report writer of a run.
std::unique_ptr<ReportWriter> make_report_writer(const TestOptions& options, ConsoleOutput& out,
                                                 bool use_colour, std::size_t name_width,
                                                 bool multi_threaded);

// The thread count when --test-threads is absent: PROBE_TEST_THREADS, else the processors.
std::size_t default_test_threads(const EnvLookup& env);

// Sends everything the current thread writes through std::cout, std::cerr and std::clog to
// its capture target while it has one; installed once per process.
void install_capture_hooks();

// What a thread's capture receives. Shared by a test's worker and the threads it starts.
struct CaptureBuffer;
std::shared_ptr<CaptureBuffer> make_capture_buffer();
void set_capture_target(std::shared_ptr<CaptureBuffer> target);
std::string captured_bytes(CaptureBuffer& buffer);

}  // namespace runner
