// The flow of a soak in one place: check the command line, the probe and the outputs; start
// the runs on worker threads; take each finished run on this thread (tally, kept output,
// progress); then the table, the summary and the picture.
#include "soak.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <variant>

#include "classify.hpp"
#include "compare.hpp"
#include "compare_table.hpp"
#include "keep.hpp"
#include "kind.hpp"
#include "options.hpp"
#include "platform/channel.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "probe_run.hpp"
#include "progress.hpp"
#include "summary.hpp"
#include "svg.hpp"
#include "table.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A problem that ends duplex_soak before any run: one "error: " line, exit status 2.
struct BadInput {
  std::string message;
};

void write_out(const std::string& text) {
  try {
    platform::write_stream(stdout, text);
    platform::flush_stream(stdout);
  } catch (const std::system_error&) {
  }
}

void error_line(const std::string& message) { platform::write_stderr("error: " + message + "\n"); }

std::string path_text(const fs::path& path) { return platform::utf8_from_path(path); }

// ---- checks before anything runs -----------------------------------------------------------

#ifdef _WIN32
constexpr const char* probe_file_name = "duplex_probe.exe";
#else
constexpr const char* probe_file_name = "duplex_probe";
#endif

fs::path probe_path(const SoakOptions& options) {
  if (!options.probe) {
    fs::path beside = platform::current_executable().parent_path() / probe_file_name;
    std::error_code error;
    if (!fs::exists(beside, error)) {
      throw BadInput{"no probe given, and no " + std::string(probe_file_name) +
                     " beside duplex_soak (" + path_text(beside) + " does not exist)"};
    }
    return beside;
  }
  const fs::path given = platform::path_from_utf8(*options.probe);
  std::error_code error;
  fs::path path = fs::absolute(given, error);
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw BadInput{"the probe " + path_text(given) + " does not exist"};
  if (fs::is_directory(status)) {
    throw BadInput{"the probe " + path_text(given) + " is a directory, not a program"};
  }
  if (!fs::is_regular_file(status)) {
    throw BadInput{"the probe " + path_text(given) + " is not a program"};
  }
#ifndef _WIN32
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & exec) == fs::perms::none) {
    throw BadInput{"the probe " + path_text(given) + " is not a program (it is not executable)"};
  }
#endif
  return path;
}

// The probe must list its tests in the JSON format, with the user's arguments, and select one
// at least: a file that is no test program, or arguments it refuses, show here once instead of
// in every run.
void check_probe(const Probe& probe, std::chrono::milliseconds limit) {
  RunOutput listing;
  try {
    listing = run_once(listing_command(probe), limit, std::make_shared<RunSignal>());
  } catch (const std::system_error& error) {
    throw BadInput{"cannot run the probe: " + platform::describe(error)};
  }
  if (!listing.end.exit_code) {
    throw BadInput{"the probe " + probe.program + " did not list its tests within " +
                   duration_text(limit)};
  }
  if (*listing.end.exit_code != 0) {
    std::string said = listing.err.substr(0, listing.err.find('\n'));
    if (said.empty()) said = exit_status_text(*listing.end.exit_code);
    throw BadInput{"the probe " + probe.program + " refused its arguments: " + said};
  }
  const auto tests = listed_test_count(listing.out);
  if (!tests) {
    throw BadInput{probe.program + " is not a test program: it listed no tests as JSON lines"};
  }
  if (*tests == 0) throw BadInput{"the probe's arguments select none of its tests"};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  const fs::path left = fs::weakly_canonical(a, error);
  const fs::path right = fs::weakly_canonical(b, error);
  return !error && left == right;
}

// An output file asked for with its option.
struct OutputFile {
  const std::optional<fs::path>& path;
  const char* option;
};

// An output file goes into an existing directory, and is no directory itself.
void check_output(const std::optional<fs::path>& path, const char* option) {
  if (!path) return;
  std::error_code error;
  const fs::path parent = path->parent_path().empty() ? fs::path(".") : path->parent_path();
  if (!fs::is_directory(parent, error)) {
    throw BadInput{std::string("cannot write ") + option + " " + path_text(*path) + ": " +
                   path_text(parent) + " is not a directory"};
  }
  if (fs::is_directory(*path, error)) {
    throw BadInput{std::string("cannot write ") + option + " " + path_text(*path) +
                   ": it is a directory"};
  }
}

