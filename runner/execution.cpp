// Running tests: panics and their reports, per-thread output capture, the thread facility, the
// worker threads, outcomes, the run loop, the summary, the log file and the exit status.
#include "execution.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "console_report.hpp"
#include "machine_report.hpp"
#include "platform/backtrace.hpp"
#include "platform/platform.hpp"
#include "quote.hpp"
#include "runner/runner.hpp"
#include "selection.hpp"

namespace runner {

// ---- thread identity and capture ------------------------------------------------------------

struct CaptureBuffer {
  std::mutex mutex;
  std::string bytes;
};

namespace {

thread_local std::shared_ptr<CaptureBuffer> t_capture;
thread_local std::string t_thread_name;
std::atomic<std::thread::id> g_main_thread{};

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (std::this_thread::get_id() == g_main_thread.load()) return "main";
  return "<unnamed>";
}

void append_capture(CaptureBuffer& buffer, std::string_view bytes) {
  std::lock_guard lock(buffer.mutex);
  buffer.bytes.append(bytes);
}

// Sits in front of the original buffer of std::cout, std::cerr and std::clog. It keeps no
// buffer of its own, so every write is routed by the thread that makes it.
class RoutingStreamBuf : public std::streambuf {
 public:
  explicit RoutingStreamBuf(std::streambuf* original) : original_(original) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (const auto& target = t_capture) {
      append_capture(*target, std::string_view(text, static_cast<std::size_t>(count)));
      return count;
    }
    return original_->sputn(text, count);
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  int sync() override { return t_capture ? 0 : original_->pubsync(); }

 private:
  std::streambuf* original_;
};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Where a panic report goes: the thread's capture target, else standard error.
void write_report_text(std::string_view text) {
  if (const auto& target = t_capture) {
    append_capture(*target, text);
  } else {
    write_stderr(text);
  }
}

bool backtrace_enabled() {
  const auto value = platform::env_text(env_names::backtrace);
  return value && *value != "0";
}

std::atomic<bool> g_first_panic{true};

}  // namespace

void install_capture_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) {
      // Owned for the rest of the process: the streams outlive every static destructor.
      stream->rdbuf(new RoutingStreamBuf(stream->rdbuf()));
    }
  });
}

std::shared_ptr<CaptureBuffer> make_capture_buffer() { return std::make_shared<CaptureBuffer>(); }

void set_capture_target(std::shared_ptr<CaptureBuffer> target) { t_capture = std::move(target); }

std::string captured_bytes(CaptureBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return buffer.bytes;
}

// ---- panics ----------------------------------------------------------------------------------

struct SourcePosition {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

namespace {

void write_panic_report(std::string_view message, const SourcePosition& where) {
  std::string report = "\nthread '" + current_thread_name() + "' (" +
                       std::to_string(platform::current_thread_id()) + ") panicked at " +
                       where.file + ":" + std::to_string(where.line) + ":" +
                       std::to_string(where.column) + ":\n" + std::string(message) + "\n";
  if (backtrace_enabled()) {
    report += "stack backtrace:\n";
    int index = 0;
    for (const auto& frame : platform::stack_trace()) {
      report += "  " + std::to_string(index++) + ": " + frame + "\n";
    }
  } else if (g_first_panic.exchange(false)) {
    report += "note: run with `" + std::string(env_names::backtrace) +
              "=1` environment variable to display a backtrace\n";
  }
  write_report_text(report);
}

const char* const k_non_text_payload = "<non-text panic payload>";

std::string demangled_type_name(const std::type_info& type) {
#if defined(__GNUC__)
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    std::string result(name);
    std::free(name);
    return result;
  }
#endif
  return type.name();
}

}  // namespace

[[noreturn]] void panic(std::string message, std::source_location where) {
  write_panic_report(message, {where.file_name(), where.line(), where.column()});
  throw Panic{std::move(message)};
}

