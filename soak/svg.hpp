// --svg FILE: the runs' wall times as one picture.
#pragma once

#include <string>
#include <vector>

#include "model.hpp"

namespace soak {

// The bins of a histogram of wall times: equal widths of a round number of milliseconds (1, 2,
// 2.5 or 5 times a power of ten) from a multiple of that width, about 40 of them. Runs beyond
// twice the 99th percentile of all runs (a timed-out run among runs of a second, say) share one
// last bin, `overflow`, so they do not squeeze the others into a single bar.
struct Bins {
  double start = 0;  // ms
  double width = 1;  // ms
  std::size_t count = 0;
  bool overflow = false;  // the last bin holds every run from start + (count - 1) * width on

  std::size_t index(double wall_ms) const;
};
Bins choose_bins(const std::vector<double>& wall_ms);

// A histogram of every run's wall time, each bar split by kind, drawn in SVG: axes in ms and
// runs, and the kinds named with their colours and counts right above the bars. Each row has a
// colour of its own: passing runs green, and two rows of one text told apart by their class.
std::string histogram_svg(const SoakModel& model);

// The wall times of every run of two soaks (compare --svg) as two histograms on one axis, in
// bins shared by both: each bin's bar of the soak before beside the one after, told apart by
// colour and named in a legend. Bars are shares of their soak's runs, so that soaks of
// different lengths compare.
std::string comparison_svg(const SoakModel& before, const std::string& before_name,
                           const SoakModel& after, const std::string& after_name);

}  // namespace soak
