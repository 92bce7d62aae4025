// The picture of a comparison: the failure shares first, since they are the question, then the
// wall times.
#include <algorithm>
#include <array>
#include <cmath>

#include "compare.hpp"
#include "compare_table.hpp"
#include "svg.hpp"
#include "svg_draw.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using draw::number;

// One soak of a comparison: its name, its colour and its runs' wall times.
struct Side {
  std::string label;  // "before: a.json"
  const char* colour;
  std::vector<double> wall_ms;
  std::vector<std::size_t> in_bin;  // how many of its runs fall into each bin
  std::size_t beyond = 0;           // beyond the cut

  double percent_in(std::size_t bin) const {
    return wall_ms.empty()
               ? 0.0
               : 100.0 * static_cast<double>(in_bin[bin]) / static_cast<double>(wall_ms.size());
  }
};

using Sides = std::array<Side, 2>;

// The head of the picture: the verdict on the failure share as its title, and the two soaks'
// colours, which both panels use.
draw::Panel head(const Comparison& comparison, const Sides& sides) {
  const ShareChange& failures = comparison.failure_share;
  std::string svg = draw::title(0, "Failure share " + percent_text(failures.before.share) +
                                       " % -> " + percent_text(failures.after.share) +
                                       " %: " + share_verdict(failures.shift, false));
  for (std::size_t s = 0; s < sides.size(); ++s) {
    svg += draw::legend_line(
        40 + 22.0 * static_cast<double>(s), sides[s].colour,
        draw::escaped(sides[s].label) + " (" + std::to_string(sides[s].wall_ms.size()) + " runs)");
  }
  return {std::move(svg), 40 + 22.0 * static_cast<double>(sides.size())};
}

// ---- the shares --------------------------------------------------------------------------------

// A row of the shares' panel: what it is about, its change and the verdict on it.
struct ShareRow {
  std::string name;  // escaped
  const ShareChange* change;
};

std::vector<ShareRow> share_rows(const Comparison& comparison) {
  std::vector<ShareRow> rows = {{"all failures", &comparison.failure_share}};
  for (const KindChange& kind : comparison.kinds) {
    if (kind.kind.run_class != RunClass::ok) {
      rows.push_back({draw::escaped(kind.kind.text), &kind.change});
    }
  }
  return rows;
}

// The shares' scale: from 0 on the left over `scale_width`, the figures right of it.
constexpr double scale_width = 560;
constexpr double row_height = 56;

std::string share_axis(double top, double bottom, double share_top, double share_step) {
  const auto x_of = [&](double share) { return draw::plot_left + share / share_top * scale_width; };
  std::string svg =
      draw::line(draw::plot_left, bottom, draw::plot_left + scale_width, bottom, "black");
  for (int label = 0; label * share_step <= share_top * (1 + 1e-9); ++label) {
    const double share = label * share_step;
    svg += draw::line(x_of(share), top, x_of(share), bottom, "#dddddd");
    svg +=
        draw::text(x_of(share), bottom + 18, percent_text(share) + " %", " text-anchor=\"middle\"");
  }
  svg += draw::text(draw::plot_left + scale_width / 2, bottom + 38,
                    "failure share, of each soak's runs", " text-anchor=\"middle\"");
  return svg;
}

// A share as a dot on the line of its interval, with its figures to the right.
std::string whisker(double y, double share_top, const Proportion& share, const Side& side,
                    const std::string& name) {
  const auto x_of = [&](double value) { return draw::plot_left + value / share_top * scale_width; };
  const std::string figures = percent_text(share.share) + " % (" +
                              percent_text(share.interval.low) + " - " +
                              percent_text(share.interval.high) + " %)";
  const std::string tooltip = "<title>" + draw::escaped(side.label) + ", " + name + ": " +
                              std::to_string(share.count) + " of " + std::to_string(share.runs) +
                              " runs, " + figures + "</title>";
  return "<line x1=\"" + number(x_of(share.interval.low)) + "\" y1=\"" + number(y) + "\" x2=\"" +
         number(x_of(share.interval.high)) + "\" y2=\"" + number(y) + "\" stroke=\"" + side.colour +
         "\" stroke-width=\"3\">" + tooltip + "</line>\n" + "<circle cx=\"" +
         number(x_of(share.share)) + "\" cy=\"" + number(y) + "\" r=\"4\" fill=\"" + side.colour +
         "\">" + tooltip + "</circle>\n" +
         draw::text(draw::plot_left + scale_width + 20, y + 4, figures);
}

