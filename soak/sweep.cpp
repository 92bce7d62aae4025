/*
 * Tallies a sweep's runs by pause and renders the tallies as a table, JSON and an SVG picture.
 * `pause_of` turns a run's number into an index, and `add` files the run in the summary at that
 * index, parallel to the list of pauses. The renderers only read the sweep: each builds a
 * `SoakModel` from a pause's summary and takes shares and intervals from it, so their figures
 * agree. Shares stay fractions in the JSON and become percentages in the table and the picture. A
 * pause without a failure proportion keeps its table row and JSON entry but gets no point in the
 * picture.
 */
#include "sweep.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "svg_draw.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using ordered = nlohmann::ordered_json;
using draw::escaped;
using draw::number;

std::string interval_text(const Interval& interval) {
  return percent_text(interval.low) + " - " + percent_text(interval.high) + " %";
}

// "3.50 % exactly-once ...; 0.50 % send must exit 0 ...": each failure kind's share.
std::string failure_kinds_text(const SoakModel& model) {
  std::string text;
  for (const RowFigures& figures : model.rows()) {
    // Passing rows are no failure kind; when there are no others, the text stays empty.
    if (figures.row->kind.run_class == RunClass::ok) continue;
    if (!text.empty()) text += "; ";
    text += percent_text(figures.proportion.share) + " % " + figures.row->kind.text;
  }
  return text;
}

// Ordered JSON keeps insertion order, so a caller's `update` appends these three after the members
// it already has.
ordered proportion_members(const Proportion& proportion) {
  return {{"share", proportion.share},
          {"low", proportion.interval.low},
          {"high", proportion.interval.high}};
}

}  // namespace

// The summaries are sized from `pauses_`, as the parameter has been moved from by then; this
// relies on `pauses_` being declared before `summaries_`.
Sweep::Sweep(std::vector<std::uint32_t> pauses_ms)
    : pauses_(std::move(pauses_ms)), summaries_(pauses_.size()) {}

// With three pauses, runs 1, 2, 3 and 4 go to indexes 0, 1, 2 and 0. Needs a `number` of at least
// 1 and at least one pause.
std::size_t Sweep::pause_of(std::uint64_t number) const {
  return static_cast<std::size_t>((number - 1) % pauses_.size());
}

// `index` must be below the number of pauses, as `pause_of` yields it; nothing checks it here.
void Sweep::add(std::size_t index, const Kind& kind, double wall_ms,
                const std::optional<RunOffsets>& offsets) {
  summaries_[index].add(kind, wall_ms, offsets);
}

std::string sweep_table_text(const Sweep& sweep) {
  std::string text =
      "  pause     runs   failed     share    " + confidence_text() + " interval   failure kinds\n";
  for (std::size_t i = 0; i < sweep.pauses_ms().size(); ++i) {
    const SoakModel model(sweep.summaries()[i]);
    const std::string pause = padded_left(std::to_string(sweep.pauses_ms()[i]) + " ms", 8);
    // Without a proportion there is no share or interval to read, so the row shows dashes and
    // skips the dereference below.
    if (!model.failures()) {
      text += pause + "        0        -         -                 -\n";
      continue;
    }
    const Proportion& failures = *model.failures();
    text += pause + padded_left(std::to_string(failures.runs), 8) +
            padded_left(std::to_string(failures.count), 9) +
            padded_left(percent_text(failures.share), 8) + " %" +
            padded_left(interval_text(failures.interval), 17) + "   " + failure_kinds_text(model) +
            "\n";
  }
  return text;
}

std::string sweep_json(const Sweep& sweep) {
  ordered pauses = ordered::array();
  for (std::size_t i = 0; i < sweep.pauses_ms().size(); ++i) {
    const SoakModel model(sweep.summaries()[i]);
    ordered entry = {{"pause_ms", sweep.pauses_ms()[i]},
                     {"runs", model.runs()},
                     {"failures", model.summary().failures()}};
    if (model.failures()) {
      entry.update(proportion_members(*model.failures()));
    } else {
      // Nulls give every entry the same members and set "nothing measured" apart from a share of
      // 0.
      entry.update(ordered{{"share", nullptr}, {"low", nullptr}, {"high", nullptr}});
    }
    ordered kinds = ordered::array();
    for (const RowFigures& figures : model.rows()) {
      if (figures.row->kind.run_class == RunClass::ok) continue;
      ordered kind = {{"kind", figures.row->kind.text},
                      {"class", std::string(class_name(figures.row->kind.run_class))},
                      {"count", figures.proportion.count}};
      kind.update(proportion_members(figures.proportion));
      kinds.push_back(std::move(kind));
    }
    entry["kinds"] = std::move(kinds);
    pauses.push_back(std::move(entry));
  }
  const ordered document = {{"layout", sweep_layout}, {"pauses", std::move(pauses)}};
  return document.dump(2) + "\n";
}