namespace {

// Classifies the exception being handled. Panics raised through panic() have reported
// themselves already; anything else thrown is reported here, at `where`.
PanicPayload classify_current_exception(const SourcePosition& where) {
  PanicPayload payload;
  bool reported = false;
  try {
    throw;
  } catch (const Panic& p) {
    payload.text = p.message;
    reported = true;
  } catch (const std::string& s) {
    payload.text = s;
  } catch (const char* s) {
    payload.text = s != nullptr ? s : "";
  } catch (const std::exception& e) {
    payload.text = e.what();
  } catch (...) {
    payload.is_text = false;
#if defined(__GNUC__)
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      payload.type_name = demangled_type_name(*type);
    }
#endif
    if (payload.type_name.empty()) payload.type_name = "unknown type";
  }
  if (!reported) write_panic_report(payload.is_text ? payload.text : k_non_text_payload, where);
  return payload;
}

// A panic that cannot unwind ends the process here. Unless capture is off, what the thread
// captured (its panic report included, when it came through panic()) goes to standard output
// first, so it is not lost with the process.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    if (auto target = std::exchange(t_capture, nullptr)) {
      std::unique_lock lock(target->mutex, std::try_to_lock);
      if (lock.owns_lock()) {
        std::fwrite(target->bytes.data(), 1, target->bytes.size(), stdout);
        std::fflush(stdout);
      }
    }
    if (std::current_exception()) {
      try {
        throw;
      } catch (const Panic&) {
        // Reported when it was raised.
      } catch (...) {
        const auto payload = classify_current_exception({"<unknown>", 0, 0});
        (void)payload;
      }
    } else {
      write_panic_report("the process cannot unwind and aborts", {"<unknown>", 0, 0});
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---- the thread facility --------------------------------------------------------------------

struct Thread::Shared {
  std::mutex mutex;
  std::optional<std::string> panic_message;
};

Thread& Thread::operator=(Thread&& other) noexcept {
  if (thread_.joinable()) thread_.detach();
  shared_ = std::move(other.shared_);
  thread_ = std::move(other.thread_);
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> Thread::join() {
  if (thread_.joinable()) thread_.join();
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->panic_message;
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool Thread::joinable() const { return thread_.joinable(); }

Thread spawn_thread(std::function<void()> body, std::string name) {
  Thread thread;
  thread.shared_ = std::make_shared<Thread::Shared>();
  // The new thread writes where its starter writes.
  thread.thread_ = std::thread([shared = thread.shared_, target = t_capture,
                                body = std::move(body), name = std::move(name)] {
    t_capture = target;
    t_thread_name = name;
    try {
      body();
    } catch (...) {
      auto payload = classify_current_exception({"<unknown>", 0, 0});
      std::lock_guard lock(shared->mutex);
      shared->panic_message = payload.is_text ? payload.text : k_non_text_payload;
    }
  });
  return thread;
}

// ---- benchmarks -------------------------------------------------------------------------------

namespace {
constexpr int k_bench_samples = 50;
constexpr int k_bench_iterations_per_sample = 100;
}  // namespace

void Bencher::iter(const std::function<void()>& body) {
  if (!measure_) {
    body();
    return;
  }
  ns_per_iter_.clear();
  for (int sample = 0; sample < k_bench_samples; ++sample) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k_bench_iterations_per_sample; ++i) body();
    const auto elapsed = std::chrono::duration<double, std::nano>(
        std::chrono::steady_clock::now() - start);
    ns_per_iter_.push_back(elapsed.count() / k_bench_iterations_per_sample);
  }
}

BenchSamples Bencher::samples() const {
  BenchSamples result;
  result.ns_per_iter = ns_per_iter_;
  const double median = result.median();
  if (bytes_ != 0 && median > 0) {
    // bytes per nanosecond * 1000 = MB per second
    result.mb_per_second = static_cast<std::uint64_t>(static_cast<double>(bytes_) * 1000.0 / median);
  }
  return result;
}


// ---- outcomes ---------------------------------------------------------------------------------

namespace {

// How a test's entry point ended.
struct Ending {
  bool panicked = false;  // panicked, or returned a failure text
  PanicPayload payload;
};

SourcePosition position_of(const TestDescriptor& desc) {
  if (desc.source_path.empty()) return {"<unknown>", 0, 0};
  return {std::string(desc.source_path), desc.start_line, desc.start_col};
}

Ending call_entry_point(const TestDescriptor& desc) {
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
    return TestOutcome::failed_with("expected panic with string value,\n found non-string value: `" +
                                    payload.type_name + "`\n     expected substring: " +
                                    runner::quoted(expect.expected));
  }
  if (payload.text.find(expect.expected) != std::string::npos) return ok_within_limit();
  return TestOutcome::failed_with("panic did not contain expected string\n      panic message: " +
                                  runner::quoted(payload.text) +
                                  "\n expected substring: " + runner::quoted(expect.expected));
}

// ---- workers and the result channel -----------------------------------------------------------

namespace {

struct FinishedTest {
  std::size_t id = 0;
  TestDescriptor desc;
  TestOutcome outcome;
  std::optional<Duration> exec_time;
  std::string output;
};

// Many workers send, the run loop receives; it blocks, with a deadline only while a
// long-running warning is due.
class ResultChannel {
 public:
  void send(FinishedTest result) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(result));
    }
    ready_.notify_one();
  }

  std::optional<FinishedTest> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto has_result = [this] { return !queue_.empty(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, has_result)) return std::nullopt;
    } else {
      ready_.wait(lock, has_result);
    }
    FinishedTest result = std::move(queue_.front());
    queue_.pop_front();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FinishedTest> queue_;
};

