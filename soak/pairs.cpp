/*
 * Draws the order within each pair from the seed and pair number, and turns the pair counts into a
 * p-value and a direction.
 */
#include "pairs.hpp"

#include <algorithm>

#include <boost/math/distributions/binomial.hpp>

namespace soak {
namespace {

// SplitMix64 (Steele, Lea and Flood, 2014): its n-th value from `seed` is the mix of
// seed + n * 0x9E3779B97F4A7C15, with arithmetic modulo 2^64.
std::uint64_t splitmix64(std::uint64_t seed, std::uint64_t n) {
  std::uint64_t z = seed + n * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

}  // namespace

std::uint64_t pair_of_run(std::uint64_t number) { return (number + 1) / 2; }

bool before_runs_first(std::uint64_t seed, std::uint64_t pair) {
  return (splitmix64(seed, pair) >> 63U) == 0;
}

Side side_of_run(std::uint64_t seed, std::uint64_t number) {
  const bool first_of_pair = number % 2 == 1;
  // True for an odd run when before leads and for an even run when after leads: if after leads
  // pair 2, run 3 is after and run 4 before.
  return first_of_pair == before_runs_first(seed, pair_of_run(number)) ? Side::before : Side::after;
}

double mcnemar_exact_p(std::uint64_t only_before, std::uint64_t only_after) {
  const std::uint64_t discordant = only_before + only_after;
  if (discordant == 0) return 1;
  const boost::math::binomial_distribution<double> binomial(static_cast<double>(discordant), 0.5);
  const double tail = cdf(binomial, static_cast<double>(std::min(only_before, only_after)));
  // Doubling can pass 1: counts of 1 and 1 give a tail of 0.75, hence 1.5.
  return std::min(1.0, 2 * tail);
}

PairedView paired_view(std::uint64_t seed, const PairCounts& counts) {
  PairedView view{seed, counts, mcnemar_exact_p(counts.only_before, counts.only_after)};
  if (view.p < test_level()) {
    // Equal counts give p = 1, so no tie gets here at a level of 1 or less.
    view.shift = counts.only_after > counts.only_before ? Shift::up : Shift::down;
  }
  return view;
}

}  // namespace soak
