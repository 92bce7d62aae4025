// What the soak's pictures share: numbers as SVG writes them, texts made safe for it, and the
// round steps of their axes.
#pragma once

#include <string>

namespace soak::svg {

// 1, 2, 2.5 or 5 times a power of ten, at least `raw` (1 for nothing to step over).
double round_step(double raw);

// `value` to one decimal, without a trailing ".0": "12.5", "40".
std::string number(double value);

// A picture's texts (kinds, file names) are for people: markup characters as references, and
// control characters and invalid UTF-8, which XML 1.0 cannot hold, shown as escapes.
std::string escaped(const std::string& text);

}  // namespace soak::svg