draw::Panel share_panel(const Comparison& comparison, const Sides& sides, double start) {
  const std::vector<ShareRow> rows = share_rows(comparison);
  double highest = 0;
  for (const ShareRow& row : rows) {
    highest =
        std::max({highest, row.change->before.interval.high, row.change->after.interval.high});
  }
  const double share_step = draw::round_step(std::max(highest, 1e-6) * 100 / 5) / 100;
  const double share_top = std::ceil(highest / share_step - 1e-9) * share_step;
  std::string svg =
      draw::text(draw::plot_left, start + 20,
                 "The failure share before and after, with its " + confidence_text() + " interval",
                 " font-weight=\"bold\"");
  const double top = start + 30;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double y = top + row_height * static_cast<double>(r);
    // Every share drawn is one of failures, where less is better.
    svg += draw::text(draw::plot_left, y + 14,
                      rows[r].name + ": " + share_verdict(rows[r].change->shift, false));
    svg += whisker(y + 28, share_top, rows[r].change->before, sides[0], rows[r].name);
    svg += whisker(y + 42, share_top, rows[r].change->after, sides[1], rows[r].name);
  }
  const double bottom = top + row_height * static_cast<double>(rows.size()) + 4;
  svg += share_axis(top, bottom, share_top, share_step);
  return {std::move(svg), bottom + 60};
}

// ---- the wall times ----------------------------------------------------------------------------

// Each bin's bars side by side, the soak before on the left, with their runs in the tooltips.
std::string wall_bars(const draw::Histogram& at, const Sides& sides) {
  const double bar_width = std::max(0.5, at.bin_width / 2 - 1);
  std::string svg;
  for (std::size_t b = 0; b < at.bins.count; ++b) {
    for (std::size_t s = 0; s < sides.size(); ++s) {
      if (sides[s].in_bin[b] == 0) continue;
      const double percent = sides[s].percent_in(b);
      svg += draw::bar(at.x_of(b) + 1 + static_cast<double>(s) * at.bin_width / 2, bar_width,
                       at.y_of(percent), at.axis_y(), sides[s].colour,
                       draw::escaped(sides[s].label) + ": " + std::to_string(sides[s].in_bin[b]) +
                           " runs (" + percent_text(percent / 100) + " %), " + at.range_of(b));
    }
  }
  return svg;
}

// What the comparison says of the passing runs' wall times, under the panel's title.
std::string wall_verdict_line(const Comparison& comparison) {
  if (!comparison.passing) return "passing runs: not compared, a soak has none";
  return "passing runs: " + shift_text(*comparison.passing) + ": " +
         wall_verdict(comparison.passing->shift);
}

draw::Panel wall_panel(const Comparison& comparison, Sides& sides, double start) {
  std::vector<double> all = sides[0].wall_ms;
  all.insert(all.end(), sides[1].wall_ms.begin(), sides[1].wall_ms.end());
  const Bins bins = choose_bins(all);
  double tallest = 0;
  for (Side& side : sides) {
    side.in_bin.assign(bins.count, 0);
    for (const double wall : side.wall_ms) {
      if (bins.holds(wall)) {
        ++side.in_bin[bins.index(wall)];
      } else {
        ++side.beyond;
      }
    }
    for (std::size_t b = 0; b < bins.count; ++b) tallest = std::max(tallest, side.percent_in(b));
  }
  const draw::Histogram at(bins, start, 1, tallest, false);
  const double slowest = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  const std::string detail =
      std::to_string(sides[0].beyond) + " before, " + std::to_string(sides[1].beyond) + " after";
  std::string svg =
      draw::title(start, "Wall times of the runs of both soaks") +
      draw::text(draw::plot_left, at.legend_y(0) + 12, wall_verdict_line(comparison)) +
      wall_bars(at, sides) + at.axes("% of the soak's runs") +
      at.note(draw::cut_note(bins, sides[0].beyond + sides[1].beyond, slowest, " of both soaks",
                             detail));
  return {std::move(svg), at.end()};
}

}  // namespace

std::string comparison_svg(const Comparison& comparison, const SoakModel& before,
                           const std::string& before_name, const SoakModel& after,
                           const std::string& after_name) {
  Sides sides = {Side{"before: " + before_name, "#1f77b4", before.all_wall_ms(), {}},
                 Side{"after: " + after_name, "#ff7f0e", after.all_wall_ms(), {}}};
  const draw::Panel top = head(comparison, sides);
  const draw::Panel shares = share_panel(comparison, sides, top.end);
  const draw::Panel walls = wall_panel(comparison, sides, shares.end);
  return draw::picture(walls.end, top.svg + shares.svg + walls.svg);
}

}  // namespace soak
