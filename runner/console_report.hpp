// The console report formats: pretty (one line per test) and terse (one character per test).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

class PrettyReportWriter : public ReportWriter {
 public:
  PrettyReportWriter(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                     bool multi_threaded, std::optional<TimeThresholds> thresholds);
  // ReportWriter operations (declared by the implementation).
};

class TerseReportWriter : public ReportWriter {
 public:
  TerseReportWriter(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                    bool multi_threaded);
};

// "{median} ns/iter (+/- {spread})" with an optional " = {n} MB/s".
std::string bench_summary_text(const BenchSamples& samples);
std::string group_thousands(double ns);

}  // namespace runner
