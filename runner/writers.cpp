#include "writers.hpp"

#include "console_report.hpp"
#include "machine_report.hpp"

namespace runner {

bool report_colours(const TestOptions& options, bool output_is_terminal) {
  const bool console_format =
      options.format == ReportFormat::pretty || options.format == ReportFormat::terse;
  return console_format && use_colour(options.color, options.no_capture, output_is_terminal);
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
