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

std::string histogram_svg(const Summary& summary) {
  std::vector<double> all;
  for (const KindRuns& kind : summary.kinds) {
    all.insert(all.end(), kind.wall_ms.begin(), kind.wall_ms.end());
  }
  const Bins bins = choose_bins(all);
  // counts[bin][kind]
  std::vector<std::vector<std::size_t>> counts(bins.count,
                                               std::vector<std::size_t>(summary.kinds.size()));
  for (std::size_t k = 0; k < summary.kinds.size(); ++k) {
    for (const double wall : summary.kinds[k].wall_ms) ++counts[bins.index(wall)][k];
  }
  std::size_t tallest = 1;
  for (const auto& bin : counts) {
    std::size_t total = 0;
    for (const std::size_t n : bin) total += n;
    tallest = std::max(tallest, total);
  }
  const std::vector<std::string> colours = kind_colours(summary);

  const double legend_height = 22.0 * static_cast<double>(summary.kinds.size());
  const double left = 70;
  const double plot_width = 860;
  const double top = 50 + legend_height;
  const double plot_height = 320;
  const double width = left + plot_width + 30;
  const double height = top + plot_height + 60;
  const double bar_width = plot_width / static_cast<double>(bins.count);
  const double y_step = round_step(static_cast<double>(tallest) / 6);
  const double y_top = std::max(1.0, std::ceil(static_cast<double>(tallest) / y_step) * y_step);
  const auto y_of = [&](double runs) { return top + plot_height - runs / y_top * plot_height; };

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) +
                    "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " +
                    number(height) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(left) + "\" y=\"24\" font-size=\"16\">Wall times of " +
         std::to_string(all.size()) + " runs of the probe, by kind</text>\n";
  // The kinds, with their colours and counts, right above the bars.
  for (std::size_t k = 0; k < summary.kinds.size(); ++k) {
    const double y = 40 + 22.0 * static_cast<double>(k);
    svg += "<rect x=\"" + number(left) + "\" y=\"" + number(y) +
           "\" width=\"14\" height=\"14\" fill=\"" + colours[k] + "\"/>";
    svg += "<text x=\"" + number(left + 20) + "\" y=\"" + number(y + 12) + "\">" +
           escaped(summary.kinds[k].kind) + " (" + std::to_string(summary.kinds[k].count()) +
           ")</text>\n";
  }
  // Bars, each split by kind, with the counts in their tooltips.
  for (std::size_t b = 0; b < bins.count; ++b) {
    const double from = bins.start + static_cast<double>(b) * bins.width;
    const bool last_overflow = bins.overflow && b + 1 == bins.count;
    const std::string range = last_overflow
                                  ? "from " + number(from) + " ms"
                                  : number(from) + "-" + number(from + bins.width) + " ms";
    double stacked = 0;
    for (std::size_t k = 0; k < summary.kinds.size(); ++k) {
      const std::size_t n = counts[b][k];
      if (n == 0) continue;
      const double y_high = y_of(stacked + static_cast<double>(n));
      const double y_low = y_of(stacked);
      svg += "<rect x=\"" + number(left + static_cast<double>(b) * bar_width + 1) + "\" y=\"" +
             number(y_high) + "\" width=\"" + number(std::max(1.0, bar_width - 2)) +
             "\" height=\"" + number(y_low - y_high) + "\" fill=\"" + colours[k] + "\"><title>" +
             escaped(summary.kinds[k].kind) + ": " + std::to_string(n) + " runs, " + range +
             "</title></rect>\n";
      stacked += static_cast<double>(n);
    }
  }
  // Axes: runs up the left, milliseconds along the bottom.
  const double axis_y = top + plot_height;
  svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(axis_y) + "\" x2=\"" +
         number(left + plot_width) + "\" y2=\"" + number(axis_y) + "\" stroke=\"black\"/>\n";
  svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(top) + "\" x2=\"" + number(left) +
         "\" y2=\"" + number(axis_y) + "\" stroke=\"black\"/>\n";
  for (double runs = 0; runs <= y_top + 1e-9; runs += y_step) {
    svg += "<text x=\"" + number(left - 6) + "\" y=\"" + number(y_of(runs) + 4) +
           "\" text-anchor=\"end\">" + number(runs) + "</text>\n";
  }
  const std::size_t label_every = std::max<std::size_t>(1, bins.count / 8);
  // The right edge of an overflow bin has no value of its own.
  const std::size_t last_edge = bins.overflow ? bins.count - 1 : bins.count;
  for (std::size_t b = 0; b <= last_edge; b += label_every) {
    const double x = left + static_cast<double>(b) * bar_width;
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(axis_y) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(axis_y + 5) + "\" stroke=\"black\"/>";
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(axis_y + 20) +
           "\" text-anchor=\"middle\">" + number(bins.start + static_cast<double>(b) * bins.width) +
           "</text>\n";
  }
  if (bins.overflow) {
    std::size_t in_last = 0;
    for (const std::size_t n : counts.back()) in_last += n;
    const double from = bins.start + static_cast<double>(bins.count - 1) * bins.width;
    svg += "<text x=\"" + number(left + (static_cast<double>(bins.count) - 0.5) * bar_width) +
           "\" y=\"" + number(y_of(static_cast<double>(in_last)) - 6) +
           "\" text-anchor=\"end\">&#8805; " + number(from) + " ms</text>\n";
  }
  svg += "<text x=\"" + number(left + plot_width / 2) + "\" y=\"" + number(axis_y + 44) +
         "\" text-anchor=\"middle\">wall time of a run (ms)</text>\n";
  svg += "<text x=\"18\" y=\"" + number(top + plot_height / 2) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " + number(top + plot_height / 2) +
         ")\">runs</text>\n";
  return svg + "</svg>\n";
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

