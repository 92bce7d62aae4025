#include "svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "stats.hpp"
#include "svg_parts.hpp"
#include "text/text.hpp"
#include "texts.hpp"

namespace soak {
namespace {

constexpr std::size_t target_bins = 40;

// The pieces every picture shares.
using svg::escaped;
using svg::number;
using svg::round_step;

// Green for passing runs, grey for runs without a result, near black for timed-out ones, and
// for failures a colour each in the order they first came: one colour a row.
std::vector<std::string> row_colours(const SoakModel& model) {
  static constexpr std::array<const char*, 8> failure_colours = {
      "#d62728", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#1f77b4", "#bcbd22", "#17becf"};
  std::vector<std::string> colours;
  std::size_t failures = 0;
  for (const RowFigures& figures : model.rows()) {
    switch (figures.row->kind.run_class) {
      case RunClass::ok: colours.emplace_back("#2ca02c"); break;
      case RunClass::no_result: colours.emplace_back("#7f7f7f"); break;
      case RunClass::timed_out: colours.emplace_back("#222222"); break;
      case RunClass::failure:
        colours.emplace_back(failure_colours[failures++ % failure_colours.size()]);
    }
  }
  return colours;
}

}  // namespace

std::size_t Bins::index(double wall_ms) const {
  const double place = std::floor((wall_ms - start) / width);
  const auto at = place < 0 ? std::size_t{0} : static_cast<std::size_t>(place);
  return std::min(at, count - 1);
}

Bins choose_bins(const std::vector<double>& wall_ms) {
  Bins bins;
  if (wall_ms.empty()) {
    bins.count = 1;
    return bins;
  }
  const auto [low, high] = std::minmax_element(wall_ms.begin(), wall_ms.end());
  double top = *high;
  const double cap = 2 * percentiles(wall_ms)->p99;
  if (top > cap && cap > *low) {
    top = cap;
    bins.overflow = true;
  }
  bins.width = round_step((top - *low) / target_bins);
  bins.start = std::floor(*low / bins.width) * bins.width;
  bins.count = static_cast<std::size_t>(std::floor((top - bins.start) / bins.width)) + 1;
  if (bins.overflow) ++bins.count;
  return bins;
}

namespace {

// How many runs of each row fall into each bin: counts[bin][row].
using BinCounts = std::vector<std::vector<std::size_t>>;

BinCounts count_runs(const SoakModel& model, const Bins& bins) {
  BinCounts counts(bins.count, std::vector<std::size_t>(model.rows().size()));
  for (std::size_t r = 0; r < model.rows().size(); ++r) {
    for (const double wall : model.rows()[r].row->wall_ms) ++counts[bins.index(wall)][r];
  }
  return counts;
}

std::size_t runs_in(const std::vector<std::size_t>& bin) {
  std::size_t total = 0;
  for (const std::size_t n : bin) total += n;
  return total;
}

// Where everything goes: the legend above the plot, one line for each entry; the axes' labels
// left of it and below it. The vertical axis counts whatever the bars measure (runs, or a share
// of a soak's runs).
struct Layout {
  Bins bins;
  double left = 70;
  double plot_width = 860;
  double top = 50;
  double plot_height = 320;
  double bin_width = 0;
  double y_step = 1;  // between two labels of the vertical axis
  double y_top = 1;   // at the top of the plot

