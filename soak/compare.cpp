#include "compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

namespace soak {
namespace {

// Written in the order of its members here, so that a reader meets the layout first.
using ordered = nlohmann::ordered_json;

// The level at which a shift of wall times counts as shown.
constexpr double wall_level = 0.05;

// Loads this far apart make two soaks unlike: one soak's processors were busy at its peak (a
// load of 1 or more per processor) and the other's carried at most half as much.
constexpr double busy_load = 1.0;
constexpr double load_ratio = 2.0;

SideShare side_share(std::uint64_t count, std::uint64_t runs) {
  return {runs, count, static_cast<double>(count) / static_cast<double>(runs),
          wilson_interval(count, runs)};
}

ShareChange share_change(std::uint64_t before_count, std::uint64_t before_runs,
                         std::uint64_t after_count, std::uint64_t after_runs) {
  ShareChange change{side_share(before_count, before_runs), side_share(after_count, after_runs),
                     share_difference(before_count, before_runs, after_count, after_runs)};
  change.shift = shift_of(change.change);
  return change;
}

std::uint64_t count_of(const Summary& summary, const std::string& kind) {
  for (const KindRuns& runs : summary.kinds) {
    if (runs.kind == kind) return runs.count();
  }
  return 0;
}

// "ok" first, then each kind of either soak in the order it first came, before's first.
std::vector<KindChange> kind_changes(const Summary& before, const Summary& after) {
  std::vector<KindChange> kinds;
  const auto known = [&](const std::string& kind) {
    return std::any_of(kinds.begin(), kinds.end(),
                       [&](const KindChange& change) { return change.kind == kind; });
  };
  for (const bool ok : {true, false}) {
    for (const Summary* side : {&before, &after}) {
      for (const KindRuns& runs : side->kinds) {
        if ((runs.run_class == RunClass::ok) != ok || known(runs.kind)) continue;
        kinds.push_back({runs.kind, runs.run_class,
                         share_change(count_of(before, runs.kind), before.runs(),
                                      count_of(after, runs.kind), after.runs())});
      }
    }
  }
  return kinds;
}

std::optional<WallChange> wall_change(const Summary& before, const Summary& after) {
  const std::vector<double> before_walls = before.passing_wall_ms();
  const std::vector<double> after_walls = after.passing_wall_ms();
  const auto before_p = percentiles(before_walls);
  const auto after_p = percentiles(after_walls);
  if (!before_p || !after_p) return std::nullopt;
  WallChange change{before_p->p50, after_p->p50, rank_sum_test(after_walls, before_walls)};
  if (change.test.p < wall_level) {
    // U of the after runs below its mean: they tend to be the shorter.
    const double mean =
        static_cast<double>(after_walls.size()) * static_cast<double>(before_walls.size()) / 2;
    change.shift = change.test.u < mean ? Shift::down : Shift::up;
  }
  return change;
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

std::string arguments_text(const std::vector<std::string>& args) {
  if (args.empty()) return "no arguments";
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty()) text += ' ';
    text +=
        arg.empty() || arg.find_first_of(" \t\"'") != std::string::npos ? "\"" + arg + "\"" : arg;
  }
  return text;
}

template <typename Of>
std::set<std::string> each_machine(const Summary& summary, Of of) {
  std::set<std::string> texts;
  for (const Machine& machine : summary.machines) texts.insert(of(machine));
  return texts;
}

// The first machine of a soak that ran more runs at once than it had processors.
const Machine* overcommitted(const Summary& summary) {
  for (const Machine& machine : summary.machines) {
    if (machine.processors > 0 && machine.jobs > machine.processors) return &machine;
  }
  return nullptr;
}

// The highest load a soak saw per processor, where its machines tell it.
std::optional<double> peak_load(const Summary& summary) {
  std::optional<double> peak;
  for (const Machine& machine : summary.machines) {
    if (!machine.load_max || machine.processors == 0) continue;
    const double per_processor = *machine.load_max / machine.processors;
    peak = std::max(peak.value_or(per_processor), per_processor);
  }
  return peak;
}

std::string load_per_processor(double load) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", load);
  return text;
}

