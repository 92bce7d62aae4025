// The table `duplex_soak compare` shows.
#pragma once

#include <string>

#include "compare.hpp"

namespace soak {

// Each soak in a line, a note for each way they are not alike, the failure share's headline,
// one row per kind, the passing runs' wall times and, when no change of the failure share was
// shown, the runs it would take to show one. `before_name` and `after_name` name the soaks.
std::string comparison_text(const Comparison& comparison, const std::string& before_name,
                            const std::string& after_name);

// "shift -9.8 ms (95 % interval -13.4 to -6.1 ms)": the passing runs' shift of wall times.
std::string shift_text(const WallChange& change);

// A change of share in percentage points, with its sign: "-0.25", "+1.50", "0".
std::string points_text(double change);

}  // namespace soak
