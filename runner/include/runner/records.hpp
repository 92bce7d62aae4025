// The records every part of the runner shares: what a registered test is, how a test ended,
// the execution-time limits, the tally of a run and the interface of a report format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

// An entry's type as listings and the JSON "type" member name it: "benchmark" for an entry with a
// benchmark function, "test" otherwise. (Its kind, TestKind, is another matter.)
std::string_view type_word(const TestDescriptor& desc);

// Per-iteration times of a benchmark, in nanoseconds, and its throughput.
struct BenchSamples {
  std::vector<double> ns_per_iter;
  std::uint64_t mb_per_second = 0;

  double median() const;
  double deviation() const;  // largest minus smallest
  double sum() const;
};

struct TestOutcome {
  // How the test ended; the members below belong to the variants named beside them.
  enum class Variant { ok, failed, failed_with_message, ignored, benchmarked, time_limit_exceeded };
  Variant variant = Variant::ok;
  std::string message;   // failed_with_message
  BenchSamples samples;  // benchmarked

  static TestOutcome ok() { return {}; }
  static TestOutcome failed() { return {Variant::failed, {}, {}}; }
  static TestOutcome failed_with(std::string text) {
    return {Variant::failed_with_message, std::move(text), {}};
  }
  static TestOutcome ignored() { return {Variant::ignored, {}, {}}; }
  static TestOutcome time_limit_exceeded() { return {Variant::time_limit_exceeded, {}, {}}; }
  static TestOutcome benchmarked(BenchSamples s) {
    return {Variant::benchmarked, {}, std::move(s)};
  }

  bool is_failure() const {
    return variant == Variant::failed || variant == Variant::failed_with_message ||
           variant == Variant::time_limit_exceeded;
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

// What a test printed while it ran, in the order the bytes arrived. The bytes are kept in blocks
// that never move once written: appending never copies what is held, and the output changes
// hands by moving the blocks. It becomes text only when a report shows it.
class CapturedOutput {
 public:
  CapturedOutput() = default;
  // An output holding `bytes`, for fixed texts (the conversions let a text stand for one).
  CapturedOutput(std::string_view bytes) { append(bytes); }
  CapturedOutput(const char* bytes) : CapturedOutput(std::string_view(bytes)) {}
  CapturedOutput(const std::string& bytes) : CapturedOutput(std::string_view(bytes)) {}
  CapturedOutput(CapturedOutput&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  CapturedOutput& operator=(CapturedOutput&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() = default;

  void append(std::string_view bytes);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Calls `visit` with the bytes of each block, in order; allocates nothing.
  template <typename Visit>
  void for_each_piece(Visit&& visit) const {
    for (const Block& block : blocks_) visit(std::string_view(block.data.get(), block.used));
  }
  // The bytes in order, one piece per block.
  std::vector<std::string_view> pieces() const;
  // A copy of the bytes in one string.
  std::string bytes() const;
  // The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD (as
  // text::utf8_lossy), appended to `out`.
  void append_text_to(std::string& out) const;
  std::string text() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// A test with what it printed while it ran.
struct TestWithOutput {
  TestDescriptor desc;
  CapturedOutput output;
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
};

// What a listing counted.
struct DiscoveryTally {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

// The report format of a run or a listing. The runner calls it on its main thread only, in the
// order below. Each call may throw OutputError; that ends the run (or the listing) at once, and
// no further call comes. A format ignores the calls it does not override.
class ReportWriter {
 public:
  virtual ~ReportWriter() = default;

  // ---- a listing (--list); a run never calls these ----

  // Once, before the first listed test.
  virtual void discovery_start() {}
  // Once per selected test, in name order.
  virtual void test_discovered(const TestDescriptor& /*desc*/) {}
  // Once, after the last listed test, with what was listed.
  virtual void discovery_finish(const DiscoveryTally& /*tally*/) {}

  // ---- a run ----

  // Once, after selection and before the first test starts: the number of selected tests
  // (benchmarks included), and the seed when the order is shuffled.
  virtual void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  // As each test is dispatched, before it runs (ignored tests too); benchmarks run as benchmarks
  // after all plain tests.
  virtual void test_start(const TestDescriptor& /*desc*/) {}
  // In a run of more than one thread only: at most once per test, when it has run for
  // `running_for` (the run's warning time, 60 s unless the run is set otherwise) and has not
  // finished.
  virtual void test_timeout(const TestDescriptor& /*desc*/, Duration /*running_for*/) {}
  // Once per finished test, in the order the results arrive: how it ended, its run time (only
  // with time limits), what it printed, and the summary so far, which does not yet count it.
  virtual void test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                           std::optional<Duration> exec_time, const CapturedOutput& captured,
                           const RunSummary& summary) = 0;
  // Once, after the last result (also when fail-fast stopped the run), with the whole tally and
  // whether the run passed. That is the runner's to decide (run_passed); a format shows it as it
  // is handed over and never works it out from the tally.
  virtual void run_finish(const RunSummary& summary, bool passed) = 0;
};

}  // namespace runner
