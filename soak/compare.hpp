// `duplex_soak compare BEFORE AFTER`: two soaks side by side, each change of share with its
// interval and a verdict, the shift of the passing runs' wall times, and where the soaks are not
// alike enough to compare fairly. Shown as a table (compare_table.hpp), written as JSON (--json,
// here) and drawn (--svg, svg.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare_stats.hpp"
#include "model.hpp"
#include "pairs.hpp"
#include "shift.hpp"

namespace soak {

struct ShareChange {
  Proportion before;  // of all the before soak's runs
  Proportion after;
  ShareDifference change;
  Shift shift = Shift::none;
};

// When a kind's runs delivered on either side, from their timelines (TimingFigures).
struct TimingChange {
  TimingFigures before;
  TimingFigures after;
};

struct KindChange {
  Kind kind;
  ShareChange change;
  // For a kind both soaks have; nullopt for a kind one of them lacks.
  std::optional<TimingChange> timing;
};

// A shift of wall times smaller than this share of the before median is no finding, however
// sure: two soaks made one after the other meet a machine that drifts by as much.
inline constexpr double wall_share_that_matters = 0.01;

// The passing runs' wall times, when both soaks have passing runs.
struct WallChange {
  double before_median = 0;  // ms, the 50 % percentile the soak's own table shows
  double after_median = 0;
  LocationShift change;  // after - before, in ms: the Hodges-Lehmann shift with its interval
  double matters = 0;    // ms: wall_share_that_matters of the before median
  RankSum test;          // of the after runs against the before runs
  // down (faster) when the whole interval of the shift lies below -matters and the rank-sum test
  // shows the after runs shorter at the test level; up (slower) the same the other way; none
  // otherwise, also where the samples are too small for an interval.
  Shift shift = Shift::none;
};

// The wall times of `after` against `before`, both non-empty: the one rule of a wall-time
// verdict, for every command that compares two sets of runs.
WallChange wall_change(const std::vector<double>& before_ms, const std::vector<double>& after_ms);

struct Comparison {
  ShareChange failure_share;          // every failure kind together
  std::vector<KindChange> kinds;      // "ok" first, then the failures as they first came
  std::optional<WallChange> passing;  // nullopt when a soak has no passing run
  // When no change of the failure share is shown and the before soak failed at all: the runs
  // each side would need to show a change to half the before share.
  std::optional<double> runs_to_show_half;
  std::vector<std::string> unlike;  // how the two soaks differ in where and how they ran
  // When the two soaks ran in pairs on one machine (ab): the pairs and their test. compare
  // leaves it out; ab puts it in.
  std::optional<PairedView> paired;
};

// Compares two soaks with runs. A kind is the same kind on both sides when its class and its
// text are; a kind missing on one side counts 0 there.
Comparison compare(const SoakModel& before, const SoakModel& after);

// The verdict on a change of a share: "better", "worse" or "no change shown". A share that
// shrank is better, except where more is better (the share of "ok").
const char* share_verdict(Shift shift, bool more_is_better);

// The verdict on the passing runs' wall times: "faster", "slower" or "no change that matters".
const char* wall_verdict(Shift shift);

// The layout name every comparison carries.
inline constexpr const char* comparison_layout = "duplex_soak comparison 1";

// Whether a soak on either side wrote a timeline for a kind both soaks have.
bool timed(const Comparison& comparison);

// The comparison as JSON: shares as fractions, each change after minus before, and for a kind
// both soaks have the median and 90th percentile of its runs' offsets on either side (member
// "offsets_ms", null for a kind one soak lacks); the passing
// runs' wall times (null when a soak has none) with their medians, the shift after minus before
// with the ends of its interval (each null where the runs are too few for one), in ms to the
// hundredth, the rank-sum test's p and the verdict; with the pairs ("pairs") where the soaks ran
// in pairs.
std::string comparison_json(const Comparison& comparison);

}  // namespace soak
