#include "runs.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>

#include "classify.hpp"
#include "command.hpp"
#include "platform/channel.hpp"
#include "platform/console.hpp"
#include "probe_run.hpp"
#include "progress.hpp"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

struct Finished {
  std::optional<RunOutput> output;
  std::string start_error;  // when the probe could not be started
};
struct WorkerEnded {};
struct Interrupted {
  platform::Interrupt what;
  int count;  // interrupts so far; a closed console counts as the last
};
// What the workers and the interrupt handler tell this thread, in the order it happened.
using Event = std::variant<Finished, WorkerEnded, Interrupted>;

// What the workers, the interrupt handler and this thread share.
struct Shared {
  platform::Channel<Event> events;
  std::mutex mutex;
  std::uint64_t started = 0;  // guarded by mutex
  int interrupts = 0;         // guarded by mutex
};

// When the plan is done: after a number of runs, or at a time.
struct Until {
  std::optional<std::uint64_t> runs;
  std::optional<Clock::time_point> time;
};

// Whether a worker may start another run: the plan is not done and no interrupt has stopped it.
// Counts the run when it may.
bool take_run(Shared& shared, const Until& until) {
  const std::lock_guard<std::mutex> lock(shared.mutex);
  const bool enough = until.runs ? shared.started >= *until.runs : Clock::now() >= *until.time;
  if (enough || shared.interrupts > 0) return false;
  ++shared.started;
  return true;
}

void work(Shared& shared, const Until& until, const platform::Command& command,
          std::chrono::milliseconds limit, const std::shared_ptr<RunSignal>& signal) {
  while (take_run(shared, until)) {
    Finished finished;
    try {
      finished.output = run_once(command, limit, signal);
    } catch (const std::system_error& error) {
      finished.start_error = platform::describe(error);
    }
    shared.events.send(std::move(finished));
  }
  shared.events.send(WorkerEnded{});
}

// The failures so far by kind, most first.
std::vector<std::pair<std::string, std::uint64_t>> failures_by_kind(const Summary& summary) {
  std::vector<std::pair<std::string, std::uint64_t>> failures;
  for (const Row& row : summary.rows()) {
    if (row.kind.run_class != RunClass::ok)
      failures.emplace_back(shown_text(row.kind), row.count());
  }
  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return failures;
}

// Ctrl-C, SIGHUP and SIGTERM alike: the first stops new runs, the second ends the running ones.
// A closing console leaves seconds: it ends the running ones at once. The handler stays for the
// rest of the process, so it holds what it touches.
void note_interrupt(Shared& shared, RunSignal& signal, platform::Interrupt what) {
  int interrupts = 0;
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.interrupts;
    if (what == platform::Interrupt::console_closed)
      shared.interrupts = std::max(shared.interrupts, 2);
    interrupts = shared.interrupts;
  }
  shared.events.send(Interrupted{what, interrupts});
  if (interrupts >= 2) {
    const std::lock_guard<std::mutex> lock(signal.mutex);
    signal.end_runs = true;
    signal.changed.notify_all();
  }
}

// What came, as the notes name it.
std::string interrupt_name(platform::Interrupt what) {
  switch (what) {
    case platform::Interrupt::ctrl_c: return "Ctrl-C";
    case platform::Interrupt::hang_up: return "SIGHUP";
    case platform::Interrupt::terminate: return "SIGTERM";
    case platform::Interrupt::console_closed: return "the console is closing";
  }
  return "an interrupt";
}

// The note on an interrupt, with the runs still running when it came.
std::string interrupt_note(const Interrupted& interrupted, unsigned running) {
  const std::string name = interrupt_name(interrupted.what);
  if (interrupted.what == platform::Interrupt::console_closed) {
    return name + ": ending the running runs";
  }
  if (interrupted.count == 1) {
    return name + ": no more runs start; " + std::to_string(running) + " running will finish (" +
           name + " again ends them)";
  }
  return name + " again: ending the running runs";
}

class Runs {
 public:
  Runs(const platform::Command& command, const RunPlan& plan, std::optional<KeptOutputs>& kept,
       LoadSeen& load)
      : command_(command),
        plan_(plan),
        kept_(kept),
        load_(load),
        progress_(platform::stdout_is_terminal()) {}

  RunsDone run() {
    catch_interrupts();
    std::vector<platform::NativeThread> workers = start_workers();
    done_.interrupted = follow_runs(workers.size());
    for (platform::NativeThread& worker : workers) worker.join();
    return std::move(done_);
  }

 private:
  void catch_interrupts();
  std::vector<platform::NativeThread> start_workers();
  bool follow_runs(std::size_t workers);
  void take(Finished finished);
  ProgressState progress_state(unsigned running, bool stopping) const;
  std::optional<std::uint64_t> total() const {
    return plan_.duration ? std::nullopt : std::optional(plan_.runs);
  }

