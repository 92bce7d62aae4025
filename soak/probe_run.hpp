// One run of the probe: started in a process group of its own, both outputs read to their end,
// ended with everything it started when it outlives its time limit or the soak is cut short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "classify.hpp"
#include "platform/platform.hpp"

namespace soak {

// The probe and how each run starts it.
struct Probe {
  std::string program;            // absolute path
  std::vector<std::string> args;  // the user's, after the soak's own
};

// The probe's command for one run (JSON event lines) or for the listing that checks it before
// the first run: the soak's options first ("-Z unstable-options --format json", and "--list"
// for the listing: runner/protocol.hpp), then the user's; PROBE_ENABLE_UNSTABLE lets the JSON
// format through; no input, both outputs piped; a process group of its own, which on Windows is
// asked to end through the protocol's end request.
platform::Command run_command(const Probe& probe);
platform::Command listing_command(const Probe& probe);

// How long a run the soak ends is given, once asked, to end what it started and remove its home
// before its group is killed: 5 s, and 1 s when the console is closing, since the system gives
// the whole soak console_close_hold (windows_rules.hpp) and writing what finished needs the rest.
std::chrono::milliseconds end_grace(bool console_closing);

// Wakes every run that waits: set when runs still going must be ended now (a second Ctrl-C, a
// closing console). Shared with the threads reading the runs' outputs, which may outlive the
// soak's loop.
struct RunSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool end_runs = false;                               // guarded by mutex
  std::chrono::milliseconds grace = end_grace(false);  // guarded by mutex
};

struct RunOutput {
  std::string out;
  std::string err;
  RunEnd end;
  bool ended_by_soak = false;  // cut short through RunSignal::end_runs; not a result
  double wall_ms = 0;          // from the start to the end of the process and its outputs
  // What the run wrote into the timeline file its command names (timeline.hpp); empty without.
  std::string timeline;
};

// Runs `command` once, for at most `limit`. A run that reaches the limit, or is ended through
// `signal`, is asked to end (so that the probe ends what it started and removes its home), and
// its process group is killed a few seconds later; output that a process outside the group
// still holds open is given 10 s more and then left to the thread reading it. A probe that cannot
// be started throws std::system_error (platform::Child::spawn says when a start is tried again).
RunOutput run_once(const platform::Command& command, std::chrono::milliseconds limit,
                   const std::shared_ptr<RunSignal>& signal);

}  // namespace soak
