// The shared records: benchmark samples, the run tally and the time limits.
#include "runner/records.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace runner {

double BenchSamples::median() const {
  if (ns_per_iter.empty()) return 0;
  std::vector<double> sorted = ns_per_iter;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

double BenchSamples::deviation() const {
  if (ns_per_iter.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(ns_per_iter.begin(), ns_per_iter.end());
  return *hi - *lo;
}

double BenchSamples::sum() const {
  return std::accumulate(ns_per_iter.begin(), ns_per_iter.end(), 0.0);
}

std::string_view kind_word(const TestDescriptor& desc) {
  return desc.is_benchmark() ? "benchmark" : "test";
}

void RunSummary::record(const TestDescriptor& desc, const TestOutcome& outcome,
                        std::string output) {
  TestWithOutput entry{desc, std::move(output)};
  switch (outcome.kind) {
    case TestOutcome::Kind::ok:
      ++passed;
      successes.push_back(std::move(entry));
      break;
    case TestOutcome::Kind::failed:
      ++failed;
      failures.push_back(std::move(entry));
      break;
    case TestOutcome::Kind::failed_with_message:
      ++failed;
      entry.output += "note: " + outcome.message;
      failures.push_back(std::move(entry));
      break;
    case TestOutcome::Kind::ignored:
      ++ignored;
      ignored_tests.push_back(std::move(entry));
      break;
    case TestOutcome::Kind::time_limit_exceeded:
      ++failed;
      time_failures.push_back(std::move(entry));
      break;
    case TestOutcome::Kind::benchmarked:
      ++measured;
      bench_metrics[std::string(desc.name)] = {outcome.samples.median(),
                                               outcome.samples.deviation()};
      break;
  }
}

TimeThreshold TimeThresholds::for_kind(TestKind kind) const {
  switch (kind) {
    case TestKind::unit: return unit;
    case TestKind::integration: return integration;
    case TestKind::documentation: return documentation;
    case TestKind::other: break;
  }
  return {std::chrono::seconds(60), std::chrono::seconds(120)};
}

}  // namespace runner
