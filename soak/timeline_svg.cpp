/*
 * Builds one SVG string from the timelines a soak sampled. timeline_svg fixes the size from the
 * number of samples, span_of finds the times to cover, axis_of rounds them to label steps, and the
 * resulting Axis is shared by the grid and the rows, so equal times line up from run to run.
 * Coordinates are in pixels; times stay in milliseconds until Axis::x_of converts them.
 */
#include "timeline_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "runner/protocol.hpp"
#include "svg_draw.hpp"

namespace soak {
namespace {

namespace event = runner::protocol::timeline::event;
using draw::escaped;
using draw::number;

constexpr double left = 110;  // the lanes' names go left of it
constexpr double plot_width = 860;
constexpr double legend_top = 40;
constexpr double lane_height = 14;
constexpr double row_heading = 22;

// A lane: a span from one event to the next, or the ticks of the stream's lines.
struct Lane {
  const char* name;
  const char* colour;
  std::string_view from;  // empty for the stream's ticks
  std::string_view to;
};
// The order here is the order of the lanes in a row and in the legend, and the count sets the row
// height. The window lane starts at the event that ends hook-check, so the two spans meet.
constexpr std::array<Lane, 6> lanes = {{
    {"stream", "#7f7f7f", {}, {}},
    {"settle", "#c7c7c7", event::listener_started, event::info_read},
    {"send", "#1f77b4", event::send_started, event::send_ended},
    {"hook-check", "#ff7f0e", event::hook_check_started, event::hook_check_ended},
    {"window", "#98df8a", event::hook_check_ended, event::window_left},
    {"stop", "#9467bd", event::stop_started, event::stop_ended},
}};
constexpr const char* token_colour = "#d62728";

// For six lanes: 22 + 6 * 14 + 12 = 118, the last 12 being the gap before the next row.
double row_height() { return row_heading + lanes.size() * lane_height + 12; }

// The times the axis spans: from a little before the earliest send (the settle before it, half a
// second where nothing happens, would squeeze the race into the last tenth) to the last event.
struct Span {
  double first = 0;
  double last = 0;
};

// How much of the settle the axis shows before the earliest send.
constexpr double lead_before_send_ms = 20;

// Without a send event the span starts at 0. With sends at 530 and 515 ms it starts at 495; a send
// at 12 ms would give -8, which is held at 0.
Span span_of(const SoakModel& model) {
  Span span;
  std::optional<double> earliest_send;
  for (const SampledTimeline& sample : model.summary().timelines.samples()) {
    for (const TimelineEvent& line : sample.timeline.events)
      span.last = std::max(span.last, line.t_ms);
    if (const auto send = sample.timeline.first(event::send_started)) {
      earliest_send = std::min(earliest_send.value_or(*send), *send);
    }
  }
  if (earliest_send) span.first = std::max(0.0, *earliest_send - lead_before_send_ms);
  return span;
}

// The width is at least 1.5, so that a span of almost no time stays visible. The tooltip is
// escaped here, so callers pass it raw.
std::string rect(double x, double y, double width, double height, const char* colour,
                 const std::string& tooltip) {
  return "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
         number(std::max(width, 1.5)) + "\" height=\"" + number(height) + "\" fill=\"" + colour +
         "\"><title>" + escaped(tooltip) + "</title></rect>\n";
}

// The text goes in unescaped, so callers must pass text free of markup; a kind's text is written
// by run_row, which escapes it.
std::string text_at(double x, double y, const std::string& text, const char* anchor = "start") {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\">" +
         text + "</text>\n";
}

std::string legend() {
  std::string svg;
  double x = left;
  const auto entry = [&](const char* colour, const std::string& name) {
    svg += rect(x, legend_top - 10, 12, 12, colour, name);
    svg += text_at(x + 16, legend_top, name);
    x += 24 + 7.5 * static_cast<double>(name.size());
  };
  for (const Lane& lane : lanes) entry(lane.colour, lane.from.empty() ? "stream line" : lane.name);
  entry(token_colour, "stream line with the token");
  entry("#000000", "failed");
  return svg;
}

struct Axis {
  double scale = 1;  // px per ms
  double step = 1;   // ms between two labels
  double start = 0;  // ms at the left end
  double end = 1;    // ms at the right end

