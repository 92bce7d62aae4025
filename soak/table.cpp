/*
 * Writes the closing table of a soak or a merge from a model that already holds every figure.
 * `table_text` joins the pieces in reading order. `soak_line` and `failure_share_text` return text
 * without a final newline, which the caller adds, while the row and passing lines bring their own.
 */
#include "table.hpp"

#include "offsets_table.hpp"
#include "texts.hpp"

namespace soak {
namespace {

std::string interval_text(const Interval& interval) {
  return percent_text(interval.low) + " - " + percent_text(interval.high) + " %";
}

// The widths match the header in `table_text`: 7 for the count, 10 for the share with its sign, 17
// for the interval. Change both together.
std::string row_line(const RowFigures& figures) {
  const Proportion& proportion = figures.proportion;
  return padded_left(std::to_string(proportion.count), 7) +
         padded_left(percent_text(proportion.share), 8) + " %" +
         padded_left(interval_text(proportion.interval), 17) + "   " +
         shown_text(figures.row->kind) + "\n";
}

std::string passing_line(const SoakModel& model) {
  const auto& p = model.passing_percentiles();
  // Percentiles are missing when no run passed; without any run the line is left out, as the
  // failure line already says so.
  if (!p) return model.runs() > 0 ? "no passing run: no wall times to show\n" : "";
  return "wall time of the " + std::to_string(model.passing_wall_ms().size()) +
         " passing runs: 50 % " + whole_ms_text(p->p50) + ", 90 % " + whole_ms_text(p->p90) +
         ", 99 % " + whole_ms_text(p->p99) + ", max " + whole_ms_text(p->max) + "\n";
}

}  // namespace

std::string soak_line(const SoakRecord& soak) {
  std::string line = std::to_string(soak.runs) + (soak.runs == 1 ? " run" : " runs") + " of " +
                     soak.probe + " on " + soak.platform + ", " + std::to_string(soak.jobs) +
                     " at a time on " + std::to_string(soak.processors) + " processors, " +
                     soak.start + " to " + soak.end;
  if (soak.interrupted) line += " (interrupted)";
  // Both figures are needed; with either one missing the line reports no load average.
  if (soak.load_start && soak.load_max) {
    line += "; load average " + load_text(*soak.load_start) + " at the start, " +
            load_text(*soak.load_max) + " at most";
  } else {
    line += "; no load average on this system";
  }
  if (more_jobs_than_processors(soak.jobs, soak.processors)) line += "\n" + overcommit_note();
  // Both notes can apply, and each starts a line of its own.
  if (stopped_by_own_results(soak)) line += "\n" + sequential_note();
  return line;
}

std::string failure_share_text(const SoakModel& model) {
  const auto& failures = model.failures();
  if (!failures) return "no run finished: nothing to tell";
  const std::string head =
      std::to_string(failures->count) + " of " + std::to_string(failures->runs) + " runs failed: ";
  // With no failures, only the upper limit of the interval tells anything, so it is given as a
  // bound instead of a share of 0.
  if (failures->count == 0) {
    return head + "below " + percent_text(failures->interval.high) + " % with " +
           confidence_text() + " confidence";
  }
  return head + percent_text(failures->share) + " % (" + confidence_text() + " interval " +
         interval_text(failures->interval) + ")";
}

std::string table_text(const SoakModel& model) {
  std::string text;
  for (const SoakRecord& soak : model.soaks()) text += soak_line(soak) + "\n";
  if (!model.rows().empty()) {
    text += "\n   runs     share    " + confidence_text() + " interval   kind\n";
    for (const RowFigures& figures : model.rows()) text += row_line(figures);
    text += "\n" + offsets_table_text(model);
  }
  return text + passing_line(model) + failure_share_text(model) + "\n";
}

}  // namespace soak