Side side_of(std::string label, const char* colour, const Summary& summary) {
  Side soak{std::move(label), colour, {}, {}};
  for (const KindRuns& kind : summary.kinds) {
    soak.wall_ms.insert(soak.wall_ms.end(), kind.wall_ms.begin(), kind.wall_ms.end());
  }
  return soak;
}

// Where the plot lies in the picture, and its scale.
struct Frame {
  double left = 70;
  double top = 94;  // below the title and the two lines of the legend
  double width = 860;
  double height = 320;
  double y_step = 1;  // percent between labels of the vertical axis
  double y_top = 1;   // percent at the top

  double y_of(double percent) const { return top + height - percent / y_top * height; }
  double bottom() const { return top + height; }
};

std::string legend(const Frame& frame, const std::array<Side, 2>& soaks) {
  std::string svg;
  for (std::size_t s = 0; s < soaks.size(); ++s) {
    const double y = 40 + 22.0 * static_cast<double>(s);
    svg += "<rect x=\"" + number(frame.left) + "\" y=\"" + number(y) +
           "\" width=\"14\" height=\"14\" fill=\"" + soaks[s].colour + "\"/>";
    svg += "<text x=\"" + number(frame.left + 20) + "\" y=\"" + number(y + 12) + "\">" +
           escaped(soaks[s].label) + " (" + std::to_string(soaks[s].wall_ms.size()) +
           " runs)</text>\n";
  }
  return svg;
}

