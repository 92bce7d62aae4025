// What a merge shows and writes beyond the soak's own table and summary: whether the merged
// summaries share one failure rate, a line for each summary whose share stands apart, and the
// test recorded in the merged summary.
#pragma once

#include <string>

#include "merge_model.hpp"

namespace soak {

// The test's line, then one line for each summary that stands apart, or a line that none does
// where the rates differ all the same; nothing without a test.
std::string rate_test_text(const MergeModel& model);

// "summary-windows-2025.json: 2.10 % (1.40 - 3.00 %) against 0.40 % on the others".
std::string apart_line(const MergedSummary& summary);

// The merged summary as JSON: the soak's summary with the member "homogeneity", the test (null
// without one): its kind, X^2, degrees of freedom, p, the Monte Carlo test's tables and seed, and
// each summary tested with its share, the others' share, its residual and, when it stands
// apart, its line.
std::string merged_summary_json(const MergeModel& model);

}  // namespace soak
