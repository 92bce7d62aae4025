#include "svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "stats.hpp"

namespace soak {
namespace {

constexpr std::size_t target_bins = 40;

// 1, 2, 2.5 or 5 times a power of ten, at least `raw`.
double round_step(double raw) {
  if (raw <= 0) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (factor * power >= raw * (1 - 1e-12)) return factor * power;
  }
  return 10 * power;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string result = text;
  if (result.ends_with(".0")) result.resize(result.size() - 2);
  return result;
}

std::string escaped(const std::string& text) {
  std::string result;
  for (const char c : text) {
    switch (c) {
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case '"': result += "&quot;"; break;
      default: result += c;
    }
  }
  return result;
}

// Green for passing runs, grey for runs without a result, near black for timed-out ones, and
// for failures a colour each in the order they first came.
std::vector<std::string> kind_colours(const Summary& summary) {
  static constexpr std::array<const char*, 8> failure_colours = {
      "#d62728", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#1f77b4", "#bcbd22", "#17becf"};
  std::vector<std::string> colours;
  std::size_t failures = 0;
  for (const KindRuns& kind : summary.kinds) {
    switch (kind.run_class) {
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

// How many runs of each kind fall into each bin: counts[bin][kind].
using BinCounts = std::vector<std::vector<std::size_t>>;

BinCounts count_runs(const Summary& summary, const Bins& bins) {
  BinCounts counts(bins.count, std::vector<std::size_t>(summary.kinds.size()));
  for (std::size_t k = 0; k < summary.kinds.size(); ++k) {
    for (const double wall : summary.kinds[k].wall_ms) ++counts[bins.index(wall)][k];
  }
  return counts;
}

std::size_t runs_in(const std::vector<std::size_t>& bin) {
  std::size_t total = 0;
  for (const std::size_t n : bin) total += n;
  return total;
}

// Where everything goes: the legend above the plot, one line for each kind; the axes' labels
// left of it and below it.
struct Layout {
  Bins bins;
  double left = 70;
  double plot_width = 860;
  double top = 50;
  double plot_height = 320;
  double bar_width = 0;
  double y_step = 1;  // runs between two labels of the vertical axis
  double y_top = 1;   // runs at the top of the plot

  Layout(const Bins& chosen, std::size_t kinds, std::size_t tallest) : bins(chosen) {
    top += 22.0 * static_cast<double>(kinds);
    bar_width = plot_width / static_cast<double>(bins.count);
    y_step = round_step(static_cast<double>(tallest) / 6);
    y_top = std::max(1.0, std::ceil(static_cast<double>(tallest) / y_step) * y_step);
  }
  double width() const { return left + plot_width + 30; }
  double height() const { return top + plot_height + 60; }
  double axis_y() const { return top + plot_height; }
  double y_of(double runs) const { return top + plot_height - runs / y_top * plot_height; }
  double bin_start(std::size_t b) const { return bins.start + static_cast<double>(b) * bins.width; }
};

std::string frame(const Layout& at, std::size_t runs) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(at.width()) +
                    "\" height=\"" + number(at.height()) + "\" viewBox=\"0 0 " +
                    number(at.width()) + " " + number(at.height()) +
                    "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(at.left) + "\" y=\"24\" font-size=\"16\">Wall times of " +
         std::to_string(runs) + " runs of the probe, by kind</text>\n";
  return svg;
}

// The kinds, with their colours and counts, right above the bars.
std::string legend(const Layout& at, const Summary& summary,
                   const std::vector<std::string>& colours) {
  std::string svg;
  for (std::size_t k = 0; k < summary.kinds.size(); ++k) {
    const double y = 40 + 22.0 * static_cast<double>(k);
    svg += "<rect x=\"" + number(at.left) + "\" y=\"" + number(y) +
           "\" width=\"14\" height=\"14\" fill=\"" + colours[k] + "\"/>";
    svg += "<text x=\"" + number(at.left + 20) + "\" y=\"" + number(y + 12) + "\">" +
           escaped(summary.kinds[k].kind) + " (" + std::to_string(summary.kinds[k].count()) +
           ")</text>\n";
  }
  return svg;
}

// Bars, each split by kind, with the counts in their tooltips.
std::string bars(const Layout& at, const Summary& summary, const BinCounts& counts,
                 const std::vector<std::string>& colours) {
  std::string svg;
  for (std::size_t b = 0; b < at.bins.count; ++b) {
    const double from = at.bin_start(b);
    const bool last_overflow = at.bins.overflow && b + 1 == at.bins.count;
    const std::string range = last_overflow
                                  ? "from " + number(from) + " ms"
                                  : number(from) + "-" + number(from + at.bins.width) + " ms";
    double stacked = 0;
    for (std::size_t k = 0; k < summary.kinds.size(); ++k) {
      const std::size_t n = counts[b][k];
      if (n == 0) continue;
      const double y_high = at.y_of(stacked + static_cast<double>(n));
      const double y_low = at.y_of(stacked);
      svg += "<rect x=\"" + number(at.left + static_cast<double>(b) * at.bar_width + 1) +
             "\" y=\"" + number(y_high) + "\" width=\"" + number(std::max(1.0, at.bar_width - 2)) +
             "\" height=\"" + number(y_low - y_high) + "\" fill=\"" + colours[k] + "\"><title>" +
             escaped(summary.kinds[k].kind) + ": " + std::to_string(n) + " runs, " + range +
             "</title></rect>\n";
      stacked += static_cast<double>(n);
    }
  }
  return svg;
}

// Axes: runs up the left, milliseconds along the bottom; an overflow bin is marked with where
// it starts.
std::string axes(const Layout& at, const BinCounts& counts) {
  const double axis_y = at.axis_y();
  std::string svg = "<line x1=\"" + number(at.left) + "\" y1=\"" + number(axis_y) + "\" x2=\"" +
                    number(at.left + at.plot_width) + "\" y2=\"" + number(axis_y) +
                    "\" stroke=\"black\"/>\n";
  svg += "<line x1=\"" + number(at.left) + "\" y1=\"" + number(at.top) + "\" x2=\"" +
         number(at.left) + "\" y2=\"" + number(axis_y) + "\" stroke=\"black\"/>\n";
  for (double runs = 0; runs <= at.y_top + 1e-9; runs += at.y_step) {
    svg += "<text x=\"" + number(at.left - 6) + "\" y=\"" + number(at.y_of(runs) + 4) +
           "\" text-anchor=\"end\">" + number(runs) + "</text>\n";
  }
  const std::size_t label_every = std::max<std::size_t>(1, at.bins.count / 8);
  // The right edge of an overflow bin has no value of its own.
  const std::size_t last_edge = at.bins.overflow ? at.bins.count - 1 : at.bins.count;
  for (std::size_t b = 0; b <= last_edge; b += label_every) {
    const double x = at.left + static_cast<double>(b) * at.bar_width;
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(axis_y) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(axis_y + 5) + "\" stroke=\"black\"/>";
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(axis_y + 20) +
           "\" text-anchor=\"middle\">" + number(at.bin_start(b)) + "</text>\n";
  }
  if (at.bins.overflow) {
    const double from = at.bin_start(at.bins.count - 1);
    svg += "<text x=\"" +
           number(at.left + (static_cast<double>(at.bins.count) - 0.5) * at.bar_width) + "\" y=\"" +
           number(at.y_of(static_cast<double>(runs_in(counts.back()))) - 6) +
           "\" text-anchor=\"end\">&#8805; " + number(from) + " ms</text>\n";
  }
  svg += "<text x=\"" + number(at.left + at.plot_width / 2) + "\" y=\"" + number(axis_y + 44) +
         "\" text-anchor=\"middle\">wall time of a run (ms)</text>\n";
  svg += "<text x=\"18\" y=\"" + number(at.top + at.plot_height / 2) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " +
         number(at.top + at.plot_height / 2) + ")\">runs</text>\n";
  return svg;
}

}  // namespace

std::string histogram_svg(const Summary& summary) {
  std::vector<double> all;
  for (const KindRuns& kind : summary.kinds) {
    all.insert(all.end(), kind.wall_ms.begin(), kind.wall_ms.end());
  }
  const Bins bins = choose_bins(all);
  const BinCounts counts = count_runs(summary, bins);
  std::size_t tallest = 1;
  for (const auto& bin : counts) tallest = std::max(tallest, runs_in(bin));
  const Layout at(bins, summary.kinds.size(), tallest);
  const std::vector<std::string> colours = kind_colours(summary);
  return frame(at, all.size()) + legend(at, summary, colours) + bars(at, summary, counts, colours) +
         axes(at, counts) + "</svg>\n";
}

}  // namespace soak
