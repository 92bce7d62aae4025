/*
 * Turns two SoakModels into a Comparison and renders a Comparison as JSON. `compare` judges the
 * failure share first, then the share of each kind, then the passing runs' wall times, and last
 * gathers notes on how the soaks differ; those notes leave the verdicts alone. The judging steps
 * store a Shift, and the words for it are chosen only on output, by `share_verdict` and
 * `wall_verdict`. `compare` leaves `paired` unset, so `comparison_json` adds the pairs only when a
 * caller has filled it in.
 */
#include "compare.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "texts.hpp"

namespace soak {
namespace {

// Written in the order of its members here, so that a reader meets the layout first.
using ordered = nlohmann::ordered_json;

// Loads this far apart make two soaks unlike: one soak's processors were busy at its peak (a
// load of 1 or more per processor) and the other's carried at most half as much.
constexpr double busy_load = 1.0;
// With both limits, peaks of 1.2 and 0.5 are unlike (1.2 is at least 2 x 0.5), 1.5 and 1.0 are not
// (1.5 is below 2.0), and neither are 0.8 and 0.1, since no side was busy.
constexpr double load_ratio = 2.0;

// The shift rests on the interval of the difference, not on the difference itself: an interval of
// 0.02 to 0.10 gives up, while -0.01 to 0.10 contains 0 and gives none.
ShareChange share_change(const Proportion& before, const Proportion& after) {
  ShareChange change{before, after, share_difference(before, after)};
  change.shift = shift_of(change.change);
  return change;
}

// The proportion of `kind` in a soak; 0 of its runs where it has no such run.
Proportion proportion_in(const SoakModel& model, const Kind& kind) {
  const RowFigures* figures = model.find(kind);
  return figures != nullptr ? figures->proportion : proportion_of(0, model.runs());
}

// Unlike a share, an offset has no zero to fall back on when a soak lacks the kind, so one missing
// side leaves the whole change out.
std::optional<TimingChange> timing_change(const SoakModel& before, const SoakModel& after,
                                          const Kind& kind) {
  const RowFigures* was = before.find(kind);
  const RowFigures* is = after.find(kind);
  if (was == nullptr || is == nullptr) return std::nullopt;
  return TimingChange{was->timing, is->timing};
}

// "ok" first, then each kind of either soak in the order it first came, before's first.
std::vector<KindChange> kind_changes(const SoakModel& before, const SoakModel& after) {
  std::vector<KindChange> kinds;
  std::set<Kind> known;
  // Two passes over both soaks, the first taking only "ok" rows and the second only the failures,
  // put "ok" first even where a failure came earlier.
  for (const bool ok : {true, false}) {
    for (const SoakModel* side : {&before, &after}) {
      for (const Row& row : side->summary().rows()) {
        // The class is tested before the insert on purpose: a row skipped in this pass must not
        // enter `known`, or the failures would count as seen during the "ok" pass and be lost in
        // the next. A failed insert means the other soak already brought the kind.
        if ((row.kind.run_class == RunClass::ok) != ok || !known.insert(row.kind).second) continue;
        kinds.push_back(
            {row.kind,
             share_change(proportion_in(before, row.kind), proportion_in(after, row.kind)),
             timing_change(before, after, row.kind)});
      }
    }
  }
  return kinds;
}

// `wall_change` needs times on both sides, so an empty side has to stop here.
std::optional<WallChange> passing_change(const SoakModel& before, const SoakModel& after) {
  if (before.passing_wall_ms().empty() || after.passing_wall_ms().empty()) return std::nullopt;
  return wall_change(before.passing_wall_ms(), after.passing_wall_ms());
}

// Which way the wall times of `pairs` pairs of runs went, by the rule of WallChange::shift.
Shift wall_shift(const WallChange& change, double pairs) {
  // Both findings are required, an interval and a p below the test level. `test.u` counts the
  // pairs in which the after run was the longer, ties as half: with 10 runs a side there are 100
  // pairs, and a U of 20 lies below the mean of 50, so the after runs tend to be shorter.
  if (!change.change.interval || change.test.p >= test_level()) return Shift::none;
  // U of the after runs below its mean: they tend to be the shorter.
  const bool shorter = change.test.u < pairs / 2;
  // The whole interval must clear the margin, on the side U points to. With a margin of 20 ms, -60
  // to -25 is down, but -60 to -15 is none, because a shift of only 15 ms is still possible.
  if (shorter && change.change.interval->high < -change.matters) return Shift::down;
  if (!shorter && change.change.interval->low > change.matters) return Shift::up;
  return Shift::none;
}

// ---- how the soaks differ ----------------------------------------------------------------------

std::string joined(const std::set<std::string>& texts) {
  std::string result;
  for (const std::string& text : texts) {
    if (!result.empty()) result += " and ";
    result += text;
  }
  return result;
}

// The set drops repeats and order, so a summary merged from three soaks on one platform equals a
// single soak on that platform.
template <typename Of>
std::set<std::string> each_soak(const SoakModel& model, Of of) {
  std::set<std::string> texts;
  for (const SoakRecord& soak : model.soaks()) texts.insert(of(soak));
  return texts;
}

std::vector<std::string> unlike_notes(const SoakModel& before, const SoakModel& after) {
  std::vector<std::string> notes;
  const auto platforms = [](const SoakRecord& soak) { return soak.platform; };
  if (each_soak(before, platforms) != each_soak(after, platforms)) {
    notes.push_back(
        "the soaks ran on different platforms: " + joined(each_soak(before, platforms)) +
        " before, " + joined(each_soak(after, platforms)) + " after");
  }
  // Empty arguments get words of their own, so that the note does not show a blank for that side.
  const auto arguments = [](const SoakRecord& soak) {
    return soak.probe_args.empty() ? std::string("no arguments") : arguments_text(soak.probe_args);
  };
  if (each_soak(before, arguments) != each_soak(after, arguments)) {
    notes.push_back(
        "the probe ran with different arguments: " + joined(each_soak(before, arguments)) +
        " before, " + joined(each_soak(after, arguments)) + " after");
  }
  for (const auto& [model, side] : {std::pair{&before, "before"}, std::pair{&after, "after"}}) {
    if (const SoakRecord* soak = model->overcommitted()) {
      notes.push_back(overcommit_comparison_note(side, soak->jobs, soak->processors));
    }
    if (model->first_stopped_by_own_results() != nullptr) {
      notes.push_back(sequential_comparison_note(side));
    }
  }
  // Either peak may be absent; without both there is nothing to compare and no note is made.
  const auto before_load = before.peak_load_per_processor();
  const auto after_load = after.peak_load_per_processor();
  if (before_load && after_load) {
    const double high = std::max(*before_load, *after_load);
    const double low = std::min(*before_load, *after_load);
    if (high >= busy_load && high >= load_ratio * low) {
      notes.push_back("very different load: at most " + load_text(*before_load) +
                      " per processor before, " + load_text(*after_load) + " after");
    }
  }
  return notes;
}

// ---- JSON --------------------------------------------------------------------------------------

ordered side_json(const Proportion& side) {
  return {{"runs", side.runs},
          {"count", side.count},
          {"share", side.share},
          {"low", side.interval.low},
          {"high", side.interval.high}};
}

ordered percentiles_json(const std::optional<Percentiles>& offsets) {
  if (!offsets) return nullptr;
  return {{"p50", tenths(offsets->p50)}, {"p90", tenths(offsets->p90)}};
}

// {"timed_runs", "stream_token", "hook_started", "hook_ended"}: each offset's median and 90th
// percentile, null where no run got there.
ordered timing_json(const TimingFigures& timing) {
  return {{"timed_runs", timing.timed_runs},
          {"stream_token", percentiles_json(timing.stream_token)},
          {"hook_started", percentiles_json(timing.hook_started)},
          {"hook_ended", percentiles_json(timing.hook_ended)}};
}

// Members keep the order in which they are added, so the order of these lines is the layout, and
// whatever the caller put into `into` earlier stays in front. `more_is_better` changes only the
// verdict's word, never the numbers.
void put_change(ordered& into, const ShareChange& change, bool more_is_better) {
  into["before"] = side_json(change.before);
  into["after"] = side_json(change.after);
  into["change"] = {
      {"diff", change.change.diff}, {"low", change.change.low}, {"high", change.change.high}};
  into["verdict"] = share_verdict(change.shift, more_is_better);
}

// The counts here are of failures, so an upward shift reads "worse"; hence the false.
ordered pairs_json(const PairedView& paired) {
  const PairCounts& counts = paired.counts;
  return {{"seed", paired.seed},
          {"pairs", counts.pairs()},
          {"only_before_failed", counts.only_before},
          {"only_after_failed", counts.only_after},
          {"both_failed", counts.both},
          {"neither_failed", counts.neither},
          {"p", paired.p},
          {"verdict", share_verdict(paired.shift, false)}};
}

}  // namespace

// Both models must hold runs, because `failures()` is dereferenced unchecked. `run_compare`
// ensures this by refusing a summary without runs.
Comparison compare(const SoakModel& before, const SoakModel& after) {
  Comparison comparison;
  comparison.failure_share = share_change(*before.failures(), *after.failures());
  comparison.kinds = kind_changes(before, after);
  comparison.passing = passing_change(before, after);
  // With 0.2 of the before runs failing and no change shown, the question is how many runs a side
  // it takes to tell 0.2 from 0.1. A before share of 0 has no half to look for.
  const double before_share = comparison.failure_share.before.share;
  if (comparison.failure_share.shift == Shift::none && before_share > 0) {
    comparison.runs_to_show_half = runs_to_show(before_share, before_share / 2);
  }
  comparison.unlike = unlike_notes(before, after);
  return comparison;
}

// A timeline on one side is enough, but a kind that one soak lacks does not count, even if its
// runs were timed.
bool timed(const Comparison& comparison) {
  return std::any_of(comparison.kinds.begin(), comparison.kinds.end(), [](const KindChange& kind) {
    return kind.timing && (kind.timing->before.timed_runs > 0 || kind.timing->after.timed_runs > 0);
  });
}

// An "ok" share that rises and a failure share that falls both give "better".
const char* share_verdict(Shift shift, bool more_is_better) {
  switch (shift) {
    case Shift::down: return more_is_better ? "worse" : "better";
    case Shift::up: return more_is_better ? "better" : "worse";
    case Shift::none: break;
  }
  return "no change shown";
}

// Neither sample may be empty: the percentiles are dereferenced unchecked.
WallChange wall_change(const std::vector<double>& before_ms, const std::vector<double>& after_ms) {
  WallChange change;
  change.before_median = percentiles(before_ms)->p50;
  change.after_median = percentiles(after_ms)->p50;
  change.change = hodges_lehmann(before_ms, after_ms);
  // A before median of 2000 ms makes the margin 20 ms.
  change.matters = change.before_median * wall_share_that_matters;
  // The after runs go first here, the reverse of the call to `hodges_lehmann`, because U belongs
  // to the first sample. If they were swapped, U would point against the interval and `wall_shift`
  // would find no shift.
  change.test = rank_sum_test(after_ms, before_ms);
  // This comes last because `wall_shift` reads the interval, the margin and the test from
  // `change`.
  change.shift = wall_shift(
      change, static_cast<double>(before_ms.size()) * static_cast<double>(after_ms.size()));
  return change;
}

// `Shift::none` also covers a shift that is certain but too small, and samples too few for an
// interval.
const char* wall_verdict(Shift shift) {
  switch (shift) {
    case Shift::down: return "faster";
    case Shift::up: return "slower";
    case Shift::none: break;
  }
  return "no change that matters";
}

std::string comparison_json(const Comparison& comparison) {
  ordered failure_share = ordered::object();
  put_change(failure_share, comparison.failure_share, false);
  ordered kinds = ordered::array();
  for (const KindChange& kind_change : comparison.kinds) {
    ordered entry = {{"kind", kind_change.kind.text}};
    put_change(entry, kind_change.change, kind_change.kind.run_class == RunClass::ok);
    // Set to null first, so that the member is present for a kind only one soak has.
    entry["offsets_ms"] = nullptr;
    if (const auto& timing = kind_change.timing) {
      entry["offsets_ms"] = {{"before", timing_json(timing->before)},
                             {"after", timing_json(timing->after)}};
    }
    kinds.push_back(std::move(entry));
  }
  ordered passing = nullptr;
  if (comparison.passing) {
    const WallChange& wall = *comparison.passing;
    const auto& interval = wall.change.interval;
    // Differences of tenths and their halves: hundredths hold them, past the rounding.
    const auto ms = [](double value) { return std::round(value * 100) / 100; };
    // The ends of the interval are wrapped in `ordered` on both branches because a number and null
    // share no type for the conditional.
    passing = {{"before_median", tenths(wall.before_median)},
               {"after_median", tenths(wall.after_median)},
               {"shift", ms(wall.change.estimate)},
               {"low", interval ? ordered(ms(interval->low)) : ordered(nullptr)},
               {"high", interval ? ordered(ms(interval->high)) : ordered(nullptr)},
               {"p", wall.test.p},
               {"verdict", wall_verdict(wall.shift)}};
  }
  ordered document = {{"layout", comparison_layout},
                      {"failure_share", std::move(failure_share)},
                      {"kinds", std::move(kinds)},
                      {"passing_wall_ms", std::move(passing)}};
  // Without pairs the member is absent, not null as "passing_wall_ms" is when a soak has no
  // passing run.
  if (comparison.paired) document["pairs"] = pairs_json(*comparison.paired);
  return document.dump(2) + "\n";
}

}  // namespace soak