// Workers still running; with fail-fast the process ends without waiting for them.
std::atomic<int> g_live_workers{0};

std::size_t worker_stack_size() {
  static const std::size_t size = [] {
    const auto value = platform::env_text(env_names::min_stack);
    if (value && !value->empty() &&
        value->find_first_not_of("0123456789") == std::string::npos) {
      try {
        return static_cast<std::size_t>(std::stoull(*value));
      } catch (const std::out_of_range&) {
      }
    }
    return std::size_t{2 * 1024 * 1024};
  }();
  return size;
}

FinishedTest run_worker_steps(std::size_t id, const TestDescriptor& desc, bool capture,
                              const std::optional<TimeThresholds>& thresholds) {
  auto buffer = make_capture_buffer();
  if (capture) t_capture = buffer;
  const auto start = std::chrono::steady_clock::now();
  const Ending ending = call_entry_point(desc);
  std::optional<Duration> exec_time;
  if (thresholds) exec_time = std::chrono::steady_clock::now() - start;
  t_capture = nullptr;
  TestOutcome outcome = decide_outcome(desc, ending.panicked, ending.payload, exec_time, thresholds);
  return {id, desc, std::move(outcome), exec_time, captured_bytes(*buffer)};
}

struct RunningTest {
  TestDescriptor desc;
  std::optional<platform::NativeThread> thread;
  std::shared_ptr<std::atomic<bool>> worker_panicked;
};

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
                 panicked = running.worker_panicked] {
      t_thread_name = std::string(desc.name);
      try {
        channel->send(run_worker_steps(id, desc, capture, thresholds));
      } catch (...) {
        panicked->store(true);
      }
      g_live_workers.fetch_sub(1);
    };
    g_live_workers.fetch_add(1);
    try {
      running.thread = platform::start_thread(body, worker_stack_size(), std::string(desc.name));
    } catch (const std::system_error& e) {
      g_live_workers.fetch_sub(1);
      panic("failed to spawn thread to run test: " + platform::describe(e));
    }
    if (!running.thread) {
      // The system is out of threads: run the test here instead.
      g_live_workers.fetch_sub(1);
      channel->send(run_worker_steps(id, desc, capture, thresholds));
    }
    return running;
  }
};

// ---- the log file -------------------------------------------------------------------------------

std::string log_result_word(const TestDescriptor& desc, const TestOutcome& outcome);

// ---- the run loop -------------------------------------------------------------------------------

struct Run {
  const TestOptions& options;
  ReportWriter& writer;
  Dispatcher dispatcher;
  std::optional<LogFile> log;
  RunSummary summary;

