// The shared records: benchmark samples and the time limits.
#include "runner/records.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "text/text.hpp"

namespace runner {

// Sorts a copy, so the samples keep their order. An even count averages the middle two: 1, 2, 4, 9
// gives (2 + 4) / 2 = 3. Without the empty check, mid - 1 would wrap around.
double BenchSamples::median() const {
  if (ns_per_iter.empty()) return 0;
  std::vector<double> sorted = ns_per_iter;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The full spread, not a standard deviation: 1, 2, 4, 9 gives 9 - 1 = 8.
double BenchSamples::deviation() const {
  if (ns_per_iter.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(ns_per_iter.begin(), ns_per_iter.end());
  return *hi - *lo;
}

double BenchSamples::sum() const {
  return std::accumulate(ns_per_iter.begin(), ns_per_iter.end(), 0.0);
}

std::string_view type_word(const TestDescriptor& desc) {
  return desc.is_benchmark() ? "benchmark" : "test";
}

TimeThreshold TimeThresholds::for_kind(TestKind kind) const {
  switch (kind) {
    case TestKind::unit: return unit;
    case TestKind::integration: return integration;
    case TestKind::documentation: return documentation;
    case TestKind::other: break;
  }
  // Kind `other` has no configurable field and gets these fixed limits.
  return {std::chrono::seconds(60), std::chrono::seconds(120)};
}

}  // namespace runner