  Layout(const Bins& chosen, std::size_t legend_lines, double tallest) : bins(chosen) {
    tallest = std::max(tallest, 1.0);
    top += 22.0 * static_cast<double>(legend_lines);
    bin_width = plot_width / static_cast<double>(bins.count);
    y_step = round_step(tallest / 6);
    y_top = std::ceil(tallest / y_step) * y_step;
  }
  double width() const { return left + plot_width + 30; }
  double height() const { return top + plot_height + 60; }
  double axis_y() const { return top + plot_height; }
  double y_of(double value) const { return top + plot_height - value / y_top * plot_height; }
  double x_of(std::size_t b) const { return left + static_cast<double>(b) * bin_width; }
  double bin_start(std::size_t b) const { return bins.start + static_cast<double>(b) * bins.width; }
  // The bin's wall times, as its bars' tooltips name them.
  std::string range_of(std::size_t b) const {
    const double from = bin_start(b);
    if (bins.overflow && b + 1 == bins.count) return "from " + number(from) + " ms";
    return number(from) + "-" + number(from + bins.width) + " ms";
  }
};

// The picture's start: its size, a white ground and the title.
std::string frame(const Layout& at, const std::string& title) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(at.width()) +
                    "\" height=\"" + number(at.height()) + "\" viewBox=\"0 0 " +
                    number(at.width()) + " " + number(at.height()) +
                    "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(at.left) + "\" y=\"24\" font-size=\"16\">" + title + "</text>\n";
  return svg;
}

// Line `line` of the legend right above the bars: a square of `colour`, then `text` (escaped
// already).
std::string legend_line(const Layout& at, std::size_t line, const std::string& colour,
                        const std::string& text) {
  const double y = 40 + 22.0 * static_cast<double>(line);
  return "<rect x=\"" + number(at.left) + "\" y=\"" + number(y) +
         "\" width=\"14\" height=\"14\" fill=\"" + colour + "\"/>" + "<text x=\"" +
         number(at.left + 20) + "\" y=\"" + number(y + 12) + "\">" + text + "</text>\n";
}

// One bar, with its tooltip (escaped already).
std::string bar(double x, double width, double y_high, double y_low, const std::string& colour,
                const std::string& tooltip) {
  return "<rect x=\"" + number(x) + "\" y=\"" + number(y_high) + "\" width=\"" + number(width) +
         "\" height=\"" + number(y_low - y_high) + "\" fill=\"" + colour + "\"><title>" + tooltip +
         "</title></rect>\n";
}

// Axes: `y_label` up the left, milliseconds along the bottom. Where an overflow bin begins is
// marked by the caller, each picture where its bars leave room.
std::string axes(const Layout& at, const std::string& y_label) {
  const double axis_y = at.axis_y();
  std::string svg = "<line x1=\"" + number(at.left) + "\" y1=\"" + number(axis_y) + "\" x2=\"" +
                    number(at.left + at.plot_width) + "\" y2=\"" + number(axis_y) +
                    "\" stroke=\"black\"/>\n";
  svg += "<line x1=\"" + number(at.left) + "\" y1=\"" + number(at.top) + "\" x2=\"" +
         number(at.left) + "\" y2=\"" + number(axis_y) + "\" stroke=\"black\"/>\n";
  for (int label = 0; label * at.y_step <= at.y_top + 1e-9; ++label) {
    const double value = label * at.y_step;
    svg += "<text x=\"" + number(at.left - 6) + "\" y=\"" + number(at.y_of(value) + 4) +
           "\" text-anchor=\"end\">" + number(value) + "</text>\n";
  }
  const std::size_t label_every = std::max<std::size_t>(1, at.bins.count / 8);
  // The right edge of an overflow bin has no value of its own.
  const std::size_t last_edge = at.bins.overflow ? at.bins.count - 1 : at.bins.count;
  for (std::size_t b = 0; b <= last_edge; b += label_every) {
    const double x = at.x_of(b);
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(axis_y) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(axis_y + 5) + "\" stroke=\"black\"/>";
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(axis_y + 20) +
           "\" text-anchor=\"middle\">" + number(at.bin_start(b)) + "</text>\n";
  }
  const double middle = at.top + at.plot_height / 2;
  svg += "<text x=\"" + number(at.left + at.plot_width / 2) + "\" y=\"" + number(axis_y + 44) +
         "\" text-anchor=\"middle\">wall time of a run (ms)</text>\n";
  svg += "<text x=\"18\" y=\"" + number(middle) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " + number(middle) + ")\">" +
         y_label + "</text>\n";
  return svg;
}

// "≥ <ms> ms" where the overflow bin begins, its right end at (x, y).
std::string overflow_mark(const Layout& at, double x, double y) {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"end\">&#8805; " +
         number(at.bin_start(at.bins.count - 1)) + " ms</text>\n";
}

// ---- one soak
// ------------------------------------------------------------------------------------

// The kinds, with their colours and counts.
std::string legend(const Layout& at, const SoakModel& model,
                   const std::vector<std::string>& colours) {
  std::string svg;
  for (std::size_t r = 0; r < model.rows().size(); ++r) {
    const Row& row = *model.rows()[r].row;
    svg += legend_line(at, r, colours[r],
                       escaped(row.kind.text) + " (" + std::to_string(row.count()) + ")");
  }
  return svg;
}

// Bars, each split by kind, with the counts in their tooltips; the overflow bin marked above its
// bar.
std::string bars(const Layout& at, const SoakModel& model, const BinCounts& counts,
                 const std::vector<std::string>& colours) {
  std::string svg;
  for (std::size_t b = 0; b < at.bins.count; ++b) {
    double stacked = 0;
    for (std::size_t r = 0; r < model.rows().size(); ++r) {
      const std::size_t n = counts[b][r];
      if (n == 0) continue;
      svg += bar(at.x_of(b) + 1, std::max(1.0, at.bin_width - 2),
                 at.y_of(stacked + static_cast<double>(n)), at.y_of(stacked), colours[r],
                 escaped(model.rows()[r].row->kind.text) + ": " + std::to_string(n) + " runs, " +
                     at.range_of(b));
      stacked += static_cast<double>(n);
    }
  }
  if (at.bins.overflow) {
    svg += overflow_mark(at, at.left + (static_cast<double>(at.bins.count) - 0.5) * at.bin_width,
                         at.y_of(static_cast<double>(runs_in(counts.back()))) - 6);
  }
  return svg;
}

}  // namespace