  const platform::Command& command_;
  const RunPlan& plan_;
  std::optional<KeptOutputs>& kept_;
  LoadSeen& load_;
  std::shared_ptr<RunSignal> signal_ = std::make_shared<RunSignal>();
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Until until_;
  Progress progress_;
  RunsDone done_;
  Clock::time_point start_ = Clock::now();
};

void Runs::catch_interrupts() {
  try {
    platform::set_interrupt_handler([shared = shared_, signal = signal_](platform::Interrupt what) {
      note_interrupt(*shared, *signal, what);
    });
  } catch (const std::exception& error) {
    platform::write_stderr(std::string("warning: Ctrl-C ends the soak at once: ") + error.what() +
                           "\n");
  }
}

std::vector<platform::NativeThread> Runs::start_workers() {
  start_ = Clock::now();
  if (plan_.duration) {
    until_.time = start_ + *plan_.duration;
  } else {
    until_.runs = plan_.runs;
  }
  std::vector<platform::NativeThread> workers;
  for (unsigned j = 0; j < plan_.jobs; ++j) {
    auto worker =
        platform::start_thread([this] { work(*shared_, until_, command_, plan_.timeout, signal_); },
                               0, "soak-job-" + std::to_string(j + 1));
    // Fewer runs at once than asked: the system has no more threads to give.
    if (!worker) break;
    workers.push_back(std::move(*worker));
  }
  return workers;
}

// Takes each finished run as it comes, redrawing the progress at least once a second, until
// each of the `workers` has ended. Whether an interrupt cut the soak short.
bool Runs::follow_runs(std::size_t workers) {
  int interrupts = 0;
  std::uint64_t received = 0;  // finished runs, results or not
  const auto running = [&] {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    return static_cast<unsigned>(shared_->started - received);
  };
  while (workers > 0) {
    std::optional<Event> event = shared_->events.receive(Clock::now() + std::chrono::seconds(1));
    // Everything told so far, before the progress is drawn again.
    for (; event; event = shared_->events.receive(Clock::now())) {
      if (auto* finished = std::get_if<Finished>(&*event)) {
        ++received;
        take(std::move(*finished));
      } else if (std::holds_alternative<WorkerEnded>(*event)) {
        --workers;
      } else {
        const Interrupted& interrupted = std::get<Interrupted>(*event);
        interrupts = interrupted.count;
        progress_.note(interrupt_note(interrupted, running()));
      }
    }
    load_.sample();
    if (workers == 0) break;
    progress_.show(progress_state(running(), interrupts > 0));
  }
  progress_.finish();
  return interrupts > 0;
}

void Runs::take(Finished finished) {
  if (finished.output && finished.output->ended_by_soak)
    return;  // ended by a second interrupt: no result
  Kind kind;
  if (finished.output) {
    kind = classify(finished.output->out, finished.output->err, finished.output->end);
  } else {
    // Kept like a run's output: the error in full, where the kind shows it shortened.
    finished.output.emplace();
    finished.output->err = finished.start_error + "\n";
    kind = {RunClass::no_result,
            "no result (the probe could not start: " + failure_text(finished.start_error) + ")"};
  }
  const double wall_ms = finished.output->wall_ms;
  done_.summary.add(kind, wall_ms);
  const std::uint64_t number = done_.summary.runs();
  progress_.run_finished(run_line(number, total(), kind, wall_ms));
  if (!kept_) return;
  try {
    if (const auto file = kept_->keep(kind, number, *finished.output)) {
      progress_.note("kept: " + path_text(*file));
    }
  } catch (const std::system_error& error) {
    error_line("cannot keep the output of run " + std::to_string(number) + ": " +
               platform::describe(error));
    done_.all_kept = false;
  }
}

ProgressState Runs::progress_state(unsigned running, bool stopping) const {
  ProgressState state;
  state.done = done_.summary.runs();
  const auto elapsed = Clock::now() - start_;
  state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  if (plan_.duration) {
    state.left = std::max(std::chrono::milliseconds(0), *plan_.duration - state.elapsed);
  } else {
    state.total = plan_.runs;
  }
  state.failed = done_.summary.failures();
  state.failed_by_kind = failures_by_kind(done_.summary);
  state.running = running;
  state.stopping = stopping;
  return state;
}

}  // namespace

void LoadSeen::sample() {
  const std::optional<double> load = platform::load_average();
  if (!load) return;
  if (!start) start = load;
  max = std::max(max.value_or(*load), *load);
}

RunsDone run_probe(const platform::Command& command, const RunPlan& plan,
                   std::optional<KeptOutputs>& kept, LoadSeen& load) {
  return Runs(command, plan, kept, load).run();
}

}  // namespace soak
