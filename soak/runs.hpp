// The runs of one soak: `jobs` workers start the probe as planned, each run in a process group
// of its own, and this thread takes each finished run as it comes: its kind into the summary,
// the progress, its output kept when it is the first of its kind. An interrupt (Ctrl-C, SIGHUP,
// SIGTERM) stops starting runs and lets the running ones finish; a second one ends them too, and
// so does a closing console on Windows at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "keep.hpp"
#include "platform/platform.hpp"
#include "probe_run.hpp"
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

// The record of a soak of `probe` about to start: the probe, this system, the time, the runs at
// once and the processors, the load now.
SoakRecord starting_record(const Probe& probe, unsigned jobs, const LoadSeen& load);

// The warning on standard error, as a soak starts, when it runs more runs at once than there
// are processors.
void warn_of_overcommit(const SoakRecord& record);

// What the runs came to: the summary's rows (its soaks are the caller's to record), and what
// happened on the way.
struct RunsDone {
  Summary summary;
  bool interrupted = false;  // an interrupt stopped the runs before the plan was done
  bool stopped = false;      // the caller's RunChoices stopped them before the plan was done
  bool all_kept = true;      // every kept output that was to be written was written
};

// The record of a soak whose runs are done, `runs` of them: the time, the load it saw, whether
// an interrupt cut it short.
void finish_record(SoakRecord& record, const RunsDone& done, const LoadSeen& load,
                   std::uint64_t runs);

// What a command that runs the probe decides about each run beyond the plan: which command a
// run starts (a sweep varies a setting run by run, a paired soak alternates two probes), what
// else becomes of a finished run (a tally of its own, a decision), and when to stop starting
// runs before the plan is done. Its calls come from two threads, never at once: command() on
// the worker starting the run, the others on the thread running the loop.
class RunChoices {
 public:
  virtual ~RunChoices() = default;

  // The command of run `number`, counted from 1 in the order the runs start. Called once per
  // run, in that order, while the loop holds its lock: it must be quick, and the command must
  // stay valid for the rest of the loop.
  virtual const platform::Command& command(std::uint64_t number) = 0;

  // Run `number` finished as `kind` (after the loop's own tally); runs come in the order they
  // finish, which with several at once need not be the order they started. A run ended by a
  // second interrupt is no result and does not come. Returns true when no further run is to start:
  // the running ones finish and come here still.
  virtual bool finished(std::uint64_t number, const Kind& kind, const RunOutput& output) {
    (void)number, (void)kind, (void)output;
    return false;
  }

  // More to show on the progress line (without a leading separator); empty for nothing.
  virtual std::string progress() const { return {}; }
};

// Every run with one command, which must outlive the loop.
class SameCommand : public RunChoices {
 public:
  explicit SameCommand(const platform::Command& command) : command_(command) {}
  const platform::Command& command(std::uint64_t /*number*/) override { return command_; }

 private:
  const platform::Command& command_;
};

// Runs the probe as `plan` says, each run with the command `choices` gives it, keeping outputs
// into `kept` when there is one and sampling the load into `load` every second. Takes the
// interrupts for the rest of the process. Errors on the way (a probe that cannot start, a kept file
// that cannot be written) are the runs' own: they never end the soak.
RunsDone run_probe(RunChoices& choices, const RunPlan& plan, std::optional<KeptOutputs>& kept,
                   LoadSeen& load);

// The same with one command for every run.
RunsDone run_probe(const platform::Command& command, const RunPlan& plan,
                   std::optional<KeptOutputs>& kept, LoadSeen& load);

}  // namespace soak
