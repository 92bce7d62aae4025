// What the soak's pictures are drawn with (svg.cpp, compare_svg.cpp): numbers and texts as SVG
// holds them, round steps for axes, and the pieces every picture has. A picture is panels one
// under the other, each drawn from the height at which it starts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "svg.hpp"

namespace soak::draw {

// Every picture is this wide; a panel's plot starts `plot_left` from the left and is
// `plot_width` wide.
inline constexpr double picture_width = 960;
inline constexpr double plot_left = 70;
inline constexpr double plot_width = 860;

// A number to a tenth at most: "12", "2.5".
std::string number(double value);

// A picture's texts (kinds, file names) are for people: markup characters as references, and
// control characters and invalid UTF-8, which XML 1.0 cannot hold, shown as escapes.
std::string escaped(const std::string& text);

// 1, 2, 2.5 or 5 times a power of ten, at least `raw`.
double round_step(double raw);
// The same for an axis that counts runs: whole numbers, at least 1 (no 2.5, no 0.5).
double whole_step(double raw);

// The picture around `body`, `height` high: its size and a white ground.
std::string picture(double height, const std::string& body);

// A text at (x, y) (escaped already), with more attributes if any (` text-anchor="end"`).
std::string text(double x, double y, const std::string& content, const std::string& more = "");

// A line from (x1, y1) to (x2, y2).
std::string line(double x1, double y1, double x2, double y2, const std::string& stroke);

// A panel's title at the top of a panel that starts at `top`.
std::string title(double top, const std::string& content);

// A line of a legend at height `y`: a square of `colour`, then `content` (escaped already).
std::string legend_line(double y, const std::string& colour, const std::string& content);

// One bar, with its tooltip (escaped already).
std::string bar(double x, double width, double y_high, double y_low, const std::string& colour,
                const std::string& tooltip);

// A histogram panel: a title, a legend of `legend_lines` lines right above the bars, the plot of
// `bins` with its axes below, and a note under the axes on the runs the bins leave out. The
// vertical axis counts whatever the bars measure (runs in whole numbers, or a share of a
// soak's runs).
struct Histogram {
  Bins bins;
  double start = 0;  // where the panel starts
  double top = 0;    // of the plot
  double plot_height = 280;
  double bin_width = 0;
  double y_step = 1;  // between two labels of the vertical axis
  double y_top = 1;   // at the top of the plot
  bool whole = false;

  // `tallest` is the tallest bar; `whole`: the axis counts runs.
  Histogram(const Bins& chosen, double panel_start, std::size_t legend_lines, double tallest,
            bool whole_numbers);

  double axis_y() const { return top + plot_height; }
  // Where the panel ends: below the axis's label and the note.
  double end() const { return axis_y() + 70; }
  double y_of(double value) const { return top + plot_height - value / y_top * plot_height; }
  double x_of(std::size_t b) const { return plot_left + static_cast<double>(b) * bin_width; }
  double bin_start(std::size_t b) const { return bins.start + static_cast<double>(b) * bins.width; }
  // The bin's wall times, as its bars' tooltips name them.
  std::string range_of(std::size_t b) const;
  // Line `line` of the legend.
  double legend_y(std::size_t line) const { return start + 40 + 22.0 * static_cast<double>(line); }

  // The axes: `y_label` up the left, milliseconds along the bottom.
  std::string axes(const std::string& y_label) const;
  // The note under the axes (escaped already): what the cut at the 99th percentile left out.
  std::string note(const std::string& content) const;
};

// A part of a picture and where it ends, for the part below it.
struct Panel {
  std::string svg;
  double end = 0;
};

// The note on the runs a histogram cut at the 99th percentile leaves out (escaped already):
// "not drawn: 1 run beyond the 99th percentile`whose`, 698 ms (`detail`); the slowest took
// 300000 ms", the times to the tenth. Empty when nothing was cut.
std::string cut_note(const Bins& bins, std::size_t beyond, double slowest, const std::string& whose,
                     const std::string& detail);

}  // namespace soak::draw
