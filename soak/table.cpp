/*
 * Turns a summary of runs into text that is returned, not printed. table_text puts the report
 * together: one entry for each machine, then the rows by kind, the wall times, and last the line
 * from verdict_text. Shares and intervals are both taken against summary.runs(), and a total of
 * zero skips each division by it.
 */
#include "table.hpp"

#include <cmath>
#include <cstdio>

#include "stats.hpp"

namespace soak {
namespace {

// Text already at or over the width comes back whole, so a long value pushes its row out of line
// but loses no digits. The test also keeps the unsigned subtraction from wrapping.
std::string padded_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string interval_text(const Interval& interval) {
  return percent_text(interval.low) + " - " + percent_text(interval.high) + " %";
}

// Rounds to whole milliseconds: 1234.6 becomes "1235 ms".
std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

}  // namespace

std::string load_text(double load) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", load);
  return text;
}

std::string machine_text(const Machine& machine) {
  std::string line = std::to_string(machine.runs) + (machine.runs == 1 ? " run" : " runs") +
                     " of " + machine.probe + " on " + machine.platform + ", " +
                     std::to_string(machine.jobs) + " at a time on " +
                     std::to_string(machine.processors) + " processors, " + machine.start + " to " +
                     machine.end;
  if (machine.interrupted) line += " (interrupted)";
  // Both readings are needed; with either one absent the line says there is no load average.
  if (machine.load_start && machine.load_max) {
    line += "; load average " + load_text(*machine.load_start) + " at the start, " +
            load_text(*machine.load_max) + " at most";
  } else {
    line += "; no load average on this system";
  }
  // A processor count of 0 would make any positive number of jobs look like too many, so the note
  // is left out then.
  if (machine.processors > 0 && machine.jobs > machine.processors) {
    line +=
        "\nnote: more runs at once than processors: the race's fixed pauses can fail a "
        "correct quill on a loaded machine";
  }
  return line;
}

std::string verdict_text(const Summary& summary) {
  const std::uint64_t runs = summary.runs();
  const std::uint64_t failures = summary.failures();
  // Has to come before the share below, which divides by runs.
  if (runs == 0) return "no run finished: nothing to tell";
  const Interval interval = wilson_interval(failures, runs);
  const std::string head =
      std::to_string(failures) + " of " + std::to_string(runs) + " runs failed: ";
  // With no failures a share of 0 % would say little, so only the upper end of the interval is
  // given.
  if (failures == 0) {
    return head + "below " + percent_text(interval.high) + " % with 95 % confidence";
  }
  // A fraction, not a percentage: 7 failures in 2000 runs give 0.0035, which percent_text shows as
  // 0.35.
  const double share = static_cast<double>(failures) / static_cast<double>(runs);
  return head + percent_text(share) + " % (95 % interval " + interval_text(interval) + ")";
}

std::string table_text(const Summary& summary) {
  std::string text;
  for (const Machine& machine : summary.machines) text += machine_text(machine) + "\n";
  const std::uint64_t runs = summary.runs();
  if (runs > 0) {
    text += "\n   runs     share    95 % interval   kind\n";
    for (const KindRuns& kind : summary.kinds) {
      const double share = static_cast<double>(kind.count()) / static_cast<double>(runs);
      // The widths match the header's columns: 7 for the count, 8 plus the two of " %" for the
      // share, 17 for the interval, then three spaces before the kind. Change them together with
      // the header.
      text += padded_left(std::to_string(kind.count()), 7) + padded_left(percent_text(share), 8) +
              " %" + padded_left(interval_text(wilson_interval(kind.count(), runs)), 17) + "   " +
              kind.kind + "\n";
    }
    text += "\n";
  }
  const std::vector<double> passing = summary.passing_wall_ms();
  if (const auto p = percentiles(passing)) {
    text += "wall time of the " + std::to_string(passing.size()) + " passing runs: 50 % " +
            ms_text(p->p50) + ", 90 % " + ms_text(p->p90) + ", 99 % " + ms_text(p->p99) + ", max " +
            ms_text(p->max) + "\n";
  } else if (runs > 0) {
    text += "no passing run: no wall times to show\n";
  }
  return text + verdict_text(summary) + "\n";
}

}  // namespace soak
