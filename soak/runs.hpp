// The runs of one soak: `jobs` workers start the probe as planned, each run in a process group
// of its own, and this thread takes each finished run as it comes: its kind into the summary,
// the progress, its output kept when it is the first of its kind. An interrupt (Ctrl-C, SIGHUP,
// SIGTERM) stops starting runs and lets the running ones finish; a second one ends them too, and
// so does a closing console on Windows at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "keep.hpp"
#include "platform/platform.hpp"
#include "summary.hpp"

namespace soak {

// How many runs, at most how many at once, and the limit of each.
struct RunPlan {
  std::uint64_t runs = 0;                             // without a duration
  std::optional<std::chrono::milliseconds> duration;  // runs start until it has passed
  unsigned jobs = 1;
  std::chrono::milliseconds timeout{0};
};

// The load averages a soak saw, where the system has one.
struct LoadSeen {
  std::optional<double> start;
  std::optional<double> max;

  // Takes the load now.
  void sample();
};

// What the runs came to: the summary's rows (its soaks are the caller's to record), and what
// happened on the way.
struct RunsDone {
  Summary summary;
  bool interrupted = false;  // an interrupt stopped the runs before the plan was done
  bool all_kept = true;      // every kept output that was to be written was written
};

// Runs `command` as `plan` says, keeping outputs into `kept` when there is one and sampling the
// load into `load` every second. Takes the interrupts for the rest of the process. Errors on the
// way (a probe that cannot start, a kept file that cannot be written) are the runs' own: they never
// end the soak.
RunsDone run_probe(const platform::Command& command, const RunPlan& plan,
                   std::optional<KeptOutputs>& kept, LoadSeen& load);

}  // namespace soak