std::vector<std::string> unlike_notes(const Summary& before, const Summary& after) {
  std::vector<std::string> notes;
  const auto platforms = [](const Machine& machine) { return machine.platform; };
  if (each_machine(before, platforms) != each_machine(after, platforms)) {
    notes.push_back(
        "the soaks ran on different platforms: " + joined(each_machine(before, platforms)) +
        " before, " + joined(each_machine(after, platforms)) + " after");
  }
  const auto arguments = [](const Machine& machine) { return arguments_text(machine.probe_args); };
  if (each_machine(before, arguments) != each_machine(after, arguments)) {
    notes.push_back(
        "the probe ran with different arguments: " + joined(each_machine(before, arguments)) +
        " before, " + joined(each_machine(after, arguments)) + " after");
  }
  for (const auto& [summary, side] : {std::pair{&before, "before"}, std::pair{&after, "after"}}) {
    if (const Machine* machine = overcommitted(*summary)) {
      notes.push_back("more runs at once than processors " + std::string(side) + " (" +
                      std::to_string(machine->jobs) + " at a time on " +
                      std::to_string(machine->processors) +
                      "): the race's fixed pauses can fail a correct quill on a loaded machine");
    }
  }
  const auto before_load = peak_load(before);
  const auto after_load = peak_load(after);
  if (before_load && after_load) {
    const double high = std::max(*before_load, *after_load);
    const double low = std::min(*before_load, *after_load);
    if (high >= busy_load && high >= load_ratio * low) {
      notes.push_back("very different load: at most " + load_per_processor(*before_load) +
                      " per processor before, " + load_per_processor(*after_load) + " after");
    }
  }
  return notes;
}

// ---- JSON --------------------------------------------------------------------------------------

ordered side_json(const SideShare& side) {
  return {{"runs", side.runs},
          {"count", side.count},
          {"share", side.share},
          {"low", side.interval.low},
          {"high", side.interval.high}};
}

void put_change(ordered& into, const ShareChange& change, bool more_is_better) {
  into["before"] = side_json(change.before);
  into["after"] = side_json(change.after);
  into["change"] = {
      {"diff", change.change.diff}, {"low", change.change.low}, {"high", change.change.high}};
  into["verdict"] = share_verdict(change.shift, more_is_better);
}

// Wall times to a tenth of a millisecond, as the summary holds them.
double tenths(double ms) { return std::round(ms * 10) / 10; }

}  // namespace

Comparison compare(const Summary& before, const Summary& after) {
  Comparison comparison;
  comparison.failure_share =
      share_change(before.failures(), before.runs(), after.failures(), after.runs());
  comparison.kinds = kind_changes(before, after);
  comparison.passing = wall_change(before, after);
  const double before_share = comparison.failure_share.before.share;
  if (comparison.failure_share.shift == Shift::none && before_share > 0) {
    comparison.runs_to_show_half = runs_to_show(before_share, before_share / 2);
  }
  comparison.unlike = unlike_notes(before, after);
  return comparison;
}

const char* share_verdict(Shift shift, bool more_is_better) {
  switch (shift) {
    case Shift::down: return more_is_better ? "worse" : "better";
    case Shift::up: return more_is_better ? "better" : "worse";
    case Shift::none: break;
  }
  return "no change shown";
}

const char* wall_verdict(Shift shift) {
  switch (shift) {
    case Shift::down: return "faster";
    case Shift::up: return "slower";
    case Shift::none: break;
  }
  return "no change shown";
}

std::string comparison_json(const Comparison& comparison) {
  ordered failure_share = ordered::object();
  put_change(failure_share, comparison.failure_share, false);
  ordered kinds = ordered::array();
  for (const KindChange& kind : comparison.kinds) {
    ordered entry = {{"kind", kind.kind}};
    put_change(entry, kind.change, kind.run_class == RunClass::ok);
    kinds.push_back(std::move(entry));
  }
  ordered passing = nullptr;
  if (comparison.passing) {
    passing = {{"before_median", tenths(comparison.passing->before_median)},
               {"after_median", tenths(comparison.passing->after_median)},
               {"p", comparison.passing->test.p},
               {"verdict", wall_verdict(comparison.passing->shift)}};
  }
  const ordered document = {{"layout", comparison_layout},
                            {"failure_share", std::move(failure_share)},
                            {"kinds", std::move(kinds)},
                            {"passing_wall_ms", std::move(passing)}};
  return document.dump(2) + "\n";
}

}  // namespace soak