// The two outputs can be written, neither over the other nor over an input.
void check_outputs(const OutputFile& first, const OutputFile& second,
                   const std::vector<fs::path>& inputs = {}) {
  check_output(first.path, first.option);
  check_output(second.path, second.option);
  if (first.path && second.path && same_file(*first.path, *second.path)) {
    throw BadInput{std::string(first.option) + " and " + second.option + " name the same file"};
  }
  for (const fs::path& input : inputs) {
    for (const OutputFile& output : {first, second}) {
      if (output.path && same_file(*output.path, input)) {
        throw BadInput{std::string(output.option) + " " + path_text(*output.path) +
                       " would write over the input " + path_text(input)};
      }
    }
  }
}

// ---- the outputs at the end --------------------------------------------------------------------

// Writes an output when it was asked for, saying so as "`what`: FILE"; false when it could not
// be written (reported).
bool write_output(const OutputFile& output, const char* what, const std::string& content) {
  if (!output.path) return true;
  try {
    platform::write_file_atomically(*output.path, content);
    write_out(std::string(what) + ": " + path_text(*output.path) + "\n");
    return true;
  } catch (const std::system_error& error) {
    error_line(std::string("cannot write ") + output.option + " " + path_text(*output.path) + ": " +
               platform::describe(error));
    return false;
  }
}

// Writes each output asked for; false when one could not be written (reported).
bool write_outputs(const Summary& summary, const std::optional<fs::path>& summary_path,
                   const std::optional<fs::path>& svg_path) {
  const bool summary_written =
      write_output({summary_path, "--summary"}, "summary", summary_json(summary));
  const bool svg_written = write_output({svg_path, "--svg"}, "picture", histogram_svg(summary));
  return summary_written && svg_written;
}

int verdict_status(const Summary& summary, bool outputs_written) {
  const bool all_passed = summary.runs() > 0 && summary.failures() == 0;
  return all_passed && outputs_written ? exit_all_passed : exit_not_all_passed;
}

// ---- merge -------------------------------------------------------------------------------------

// Runs `read`, which checks and reads a command's inputs; false when one of them is bad
// (reported).
template <typename Read>
bool inputs_read(Read&& read) {
  try {
    read();
    return true;
  } catch (const BadInput& bad) {
    error_line(bad.message);
  } catch (const SummaryError& bad) {
    error_line(bad.what());
  }
  return false;
}

int run_merge(const MergeOptions& options) {
  std::vector<Summary> summaries;
  if (!inputs_read([&] {
        check_outputs({options.summary, "--summary"}, {options.svg, "--svg"}, options.inputs);
        for (const fs::path& input : options.inputs) summaries.push_back(read_summary(input));
      })) {
    return exit_bad_input;
  }
  const Summary merged = merge(summaries);
  write_out(table_text(merged));
  const bool written = write_outputs(merged, options.summary, options.svg);
  return verdict_status(merged, written);
}

// ---- compare -----------------------------------------------------------------------------------

int run_compare(const CompareOptions& options) {
  Summary before;
  Summary after;
  if (!inputs_read([&] {
        check_outputs({options.json, "--json"}, {options.svg, "--svg"},
                      {options.before, options.after});
        for (const auto& [summary, input] :
             {std::pair{&before, &options.before}, std::pair{&after, &options.after}}) {
          *summary = read_summary(*input);
          if (summary->runs() == 0) {
            throw BadInput{path_text(*input) + ": it holds no runs to compare"};
          }
        }
      })) {
    return exit_bad_input;
  }
  const Comparison comparison = compare(before, after);
  const std::string before_name = path_text(options.before);
  const std::string after_name = path_text(options.after);
  write_out(comparison_text(comparison, before_name, after_name));
  const bool json_written =
      write_output({options.json, "--json"}, "comparison", comparison_json(comparison));
  const bool svg_written = write_output({options.svg, "--svg"}, "picture",
                                        comparison_svg(before, before_name, after, after_name));
  const bool worse = comparison.failure_share.shift == Shift::up;
  if (!json_written || !svg_written || (options.fail_if_worse && worse)) {
    return exit_not_all_passed;
  }
  return exit_all_passed;
}

