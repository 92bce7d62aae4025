/*
 * Picks the writer class for a report format and passes on just the settings that class takes; the
 * JSON and JUnit writers get only the output.
 */
#include "writers.hpp"

#include "console_report.hpp"
#include "machine_report.hpp"

namespace runner {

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
  // Reached only if format holds a value other than the four cases above, since each of them
  // returns.
  return nullptr;
}

}  // namespace runner
