/*
 * Builds the pieces of an SVG picture as strings, which callers join and hand to picture for the
 * enclosing element. Coordinates pass through number, so they carry at most one decimal. A
 * Histogram fixes its axis steps and limits once, when constructed, so that axes and bars share
 * one scale. Content is inserted as given: text that may hold markup characters goes through
 * escaped first.
 */
#include "svg_draw.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/text.hpp"

namespace soak::draw {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string result = text;
  // The order matters: -0.04 prints as "-0.0", loses its ".0" and only then matches "-0".
  if (result.ends_with(".0")) result.resize(result.size() - 2);
  if (result == "-0") result = "0";
  return result;
}

std::string escaped(const std::string& text) {
  return text::xml_escaped(text, {"&<>\"", text::XmlUnfit::shown_escaped});
}

double round_step(double raw) {
  // A range of zero, as when all runs took equally long, still gets a width that can be divided
  // by.
  if (raw <= 0) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // The first factor to reach raw wins: for 37 the power is 10, and 10, 20 and 25 fall short, so
    // 50. The tolerance keeps a raw that rounding left a hair above a round step from jumping to
    // the next.
    if (factor * power >= raw * (1 - 1e-12)) return factor * power;
  }
  return 10 * power;
}

double whole_step(double raw) {
  // Never below 1: course_axes advances a loop by this step as an integer, and 0 would not end it.
  if (raw <= 1) return 1;
  const double step = round_step(raw);
  // Only 2.5 of the round steps from 1 on is no whole number.
  return step == 2.5 ? 5 : step;
}

std::string picture(double height, const std::string& body) {
  const std::string width = number(picture_width);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" +
         number(height) + "\" viewBox=\"0 0 " + width + " " + number(height) +
         "\" font-family=\"sans-serif\" font-size=\"13\">\n"
         "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" +
         body + "</svg>\n";
}

std::string text(double x, double y, const std::string& content, const std::string& more) {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"" + more + ">" + content +
         "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const std::string& stroke) {
  return "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
         "\" y2=\"" + number(y2) + "\" stroke=\"" + stroke + "\"/>\n";
}

std::string title(double top, const std::string& content) {
  return text(plot_left, top + 24, content, " font-size=\"16\"");
}

std::string legend_line(double y, const std::string& colour, const std::string& content) {
  return "<rect x=\"" + number(plot_left) + "\" y=\"" + number(y) +
         "\" width=\"14\" height=\"14\" fill=\"" + colour + "\"/>" +
         text(plot_left + 20, y + 12, content);
}

// SVG's y grows downwards, so y_high is the smaller number and the height comes out positive.
std::string bar(double x, double width, double y_high, double y_low, const std::string& colour,
                const std::string& tooltip) {
  return "<rect x=\"" + number(x) + "\" y=\"" + number(y_high) + "\" width=\"" + number(width) +
         "\" height=\"" + number(y_low - y_high) + "\" fill=\"" + colour + "\"><title>" + tooltip +
         "</title></rect>\n";
}

// The plot starts below 50 for the title and 22 for each legend line, so 116 below panel_start
// with three. bin_width reads the member bins, which must be initialised before it.
Histogram::Histogram(const Bins& chosen, double panel_start, std::size_t legend_lines,
                     double tallest, bool whole_numbers)
    : bins(chosen),
      start(panel_start),
      top(panel_start + 50 + 22.0 * static_cast<double>(legend_lines)),
      bin_width(plot_width / static_cast<double>(bins.count)),
      whole(whole_numbers) {
  // A tallest of 0 would leave y_top at 0, an axis without extent. For 37 whole runs, 37 / 6 gives
  // a step of 10 and y_top 40.
  tallest = std::max(tallest, whole ? 1.0 : 0.1);
  y_step = whole ? whole_step(tallest / 6) : round_step(tallest / 6);
  y_top = std::ceil(tallest / y_step) * y_step;
}

std::string Histogram::range_of(std::size_t b) const {
  const double from = bin_start(b);
  return number(from) + "-" + number(from + bins.width) + " ms";
}

std::string Histogram::axes(const std::string& y_label) const {
  std::string svg = line(plot_left, axis_y(), plot_left + plot_width, axis_y(), "black");
  svg += line(plot_left, top, plot_left, axis_y(), "black");
  for (int label = 0; label * y_step <= y_top + 1e-9; ++label) {
    const double value = label * y_step;
    svg += text(plot_left - 6, y_of(value) + 4, number(value), " text-anchor=\"end\"");
  }
  // With 43 bins every fifth edge is labelled; below 8 the division gives 0, which would stall the
  // loop. b runs to count inclusive because the last bin's right edge is an edge too.
  const std::size_t label_every = std::max<std::size_t>(1, bins.count / 8);
  for (std::size_t b = 0; b <= bins.count; b += label_every) {
    const double x = x_of(b);
    svg += line(x, axis_y(), x, axis_y() + 5, "black");
    svg += text(x, axis_y() + 20, number(bin_start(b)), " text-anchor=\"middle\"");
  }
  const double middle = top + plot_height / 2;
  svg += text(plot_left + plot_width / 2, axis_y() + 40, "wall time of a run (ms)",
              " text-anchor=\"middle\"");
  svg += text(18, middle, y_label,
              " text-anchor=\"middle\" transform=\"rotate(-90 18 " + number(middle) + ")\"");
  return svg;
}

std::string Histogram::note(const std::string& content) const {
  return text(plot_left, axis_y() + 60, content, " font-style=\"italic\"");
}

std::string cut_note(const Bins& bins, std::size_t beyond, double slowest, const std::string& whose,
                     const std::string& detail) {
  // Bins shared by two soaks can have a cut that one of them never passes, hence the test of
  // beyond as well.
  if (!bins.cut || beyond == 0) return "";
  return "not drawn: " + std::to_string(beyond) + (beyond == 1 ? " run" : " runs") +
         " beyond the 99th percentile" + whose + ", " + number(*bins.cut) + " ms" +
         (detail.empty() ? "" : " (" + detail + ")") + "; the slowest took " + number(slowest) +
         " ms";
}

}  // namespace soak::draw
