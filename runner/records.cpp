// The shared records: benchmark samples, the run tally and the time limits.
#include "runner/records.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "text/text.hpp"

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

void CapturedOutput::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      const std::size_t capacity =
          blocks_.empty() ? first_block_bytes : std::min(2 * blocks_.back().capacity, block_bytes);
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    }
    Block& block = blocks_.back();
    const std::size_t count = std::min(bytes.size(), block.capacity - block.used);
    std::memcpy(block.data.get() + block.used, bytes.data(), count);
    block.used += count;
    size_ += count;
    bytes.remove_prefix(count);
  }
}

std::vector<std::string_view> CapturedOutput::pieces() const {
  std::vector<std::string_view> views;
  views.reserve(blocks_.size());
  for_each_piece([&](std::string_view piece) { views.push_back(piece); });
  return views;
}

std::string CapturedOutput::bytes() const {
  std::string joined;
  joined.reserve(size_);
  for_each_piece([&](std::string_view piece) { joined.append(piece); });
  return joined;
}

void CapturedOutput::append_text_to(std::string& out) const {
  out.reserve(out.size() + size_);
  text::append_utf8_lossy(out, pieces());
}

std::string CapturedOutput::text() const {
  std::string utf8;
  append_text_to(utf8);
  return utf8;
}

void RunSummary::record(const TestDescriptor& desc, const TestOutcome& outcome,
                        CapturedOutput output) {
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
      entry.output.append("note: ");
      entry.output.append(outcome.message);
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
