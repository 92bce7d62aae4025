// duplex_soak ab BEFORE AFTER: before and after on one machine. Both probes are checked, then run
// in pairs (paired_runs.hpp) as often as asked; the two sides are compared as compare does, with
// the pairs and McNemar's test of them besides, shown as compare's table and written as each
// side's summary and the comparison.
#include <random>

#include "command.hpp"
#include "commands.hpp"
#include "compare.hpp"
#include "compare_table.hpp"
#include "paired_runs.hpp"
#include "probe_check.hpp"
#include "texts.hpp"
#include "timeline_runs.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

// What ab needs before its first run.
struct Pairing {
  Probe before;
  Probe after;
  // Settles the order inside each pair. It is announced before the runs and goes into the
  // comparison through paired_view, so the seed that was used can be given again as options.seed.
  std::uint64_t seed = 0;
};

// What the outputs are made of.
struct Paired {
  // Both models are held by reference, so they must outlive this struct and the writing of the
  // outputs made from it.
  const SoakModel& before;
  const SoakModel& after;
  Comparison comparison;
};

// Each entry carries its option, its path and the function that makes its content. The functions
// run only once a Paired exists, which lets the same list be checked before the first run and
// written after the last.
std::vector<Output<Paired>> ab_outputs(const AbOptions& options) {
  return {{option_name::summary_before, "summary before", OutputType::file, options.summary_before,
           [](const Paired& paired) { return summary_json(paired.before); }},
          {option_name::summary_after, "summary after", OutputType::file, options.summary_after,
           [](const Paired& paired) { return summary_json(paired.after); }},
          {option_name::json, "comparison", OutputType::file, options.json,
           [](const Paired& paired) { return comparison_json(paired.comparison); }}};
}

// The probe of one side, checked; what is wrong with it is named with its side.
Probe checked_side(const char* side, const std::string& program, const AbOptions& options) {
  try {
    return checked_probe(program, options.probe_args, options.timeout);
  } catch (const BadInput& bad) {
    throw BadInput{std::string(side) + ": " + bad.message};
  }
}

// The probes come before the outputs because the program paths handed to check_outputs are those
// the checked probes carry. The braces evaluate left to right, so when both probes are bad the
// error names "before".
Pairing checked_pairing(const AbOptions& options, const std::vector<Output<Paired>>& outputs) {
  Pairing pairing{checked_side("before", options.before, options),
                  checked_side("after", options.after, options)};
  check_outputs(outputs, {platform::path_from_utf8(pairing.before.program),
                          platform::path_from_utf8(pairing.after.program)});
  if (options.seed) {
    pairing.seed = *options.seed;
  } else {
    std::random_device device;  // 32 bits a draw
    // The first factor is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. Draws of 1 and 2, taken in that order, give 0x100000002.
    pairing.seed = (std::uint64_t{device()} << 32U) | device();
  }
  return pairing;
}

bool same_program(const Probe& before, const Probe& after) {
  // With an error code, equivalent returns false instead of throwing, so a failed lookup only
  // costs the note in announce. Two links to one file count as the same program; a copy of it does
  // not.
  std::error_code error;
  return fs::equivalent(platform::path_from_utf8(before.program),
                        platform::path_from_utf8(after.program), error);
}

void announce(const AbOptions& options, const Pairing& pairing, const SoakRecord& soak) {
  // A duration takes the place of the number of pairs in this text when both are set.
  const std::string plan = options.duration ? "pairs for " + duration_text(*options.duration)
                                            : std::to_string(options.runs) + " pairs";
  write_out("pairing " + pairing.before.program + " (before) and " + pairing.after.program +
            " (after): " + plan + ", the order of each pair drawn from seed " +
            std::to_string(pairing.seed) + ", " + std::to_string(soak.jobs) + " at a time on " +
            std::to_string(soak.processors) + " processors" +
            (soak.load_start ? ", load average " + load_text(*soak.load_start) : "") + "\n");
  if (same_program(pairing.before, pairing.after)) {
    write_out("note: BEFORE and AFTER are the same probe: the soak measures its own noise\n");
  }
  warn_of_overcommit(soak);
}

int pair_the_probes(const AbOptions& options, const Pairing& pairing,
                    const std::vector<Output<Paired>>& outputs) {
  LoadSeen load;
  // Sampled before the records start, since starting_record is given this load for both sides.
  load.sample();
  SoakRecord before_record = starting_record(pairing.before, options.jobs, load);
  SoakRecord after_record = starting_record(pairing.after, options.jobs, load);
  announce(options, pairing, before_record);

  const platform::Command before_command = run_command(pairing.before);
  const platform::Command after_command = run_command(pairing.after);
  PairedRuns runs(before_command, after_command, pairing.seed);
  // The plan counts single runs while options.runs counts pairs: 100 pairs make 200 runs.
  const RunPlan plan{2 * options.runs, options.duration, options.jobs, options.timeout};
  std::optional<KeptOutputs> no_kept;
  TimelineRuns timed(runs);
  // One call drives both sides, so they share the same jobs, time limit and machine load. The
  // results are read back from `runs`, which `timed` wraps.
  const RunsDone done = run_probe(timed, plan, no_kept, load);

  Summary& before = runs.side(Side::before);
  Summary& after = runs.side(Side::after);
  finish_record(before_record, done, load, before.runs());
  finish_record(after_record, done, load, after.runs());
  // The records are finished and attached before the models are built from the summaries below.
  // Each record has its own side's run count but the same load and end.
  before.soaks = {before_record};
  after.soaks = {after_record};
  // Without a finished run on each side there is nothing to compare, and the function returns
  // before any output is written. When both sides have none, the message names "before".
  if (before.runs() == 0 || after.runs() == 0) {
    write_out("\nno run of " + std::string(before.runs() == 0 ? "before" : "after") +
              " finished: nothing to compare\n");
    return done.interrupted ? exit_interrupted : exit_failure;
  }
  const SoakModel before_model(before);
  const SoakModel after_model(after);
  Paired paired{before_model, after_model, compare(before_model, after_model)};
  // compare sees only the two models, so the pairs are added here. This must come before the exit
  // status is worked out, which dereferences `paired` without a test.
  paired.comparison.paired = paired_view(pairing.seed, runs.counts());
  write_out("\n" +
            comparison_text(paired.comparison, pairing.before.program, pairing.after.program));
  // Outputs are written after an interruption too, so the runs that finished are not lost. The
  // interruption then decides the exit status, ahead of a failed write or a worse result.
  const bool written = write_outputs(outputs, paired);
  if (done.interrupted) return exit_interrupted;
  const bool worse = paired.comparison.paired->shift == Shift::up;
  // A shift up fails the command only with fail_if_worse; without it, a worse "after" whose
  // outputs were written still exits with success.
  return written && !(options.fail_if_worse && worse) ? exit_success : exit_failure;
}

}  // namespace

int run_ab(const AbOptions& options) {
  const std::vector<Output<Paired>> outputs = ab_outputs(options);
  return run_checked(
      [&] { return checked_pairing(options, outputs); },
      [&](const Pairing& pairing) { return pair_the_probes(options, pairing, outputs); });
}

}  // namespace soak
