// --svg FILE: a soak's runs, or two soaks compared, as one picture.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model.hpp"

namespace soak {

struct Comparison;

// The bins of a histogram of wall times: equal widths of a round number of milliseconds (1, 2,
// 2.5 or 5 times a power of ten) from a multiple of that width, about 40 of them, up to the 99th
// percentile of the runs (nearest rank). The runs beyond it (a timed-out run among runs of a
// second, say) are not drawn, so that they do not squeeze the others into a few bars: the
// picture counts them in a note.
struct Bins {
  double start = 0;  // ms
  double width = 1;  // ms
  std::size_t count = 1;
  std::optional<double> cut;  // the 99th percentile, when a run lies beyond it

  // Whether a run of `wall_ms` is drawn, and in which bin.
  bool holds(double wall_ms) const { return !cut || wall_ms <= *cut; }
  std::size_t index(double wall_ms) const;
};
Bins choose_bins(const std::vector<double>& wall_ms);

// A soak's picture, drawn in SVG. First a histogram of every run's wall time, each bar split by
// kind: axes in ms and whole runs, the kinds named with their colours and counts right above
// the bars, each row in a colour of its own (passing runs green, two rows of one text told apart
// by their class). Then, for a soak whose order of runs is known (not a merge), the failure
// share over the course of the soak with its interval as a band.
std::string histogram_svg(const SoakModel& model);

// The picture of a comparison (compare --svg): per kind of failure and for all failures
// together, the share before and after side by side with their intervals, the verdict on the
// failure share in the title; then the wall times of every run of both soaks as two histograms
// on one axis, in bins shared by both, each bar a share of its soak's runs so that soaks of
// different lengths compare.
std::string comparison_svg(const Comparison& comparison, const SoakModel& before,
                           const std::string& before_name, const SoakModel& after,
                           const std::string& after_name);

}  // namespace soak