std::string sweep_svg(const Sweep& sweep) {
  constexpr double left = 80;
  constexpr double top = 50;
  constexpr double width = 800;
  constexpr double height = 360;
  std::vector<std::pair<double, std::optional<Proportion>>> points;
  double highest = 0;
  for (std::size_t i = 0; i < sweep.pauses_ms().size(); ++i) {
    const SoakModel model(sweep.summaries()[i]);
    points.emplace_back(sweep.pauses_ms()[i], model.failures());
    // The upper limit of the interval, not the share, sets the height, so that the interval bars
    // fit into the plot.
    if (model.failures()) highest = std::max(highest, model.failures()->interval.high);
  }
  // The last pause sets the length of the axis, so the list must not be empty and its largest
  // pause must come last. The floor of 1 avoids dividing by zero when that pause is 0.
  const double last_pause = std::max(1.0, points.back().first);
  const double x_step = draw::round_step(last_pause / 10);
  const double x_end = std::ceil(last_pause / x_step) * x_step;
  // The floor of 0.01 keeps an axis of at least 1 % when hardly anything failed. An upper limit of
  // 3.6 % asks for steps of 0.45, gets 0.5, and the axis ends at 4 %.
  const double y_step = draw::round_step(std::max(highest, 0.01) * 100 / 8);  // in percent
  const double y_end = std::ceil(std::max(highest, 0.01) * 100 / y_step) * y_step;
  const auto x_of = [&](double pause) { return left + pause / x_end * width; };
  // SVG's y grows downwards, so a share is subtracted from the bottom of the plot; on an axis up
  // to 4 %, a share of 0.01 lies 90 above it.
  const auto y_of = [&](double share) { return top + height - share * 100 / y_end * height; };

  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    number(left + width + 40) + "\" height=\"" + number(top + height + 70) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += "<text x=\"" + number(left) + "\" y=\"24\" font-size=\"16\">" +
         escaped("Failure share against the pause between send and hook-check (" +
                 confidence_text() + " intervals)") +
         "</text>\n";
  // Multiplying an integer step avoids accumulated rounding error, and the extra half step keeps
  // the last grid line from being lost to it. With steps of 50 up to 300 this draws 0 to 300 and
  // stops before 350.
  for (int step = 0; step * x_step <= x_end + x_step / 2; ++step) {
    const double t = step * x_step;
    out += "<line x1=\"" + number(x_of(t)) + "\" y1=\"" + number(top) + "\" x2=\"" +
           number(x_of(t)) + "\" y2=\"" + number(top + height + 5) + "\" stroke=\"#e0e0e0\"/>\n";
    out += "<text x=\"" + number(x_of(t)) + "\" y=\"" + number(top + height + 20) +
           "\" text-anchor=\"middle\">" + number(t) + "</text>\n";
  }
  for (int step = 0; step * y_step <= y_end + y_step / 2; ++step) {
    const double p = step * y_step;
    const double y = y_of(p / 100);
    out += "<line x1=\"" + number(left - 5) + "\" y1=\"" + number(y) + "\" x2=\"" +
           number(left + width) + "\" y2=\"" + number(y) + "\" stroke=\"#e0e0e0\"/>\n";
    out += "<text x=\"" + number(left - 8) + "\" y=\"" + number(y + 4) + "\" text-anchor=\"end\">" +
           number(p) + " %</text>\n";
  }
  out += "<line x1=\"" + number(left) + "\" y1=\"" + number(top + height) + "\" x2=\"" +
         number(left + width) + "\" y2=\"" + number(top + height) + "\" stroke=\"black\"/>\n";
  out += "<line x1=\"" + number(left) + "\" y1=\"" + number(top) + "\" x2=\"" + number(left) +
         "\" y2=\"" + number(top + height) + "\" stroke=\"black\"/>\n";
  out += "<text x=\"" + number(left + width / 2) + "\" y=\"" + number(top + height + 44) +
         "\" text-anchor=\"middle\">pause after send, ms (PROBE_HOOK_CHECK_PAUSE_MS)</text>\n";
  out += "<text x=\"20\" y=\"" + number(top + height / 2) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " + number(top + height / 2) +
         ")\">failed runs</text>\n";
  std::string line;
  for (const auto& [pause, failures] : points) {
    if (!failures) continue;
    const double x = x_of(pause);
    const std::string tooltip = std::to_string(failures->count) + " of " +
                                std::to_string(failures->runs) + " runs failed at " +
                                number(pause) + " ms: " + percent_text(failures->share) + " % (" +
                                interval_text(failures->interval) + ")";
    out += "<g stroke=\"#d62728\"><line x1=\"" + number(x) + "\" y1=\"" +
           number(y_of(failures->interval.low)) + "\" x2=\"" + number(x) + "\" y2=\"" +
           number(y_of(failures->interval.high)) + "\"/>";
    // The short caps at both ends of the interval bar.
    for (const double end : {failures->interval.low, failures->interval.high}) {
      out += "<line x1=\"" + number(x - 5) + "\" y1=\"" + number(y_of(end)) + "\" x2=\"" +
             number(x + 5) + "\" y2=\"" + number(y_of(end)) + "\"/>";
    }
    out += "</g>\n<circle cx=\"" + number(x) + "\" cy=\"" + number(y_of(failures->share)) +
           "\" r=\"4\" fill=\"#d62728\"><title>" + escaped(tooltip) + "</title></circle>\n";
    // Collected here and drawn after the loop; a skipped pause adds no vertex, so the line joins
    // its neighbours directly.
    line += (line.empty() ? "" : " ") + number(x) + "," + number(y_of(failures->share));
  }
  out += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"#d62728\" opacity=\"0.5\"/>\n";
  return out + "</svg>\n";
}

}  // namespace soak
