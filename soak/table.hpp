// The table a soak or a merge ends with.
#pragma once

#include <string>

#include "model.hpp"

namespace soak {

// One line on where and how a soak ran: platform, time span, runs, jobs, processors, the load
// it saw, and a note when more runs ran at once than there were processors.
std::string soak_line(const SoakRecord& soak);

// The soaks, then each kind with its count, share and interval, the wall-time percentiles of
// the passing runs, and the failure share's line (failure_share_text).
std::string table_text(const SoakModel& model);

// "0 of 200 runs failed: below 1.88 % with 95 % confidence", or
// "7 of 2000 runs failed: 0.35 % (95 % interval 0.17 - 0.72 %)".
std::string failure_share_text(const SoakModel& model);

}  // namespace soak
