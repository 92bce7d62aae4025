/*
 * Settles whether a run's report is coloured, collects what a report writer must know before the
 * first test, and builds the writer for the chosen format. The steps feed one another: the answer
 * of report_colours goes into run_writer_settings, whose result make_report_writer hands to a
 * console writer. The JSON and JUnit writers take only the output, so nothing in the settings
 * reaches them.
 */
#include "writers.hpp"

#include <algorithm>

#include "console_report.hpp"
#include "machine_report.hpp"

namespace runner {

bool use_colour(ColorMode mode, bool no_capture, bool stdout_is_tty) {
  switch (mode) {
    case ColorMode::always: return true;
    case ColorMode::never: return false;
    case ColorMode::auto_: break;
  }
  return !no_capture && stdout_is_tty;
}

bool report_colours(const TestOptions& options, bool output_is_terminal) {
  const bool console_format =
      options.format == ReportFormat::pretty || options.format == ReportFormat::terse;
  return console_format && use_colour(options.color, options.no_capture, output_is_terminal);
}

WriterSettings run_writer_settings(const TestOptions& options,
                                   std::span<const TestDescriptor> table, bool colour,
                                   std::size_t threads) {
  // Stays 0, meaning no padding, unless benchmarks run as such. With benchmarks named "b" and
  // "sort_all" it becomes 8, and longer names of plain tests do not widen it.
  std::size_t name_width = 0;
  if (options.bench) {
    for (const auto& desc : table) {
      if (desc.is_benchmark()) name_width = std::max(name_width, desc.name.size());
    }
  }
  return {colour, name_width, threads > 1, options.time_thresholds};
}

std::unique_ptr<ReportWriter> make_report_writer(ReportFormat format, ConsoleOutput& out,
                                                 const WriterSettings& settings) {
  switch (format) {
    case ReportFormat::pretty:
      return std::make_unique<PrettyReportWriter>(out, settings.use_colour, settings.name_width,
                                                  settings.multi_threaded, settings.thresholds);
    case ReportFormat::terse:
      return std::make_unique<TerseReportWriter>(out, settings.use_colour, settings.name_width,
                                                 settings.multi_threaded);
    case ReportFormat::json: return std::make_unique<JsonReportWriter>(out);
    case ReportFormat::junit: return std::make_unique<JunitReportWriter>(out);
  }
  return nullptr;
}

}  // namespace runner
