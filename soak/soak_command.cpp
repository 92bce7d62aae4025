// duplex_soak [OPTIONS] [PROBE [-- PROBE-ARGS...]]: the soak itself. Checks the probe and the
// outputs, announces the plan, runs the probe as often as asked (runs.hpp) or until it has
// decided (--decide, decide.hpp), then shows the decision, the table and writes the summary and
// the picture.
#include <algorithm>

#include "classify.hpp"
#include "command.hpp"
#include "commands.hpp"
#include "decide.hpp"
#include "model.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "probe_check.hpp"
#include "probe_run.hpp"
#include "runs.hpp"
#include "svg.hpp"
#include "table.hpp"
#include "texts.hpp"
#include "timeline_runs.hpp"
#include "timeline_svg.hpp"

namespace soak {
namespace {

std::vector<Output<SoakModel>> soak_outputs(const SoakOptions& options) {
  return {
      {option_name::summary, "summary", OutputType::file, options.summary, &summary_json},
      {option_name::svg, "picture", OutputType::file, options.svg, &histogram_svg},
      {option_name::timeline, "timeline picture", OutputType::file, options.timeline,
       &timeline_svg},
      {option_name::keep, "kept", OutputType::directory, options.keep, nullptr, longest_kept_name}};
}

// The probe runs and the outputs can be written, none over the probe: what a soak needs before
// its first run.
Probe checked_soak_probe(const SoakOptions& options,
                         const std::vector<Output<SoakModel>>& outputs) {
  Probe probe = checked_probe(options.probe, options.probe_args, options.timeout);
  check_outputs(outputs, {platform::path_from_utf8(probe.program)});
  return probe;
}

void announce(const SoakOptions& options, const SoakRecord& soak) {
  std::string plan = options.duration ? "runs for " + duration_text(*options.duration)
                                      : std::to_string(options.runs) + " runs";
  if (options.decide) plan = "at most " + plan;
  write_out("soaking " + soak.probe + ": " + plan + ", " + std::to_string(soak.jobs) +
            " at a time on " + std::to_string(soak.processors) + " processors" +
            (soak.load_start ? ", load average " + load_text(*soak.load_start) : "") + "\n");
  if (options.decide) write_out(decision_plan_text(*options.decide, options.runs));
  warn_of_overcommit(soak);
}

// The runs, recorded, shown and written; with --decide, the runs until the test has decided, and
// the decision.
int soak_the_probe(const SoakOptions& options, const Probe& probe,
                   const std::vector<Output<SoakModel>>& outputs) {
  LoadSeen load;
  load.sample();
  SoakRecord record = starting_record(probe, options.jobs, load);
  const platform::Command command = run_command(probe);
  std::optional<KeptOutputs> kept;
  if (options.keep) kept.emplace(*options.keep);
  announce(options, record);

  const RunPlan plan{options.runs, options.duration, options.jobs, options.timeout};
  SameCommand same(command);
  std::optional<SequentialDecision> decision;
  std::optional<DecidingChoices> deciding;
  if (options.decide) {
    decision.emplace(*options.decide, options.runs);
    deciding.emplace(same, *decision);
  }
  RunChoices& choices = deciding ? static_cast<RunChoices&>(*deciding) : same;
  TimelineRuns timed(choices);
  RunsDone done = run_probe(timed, plan, kept, load);

  finish_record(record, done, load, done.summary.runs());
  if (decision) record.decide = decision->record();
  done.summary.soaks = {record};
  const SoakModel model(done.summary);
  write_out("\n" + (record.decide ? decision_text(*record.decide) + "\n\n" : "") +
            table_text(model));
  const bool written = write_outputs(outputs, model) && done.all_kept;
  return record.decide ? decided_exit_status(*record.decide, written, done.interrupted)
                       : runs_exit_status(model, written, done.interrupted);
}

}  // namespace

int run_soak(const SoakOptions& options) {
  const std::vector<Output<SoakModel>> outputs = soak_outputs(options);
  return run_checked([&] { return checked_soak_probe(options, outputs); },
                     [&](const Probe& probe) { return soak_the_probe(options, probe, outputs); });
}

}  // namespace soak