  // Where time `t` lies; a time before the start lies at the start.
  double x_of(double t) const { return left + (std::max(t, start) - start) * scale; }
};

// Aims at about ten steps and moves both ends outwards to whole steps. With a span from 495 to 980
// and a step of 50, the axis runs from 450 to 1000 and the scale is 860 / 550, about 1.56 px per
// ms.
Axis axis_of(const Span& span) {
  Axis axis;
  // At least 1 ms is assumed, so that a span of no length does not ask for a step of zero.
  axis.step = draw::round_step(std::max(span.last - span.first, 1.0) / 10);
  axis.start = std::floor(span.first / axis.step) * axis.step;
  // An end at least one step past the start keeps the scale's divisor above zero, even when the
  // last event lies at 0.
  axis.end = std::max(std::ceil(span.last / axis.step) * axis.step, axis.start + axis.step);
  axis.scale = plot_width / (axis.end - axis.start);
  return axis;
}

std::string time_axis(const Axis& axis, double top, double bottom) {
  std::string svg = "<line x1=\"" + number(left) + "\" y1=\"" + number(bottom) + "\" x2=\"" +
                    number(left + plot_width) + "\" y2=\"" + number(bottom) +
                    "\" stroke=\"black\"/>\n";
  // Each time is computed from the step's index, so rounding errors do not add up, and the half
  // step of tolerance keeps them from costing the last label.
  for (int step = 0; axis.start + step * axis.step <= axis.end + axis.step / 2; ++step) {
    const double t = axis.start + step * axis.step;
    const double x = axis.x_of(t);
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(top) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(bottom + 5) + "\" stroke=\"#e0e0e0\"/>\n";
    svg += text_at(x, bottom + 20, number(t), "middle");
  }
  std::string label = "milliseconds since the test body started (monotonic clock)";
  if (axis.start > 0) label += "; what came before " + number(axis.start) + " ms is cut";
  svg += text_at(left + plot_width / 2, bottom + 44, label, "middle");
  return svg;
}

std::string run_row(const SampledTimeline& sample, const Axis& axis, double top) {
  const RunTimeline& run = sample.timeline;
  std::string svg = "<text x=\"" + number(left) + "\" y=\"" + number(top + 14) +
                    "\" font-weight=\"bold\">run " + std::to_string(sample.number) + ": " +
                    escaped(sample.kind.text) + "</text>\n";
  const auto x_of = [&](double t) { return axis.x_of(t); };
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const Lane& lane = lanes[l];
    const double y = top + row_heading + static_cast<double>(l) * lane_height;
    svg += text_at(left - 8, y + 10, lane.name, "end");
    if (lane.from.empty()) {
      for (const TimelineEvent& line : run.events) {
        // x_of would move an earlier line to the left edge, where it would seem to have come at
        // that moment, so it is skipped.
        if (line.event != event::stream_line || line.t_ms < axis.start) continue;
        svg += rect(
            x_of(line.t_ms) - 1, y, 2, lane_height - 2, line.token ? token_colour : lane.colour,
            "stream line at " + number(line.t_ms) + " ms" + (line.token ? ", with the token" : ""));
      }
      continue;
    }
    const auto from = run.first(lane.from);
    const auto to = run.first(lane.to);
    // A span that ended before the axis starts is left out. One that straddles the start is cut at
    // the left edge: settle from 5 to 500 ms on an axis from 450 is drawn from 450, while its
    // tooltip keeps the full times.
    if (!from || !to || *to < axis.start) continue;
    svg += rect(x_of(*from), y, x_of(*to) - x_of(*from), lane_height - 2, lane.colour,
                std::string(lane.name) + ": " + number(*from) + " to " + number(*to) + " ms (" +
                    number(*to - *from) + " ms)");
  }
  if (const auto failed = run.first(event::failed)) {
    const double bottom = top + row_heading + lanes.size() * lane_height;
    svg += "<line x1=\"" + number(x_of(*failed)) + "\" y1=\"" + number(top + row_heading) +
           "\" x2=\"" + number(x_of(*failed)) + "\" y2=\"" + number(bottom) +
           "\" stroke=\"#000000\" stroke-width=\"2\"><title>failed at " + number(*failed) +
           " ms</title></line>\n";
  }
  return svg;
}

}  // namespace

std::string timeline_svg(const SoakModel& model) {
  const std::vector<SampledTimeline>& samples = model.summary().timelines.samples();
  const double rows_top = legend_top + 20;
  // Room for one row is kept even without samples, for the message drawn below. Two samples give
  // 60 + 2 * 118 = 296.
  const double bottom =
      rows_top + std::max<double>(1, static_cast<double>(samples.size())) * row_height();
  const double width = left + plot_width + 30;
  const double height = bottom + 60;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) +
                    "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " +
                    number(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(left) + "\" y=\"20\" font-size=\"16\">The race's timeline, " +
         std::to_string(samples.size()) + " of " + std::to_string(model.runs()) +
         " runs: the first of each kind and some more failing runs</text>\n";
  if (samples.empty()) {
    svg += text_at(left, rows_top + 30, "no run wrote a timeline");
    return svg + "</svg>\n";
  }
  svg += legend();
  const Axis axis = axis_of(span_of(model));
  // Added before the rows because SVG paints in document order: the grid lines then lie behind the
  // spans.
  svg += time_axis(axis, rows_top, bottom);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    svg += run_row(samples[i], axis, rows_top + static_cast<double>(i) * row_height());
  }
  return svg + "</svg>\n";
}

}  // namespace soak
