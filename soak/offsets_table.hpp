// The part of a soak's table that tells when each kind's runs delivered, from their timelines.
#pragma once

#include <string>

#include "model.hpp"

namespace soak {

// One line per kind with the median and 90th percentile of the token's stream line and of
// hook-check's start and end, after send ended; a line saying the timelines are missing when no
// run wrote one; nothing without runs.
std::string offsets_table_text(const SoakModel& model);

}  // namespace soak