// ---- the soak ----------------------------------------------------------------------------------

struct Finished {
  std::optional<RunOutput> output;
  std::string start_error;  // when the probe could not be started
};
struct WorkerEnded {};
struct Interrupted {
  int count;  // Ctrl-C so far
};
// What the workers and the Ctrl-C handler tell this thread, in the order it happened.
using Event = std::variant<Finished, WorkerEnded, Interrupted>;

// What the workers, the Ctrl-C handler and this thread share.
struct Runs {
  platform::Channel<Event> events;
  std::mutex mutex;
  std::uint64_t started = 0;  // guarded by mutex
  int interrupts = 0;         // guarded by mutex
};

struct Plan {
  std::optional<std::uint64_t> runs;
  std::optional<Clock::time_point> until;
};

// Whether a worker may start another run: the plan is not done and Ctrl-C has not stopped it.
// Counts the run when it may.
bool take_run(Runs& runs, const Plan& plan) {
  const std::lock_guard<std::mutex> lock(runs.mutex);
  const bool enough = plan.runs ? runs.started >= *plan.runs : Clock::now() >= *plan.until;
  if (enough || runs.interrupts > 0) return false;
  ++runs.started;
  return true;
}

void work(Runs& runs, const Plan& plan, const platform::Command& command,
          std::chrono::milliseconds limit, const std::shared_ptr<RunSignal>& signal) {
  while (take_run(runs, plan)) {
    Finished finished;
    try {
      finished.output = run_once(command, limit, signal);
    } catch (const std::system_error& error) {
      finished.start_error = platform::describe(error);
    }
    runs.events.send(std::move(finished));
  }
  runs.events.send(WorkerEnded{});
}

std::string command_line_text(const platform::Command& command) {
  std::string text;
  for (const platform::EnvOverride& variable : command.env) {
    if (variable.value) text += variable.name + "=" + *variable.value + " ";
  }
  text += command.program;
  for (const std::string& arg : command.args) {
    text += ' ';
    text +=
        arg.find_first_of(" \t\"'") == std::string::npos && !arg.empty() ? arg : "\"" + arg + "\"";
  }
  return text;
}

// The failures so far by kind, most first.
std::vector<std::pair<std::string, std::uint64_t>> failures_by_kind(const Summary& summary) {
  std::vector<std::pair<std::string, std::uint64_t>> failures;
  for (const KindRuns& kind : summary.kinds) {
    if (kind.run_class != RunClass::ok) failures.emplace_back(kind.kind, kind.count());
  }
  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return failures;
}

// Ctrl-C: the first stops new runs, the second ends the running ones. The handler stays for
// the rest of the process, so it holds what it touches.
void note_interrupt(Runs& runs, RunSignal& signal) {
  int interrupts = 0;
  {
    const std::lock_guard<std::mutex> lock(runs.mutex);
    interrupts = ++runs.interrupts;
  }
  runs.events.send(Interrupted{interrupts});
  if (interrupts >= 2) {
    const std::lock_guard<std::mutex> lock(signal.mutex);
    signal.end_runs = true;
    signal.changed.notify_all();
  }
}

class Soak {
 public:
  Soak(const SoakOptions& options, Probe probe)
      : options_(options),
        probe_(std::move(probe)),
        command_(run_command(probe_)),
        progress_(platform::stdout_is_terminal()) {}

  int run() {
    announce();
    catch_interrupts();
    std::vector<platform::NativeThread> workers = start_workers();
    const bool interrupted = follow_runs(workers.size());
    for (platform::NativeThread& worker : workers) worker.join();
    return finish(interrupted);
  }

