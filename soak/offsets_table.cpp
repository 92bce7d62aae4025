#include "offsets_table.hpp"

#include <cstdio>

#include "texts.hpp"

namespace soak {
namespace {

constexpr std::size_t column = 19;

// "48 / 52 ms": the median and the 90th percentile; "-" where no run got there.
std::string cell(const std::optional<Percentiles>& offsets) {
  if (!offsets) return padded_left("-", column);
  char text[64];
  std::snprintf(text, sizeof text, "%.0f / %.0f ms", offsets->p50, offsets->p90);
  return padded_left(text, column);
}

}  // namespace

std::string offsets_table_text(const SoakModel& model) {
  if (model.rows().empty()) return {};
  if (!model.timed()) return "the timelines are missing: no run wrote one\n\n";
  std::string text =
      "when the runs delivered, after send ended (median / 90 %, from their timelines):\n" +
      padded_left("token on stream", column) + padded_left("hook-check start", column) +
      padded_left("hook-check end", column) + "   kind\n";
  for (const RowFigures& figures : model.rows()) {
    const TimingFigures& timing = figures.timing;
    if (timing.timed_runs == 0) {
      text += padded_left("no timeline", column) + std::string(2 * column, ' ') + "   " +
              figures.row->kind.text + "\n";
      continue;
    }
    text += cell(timing.stream_token) + cell(timing.hook_started) + cell(timing.hook_ended) +
            "   " + figures.row->kind.text + "\n";
  }
  return text + "\n";
}

}  // namespace soak
