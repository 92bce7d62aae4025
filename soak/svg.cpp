#include "svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "stats.hpp"
#include "svg_draw.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using draw::number;

// A target, not a limit: rounding the width up to a round step leaves about 21 to 41 regular bins,
// or a single one when all times are equal.
constexpr std::size_t target_bins = 40;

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
  // Both ends are clamped: a time that rounding puts just below start goes to bin 0, and one past
  // the last edge goes to the last bin, which is how the overflow bin fills. count must be at
  // least 1.
  const double place = std::floor((wall_ms - start) / width);
  const auto at = place < 0 ? std::size_t{0} : static_cast<std::size_t>(place);
  return std::min(at, count - 1);
}

Bins choose_bins(const std::vector<double>& wall_ms) {
  Bins bins;
  if (wall_ms.empty()) return bins;
  const auto [low, high] = std::minmax_element(wall_ms.begin(), wall_ms.end());
  double top = *high;
  const double p99 = percentiles(wall_ms)->p99;
  if (top > p99) {
    top = p99;
    bins.cut = p99;
  }
  bins.width = draw::round_step((top - *low) / target_bins);
  bins.start = std::floor(*low / bins.width) * bins.width;
  bins.count = static_cast<std::size_t>(std::floor((top - bins.start) / bins.width)) + 1;
  return bins;
}

namespace {

// ---- the wall times of one soak ----------------------------------------------------------------

// How many runs of each row fall into each bin: counts[bin][row]; and those beyond the cut.
struct BinCounts {
  std::vector<std::vector<std::size_t>> in_bin;
  std::size_t beyond = 0;
};

BinCounts count_runs(const SoakModel& model, const Bins& bins) {
  BinCounts counts{std::vector<std::vector<std::size_t>>(
      bins.count, std::vector<std::size_t>(model.rows().size()))};
  for (std::size_t r = 0; r < model.rows().size(); ++r) {
    for (const double wall : model.rows()[r].row->wall_ms) {
      if (bins.holds(wall)) {
        ++counts.in_bin[bins.index(wall)][r];
      } else {
        ++counts.beyond;
      }
    }
  }
  return counts;
}

std::size_t runs_in(const std::vector<std::size_t>& bin) {
  std::size_t total = 0;
  for (const std::size_t n : bin) total += n;
  return total;
}

// The kinds, with their colours and counts.
std::string legend(const draw::Histogram& at, const SoakModel& model,
                   const std::vector<std::string>& colours) {
  std::string svg;
  for (std::size_t r = 0; r < model.rows().size(); ++r) {
    const Row& row = *model.rows()[r].row;
    svg +=
        draw::legend_line(at.legend_y(r), colours[r],
                          draw::escaped(row.kind.text) + " (" + std::to_string(row.count()) + ")");
  }
  return svg;
}

// Bars, each split by kind, with the counts in their tooltips.
std::string bars(const draw::Histogram& at, const SoakModel& model, const BinCounts& counts,
                 const std::vector<std::string>& colours) {
  std::string svg;
  for (std::size_t b = 0; b < at.bins.count; ++b) {
    double stacked = 0;
    for (std::size_t r = 0; r < model.rows().size(); ++r) {
      const std::size_t n = counts.in_bin[b][r];
      if (n == 0) continue;
      svg += draw::bar(at.x_of(b) + 1, std::max(1.0, at.bin_width - 2),
                       at.y_of(stacked + static_cast<double>(n)), at.y_of(stacked), colours[r],
                       draw::escaped(model.rows()[r].row->kind.text) + ": " + std::to_string(n) +
                           " runs, " + at.range_of(b));
      stacked += static_cast<double>(n);
    }
  }
  return svg;
}

draw::Panel wall_time_panel(const SoakModel& model) {
  const std::vector<double> all = model.all_wall_ms();
  const Bins bins = choose_bins(all);
  const BinCounts counts = count_runs(model, bins);
  std::size_t tallest = 1;
  for (const auto& bin : counts.in_bin) tallest = std::max(tallest, runs_in(bin));
  const draw::Histogram at(bins, 0, model.rows().size(), static_cast<double>(tallest), true);
  const std::vector<std::string> colours = row_colours(model);
  const double slowest = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::string svg = draw::title(at.start, "Wall times of " + std::to_string(all.size()) +
                                              " runs of the probe, by kind") +
                    legend(at, model, colours) + bars(at, model, counts, colours) +
                    at.axes("runs") + at.note(draw::cut_note(bins, counts.beyond, slowest, "", ""));
  return {std::move(svg), at.end()};
}

// ---- the failure share over the course of the soak ---------------------------------------------

// Where the course goes: runs along the bottom, the share up the left.
struct CoursePlot {
  double start = 0;  // of the panel
  double top = 0;    // of the plot
  double plot_height = 200;
  double runs = 1;  // at the right end
  double x_step = 1;
  double y_top = 0.01;  // the share at the top
  double y_step = 0.01;

