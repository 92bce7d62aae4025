// Running tests: workers, outcomes, the run loops, the summary and the log file.
#include "execution.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "abnormal_end.hpp"
#include "capture.hpp"
#include "log_file.hpp"
#include "platform/channel.hpp"
#include "platform/platform.hpp"
#include "report_text.hpp"
#include "runner/runner.hpp"

namespace runner {

// ---- outcomes ---------------------------------------------------------------------------------

namespace {

// How a test's entry point ended.
struct EntryPointEnd {
  bool panicked = false;  // panicked, or returned a failure text
  PanicPayload payload;
};

SourcePosition position_of(const TestDescriptor& desc) {
  if (desc.source_path.empty()) return unknown_position;
  return {std::string(desc.source_path), desc.start_line, desc.start_col};
}

EntryPointEnd call_entry_point(const TestDescriptor& desc) {
  try {
    if (desc.test != nullptr) {
      if (auto failure = desc.test()) return {true, {true, std::move(*failure), {}}};
    } else if (desc.bench != nullptr) {
      Bencher once(false);
      desc.bench(once);
    }
    return {};
  } catch (...) {
    return {true, classify_current_exception(position_of(desc))};
  }
}

}  // namespace

TestOutcome decide_outcome(const TestDescriptor& desc, bool panicked, const PanicPayload& payload,
                           std::optional<Duration> exec_time,
                           const std::optional<TimeThresholds>& thresholds) {
  const auto ok_within_limit = [&] {
    if (thresholds && thresholds->fail_on_excess && exec_time &&
        thresholds->is_critical(desc.kind, *exec_time)) {
      return TestOutcome::time_limit_exceeded();
    }
    return TestOutcome::ok();
  };
  const auto& expect = desc.should_panic;
  if (expect.mode == ShouldPanic::Mode::no) {
    return panicked ? TestOutcome::failed() : ok_within_limit();
  }
  if (!panicked) {
    std::string message = "test did not panic as expected";
    if (!desc.source_path.empty()) {
      message += " at " + std::string(desc.source_path) + ":" + std::to_string(desc.start_line) +
                 ":" + std::to_string(desc.start_col);
    }
    return TestOutcome::failed_with(std::move(message));
  }
  if (expect.mode == ShouldPanic::Mode::yes) return ok_within_limit();
  if (!payload.is_text) {
    return TestOutcome::failed_with(
        "expected panic with string value,\n found non-string value: `" + payload.type_name +
        "`\n     expected substring: " + runner::quoted(expect.expected));
  }
  if (payload.text.find(expect.expected) != std::string::npos) return ok_within_limit();
  return TestOutcome::failed_with("panic did not contain expected string\n      panic message: " +
                                  runner::quoted(payload.text) +
                                  "\n expected substring: " + runner::quoted(expect.expected));
}

// ---- the tally ----------------------------------------------------------------------------------

bool run_passed(const RunSummary& summary) { return summary.failed == 0; }

void record_result(RunSummary& summary, const TestDescriptor& desc, const TestOutcome& outcome,
                   CapturedOutput output) {
  TestWithOutput entry{desc, std::move(output)};
  switch (outcome.variant) {
    case TestOutcome::Variant::ok:
      ++summary.passed;
      summary.successes.push_back(std::move(entry));
      break;
    case TestOutcome::Variant::failed:
      ++summary.failed;
      summary.failures.push_back(std::move(entry));
      break;
    case TestOutcome::Variant::failed_with_message:
      ++summary.failed;
      entry.output.append("note: ");
      entry.output.append(outcome.message);
      summary.failures.push_back(std::move(entry));
      break;
    case TestOutcome::Variant::ignored:
      ++summary.ignored;
      summary.ignored_tests.push_back(std::move(entry));
      break;
    case TestOutcome::Variant::time_limit_exceeded:
      ++summary.failed;
      summary.time_failures.push_back(std::move(entry));
      break;
    case TestOutcome::Variant::benchmarked:
      ++summary.measured;
      summary.bench_metrics[std::string(desc.name)] = {outcome.samples.median(),
                                                       outcome.samples.deviation()};
      break;
  }
}

// ---- workers and the result channel -----------------------------------------------------------

namespace {

struct FinishedTest {
  std::size_t id = 0;
  TestDescriptor desc;
  TestOutcome outcome;
  std::optional<Duration> exec_time;
  CapturedOutput output;
};

// Many workers send, the run loop receives; it blocks, with a deadline only while a
// long-running warning is due.
using ResultChannel = platform::Channel<FinishedTest>;

// Read once: every test of a run gets the same stack.
std::size_t worker_stack_size() {
  static const std::size_t size = test_stack_size(process_env());
  return size;
}

FinishedTest run_worker_steps(std::size_t id, const TestDescriptor& desc, bool capture,
                              const std::optional<TimeThresholds>& thresholds) {
  auto buffer = make_capture_buffer();
  std::optional<Duration> exec_time;
  EntryPointEnd ending;
  {
    const CaptureScope capture_scope(capture ? buffer : nullptr);
    const auto start = std::chrono::steady_clock::now();
    ending = call_entry_point(desc);
    if (thresholds) exec_time = std::chrono::steady_clock::now() - start;
  }
  TestOutcome outcome =
      decide_outcome(desc, ending.panicked, ending.payload, exec_time, thresholds);
  return {id, desc, std::move(outcome), exec_time, take_captured(*buffer)};
}

struct RunningTest {
  TestDescriptor desc;
  std::optional<platform::NativeThread> thread;
  std::shared_ptr<std::atomic<bool>> worker_panicked;
};

// The tests of a many-thread run whose results have not been handled yet, by id.
using RunningTests = std::map<std::size_t, RunningTest>;

// Lets go of tests still running when a run ended early; true when a worker thread is among
// them.
bool abandon(RunningTests& running) {
  bool any_thread = false;
  for (auto& [id, test] : running) {
    if (test.thread) {
      test.thread->detach();
      any_thread = true;
    }
  }
  running.clear();
  return any_thread;
}

struct Dispatcher {
  std::shared_ptr<ResultChannel> channel;
  bool capture;
  bool as_ignored;
  std::optional<TimeThresholds> thresholds;

