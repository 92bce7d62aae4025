// Whether several soaks (the machines of a merge) share one failure rate: a test of homogeneity
// on the m x 2 table of their failed and passed runs, and each soak's standardized residual,
// which tells the one whose share stands apart.
#pragma once

#include <cstdint>
#include <vector>

namespace soak {

// One soak's runs: how many failed of how many.
struct Tally {
  std::uint64_t failures = 0;
  std::uint64_t runs = 0;
};

enum class HomogeneityTest {
  // Every run of every soak passed, or every run failed: one share, nothing to test.
  none,
  // Pearson's chi-square test, m - 1 degrees of freedom: every expected count is 5 or more.
  chi_square,
  // An expected count is below 5, where the chi-square distribution is no fair approximation
  // of X^2's: X^2 is held against the tables drawn at random with the same margins instead.
  monte_carlo,
};

// Pearson's X^2 = sum over cells of (observed - expected)^2 / expected, the expected counts
// from the pooled share p = sum of failures / sum of runs. Its chi-square approximation serves
// while no expected count (n p failures, n (1 - p) passes) is below this.
inline constexpr std::uint64_t smallest_expected_count = 5;

// The Monte Carlo test draws this many tables, each by giving the rarer outcome's runs (the
// failures, or the passes where those are fewer) to the soaks one at a time without
// replacement, from a generator seeded with the same number every time: a merge of the same
// summaries tells the same p, on every system. The p value is (1 + tables at or above the
// observed X^2) / (tables + 1); its sampling error is below 0.0035 (0.5 / sqrt(tables)).
inline constexpr std::uint64_t monte_carlo_tables = 20'000;
inline constexpr std::uint64_t monte_carlo_seed = 1;

// A soak stands apart when its standardized (adjusted) residual lies beyond this, either way.
inline constexpr double residual_apart = 3;

struct Homogeneity {
  HomogeneityTest test = HomogeneityTest::none;
  double statistic = 0;  // X^2
  unsigned degrees_of_freedom = 0;
  double p = 1;
  double pooled = 0;  // the pooled failure share
  // One for each tally, in their order: (k - n p) / sqrt(n p (1 - p) (1 - n / N)), 0 for the
  // test none.
  std::vector<double> residuals;
};

// The test of `tallies`, at least two, each with runs.
[[nodiscard]] Homogeneity homogeneity_of(const std::vector<Tally>& tallies);

// Whether the test shows that the soaks do not share one rate, at the comparison's test level.
bool rates_differ(const Homogeneity& homogeneity);

// Whether a soak with `residual` stands apart from the others.
bool stands_apart(double residual);

}  // namespace soak