  void handle_result(FinishedTest& result, bool worker_panicked) {
    if (worker_panicked && result.outcome.kind == TestOutcome::Kind::ok) {
      result.outcome = TestOutcome::failed_with("panicked after reporting success");
    }
    if (log) {
      std::string line = log_result_word(result.desc, result.outcome) + " " +
                         std::string(result.desc.name);
      if (result.exec_time) line += " <" + seconds_text(*result.exec_time, 3) + "s>";
      log->write_line(line);
    }
    writer.test_result(shown(result.desc), result.outcome, result.exec_time, result.output,
                       summary);
    record(result);
  }

  void record(FinishedTest& result) {
    TestWithOutput entry{shown(result.desc), std::move(result.output)};
    switch (result.outcome.kind) {
      case TestOutcome::Kind::ok:
        ++summary.passed;
        summary.successes.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::failed:
        ++summary.failed;
        summary.failures.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::failed_with_message:
        ++summary.failed;
        entry.output += "note: " + result.outcome.message;
        summary.failures.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::ignored:
        ++summary.ignored;
        summary.ignored_tests.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::time_limit_exceeded:
        ++summary.failed;
        summary.time_failures.push_back(std::move(entry));
        break;
      case TestOutcome::Kind::benchmarked:
        ++summary.measured;
        summary.bench_metrics[std::string(result.desc.name)] = {
            result.outcome.samples.median(), result.outcome.samples.deviation()};
        break;
    }
  }

  // A benchmark run as a plain test is reported as a plain test.
  TestDescriptor shown(const TestDescriptor& desc) const {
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
      writer.test_start(shown(desc));
      RunningTest running = dispatcher.dispatch(next_id++, desc);
      FinishedTest result = *dispatcher.channel->receive(std::nullopt);
      if (running.thread) running.thread->join();
      handle_result(result, running.worker_panicked->load());
      if (stops_run(result.outcome)) return false;
    }
    return true;
  }

  bool many_thread_loop(const std::vector<TestDescriptor>& tests, std::size_t& next_id,
                        std::size_t threads, Duration warning_after) {
    struct Warning {
      std::size_t id;
      TestDescriptor desc;
      std::chrono::steady_clock::time_point due;
    };
    std::map<std::size_t, RunningTest> running;
    std::deque<Warning> warnings;
    std::size_t next = 0;
    while (next < tests.size() || !running.empty()) {
      while (running.size() < threads && next < tests.size()) {
        const TestDescriptor& desc = tests[next++];
        const auto due = std::chrono::steady_clock::now() + warning_after;
        writer.test_start(shown(desc));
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
          if (running.count(warnings.front().id) != 0) {
            writer.test_timeout(shown(warnings.front().desc));
          }
          warnings.pop_front();
        }
      }
      auto node = running.extract(result->id);
      RunningTest& finished = node.mapped();
      if (finished.thread) finished.thread->join();
      handle_result(*result, finished.worker_panicked->load());
      if (stops_run(result->outcome)) {
        // The tests still running are neither waited for nor reported.
        for (auto& [id, other] : running) {
          if (other.thread) other.thread->detach();
        }
        return false;
      }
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
      (void)classify_current_exception(position_of(desc));
    }
    handle_result(result, false);
  }
};

std::string log_result_word(const TestDescriptor& desc, const TestOutcome& outcome) {
  switch (outcome.kind) {
    case TestOutcome::Kind::ok: return "ok";
    case TestOutcome::Kind::failed: return "failed";
    case TestOutcome::Kind::failed_with_message: return "failed: " + outcome.message;
    case TestOutcome::Kind::ignored:
      return desc.ignore_message ? "ignored: " + std::string(*desc.ignore_message) : "ignored";
    case TestOutcome::Kind::benchmarked: return bench_summary_text(outcome.samples);
    case TestOutcome::Kind::time_limit_exceeded: return "failed (time limit exceeded)";
  }
  return {};
}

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