  RunningTest dispatch(std::size_t id, const TestDescriptor& desc) const {
    RunningTest running{desc, std::nullopt, std::make_shared<std::atomic<bool>>(false)};
    if (as_ignored || desc.ignore) {
      channel->send({id, desc, TestOutcome::ignored(), std::nullopt, {}});
      return running;
    }
    auto body = [id, desc, channel = channel, capture = capture, thresholds = thresholds,
                 panicked = running.worker_panicked, terminate = StartersTerminateHandler()] {
      terminate.install();
      const ThreadNameScope named(desc.name);
      const OverflowWatch overflow_watch(desc.name);
      try {
        channel->send(run_worker_steps(id, desc, capture, thresholds));
      } catch (...) {
        panicked->store(true);
      }
    };
    try {
      running.thread = platform::start_thread(body, worker_stack_size(), std::string(desc.name));
    } catch (const std::system_error& e) {
      panic("failed to spawn thread to run test: " + platform::describe(e));
    }
    if (!running.thread) {
      // The system is out of threads: run the test here instead.
      channel->send(run_worker_steps(id, desc, capture, thresholds));
    }
    return running;
  }
};

// ---- the log file -------------------------------------------------------------------------------

// The word a result line of the log file begins with.
std::string log_result_word(const TestDescriptor& desc, const TestOutcome& outcome) {
  switch (outcome.variant) {
    case TestOutcome::Variant::ok: return "ok";
    case TestOutcome::Variant::failed: return "failed";
    case TestOutcome::Variant::failed_with_message: return "failed: " + outcome.message;
    case TestOutcome::Variant::ignored:
      return desc.ignore_message ? "ignored: " + std::string(*desc.ignore_message) : "ignored";
    case TestOutcome::Variant::benchmarked: return bench_summary_text(outcome.samples);
    case TestOutcome::Variant::time_limit_exceeded: return "failed (time limit exceeded)";
  }
  return {};
}

// ---- the run loop -------------------------------------------------------------------------------

struct Run {
  const TestOptions& options;
  ReportWriter& writer;
  Dispatcher dispatcher;
  std::optional<LogFile> log;
  RunSummary summary;
  RunningTests& running;

  void handle_result(FinishedTest& result, bool worker_panicked) {
    if (worker_panicked && result.outcome.variant == TestOutcome::Variant::ok) {
      result.outcome = TestOutcome::failed_with("panicked after reporting success");
    }
    if (log) {
      std::string line =
          log_result_word(result.desc, result.outcome) + " " + std::string(result.desc.name);
      if (result.exec_time) line += time_suffix(*result.exec_time);
      log->write_line(line);
    }
    const TestDescriptor desc = as_reported(result.desc);
    writer.test_result(desc, result.outcome, result.exec_time, result.output, summary);
    record_result(summary, desc, result.outcome, std::move(result.output));
  }

  // A benchmark run as a plain test is reported as a plain test.
  TestDescriptor as_reported(const TestDescriptor& desc) const {
    TestDescriptor copy = desc;
    if (!options.bench) copy.bench = nullptr;
    return copy;
  }

  bool stops_run(const TestOutcome& outcome) const {
    return options.fail_fast && outcome.is_failure();
  }

  // Returns false when fail-fast stopped the run.
  bool one_thread_loop(const std::vector<TestDescriptor>& tests, std::size_t& next_id) {
    for (const auto& desc : tests) {
      writer.test_start(as_reported(desc));
      RunningTest test = dispatcher.dispatch(next_id++, desc);
      // A worker hands its result over as its last step, so once its thread has ended the
      // result waits in the channel: joining first blocks this thread once per test instead
      // of twice (for the result, then for the thread's end), with the same outcome.
      if (test.thread) test.thread->join();
      FinishedTest result = *dispatcher.channel->receive(std::nullopt);
      handle_result(result, test.worker_panicked->load());
      if (stops_run(result.outcome)) return false;
    }
    return true;
  }

