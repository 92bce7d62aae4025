// Building the report writer of a format, for a run or a listing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "options.hpp"
#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

// What a writer learns when it is built; the defaults are those of a listing.
struct WriterSettings {
  bool use_colour = false;
  std::size_t name_width = 0;                // the column benchmark names are padded to
  bool multi_threaded = false;               // more than one test may run at once
  std::optional<TimeThresholds> thresholds;  // the pretty format's time suffix
};

// Whether the report of a run colours: a console format (pretty or terse) whose colour mode
// says so (use_colour). The JSON and JUnit formats never colour.
bool report_colours(const TestOptions& options, bool output_is_terminal);

std::unique_ptr<ReportWriter> make_report_writer(ReportFormat format, ConsoleOutput& out,
                                                 const WriterSettings& settings = {});

}  // namespace runner