// Each bin's bars side by side, the soak before on the left, with their runs in the tooltips.
std::string bars(const Frame& frame, const Bins& bins, const std::array<Side, 2>& soaks) {
  const double bin_width = frame.width / static_cast<double>(bins.count);
  const double bar_width = std::max(0.5, bin_width / 2 - 1);
  std::string svg;
  for (std::size_t b = 0; b < bins.count; ++b) {
    const double from = bins.start + static_cast<double>(b) * bins.width;
    const std::string range = bins.overflow && b + 1 == bins.count
                                  ? "from " + number(from) + " ms"
                                  : number(from) + "-" + number(from + bins.width) + " ms";
    for (std::size_t s = 0; s < soaks.size(); ++s) {
      if (soaks[s].in_bin[b] == 0) continue;
      const double percent = soaks[s].percent_in(b);
      const double x = frame.left + static_cast<double>(b) * bin_width + 1 +
                       static_cast<double>(s) * bin_width / 2;
      svg += "<rect x=\"" + number(x) + "\" y=\"" + number(frame.y_of(percent)) + "\" width=\"" +
             number(bar_width) + "\" height=\"" + number(frame.bottom() - frame.y_of(percent)) +
             "\" fill=\"" + soaks[s].colour + "\"><title>" + escaped(soaks[s].label) + ": " +
             std::to_string(soaks[s].in_bin[b]) + " runs (" + percent_text(percent / 100) +
             " %), " + range + "</title></rect>\n";
    }
  }
  return svg;
}

std::string axes(const Frame& frame, const Bins& bins) {
  const double bin_width = frame.width / static_cast<double>(bins.count);
  std::string svg = "<line x1=\"" + number(frame.left) + "\" y1=\"" + number(frame.bottom()) +
                    "\" x2=\"" + number(frame.left + frame.width) + "\" y2=\"" +
                    number(frame.bottom()) + "\" stroke=\"black\"/>\n";
  svg += "<line x1=\"" + number(frame.left) + "\" y1=\"" + number(frame.top) + "\" x2=\"" +
         number(frame.left) + "\" y2=\"" + number(frame.bottom()) + "\" stroke=\"black\"/>\n";
  for (double percent = 0; percent <= frame.y_top + 1e-9; percent += frame.y_step) {
    svg += "<text x=\"" + number(frame.left - 6) + "\" y=\"" + number(frame.y_of(percent) + 4) +
           "\" text-anchor=\"end\">" + number(percent) + "</text>\n";
  }
  const std::size_t label_every = std::max<std::size_t>(1, bins.count / 8);
  // The right edge of an overflow bin has no value of its own.
  const std::size_t last_edge = bins.overflow ? bins.count - 1 : bins.count;
  for (std::size_t b = 0; b <= last_edge; b += label_every) {
    const double x = frame.left + static_cast<double>(b) * bin_width;
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(frame.bottom()) + "\" x2=\"" +
           number(x) + "\" y2=\"" + number(frame.bottom() + 5) + "\" stroke=\"black\"/>";
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(frame.bottom() + 20) +
           "\" text-anchor=\"middle\">" + number(bins.start + static_cast<double>(b) * bins.width) +
           "</text>\n";
  }
  if (bins.overflow) {
    svg += "<text x=\"" + number(frame.left + frame.width) + "\" y=\"" +
           number(frame.bottom() + 20) + "\" text-anchor=\"end\">&#8805; " +
           number(bins.start + static_cast<double>(bins.count - 1) * bins.width) + " ms</text>\n";
  }
  const double middle = frame.top + frame.height / 2;
  svg += "<text x=\"" + number(frame.left + frame.width / 2) + "\" y=\"" +
         number(frame.bottom() + 44) + "\" text-anchor=\"middle\">wall time of a run (ms)</text>\n";
  svg += "<text x=\"18\" y=\"" + number(middle) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " + number(middle) +
         ")\">% of the soak's runs</text>\n";
  return svg;
}

}  // namespace

std::string comparison_svg(const Summary& before, const std::string& before_name,
                           const Summary& after, const std::string& after_name) {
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
  Frame frame;
  frame.y_step = round_step(std::max(tallest, 1.0) / 6);
  frame.y_top = std::ceil(std::max(tallest, 1.0) / frame.y_step) * frame.y_step;
  const double width = frame.left + frame.width + 30;
  const double height = frame.bottom() + 60;

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) +
                    "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " +
                    number(height) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(frame.left) +
         "\" y=\"24\" font-size=\"16\">Wall times of the runs of two soaks, before and "
         "after</text>\n";
  svg += legend(frame, soaks) + bars(frame, bins, soaks) + axes(frame, bins);
  return svg + "</svg>\n";
}

}  // namespace soak