  bool many_thread_loop(const std::vector<TestDescriptor>& tests, std::size_t& next_id,
                        const RunSettings& settings) {
    struct Warning {
      std::size_t id;
      TestDescriptor desc;
      std::chrono::steady_clock::time_point due;
    };
    std::deque<Warning> warnings;
    std::size_t next = 0;
    while (next < tests.size() || !running.empty()) {
      while (running.size() < settings.threads && next < tests.size()) {
        const TestDescriptor& desc = tests[next++];
        const auto due = std::chrono::steady_clock::now() + settings.warning_after;
        writer.test_start(as_reported(desc));
        const std::size_t id = next_id++;
        running.emplace(id, dispatcher.dispatch(id, desc));
        warnings.push_back({id, desc, due});
      }
      std::optional<FinishedTest> result;
      while (!result) {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (!warnings.empty()) deadline = warnings.front().due;
        result = dispatcher.channel->receive(deadline);
        const auto now = std::chrono::steady_clock::now();
        while (!warnings.empty() && warnings.front().due <= now) {
          if (running.contains(warnings.front().id)) {
            writer.test_timeout(as_reported(warnings.front().desc), settings.warning_after);
          }
          warnings.pop_front();
        }
      }
      auto node = running.extract(result->id);
      RunningTest& finished = node.mapped();
      if (finished.thread) finished.thread->join();
      handle_result(*result, finished.worker_panicked->load());
      // The tests still running are neither waited for nor reported.
      if (stops_run(result->outcome)) return false;
    }
    return true;
  }

  void run_benchmark(std::size_t id, const TestDescriptor& desc) {
    writer.test_start(desc);
    FinishedTest result{id, desc, TestOutcome::failed(), std::nullopt, {}};
    try {
      Bencher bencher(true);
      desc.bench(bencher);
      result.outcome = TestOutcome::benchmarked(bencher.samples());
    } catch (...) {
      // Reported by the classification; the outcome is a plain failure whatever was thrown.
      (void)classify_current_exception(position_of(desc));
    }
    handle_result(result, false);
  }
};

}  // namespace

std::size_t default_test_threads(const EnvLookup& env) {
  if (const auto value = env(env_names::test_threads)) {
    const auto number = value->valid ? parse_decimal(value->text) : DecimalNumber{};
    if (!number.value || *number.value == 0) {
      panic(std::string(env_names::test_threads) + " is `" + value->text +
            "`, should be a positive integer.");
    }
    return static_cast<std::size_t>(*number.value);
  }
  const unsigned processors = platform::logical_processor_count();
  return processors == 0 ? 1 : processors;
}

std::size_t test_stack_size(const EnvLookup& env) {
  const auto value = platform::valid_text(env(env_names::min_stack));
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return default_test_stack;
  }
  std::size_t bytes = max_test_stack;
  try {
    bytes = static_cast<std::size_t>(std::stoull(*value));
  } catch (const std::out_of_range&) {
    // A number beyond any stack: the largest.
  }
  return std::clamp(bytes, min_test_stack, max_test_stack);
}

std::size_t test_thread_count(const TestOptions& options, const EnvLookup& env) {
  return options.test_threads ? *options.test_threads : default_test_threads(env);
}

namespace {

// The run from the writer's first line to its last; whether it passed. Throws OutputError. The
// tests it leaves running (fail-fast) stay in `running`.
bool run_and_report(const TestOptions& options, const RunSelection& tests, ReportWriter& writer,
                    const RunSettings& settings, RunningTests& running) {
  Run run{options,
          writer,
          Dispatcher{std::make_shared<ResultChannel>(), !options.no_capture, !options.tests_enabled,
                     options.time_thresholds},
          std::nullopt,
          RunSummary{},
          running};
  run.summary.show_output = options.show_output;
  if (options.logfile) run.log.emplace(*options.logfile);
  const auto start = std::chrono::steady_clock::now();

  run.summary.filtered_out = tests.filtered_out;
  run.summary.total = tests.count();
  // Most tests pass: room for them all up front spares the copies of a growing list.
  run.summary.successes.reserve(tests.plain.size());
  writer.run_start(tests.count(), tests.shuffle_seed);

  std::size_t next_id = 0;
  const bool completed = settings.threads == 1
                             ? run.one_thread_loop(tests.plain, next_id)
                             : run.many_thread_loop(tests.plain, next_id, settings);
  if (completed) {
    for (const auto& desc : tests.benchmarks) run.run_benchmark(next_id++, desc);
  }
  run.summary.exec_time = std::chrono::steady_clock::now() - start;
  const bool passed = run_passed(run.summary);
  writer.run_finish(run.summary, passed);
  return passed;
}

}  // namespace

RunResult run_tests(const TestOptions& options, const RunSelection& tests, ReportWriter& writer,
                    const RunSettings& settings) {
  // Outlives the run, so that however the run ends, what it leaves running is known.
  RunningTests running;
  RunResult result;
  try {
    result.passed = run_and_report(options, tests, writer, settings, running);
  } catch (const OutputError& error) {
    result.output_error = error;
  } catch (const Panic&) {
    // A panic of this thread (a worker that could not start): its report is out already.
  }
  result.left_tests_running = abandon(running);
  return result;
}

}  // namespace runner
