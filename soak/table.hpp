// The table a soak or a merge ends with.
#pragma once

#include <string>

#include "summary.hpp"

namespace soak {

// A load average as the soak shows it: "1.52".
std::string load_text(double load);

// One line on where and how a soak ran: platform, time span, runs, jobs, processors, the load
// it saw, and a note when more runs ran at once than there were processors.
std::string machine_text(const Machine& machine);

// The machines, then each kind with its count, share and 95 % interval, the wall-time
// percentiles of the passing runs, and the verdict line (verdict_text).
std::string table_text(const Summary& summary);

// "0 of 200 runs failed: below 1.88 % with 95 % confidence", or
// "7 of 2000 runs failed: 0.35 % (95 % interval 0.17 - 0.72 %)".
std::string verdict_text(const Summary& summary);

}  // namespace soak
