// The commands of duplex_soak, one file each: soak_command.cpp, merge_command.cpp,
// compare_command.cpp, ab_command.cpp and sweep_command.cpp. Each checks its input and outputs
// before anything runs (command.hpp) and returns its exit status.
#pragma once

#include <string>

#include "options.hpp"
#include "platform/platform.hpp"
#include "probe_run.hpp"

namespace soak {

// Runs the probe many times and tells how often exactly-once held.
int run_soak(const SoakOptions& options);

// Adds summaries into one table and one summary.
int run_merge(const MergeOptions& options);

// Compares two summaries: did a change help?
int run_compare(const CompareOptions& options);

// Runs two probes in pairs on one machine: did a change help?
int run_ab(const AbOptions& options);

// Runs the probe at each of several pauses before hook-check: where does the race break?
int run_sweep(const SweepOptions& options);

}  // namespace soak