  double x_of(double run) const { return draw::plot_left + run / runs * draw::plot_width; }
  // Shares above the top are drawn at the top: the band of the first runs is that wide.
  double y_of(double share) const {
    return top + plot_height - std::min(share, y_top) / y_top * plot_height;
  }
  double axis_y() const { return top + plot_height; }
  double end() const { return axis_y() + 70; }
};

// The top of the share axis: three times the upper end of the final interval, or the highest
// share after the first twentieth of the runs, where that is higher. The intervals of the first
// few runs reach far higher, and would flatten the rest.
double course_top(const std::vector<CoursePoint>& course) {
  const std::uint64_t runs = course.back().runs;
  double top = 3 * course.back().failures.interval.high;
  for (const CoursePoint& point : course) {
    if (20 * point.runs >= runs) top = std::max(top, point.failures.share);
  }
  return std::min(1.0, top);
}

CoursePlot course_plot(const std::vector<CoursePoint>& course, double start) {
  CoursePlot at;
  at.start = start;
  at.top = start + 50;
  at.runs = static_cast<double>(course.back().runs);
  at.x_step = draw::whole_step(at.runs / 8);
  const double top = course_top(course);
  // In percent, as the labels show it.
  at.y_step = draw::round_step(top * 100 / 5) / 100;
  at.y_top = std::max(at.y_step, std::ceil(top / at.y_step - 1e-9) * at.y_step);
  return at;
}

std::string course_axes(const CoursePlot& at) {
  std::string svg = draw::line(draw::plot_left, at.axis_y(), draw::plot_left + draw::plot_width,
                               at.axis_y(), "black") +
                    draw::line(draw::plot_left, at.top, draw::plot_left, at.axis_y(), "black");
  for (int label = 0; label * at.y_step <= at.y_top * (1 + 1e-9); ++label) {
    const double share = label * at.y_step;
    svg += draw::text(draw::plot_left - 6, at.y_of(share) + 4, percent_text(share) + " %",
                      " text-anchor=\"end\"");
  }
  const auto step = static_cast<std::uint64_t>(at.x_step);
  for (std::uint64_t run = 0; static_cast<double>(run) <= at.runs; run += step) {
    const double x = at.x_of(static_cast<double>(run));
    svg += draw::line(x, at.axis_y(), x, at.axis_y() + 5, "black");
    svg += draw::text(x, at.axis_y() + 20, std::to_string(run), " text-anchor=\"middle\"");
  }
  svg += draw::text(draw::plot_left + draw::plot_width / 2, at.axis_y() + 40,
                    "runs finished, in the order they finished", " text-anchor=\"middle\"");
  return svg;
}

// The band of the interval (a polygon along the upper ends and back along the lower ones) and
// the line of the share, from the first point on.
std::string course_lines(const CoursePlot& at, const std::vector<CoursePoint>& course) {
  std::string band;
  std::string share;
  for (const CoursePoint& point : course) {
    const double x = at.x_of(static_cast<double>(point.runs));
    band += number(x) + "," + number(at.y_of(point.failures.interval.high)) + " ";
    share += number(x) + "," + number(at.y_of(point.failures.share)) + " ";
  }
  for (auto point = course.rbegin(); point != course.rend(); ++point) {
    band += number(at.x_of(static_cast<double>(point->runs))) + "," +
            number(at.y_of(point->failures.interval.low)) + " ";
  }
  band.pop_back();
  share.pop_back();
  return "<polygon points=\"" + band + "\" fill=\"#d62728\" fill-opacity=\"0.2\"/>\n" +
         "<polyline points=\"" + share +
         "\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"2\"/>\n";
}

draw::Panel course_panel(const SoakModel& model, double start) {
  const std::vector<CoursePoint>& course = model.course();
  const CoursePlot at = course_plot(course, start);
  const Proportion& last = course.back().failures;
  std::string svg =
      draw::title(start, "Failure share over the course of the soak, with its " +
                             confidence_text() + " interval: " + std::to_string(last.count) +
                             " of " + std::to_string(course.back().runs) + " runs failed") +
      course_lines(at, course) + course_axes(at) +
      draw::text(draw::plot_left, at.axis_y() + 60,
                 "each point: the share of the runs finished so far that failed; the band is "
                 "cut at the top of the axis",
                 " font-style=\"italic\"");
  return {std::move(svg), at.end()};
}

}  // namespace

std::string histogram_svg(const SoakModel& model) {
  draw::Panel walls = wall_time_panel(model);
  if (model.course().empty()) return draw::picture(walls.end, walls.svg);
  const draw::Panel course = course_panel(model, walls.end);
  return draw::picture(course.end, walls.svg + course.svg);
}

}  // namespace soak
