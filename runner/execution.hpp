// Running a selected set of tests: dispatching each on a worker thread, turning the way it
// ended into an outcome, the run loops, the summary and the log file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "env.hpp"
#include "options.hpp"
#include "panic.hpp"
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

// Whether a worker thread is still running a test (fail-fast leaves them behind).
bool workers_still_running();

// The outcome of a test that ended as described (a returned failure text counts as a panic
// with that text), applying should_panic and, with fail_on_excess, the time limit.
TestOutcome decide_outcome(const TestDescriptor& desc, bool panicked, const PanicPayload& payload,
                           std::optional<Duration> exec_time,
                           const std::optional<TimeThresholds>& thresholds);

// The thread count when --test-threads is absent: PROBE_TEST_THREADS, else the processors.
std::size_t default_test_threads(const EnvLookup& env);

}  // namespace runner
