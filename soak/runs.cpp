#include "runs.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "classify.hpp"
#include "command.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/console.hpp"
#include "probe_run.hpp"
#include "progress.hpp"
#include "texts.hpp"
#include "timeline.hpp"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

struct Finished {
  std::uint64_t number = 0;                    // in the order the runs started, from 1
  const platform::Command* command = nullptr;  // the run's, valid while the loop runs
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
  bool stopped = false;       // guarded by mutex: the RunChoices want no more runs
  // The runs finished but not yet taken by the loop's thread, guarded by mutex; `taken` tells
  // when one has been.
  std::set<std::uint64_t> untaken;
  std::condition_variable taken;
};

// When the plan is done: after a number of runs, or at a time.
struct Until {
  std::optional<std::uint64_t> runs;
  std::optional<Clock::time_point> time;
};

// The run a worker may start next: its number and command, while the plan is not done and
// neither an interrupt nor the choices have stopped the runs; nullopt otherwise. Counted as
// started.
struct NextRun {
  std::uint64_t number = 0;
  const platform::Command* command = nullptr;
};
std::optional<NextRun> take_run(Shared& shared, const Until& until, RunChoices& choices) {
  const std::lock_guard<std::mutex> lock(shared.mutex);
  const bool enough = until.runs ? shared.started >= *until.runs : Clock::now() >= *until.time;
  if (enough || shared.interrupts > 0 || shared.stopped) return std::nullopt;
  const std::uint64_t number = ++shared.started;
  return NextRun{number, &choices.command(number)};
}

// Hands a finished run to the loop's thread and waits until it has been taken: a worker starts
// its next run only after the choices have seen its last, so that a choice to stop that this
// run brings about comes before any run this worker could start.
void hand_over(Shared& shared, Finished finished) {
  const std::uint64_t number = finished.number;
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.untaken.insert(number);
  lock.unlock();
  shared.events.send(std::move(finished));
  lock.lock();
  shared.taken.wait(lock, [&] { return !shared.untaken.contains(number); });
}

void work(Shared& shared, const Until& until, RunChoices& choices, std::chrono::milliseconds limit,
          const std::shared_ptr<RunSignal>& signal) {
  while (const std::optional<NextRun> next = take_run(shared, until, choices)) {
    Finished finished{next->number, next->command};
    try {
      finished.output = run_once(*next->command, limit, signal);
    } catch (const std::system_error& error) {
      finished.start_error = platform::describe(error);
    }
    hand_over(shared, std::move(finished));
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
    if (what == platform::Interrupt::console_closed) signal.grace = end_grace(true);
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

// The loop an interrupt (Ctrl-C, SIGHUP, SIGTERM, a closing console) reaches now. The handler is
// set once for the whole process (the platform takes one) and may be called after a loop has
// ended, so it finds the loop of the moment here, holding a share of what it touches; between
// loops an interrupt reaches nothing.
struct CurrentLoop {
  std::mutex mutex;
  std::shared_ptr<Shared> shared;  // guarded by mutex
  std::shared_ptr<RunSignal> signal;
};

CurrentLoop& current_loop() {
  // Never destroyed: the handler's thread may still call it while the process ends.
  static auto* const loop = new CurrentLoop;
  return *loop;
}

void interrupt_current_loop(platform::Interrupt what) {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<RunSignal> signal;
  {
    CurrentLoop& loop = current_loop();
    const std::lock_guard<std::mutex> lock(loop.mutex);
    shared = loop.shared;
    signal = loop.signal;
  }
  if (shared) note_interrupt(*shared, *signal, what);
}

// Sets the process's interrupt handler on the first call; says so once when it cannot be set.
void catch_interrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      platform::set_interrupt_handler(interrupt_current_loop);
    } catch (const std::exception& error) {
      platform::write_stderr(std::string("warning: an interrupt ends the soak at once: ") +
                             error.what() + "\n");
    }
  });
}

// Makes a loop the one an interrupt reaches while it lives.
class LoopInterrupts {
 public:
  LoopInterrupts(std::shared_ptr<Shared> shared, std::shared_ptr<RunSignal> signal) {
    catch_interrupts();
    CurrentLoop& loop = current_loop();
    const std::lock_guard<std::mutex> lock(loop.mutex);
    loop.shared = std::move(shared);
    loop.signal = std::move(signal);
  }
  ~LoopInterrupts() {
    CurrentLoop& loop = current_loop();
    const std::lock_guard<std::mutex> lock(loop.mutex);
    loop.shared.reset();
    loop.signal.reset();
  }
  LoopInterrupts(const LoopInterrupts&) = delete;
  LoopInterrupts& operator=(const LoopInterrupts&) = delete;
};

