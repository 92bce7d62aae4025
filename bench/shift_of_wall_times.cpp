// The shift of two soaks' wall times (compare, and every command that compares runs): how long
// the Hodges-Lehmann estimate with its interval takes for soaks of 1000 to 100,000 runs a side,
// beside making and selecting from every difference where that still fits in memory. Prints its
// figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "../soak/shift.hpp"

namespace {

// Wall times to the tenth of a millisecond, as summaries hold them: many ties.
std::vector<double> wall_times(std::size_t runs, double median, std::mt19937_64& generator) {
  std::normal_distribution<double> spread(median, 15);
  std::vector<double> walls(runs);
  for (double& wall : walls) wall = std::round(spread(generator) * 10) / 10;
  return walls;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The median of every difference, made and selected from: the naive way.
double naive_median(const std::vector<double>& before, const std::vector<double>& after) {
  std::vector<double> all;
  all.reserve(before.size() * after.size());
  for (const double a : after) {
    for (const double b : before) all.push_back(a - b);
  }
  const auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), middle, all.end());
  return *middle;
}

}  // namespace

int main() {
  std::mt19937_64 generator(35);
  std::printf("%10s %14s %14s %12s %12s\n", "runs/side", "selection ms", "naive ms", "shift ms",
              "interval ms");
  for (const std::size_t runs : {1000, 3000, 10000, 30000, 100000}) {
    const std::vector<double> before = wall_times(runs, 600, generator);
    const std::vector<double> after = wall_times(runs, 603, generator);
    const auto start = std::chrono::steady_clock::now();
    const soak::LocationShift shift = soak::hodges_lehmann(before, after);
    const double selection = ms_since(start);
    char naive[32] = "-";
    // 3000 a side is 9 million differences, 72 MB; beyond, the naive way needs gigabytes.
    if (runs <= 3000) {
      const auto naive_start = std::chrono::steady_clock::now();
      (void)naive_median(before, after);
      std::snprintf(naive, sizeof naive, "%.1f", ms_since(naive_start));
    }
    std::printf("%10zu %14.1f %14s %12.2f %5.2f..%5.2f\n", runs, selection, naive, shift.estimate,
                shift.interval ? shift.interval->low : 0.0,
                shift.interval ? shift.interval->high : 0.0);
  }
  return 0;
}
