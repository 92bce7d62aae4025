// duplex_soak sweep --pause MS,MS,...: the soak at each pause between send and hook-check, the
// pauses taking turns run by run so that a change of load over time falls on every pause alike.
// Checks the probe and the outputs, runs the probe (runs.hpp), then shows one row per pause and
// writes the JSON and the picture.
#include "command.hpp"
#include "commands.hpp"
#include "keep.hpp"
#include "model.hpp"
#include "probe_check.hpp"
#include "runs.hpp"
#include "sweep.hpp"
#include "texts.hpp"
#include "timeline_runs.hpp"

namespace soak {
namespace {

std::vector<Output<Sweep>> sweep_outputs(const SweepOptions& options) {
  return {{option_name::json, "sweep", OutputType::file, options.json, &sweep_json},
          {option_name::svg, "picture", OutputType::file, options.soak.svg, &sweep_svg},
          {option_name::keep, "kept", OutputType::directory, options.soak.keep, nullptr,
           longest_kept_name}};
}

// Each run at its pause, tallied at that pause.
class PauseChoices : public RunChoices {
 public:
  PauseChoices(const Probe& probe, Sweep& sweep) : sweep_(sweep) {
    for (const std::uint32_t pause : sweep.pauses_ms()) {
      platform::Command command = run_command(probe);
      command.env.push_back({runner::protocol::hook_check_pause_variable, std::to_string(pause)});
      commands_.push_back(std::move(command));
    }
  }

  const platform::Command& command(std::uint64_t number) override {
    return commands_[sweep_.pause_of(number)];
  }

  bool finished(std::uint64_t number, const Kind& kind, const RunOutput& output) override {
    sweep_.add(sweep_.pause_of(number), kind, output.wall_ms, offsets_of_timeline(output.timeline));
    return false;
  }

 private:
  Sweep& sweep_;
  std::vector<platform::Command> commands_;
};

int sweep_the_probe(const SweepOptions& options, const Probe& probe,
                    const std::vector<Output<Sweep>>& outputs) {
  Sweep sweep(options.pauses_ms);
  PauseChoices pauses(probe, sweep);
  TimelineRuns timed(pauses);
  std::optional<KeptOutputs> kept;
  if (options.soak.keep) kept.emplace(*options.soak.keep);
  const std::uint64_t runs = options.soak.runs * options.pauses_ms.size();
  write_out("sweeping " + probe.program + ": " + std::to_string(options.soak.runs) +
            " runs at each of " + std::to_string(options.pauses_ms.size()) + " pauses (" +
            std::to_string(runs) + " runs), " + std::to_string(options.soak.jobs) + " at a time\n");
  LoadSeen load;
  load.sample();
  const RunPlan plan{runs, std::nullopt, options.soak.jobs, options.soak.timeout};
  const RunsDone done = run_probe(timed, plan, kept, load);
  write_out("\n" + sweep_table_text(sweep));
  const bool written = write_outputs(outputs, sweep);
  const Summary all = sweep.all();
  return runs_exit_status(SoakModel(all), written && done.all_kept, done.interrupted);
}

}  // namespace

int run_sweep(const SweepOptions& options) {
  const std::vector<Output<Sweep>> outputs = sweep_outputs(options);
  return run_checked(
      [&] {
        Probe probe =
            checked_probe(options.soak.probe, options.soak.probe_args, options.soak.timeout);
        check_outputs(outputs, {platform::path_from_utf8(probe.program)});
        return probe;
      },
      [&](const Probe& probe) { return sweep_the_probe(options, probe, outputs); });
}

}  // namespace soak