class Runs {
 public:
  Runs(RunChoices& choices, const RunPlan& plan, std::optional<KeptOutputs>& kept, LoadSeen& load)
      : choices_(choices),
        plan_(plan),
        kept_(kept),
        load_(load),
        progress_(platform::stdout_is_terminal()) {}

  RunsDone run() {
    const LoopInterrupts interrupts(shared_, signal_);
    std::vector<platform::NativeThread> workers = start_workers();
    done_.interrupted = follow_runs(workers.size());
    for (platform::NativeThread& worker : workers) worker.join();
    return std::move(done_);
  }

 private:
  std::vector<platform::NativeThread> start_workers();
  bool follow_runs(std::size_t workers);
  void take(Finished finished);
  ProgressState progress_state(unsigned running, bool stopping) const;
  std::optional<std::uint64_t> total() const {
    return plan_.duration ? std::nullopt : std::optional(plan_.runs);
  }

  void mark_taken(std::uint64_t number);
  void stop_starting_runs();

  RunChoices& choices_;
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
        platform::start_thread([this] { work(*shared_, until_, choices_, plan_.timeout, signal_); },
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
        const std::uint64_t number = finished->number;
        take(std::move(*finished));
        mark_taken(number);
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
    progress_.show(progress_state(running(), interrupts > 0 || done_.stopped));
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
  const std::optional<RunTimeline> timeline = parse_timeline(finished.output->timeline);
  done_.summary.add(kind, wall_ms, timeline ? std::optional(offsets_of(*timeline)) : std::nullopt);
  const std::uint64_t number = done_.summary.runs();
  if (timeline) done_.summary.timelines.offer(kind, number, *timeline);
  progress_.run_finished(run_line(number, total(), kind, wall_ms));
  if (choices_.finished(finished.number, kind, *finished.output)) stop_starting_runs();
  if (!kept_) return;
  try {
    if (const auto file = kept_->keep(kind, number, *finished.output, *finished.command)) {
      progress_.note("kept: " + path_text(*file));
    }
  } catch (const std::system_error& error) {
    error_line("cannot keep the output of run " + std::to_string(number) + ": " +
               platform::describe(error));
    done_.all_kept = false;
  }
}

// Lets the worker that ran run `number` go on.
void Runs::mark_taken(std::uint64_t number) {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->untaken.erase(number);
  }
  shared_->taken.notify_all();
}

// The choices want no more runs: none starts after this; the running ones finish.
void Runs::stop_starting_runs() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopped = true;
  done_.stopped = true;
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
  state.extra = choices_.progress();
  return state;
}

}  // namespace

void LoadSeen::sample() {
  const std::optional<double> load = platform::load_average();
  if (!load) return;
  if (!start) start = load;
  max = std::max(max.value_or(*load), *load);
}

SoakRecord starting_record(const Probe& probe, unsigned jobs, const LoadSeen& load) {
  return SoakRecord{.probe = probe.program,
                    .probe_args = probe.args,
                    .platform = platform_name(),
                    .start = utc_text(std::chrono::system_clock::now()),
                    .jobs = jobs,
                    .processors = platform::logical_processor_count(),
                    .load_start = load.start};
}

void warn_of_overcommit(const SoakRecord& record) {
  if (more_jobs_than_processors(record.jobs, record.processors)) {
    platform::write_stderr(overcommit_warning(record.jobs, record.processors) + "\n");
  }
}

void finish_record(SoakRecord& record, const RunsDone& done, const LoadSeen& load,
                   std::uint64_t runs) {
  record.end = utc_text(std::chrono::system_clock::now());
  record.load_start = load.start;
  record.load_max = load.max;
  record.interrupted = done.interrupted;
  record.runs = runs;
}

RunsDone run_probe(RunChoices& choices, const RunPlan& plan, std::optional<KeptOutputs>& kept,
                   LoadSeen& load) {
  return Runs(choices, plan, kept, load).run();
}

RunsDone run_probe(const platform::Command& command, const RunPlan& plan,
                   std::optional<KeptOutputs>& kept, LoadSeen& load) {
  SameCommand choices(command);
  return run_probe(choices, plan, kept, load);
}

}  // namespace soak