 private:
  void announce();
  void catch_interrupts();
  std::vector<platform::NativeThread> start_workers();
  bool follow_runs(std::size_t workers);
  void take(Finished finished);
  int finish(bool interrupted);
  ProgressState progress_state(unsigned running, bool stopping) const;
  void sample_load();

  const SoakOptions& options_;
  Probe probe_;
  platform::Command command_;
  std::shared_ptr<RunSignal> signal_ = std::make_shared<RunSignal>();
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  Plan plan_;
  Progress progress_;
  Summary summary_;
  Machine machine_;
  std::optional<KeptOutputs> kept_;
  bool outputs_written_ = true;
  std::uint64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
};

void Soak::announce() {
  machine_.probe = probe_.program;
  machine_.probe_args = probe_.args;
  machine_.platform = platform_name();
  machine_.start = utc_text(std::chrono::system_clock::now());
  machine_.jobs = options_.jobs;
  machine_.processors = platform::logical_processor_count();
  sample_load();
  if (options_.keep) kept_.emplace(*options_.keep, command_line_text(command_));
  const std::string plan = options_.duration ? "runs for " + duration_text(*options_.duration)
                                             : std::to_string(options_.runs) + " runs";
  write_out("soaking " + probe_.program + ": " + plan + ", " + std::to_string(options_.jobs) +
            " at a time on " + std::to_string(machine_.processors) + " processors" +
            (machine_.load_start ? ", load average " + load_text(*machine_.load_start) : "") +
            "\n");
  if (machine_.processors > 0 && options_.jobs > machine_.processors) {
    platform::write_stderr("warning: " + std::to_string(options_.jobs) + " runs at once on " +
                           std::to_string(machine_.processors) +
                           " processors: the race's fixed pauses can fail a correct quill on a "
                           "loaded machine\n");
  }
}

void Soak::catch_interrupts() {
  try {
    platform::set_interrupt_handler(
        [runs = runs_, signal = signal_] { note_interrupt(*runs, *signal); });
  } catch (const std::exception& error) {
    platform::write_stderr(std::string("warning: Ctrl-C ends the soak at once: ") + error.what() +
                           "\n");
  }
}

std::vector<platform::NativeThread> Soak::start_workers() {
  start_ = Clock::now();
  if (options_.duration) {
    plan_.until = start_ + *options_.duration;
  } else {
    plan_.runs = options_.runs;
  }
  std::vector<platform::NativeThread> workers;
  for (unsigned j = 0; j < options_.jobs; ++j) {
    auto worker =
        platform::start_thread([this] { work(*runs_, plan_, command_, options_.timeout, signal_); },
                               0, "soak-job-" + std::to_string(j + 1));
    // Fewer runs at once than asked: the system has no more threads to give.
    if (!worker) break;
    workers.push_back(std::move(*worker));
  }
  return workers;
}

// Takes each finished run as it comes, redrawing the progress at least once a second, until
// each of the `workers` has ended. Whether Ctrl-C cut the soak short.
bool Soak::follow_runs(std::size_t workers) {
  int interrupts = 0;
  std::uint64_t received = 0;  // finished runs, results or not
  const auto running = [&] {
    const std::lock_guard<std::mutex> lock(runs_->mutex);
    return static_cast<unsigned>(runs_->started - received);
  };
  while (workers > 0) {
    std::optional<Event> event = runs_->events.receive(Clock::now() + std::chrono::seconds(1));
    // Everything told so far, before the progress is drawn again.
    for (; event; event = runs_->events.receive(Clock::now())) {
      if (auto* finished = std::get_if<Finished>(&*event)) {
        ++received;
        take(std::move(*finished));
      } else if (std::holds_alternative<WorkerEnded>(*event)) {
        --workers;
      } else {
        interrupts = std::get<Interrupted>(*event).count;
        progress_.note(interrupts == 1
                           ? "Ctrl-C: no more runs start; " + std::to_string(running()) +
                                 " running will finish (Ctrl-C again ends them)"
                           : "Ctrl-C again: ending the running runs");
      }
    }
    sample_load();
    if (workers == 0) break;
    progress_.show(progress_state(running(), interrupts > 0));
  }
  progress_.finish();
  return interrupts > 0;
}

