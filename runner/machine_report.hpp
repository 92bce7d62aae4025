// The machine-readable report formats: JSON event lines and a one-line JUnit document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

class JsonReportWriter : public ReportWriter {
 public:
  explicit JsonReportWriter(ConsoleOutput& out);

  void discovery_start() override;
  void test_discovered(const TestDescriptor& desc) override;
  void discovery_finish(const DiscoveryTally& tally) override;
  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_start(const TestDescriptor& desc) override;
  void test_timeout(const TestDescriptor& desc, Duration running_for) override;
  void test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                   std::optional<Duration> exec_time, const CapturedOutput& captured,
                   const RunSummary& summary) override;
  void run_finish(const RunSummary& summary, bool passed) override;

 private:
  // One event is one write, so no other text through this output can split it.
  void write_line(const std::string& line);

  ConsoleOutput& out_;
};

class JunitReportWriter : public ReportWriter {
 public:
  explicit JunitReportWriter(ConsoleOutput& out);

  // A JUnit listing is written by the pretty writer.
  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                   std::optional<Duration> exec_time, const CapturedOutput& captured,
                   const RunSummary& summary) override;
  void run_finish(const RunSummary& summary, bool passed) override;

 private:
  static std::string testcase_text(const TestDescriptor& desc, const TestOutcome& outcome,
                                   Duration duration, const CapturedOutput& output,
                                   bool show_output);

  ConsoleOutput& out_;
  // The testcase elements of the results so far, in arrival order: a result's output is
  // turned into text here only when its element shows it.
  std::string testcases_;
};

std::string json_escape(std::string_view utf8);
// Captured output as one line of CDATA sections and line-feed references. Invalid UTF-8 and
// characters XML cannot hold become U+FFFD.
std::string cdata_wrap(std::string_view output);
// A value for between an attribute's double quotes, with the same replacements.
std::string xml_attribute_escape(std::string_view text);
struct JunitName {
  std::string class_name;
  std::string name;
};
JunitName junit_class_and_name(const TestDescriptor& desc);

}  // namespace runner
