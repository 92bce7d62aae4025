/*
 * Adds several summaries into one and tests whether their failure shares agree. The constructor
 * does all the work, and the accessors then only return its results.
 */
#include "merge_model.hpp"

#include <map>

#include "platform/platform.hpp"

namespace soak {
namespace {

Summary merged_summary(const std::vector<MergeInput>& inputs) {
  std::vector<Summary> summaries;
  summaries.reserve(inputs.size());
  for (const MergeInput& input : inputs) summaries.push_back(input.summary);
  return merge(summaries);
}

std::optional<RateTest> rate_test_of(const std::vector<MergeInput>& inputs) {
  RateTest test;
  std::vector<Tally> tallies;
  Tally all;
  for (const MergeInput& input : inputs) {
    const std::uint64_t runs = input.summary.runs();
    // Leaving these out also keeps the divisions below from meeting a zero.
    if (runs == 0) continue;  // no share to hold against the others
    tallies.push_back({input.summary.failures(), runs});
    all.failures += input.summary.failures();
    all.runs += runs;
    test.summaries.push_back({input.name, proportion_of(input.summary.failures(), runs)});
  }
  if (tallies.size() < 2) return std::nullopt;
  test.homogeneity = homogeneity_of(tallies);
  test.differ = rates_differ(test.homogeneity);
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    // Both vectors were filled in the same pass, so index i means the same input in each and in
    // the residuals.
    MergedSummary& summary = test.summaries[i];
    // With 3 of 100 and 9 of 200 failed, the first is held against (12 - 3) / (300 - 100) = 0.045.
    summary.others = static_cast<double>(all.failures - tallies[i].failures) /
                     static_cast<double>(all.runs - tallies[i].runs);
    summary.residual = test.homogeneity.residuals[i];
    summary.apart = test.differ && stands_apart(summary.residual);
  }
  return test;
}

}  // namespace

// model_ is built from merged_, so merged_ must stay declared before it.
MergeModel::MergeModel(const std::vector<MergeInput>& inputs)
    : merged_(merged_summary(inputs)), model_(merged_), rate_test_(rate_test_of(inputs)) {}

std::vector<std::string> input_names(const std::vector<std::filesystem::path>& paths) {
  std::map<std::filesystem::path, std::size_t> uses;
  // Counts before naming, so the first of two equal file names gets its full path too.
  for (const auto& path : paths) ++uses[path.filename()];
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& path : paths) {
    names.push_back(platform::utf8_from_path(uses[path.filename()] > 1 ? path : path.filename()));
  }
  return names;
}

}  // namespace soak