void Soak::sample_load() {
  const std::optional<double> load = platform::load_average();
  if (!load) return;
  if (!machine_.load_start) machine_.load_start = load;
  machine_.load_max = std::max(machine_.load_max.value_or(*load), *load);
}

void Soak::take(Finished finished) {
  if (finished.output && finished.output->ended_by_soak) return;  // a second Ctrl-C: no result
  Verdict verdict;
  if (finished.output) {
    verdict = classify(finished.output->out, finished.output->err, finished.output->end);
  } else {
    // Kept like a run's output: the error in full, where the kind shows it shortened.
    finished.output.emplace();
    finished.output->err = finished.start_error + "\n";
    verdict = {RunClass::no_result,
               "no result (the probe could not start: " + failure_kind(finished.start_error) + ")"};
  }
  const double wall_ms = finished.output->wall_ms;
  summary_.add(verdict.run_class, verdict.kind, wall_ms);
  ++done_;
  const std::optional<std::uint64_t> total =
      options_.duration ? std::nullopt : std::optional(options_.runs);
  progress_.run_finished(run_line(done_, total, verdict, wall_ms));
  if (!kept_) return;
  try {
    if (const auto file = kept_->keep(verdict, done_, *finished.output)) {
      progress_.note("kept: " + path_text(*file));
    }
  } catch (const std::system_error& error) {
    error_line("cannot keep the output of run " + std::to_string(done_) + ": " +
               platform::describe(error));
    outputs_written_ = false;
  }
}

ProgressState Soak::progress_state(unsigned running, bool stopping) const {
  ProgressState state;
  state.done = done_;
  const auto elapsed = Clock::now() - start_;
  state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  if (options_.duration) {
    state.left = std::max(std::chrono::milliseconds(0), *options_.duration - state.elapsed);
  } else {
    state.total = options_.runs;
  }
  state.failed = summary_.failures();
  state.failed_by_kind = failures_by_kind(summary_);
  state.running = running;
  state.stopping = stopping;
  return state;
}

int Soak::finish(bool interrupted) {
  machine_.end = utc_text(std::chrono::system_clock::now());
  machine_.interrupted = interrupted;
  machine_.runs = summary_.runs();
  summary_.machines = {machine_};
  write_out("\n" + table_text(summary_));
  const bool written = write_outputs(summary_, options_.summary, options_.svg) && outputs_written_;
  return verdict_status(summary_, written);
}

int run_soak(const SoakOptions& options) {
  std::optional<Probe> probe;
  try {
    check_outputs({options.summary, "--summary"}, {options.svg, "--svg"});
    if (options.keep) {
      try {
        platform::create_directories(*options.keep);
      } catch (const std::system_error& error) {
        throw BadInput{"cannot create --keep " + path_text(*options.keep) + ": " +
                       platform::describe(error)};
      }
    }
    probe = Probe{path_text(probe_path(options)), options.probe_args};
    // A short run limit is for hanging runs; the listing is given a minute whatever it is.
    check_probe(*probe,
                std::max<std::chrono::milliseconds>(options.timeout, std::chrono::minutes(1)));
  } catch (const BadInput& bad) {
    error_line(bad.message);
    return exit_bad_input;
  }
  Soak soak(options, std::move(*probe));
  return soak.run();
}

}  // namespace

int soak_main(const std::vector<std::string>& args) {
  const ParsedArguments parsed = parse_arguments(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    write_out(help_text());
    return exit_all_passed;
  }
  if (const auto* error = std::get_if<OptionError>(&parsed)) {
    error_line(error->message);
    return exit_bad_input;
  }
  if (const auto* merge_options = std::get_if<MergeOptions>(&parsed))
    return run_merge(*merge_options);
  if (const auto* compare_options = std::get_if<CompareOptions>(&parsed))
    return run_compare(*compare_options);
  return run_soak(std::get<SoakOptions>(parsed));
}

}  // namespace soak
