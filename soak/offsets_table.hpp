// The part of a soak's table, and of a comparison's, that tells when each kind's runs
// delivered, from their timelines.
#pragma once

#include <string>

#include "compare.hpp"
#include "model.hpp"

namespace soak {

// One line per kind with the median and 90th percentile of the token's stream line and of
// hook-check's start and end, after send ended; a line saying the timelines are missing when no
// run wrote one; nothing without runs.
std::string offsets_table_text(const SoakModel& model);

// The same for each kind both soaks of a comparison have, before -> after ("no timeline" for a
// side whose runs of the kind wrote none); nothing when no such kind has a timeline on either
// side, as between summaries written before the runs had timelines.
std::string compared_offsets_text(const Comparison& comparison);

}  // namespace soak