std::unique_ptr<ReportWriter> make_report_writer(const TestOptions& options, ConsoleOutput& out,
                                                 bool colour, std::size_t name_width,
                                                 bool multi_threaded) {
  switch (options.format) {
    case ReportFormat::pretty:
      return std::make_unique<PrettyReportWriter>(out, colour, name_width, multi_threaded,
                                                  options.time_thresholds);
    case ReportFormat::terse:
      return std::make_unique<TerseReportWriter>(out, colour, name_width, multi_threaded);
    case ReportFormat::json: return std::make_unique<JsonReportWriter>(out);
    case ReportFormat::junit: return std::make_unique<JunitReportWriter>(out);
  }
  return nullptr;
}

bool run_tests(const TestOptions& options, std::span<const TestDescriptor> table,
               ConsoleOutput& out, bool output_is_terminal, const EnvLookup& env,
               const RunSettings& settings) {
  const auto thread_count = [&] {
    return options.test_threads ? *options.test_threads : default_test_threads(env);
  };
  std::size_t name_width = 0;
  if (options.bench) {
    for (const auto& desc : table) {
      if (desc.is_benchmark()) name_width = std::max(name_width, desc.name.size());
    }
  }
  auto writer = make_report_writer(options, out,
                                   use_colour(options.color, options.no_capture, output_is_terminal),
                                   name_width, thread_count() > 1);
  Run run{options, *writer,
          Dispatcher{std::make_shared<ResultChannel>(), !options.no_capture,
                     !options.tests_enabled, options.time_thresholds},
          std::nullopt, RunSummary{}};
  run.summary.show_output = options.show_output;
  if (options.logfile) run.log.emplace(*options.logfile);
  const auto start = std::chrono::steady_clock::now();

  std::vector<TestDescriptor> plain;
  std::vector<TestDescriptor> benches;
  const auto selected = select_tests(table, options);
  for (const auto& desc : selected) {
    (options.bench && desc.is_benchmark() ? benches : plain).push_back(desc);
  }
  run.summary.filtered_out = table.size() - selected.size();
  const auto seed = shuffle_seed_in_force(options);
  run.summary.total = selected.size();
  writer->run_start(selected.size(), seed);

  const std::size_t threads = thread_count();
  if (seed) shuffle_order(plain, *seed);
  std::size_t next_id = 0;
  const bool completed = threads == 1
                             ? run.one_thread_loop(plain, next_id)
                             : run.many_thread_loop(plain, next_id, threads,
                                                    settings.warning_after);
  if (completed) {
    for (const auto& desc : benches) run.run_benchmark(next_id++, desc);
  }
  run.summary.exec_time = std::chrono::steady_clock::now() - start;
  return writer->run_finish(run.summary);
}

// ---- the entry ----------------------------------------------------------------------------------

int test_main(const std::vector<std::string>& args, std::span<const TestDescriptor> table) {
  g_main_thread.store(std::this_thread::get_id());
  platform::init_standard_streams();
  std::vector<TestDescriptor> sorted(table.begin(), table.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  try {
    const auto env = process_env();
    auto parsed = parse(args, env);
    if (std::holds_alternative<HelpShown>(parsed)) return 0;
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
      write_stderr("error: " + error->message + "\n");
      return 101;
    }
    const auto& options = std::get<TestOptions>(parsed);
    if (options.list) {
      try {
        list_selected(sorted, options);
      } catch (const OutputError& e) {
        write_stderr(std::string("error: io error when listing tests: ") + e.what() + "\n");
        return 101;
      }
      return 0;
    }
    std::terminate_handler previous = nullptr;
    if (!options.no_capture) {
      install_capture_hooks();
      previous = std::set_terminate(on_terminate);
    }
    bool success = false;
    try {
      auto out = make_console_output(env);
      success = run_tests(options, sorted, *out, stdout_is_terminal(), env);
    } catch (const OutputError& e) {
      if (previous) std::set_terminate(previous);
      write_stderr(std::string("error: ") + e.what() + "\n");
      return 101;
    }
    if (previous) std::set_terminate(previous);
    return success ? 0 : 101;
  } catch (const Panic&) {
    // A panic of the main thread: its report is on standard error already.
    return 101;
  }
}

int test_main_static(std::span<const TestDescriptor> table) {
  const int status = test_main(platform::process_arguments(), table);
  if (g_live_workers.load() > 0) {
    // Fail-fast left tests running: end without waiting for them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace runner