std::string histogram_svg(const SoakModel& model) {
  const std::vector<double> all = model.all_wall_ms();
  const Bins bins = choose_bins(all);
  const BinCounts counts = count_runs(model, bins);
  std::size_t tallest = 1;
  for (const auto& bin : counts) tallest = std::max(tallest, runs_in(bin));
  const Layout at(bins, model.rows().size(), static_cast<double>(tallest));
  const std::vector<std::string> colours = row_colours(model);
  return frame(at, "Wall times of " + std::to_string(all.size()) + " runs of the probe, by kind") +
         legend(at, model, colours) + bars(at, model, counts, colours) + axes(at, "runs") +
         "</svg>\n";
}

// ---- two soaks on one axis ---------------------------------------------------------------------

namespace {

// One soak of a comparison: its runs' wall times and how many fall into each bin.
struct Side {
  std::string label;  // "before: a.json"
  const char* colour;
  std::vector<double> wall_ms;
  std::vector<std::size_t> in_bin;

  double percent_in(std::size_t bin) const {
    return wall_ms.empty()
               ? 0.0
               : 100.0 * static_cast<double>(in_bin[bin]) / static_cast<double>(wall_ms.size());
  }
};

Side side_of(std::string label, const char* colour, const SoakModel& model) {
  return {std::move(label), colour, model.all_wall_ms(), {}};
}

std::string legend(const Layout& at, const std::array<Side, 2>& soaks) {
  std::string svg;
  for (std::size_t s = 0; s < soaks.size(); ++s) {
    svg += legend_line(
        at, s, soaks[s].colour,
        escaped(soaks[s].label) + " (" + std::to_string(soaks[s].wall_ms.size()) + " runs)");
  }
  return svg;
}

// Each bin's bars side by side, the soak before on the left, with their runs in the tooltips;
// the overflow bin marked below the axis, at its right end.
std::string bars(const Layout& at, const std::array<Side, 2>& soaks) {
  const double bar_width = std::max(0.5, at.bin_width / 2 - 1);
  std::string svg;
  for (std::size_t b = 0; b < at.bins.count; ++b) {
    for (std::size_t s = 0; s < soaks.size(); ++s) {
      if (soaks[s].in_bin[b] == 0) continue;
      const double percent = soaks[s].percent_in(b);
      svg += bar(at.x_of(b) + 1 + static_cast<double>(s) * at.bin_width / 2, bar_width,
                 at.y_of(percent), at.axis_y(), soaks[s].colour,
                 escaped(soaks[s].label) + ": " + std::to_string(soaks[s].in_bin[b]) + " runs (" +
                     percent_text(percent / 100) + " %), " + at.range_of(b));
    }
  }
  if (at.bins.overflow) svg += overflow_mark(at, at.left + at.plot_width, at.axis_y() + 20);
  return svg;
}

}  // namespace

std::string comparison_svg(const SoakModel& before, const std::string& before_name,
                           const SoakModel& after, const std::string& after_name) {
  std::array<Side, 2> soaks = {side_of("before: " + before_name, "#1f77b4", before),
                               side_of("after: " + after_name, "#ff7f0e", after)};
  std::vector<double> all = soaks[0].wall_ms;
  all.insert(all.end(), soaks[1].wall_ms.begin(), soaks[1].wall_ms.end());
  const Bins bins = choose_bins(all);
  double tallest = 0;
  for (Side& soak : soaks) {
    soak.in_bin.assign(bins.count, 0);
    for (const double wall : soak.wall_ms) ++soak.in_bin[bins.index(wall)];
    for (std::size_t b = 0; b < bins.count; ++b) tallest = std::max(tallest, soak.percent_in(b));
  }
  const Layout at(bins, soaks.size(), tallest);
  return frame(at, "Wall times of the runs of two soaks, before and after") + legend(at, soaks) +
         bars(at, soaks) + axes(at, "% of the soak's runs") + "</svg>\n";
}

}  // namespace soak
