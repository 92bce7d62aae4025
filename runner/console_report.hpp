// The console report formats: pretty (one line per test) and terse (one character per test).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

// What both console formats share: the two writing steps, the test line head, the results
// sections and the summary line.
class ConsoleReportBase : public ReportWriter {
 public:
  void test_discovered(const TestDescriptor& desc) override;
  void test_timeout(const TestDescriptor& desc, Duration running_for) override;

 protected:
  ConsoleReportBase(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                    bool multi_threaded);

  void put_plain(std::string_view text);
  void put_colored(std::string_view text, int colour);
  void write_run_header(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed);
  void write_line_head(const TestDescriptor& desc);
  void write_results_section(std::string_view heading, const std::vector<TestWithOutput>& list);
  void write_summary(const RunSummary& summary, bool passed);

  bool use_colour() const { return use_colour_; }
  bool multi_threaded() const { return multi_threaded_; }

 private:
  ConsoleOutput& out_;
  bool use_colour_;
  std::size_t name_width_;
  bool multi_threaded_;
};

class PrettyReportWriter : public ConsoleReportBase {
 public:
  PrettyReportWriter(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                     bool multi_threaded, std::optional<TimeThresholds> thresholds);

  void discovery_finish(const DiscoveryTally& tally) override;
  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_start(const TestDescriptor& desc) override;
  void test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                   std::optional<Duration> exec_time, const CapturedOutput& captured,
                   const RunSummary& summary) override;
  void run_finish(const RunSummary& summary, bool passed) override;

 private:
  void write_result_word(const TestDescriptor& desc, const TestOutcome& outcome);
  void write_time_suffix(const TestDescriptor& desc, std::optional<Duration> exec_time);

  std::optional<TimeThresholds> thresholds_;
};

class TerseReportWriter : public ConsoleReportBase {
 public:
  TerseReportWriter(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                    bool multi_threaded);

  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_start(const TestDescriptor& desc) override;
  void test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                   std::optional<Duration> exec_time, const CapturedOutput& captured,
                   const RunSummary& summary) override;
  void run_finish(const RunSummary& summary, bool passed) override;

 private:
  void write_one_character(std::string_view character, int colour);
  void write_progress_mark();
  void write_failure_line(const TestDescriptor& desc);
  void write_single_ignored_note(const RunSummary& summary);

  std::size_t done_count_ = 0;
  std::size_t line_column_ = 0;
  std::size_t announced_count_ = 0;
};

}  // namespace runner
