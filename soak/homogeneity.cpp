#include "homogeneity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <boost/math/distributions/chi_squared.hpp>

#include "compare_stats.hpp"

namespace soak {
namespace {

// The observed counts of one outcome (failures, or passes), soak by soak.
using Counts = std::vector<std::uint64_t>;

// The table's margins, which every table of the Monte Carlo test shares.
struct Margins {
  std::vector<std::uint64_t> runs;  // each soak's
  std::uint64_t total = 0;          // N, every soak's runs
  std::uint64_t outcome = 0;        // K, the outcome counted by the Counts
};

double pearson_statistic(const Counts& counts, const Margins& margins) {
  const double share = static_cast<double>(margins.outcome) / static_cast<double>(margins.total);
  double statistic = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto n = static_cast<double>(margins.runs[i]);
    const double off = static_cast<double>(counts[i]) - n * share;
    // The other outcome's cell is off by as much the other way.
    statistic += off * off / (n * share) + off * off / (n * (1 - share));
  }
  return statistic;
}

// Whether a soak's expected count of the rarer outcome, n K / N, is below the smallest, counted
// in whole numbers so that a count of exactly 5 is not taken for less.
bool expected_count_small(const Margins& margins) {
  const std::uint64_t rarer = std::min(margins.outcome, margins.total - margins.outcome);
  // n K < 5 N, that is n <= (5 N - 1) / K.
  const std::uint64_t largest_small = (smallest_expected_count * margins.total - 1) / rarer;
  return std::any_of(margins.runs.begin(), margins.runs.end(),
                     [&](std::uint64_t runs) { return runs <= largest_small; });
}

// A uniform draw from 0 .. bound - 1 of the generator's raw output (which the standard fixes),
// by rejection: the same on every system, where the library's distributions may differ.
std::uint64_t uniform_below(std::mt19937_64& generator, std::uint64_t bound) {
  // 2^64 mod bound: the draws below it are rejected, so that every remainder is equally likely.
  const std::uint64_t rejected = (std::numeric_limits<std::uint64_t>::max() - bound + 1) % bound;
  for (;;) {
    const std::uint64_t draw = generator();
    if (draw >= rejected) return draw % bound;
  }
}

// One table with the margins of `margins`, drawn under one shared rate: each of the K runs of the
// outcome goes to a soak with the chance of that soak's runs not yet given one.
Counts random_table(std::mt19937_64& generator, const Margins& margins) {
  Counts counts(margins.runs.size(), 0);
  std::vector<std::uint64_t> left = margins.runs;
  std::uint64_t left_total = margins.total;
  for (std::uint64_t drawn = 0; drawn < margins.outcome; ++drawn) {
    std::uint64_t at = uniform_below(generator, left_total);
    std::size_t soak = 0;
    while (at >= left[soak]) at -= left[soak++];
    ++counts[soak];
    --left[soak];
    --left_total;
  }
  return counts;
}

double monte_carlo_p(const Margins& margins, double observed) {
  std::mt19937_64 generator(monte_carlo_seed);
  // Equal tables reach equal statistics through sums in another order: allow for the rounding.
  const double at_least = observed * (1 - 1e-9);
  std::uint64_t as_far = 0;
  for (std::uint64_t table = 0; table < monte_carlo_tables; ++table) {
    if (pearson_statistic(random_table(generator, margins), margins) >= at_least) ++as_far;
  }
  return static_cast<double>(as_far + 1) / static_cast<double>(monte_carlo_tables + 1);
}

}  // namespace

Homogeneity homogeneity_of(const std::vector<Tally>& tallies) {
  Margins margins;
  Counts failures;
  for (const Tally& tally : tallies) {
    margins.runs.push_back(tally.runs);
    margins.total += tally.runs;
    margins.outcome += tally.failures;
    failures.push_back(tally.failures);
  }
  Homogeneity result;
  result.degrees_of_freedom = static_cast<unsigned>(tallies.size() - 1);
  result.pooled = static_cast<double>(margins.outcome) / static_cast<double>(margins.total);
  result.residuals.assign(tallies.size(), 0.0);
  if (margins.outcome == 0 || margins.outcome == margins.total) return result;

  const double share = result.pooled;
  const auto total = static_cast<double>(margins.total);
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const auto n = static_cast<double>(tallies[i].runs);
    result.residuals[i] = (static_cast<double>(tallies[i].failures) - n * share) /
                          std::sqrt(n * share * (1 - share) * (1 - n / total));
  }
  result.statistic = pearson_statistic(failures, margins);
  if (!expected_count_small(margins)) {
    result.test = HomogeneityTest::chi_square;
    const boost::math::chi_squared_distribution<double> chi_square(result.degrees_of_freedom);
    result.p = boost::math::cdf(boost::math::complement(chi_square, result.statistic));
    return result;
  }
  result.test = HomogeneityTest::monte_carlo;
  // The rarer outcome makes the fewer draws; X^2 is the same counted either way.
  margins.outcome = std::min(margins.outcome, margins.total - margins.outcome);
  result.p = monte_carlo_p(margins, result.statistic);
  return result;
}

bool rates_differ(const Homogeneity& homogeneity) { return homogeneity.p < test_level(); }

bool stands_apart(double residual) { return std::abs(residual) > residual_apart; }

}  // namespace soak
