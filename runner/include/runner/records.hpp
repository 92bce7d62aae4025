// The records every part of the runner shares: what a registered test is, how a test ended,
// the execution-time limits, the tally of a run and the interface of a report format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runner {

class Bencher;

// A plain test returns nullopt for success or a failure text.
using TestFn = std::optional<std::string> (*)();
using BenchFn = void (*)(Bencher&);

enum class TestKind { unit, integration, documentation, other };

struct ShouldPanic {
  enum class Mode { no, yes, yes_with_message };
  Mode mode = Mode::no;
  std::string_view expected;  // the substring, with yes_with_message

  static constexpr ShouldPanic no() { return {}; }
  static constexpr ShouldPanic yes() { return {Mode::yes, {}}; }
  static constexpr ShouldPanic with_message(std::string_view text) {
    return {Mode::yes_with_message, text};
  }
};

// One registered test. Tables are static and read-only; the runner works on copies, so the
// texts are views into storage that outlives the run.
struct TestDescriptor {
  std::string_view name;
  TestKind kind = TestKind::unit;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  ShouldPanic should_panic;
  bool compile_fail = false;
  bool no_run = false;
  std::string_view source_path;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  TestFn test = nullptr;  // exactly one of test and bench is set
  BenchFn bench = nullptr;

  bool is_benchmark() const { return bench != nullptr; }
};

// "benchmark" for an entry with a benchmark function, "test" otherwise: how listings name it.
std::string_view kind_word(const TestDescriptor& desc);

// Per-iteration times of a benchmark, in nanoseconds, and its throughput.
struct BenchSamples {
  std::vector<double> ns_per_iter;
  std::uint64_t mb_per_second = 0;

  double median() const;
  double deviation() const;  // largest minus smallest
  double sum() const;
};

struct TestOutcome {
  enum class Kind { ok, failed, failed_with_message, ignored, benchmarked, time_limit_exceeded };
  Kind kind = Kind::ok;
  std::string message;   // failed_with_message
  BenchSamples samples;  // benchmarked

  static TestOutcome ok() { return {}; }
  static TestOutcome failed() { return {Kind::failed, {}, {}}; }
  static TestOutcome failed_with(std::string text) {
    return {Kind::failed_with_message, std::move(text), {}};
  }
  static TestOutcome ignored() { return {Kind::ignored, {}, {}}; }
  static TestOutcome time_limit_exceeded() { return {Kind::time_limit_exceeded, {}, {}}; }
  static TestOutcome benchmarked(BenchSamples s) { return {Kind::benchmarked, {}, std::move(s)}; }

  bool is_failure() const {
    return kind == Kind::failed || kind == Kind::failed_with_message ||
           kind == Kind::time_limit_exceeded;
  }
};

using Duration = std::chrono::nanoseconds;

struct TimeThreshold {
  Duration warn;
  Duration critical;
};

struct TimeThresholds {
  bool fail_on_excess = false;
  TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::seconds(1)};
  TimeThreshold documentation{std::chrono::milliseconds(500), std::chrono::seconds(1)};

  // Kind other always uses 60 s / 120 s.
  TimeThreshold for_kind(TestKind kind) const;
  bool is_warn(TestKind kind, Duration time) const { return time >= for_kind(kind).warn; }
  bool is_critical(TestKind kind, Duration time) const { return time >= for_kind(kind).critical; }
};

// A test with what it printed while it ran.
struct TestWithOutput {
  TestDescriptor desc;
  std::string output;
};

struct BenchMetric {
  double median = 0;
  double deviation = 0;
};

struct RunSummary {
  std::size_t total = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::optional<Duration> exec_time;
  std::vector<TestWithOutput> failures;
  std::vector<TestWithOutput> successes;
  std::vector<TestWithOutput> ignored_tests;
  std::vector<TestWithOutput> time_failures;
  std::map<std::string, BenchMetric> bench_metrics;
  bool show_output = false;

  std::size_t current_test_count() const { return passed + failed + ignored + measured; }

  // Counts a handled result and files the test with its captured output in the list of its
  // outcome; a failure with a message gets "note: " and the message after its last byte.
  void record(const TestDescriptor& desc, const TestOutcome& outcome, std::string output);
};

// What a listing counted.
struct DiscoveryTally {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

// The report format of a run or a listing. Every operation throws OutputError when writing
// fails; all calls come from the runner's main thread. The calls a format may ignore do
// nothing unless it overrides them.
class ReportWriter {
 public:
  virtual ~ReportWriter() = default;

  virtual void discovery_start() {}
  virtual void test_discovered(const TestDescriptor& /*desc*/) {}
  virtual void discovery_finish(const DiscoveryTally& /*tally*/) {}

  virtual void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void test_start(const TestDescriptor& /*desc*/) {}
  virtual void test_timeout(const TestDescriptor& /*desc*/) {}
  virtual void test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                           std::optional<Duration> exec_time, std::string_view captured,
                           const RunSummary& summary) = 0;
  // True exactly when summary.failed is 0.
  virtual bool run_finish(const RunSummary& summary) = 0;
};

}  // namespace runner
