// Building the report writer of a format, for a run or a listing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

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

// Whether a console report colours its output: always, never, or with auto exactly when
// capture is on and standard output is a terminal.
bool use_colour(ColorMode mode, bool no_capture, bool stdout_is_tty);

// Whether the report of a run colours: a console format (pretty or terse) whose colour mode
// says so (use_colour). The JSON and JUnit formats never colour. Decided once for a run: the
// console output is set up for it and the writer is built with it.
bool report_colours(const TestOptions& options, bool output_is_terminal);

// What the writer of a run learns: `colour` from report_colours, the column of the benchmarks
// of `table` when they run as benchmarks, whether more than one of `threads` may run at once,
// and the time limits.
WriterSettings run_writer_settings(const TestOptions& options,
                                   std::span<const TestDescriptor> table, bool colour,
                                   std::size_t threads);

std::unique_ptr<ReportWriter> make_report_writer(ReportFormat format, ConsoleOutput& out,
                                                 const WriterSettings& settings = {});

}  // namespace runner
