/*
 * Writes the tables of when runs delivered, for one soak and for two compared. Both go through
 * shown_offsets for the heads and for the cells, so that a column and its head stay together, and
 * both end a line with the kind after three spaces. The two differ in column width and in where
 * the unit stands: in each cell for one soak, in the heading for a comparison.
 */
#include "offsets_table.hpp"

#include <cstdio>

#include "texts.hpp"

namespace soak {
namespace {

// The offsets the tables show, in their order, with their heads.
struct ShownOffset {
  const char* head;
  // A pointer to a member, so that one loop can read this offset from the timings of whichever row
  // or side is shown.
  std::optional<Percentiles> TimingFigures::*figures;
};
constexpr ShownOffset shown_offsets[] = {{"token on stream", &TimingFigures::stream_token},
                                         {"hook-check start", &TimingFigures::hook_started},
                                         {"hook-check end", &TimingFigures::hook_ended}};

constexpr std::size_t column = 19;
// Wider, as a cell holds both sides: "no timeline -> 48 / 52" takes 22 characters.
constexpr std::size_t compared_column = 26;

// "48 / 52": the median and the 90th percentile in whole ms; "-" where no run got there.
std::string percentiles_text(const std::optional<Percentiles>& offsets) {
  if (!offsets) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f / %.0f", offsets->p50, offsets->p90);
  return text;
}

std::string heads(std::size_t width) {
  std::string text;
  for (const ShownOffset& offset : shown_offsets) text += padded_left(offset.head, width);
  return text + "   kind\n";
}

// One side of a compared kind: its figures, or that none of its runs wrote a timeline.
std::string side_text(const TimingFigures& timing, const ShownOffset& offset) {
  // A side with timelines whose runs did not get to this offset shows "-" instead.
  return timing.timed_runs == 0 ? "no timeline" : percentiles_text(timing.*offset.figures);
}

}  // namespace

std::string offsets_table_text(const SoakModel& model) {
  if (model.rows().empty()) return {};
  if (!model.timed()) return "the timelines are missing: no run wrote one\n\n";
  std::string text =
      "when the runs delivered, after send ended (median / 90 %, from their timelines):\n" +
      heads(column);
  for (const RowFigures& figures : model.rows()) {
    const TimingFigures& timing = figures.timing;
    if (timing.timed_runs == 0) {
      // The words fill the first column and the blanks the other two, which keeps the kinds
      // aligned; a fourth shown offset would need a wider gap.
      text += padded_left("no timeline", column) + std::string(2 * column, ' ') + "   " +
              figures.row->kind.text + "\n";
      continue;
    }
    for (const ShownOffset& offset : shown_offsets) {
      const auto& figures_of = timing.*offset.figures;
      text += padded_left(figures_of ? percentiles_text(figures_of) + " ms" : "-", column);
    }
    text += "   " + figures.row->kind.text + "\n";
  }
  return text + "\n";
}

std::string compared_offsets_text(const Comparison& comparison) {
  if (!timed(comparison)) return {};
  std::string text =
      "when the runs delivered, in ms after send ended (median / 90 %, before -> after, from "
      "their timelines):\n" +
      heads(compared_column);
  for (const KindChange& kind : comparison.kinds) {
    // Such a kind is left out altogether, unlike one whose runs wrote no timeline on either side,
    // which keeps a line.
    if (!kind.timing) continue;
    if (kind.timing->before.timed_runs == 0 && kind.timing->after.timed_runs == 0) {
      text += padded_left("no timeline", compared_column) + std::string(2 * compared_column, ' ') +
              "   " + kind.kind.text + "\n";
      continue;
    }
    for (const ShownOffset& offset : shown_offsets) {
      text += padded_left(
          side_text(kind.timing->before, offset) + " -> " + side_text(kind.timing->after, offset),
          compared_column);
    }
    text += "   " + kind.kind.text + "\n";
  }
  return text;
}

}  // namespace soak
