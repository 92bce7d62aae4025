// Before and after on one machine (duplex_soak ab): runs in pairs, one run of each of two probes,
// so that both meet the same load at the same time. Runs 2i - 1 and 2i (in the order they start)
// are pair i; which probe runs first in a pair is drawn from a seed, pair by pair. The pairs are
// told by which side failed, and McNemar's exact test weighs the pairs in which only one did
// (paired_runs.hpp runs them).
#pragma once

#include <cstdint>

#include "compare_stats.hpp"

namespace soak {

enum class Side { before, after };

// Whether the before probe runs first in pair `pair` (from 1): the top bit of the pair-th value
// of SplitMix64 started at `seed` is 0. Every value depends on the seed and the pair alone, so
// that the order is the same on every system and at any number of runs at once.
bool before_runs_first(std::uint64_t seed, std::uint64_t pair);

// The pair of run `number` (from 1, in start order).
std::uint64_t pair_of_run(std::uint64_t number);

// The probe run `number` belongs to.
Side side_of_run(std::uint64_t seed, std::uint64_t number);

// The pairs of which both runs finished, by which failed.
struct PairCounts {
  std::uint64_t only_before = 0;  // b: only the before run failed
  std::uint64_t only_after = 0;   // c: only the after run failed
  std::uint64_t both = 0;
  std::uint64_t neither = 0;

  std::uint64_t pairs() const { return only_before + only_after + both + neither; }
};

// McNemar's exact test of the discordant pairs: two-sided p = min(1, 2 P(X <= min(b, c))) for X
// binomial with b + c trials at one half; 1 without a discordant pair. b = 10, c = 2 gives
// 0.0386.
double mcnemar_exact_p(std::uint64_t only_before, std::uint64_t only_after);

// The paired view of a soak in pairs: the seed of its order, the counts, the test and its
// verdict at the comparison's test level (up: the after probe failed alone more often, worse).
struct PairedView {
  std::uint64_t seed = 0;
  PairCounts counts;
  double p = 1;
  Shift shift = Shift::none;
};
PairedView paired_view(std::uint64_t seed, const PairCounts& counts);

}  // namespace soak
