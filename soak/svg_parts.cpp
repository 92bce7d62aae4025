/*
 * Computes axis steps and turns numbers and texts into what an SVG can hold.
 */
#include "svg_parts.hpp"

#include <cmath>
#include <cstdio>

#include "text/text.hpp"

namespace soak::svg {

double round_step(double raw) {
  if (raw <= 0) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // The tolerance keeps rounding error from pushing `raw` past a step it equals; a `raw` of 30
    // tries 10, 20 and 25, then takes 50.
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
  return text::xml_escaped(text, {"&<>\"", text::XmlUnfit::shown_escaped});
}

}  // namespace soak::svg
