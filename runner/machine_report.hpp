// The machine-readable report formats: JSON event lines and a one-line JUnit document.
#pragma once

#include <string>
#include <string_view>

#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

class JsonReportWriter : public ReportWriter {
 public:
  explicit JsonReportWriter(ConsoleOutput& out);
};

class JunitReportWriter : public ReportWriter {
 public:
  explicit JunitReportWriter(ConsoleOutput& out);
};

std::string json_escape(std::string_view utf8);
// Seconds as the shortest round-trip decimal, without exponent.
std::string json_number(double value);
std::string seconds_number(Duration time);
std::string cdata_wrap(std::string_view output);
std::string xml_attribute_escape(std::string_view text);
struct JunitName {
  std::string class_name;
  std::string name;
};
JunitName junit_class_and_name(const TestDescriptor& desc);

}  // namespace runner
