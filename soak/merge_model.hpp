// The figures of a merge, computed once: the merged soak's own (SoakModel), and whether the
// merged summaries share one failure rate, with the summaries whose share stands apart. What
// `duplex_soak merge` shows and writes reads them from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "homogeneity.hpp"
#include "model.hpp"
#include "stats.hpp"
#include "summary.hpp"

namespace soak {

// A summary to merge and the name by which the merge names it.
struct MergeInput {
  std::string name;
  Summary summary;
};

// One merged summary with runs, as the test of one failure rate sees it.
struct MergedSummary {
  std::string name;
  Proportion failures;  // of its runs
  double others = 0;    // the pooled failure share of the other summaries
  double residual = 0;  // its standardized residual
  bool apart = false;   // the summaries do not share one rate, and this one stands apart
};

// The test of one failure rate over the summaries with runs, when there are two of them at least.
struct RateTest {
  Homogeneity homogeneity;
  std::vector<MergedSummary> summaries;  // in the order of the inputs
  bool differ = false;                   // the test shows that they do not share one rate
};

class MergeModel {
 public:
  explicit MergeModel(const std::vector<MergeInput>& inputs);
  MergeModel(const MergeModel&) = delete;
  MergeModel& operator=(const MergeModel&) = delete;

  // The merged soak's figures.
  const SoakModel& soak() const { return model_; }
  // nullopt with fewer than two summaries that hold runs.
  const std::optional<RateTest>& rate_test() const { return rate_test_; }

 private:
  Summary merged_;
  SoakModel model_;
  std::optional<RateTest> rate_test_;
};

// The names of `paths`, for a merge: each file's name, or where two share one, the path as
// given, so that every name tells its summary.
std::vector<std::string> input_names(const std::vector<std::filesystem::path>& paths);

}  // namespace soak
