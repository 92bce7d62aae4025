// duplex_soak [OPTIONS] [PROBE [-- PROBE-ARGS...]]: the soak itself. Checks the probe and the
// outputs, announces the plan, runs the probe as often as asked (runs.hpp), then shows the
// table and writes the summary and the picture.
#include <algorithm>

#include "classify.hpp"
#include "command.hpp"
#include "commands.hpp"
#include "model.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "probe_run.hpp"
#include "runs.hpp"
#include "svg.hpp"
#include "table.hpp"
#include "texts.hpp"
#include "timeline_runs.hpp"
#include "timeline_svg.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* probe_file_name = "duplex_probe.exe";
#else
constexpr const char* probe_file_name = "duplex_probe";
#endif

std::vector<Output<SoakModel>> soak_outputs(const SoakOptions& options) {
  return {{option_name::summary, "summary", OutputType::file, options.summary, &summary_json},
          {option_name::svg, "picture", OutputType::file, options.svg, &histogram_svg},
          {option_name::timeline, "timeline picture", OutputType::file, options.timeline,
           &timeline_svg},
          {option_name::keep, "kept", OutputType::directory, options.keep, nullptr}};
}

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

// The outputs can be written and the probe runs: what a soak needs before its first run.
Probe checked_soak(const SoakOptions& options, const std::vector<Output<SoakModel>>& outputs) {
  check_outputs(outputs);
  return checked_probe(options);
}

}  // namespace

Probe checked_probe(const SoakOptions& options) {
  Probe probe{path_text(probe_path(options)), options.probe_args};
  // A short run limit is for hanging runs; the listing is given a minute whatever it is.
  check_probe(probe, std::max<std::chrono::milliseconds>(options.timeout, std::chrono::minutes(1)));
  return probe;
}

std::string command_line_text(const platform::Command& command) {
  std::string text;
  for (const platform::EnvOverride& variable : command.env) {
    if (variable.value) text += variable.name + "=" + *variable.value + " ";
  }
  text += command.program;
  if (!command.args.empty()) text += " " + arguments_text(command.args);
  return text;
}

namespace {

void announce(const SoakOptions& options, const SoakRecord& soak) {
  const std::string plan = options.duration ? "runs for " + duration_text(*options.duration)
                                            : std::to_string(options.runs) + " runs";
  write_out("soaking " + soak.probe + ": " + plan + ", " + std::to_string(soak.jobs) +
            " at a time on " + std::to_string(soak.processors) + " processors" +
            (soak.load_start ? ", load average " + load_text(*soak.load_start) : "") + "\n");
  if (more_jobs_than_processors(soak.jobs, soak.processors)) {
    platform::write_stderr(overcommit_warning(soak.jobs, soak.processors) + "\n");
  }
}

// The runs, recorded, shown and written.
int soak_the_probe(const SoakOptions& options, const Probe& probe,
                   const std::vector<Output<SoakModel>>& outputs) {
  LoadSeen load;
  load.sample();
  SoakRecord record{.probe = probe.program,
                    .probe_args = probe.args,
                    .platform = platform_name(),
                    .start = utc_text(std::chrono::system_clock::now()),
                    .jobs = options.jobs,
                    .processors = platform::logical_processor_count(),
                    .load_start = load.start};
  const platform::Command command = run_command(probe);
  std::optional<KeptOutputs> kept;
  if (options.keep) kept.emplace(*options.keep, command_line_text(command));
  announce(options, record);

  const RunPlan plan{options.runs, options.duration, options.jobs, options.timeout};
  TimelineRuns timed(command);
  RunsDone done = run_probe(timed, plan, kept, load);

  record.end = utc_text(std::chrono::system_clock::now());
  record.load_start = load.start;
  record.load_max = load.max;
  record.interrupted = done.interrupted;
  record.runs = done.summary.runs();
  done.summary.soaks = {record};
  const SoakModel model(done.summary);
  write_out("\n" + table_text(model));
  const bool written = write_outputs(outputs, model);
  return runs_exit_status(model, written && done.all_kept);
}

}  // namespace

int run_soak(const SoakOptions& options) {
  const std::vector<Output<SoakModel>> outputs = soak_outputs(options);
  return run_checked([&] { return checked_soak(options, outputs); },
                     [&](const Probe& probe) { return soak_the_probe(options, probe, outputs); });
}

}  // namespace soak
