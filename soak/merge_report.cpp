/*
 * Puts the result of a merge into words for the terminal and into JSON for the summary file. Both
 * forms read the figures from the MergeModel and compute no statistics themselves, and both take
 * the sentence about a summary that stands apart from apart_line, so they word it alike. Without a
 * rate test the text is empty and the JSON record is null.
 */
#include "merge_report.hpp"

#include <cstdio>

#include "summary_json.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using ordered = nlohmann::ordered_json;

const char* test_name(HomogeneityTest test) {
  switch (test) {
    case HomogeneityTest::chi_square: return "chi-square";
    case HomogeneityTest::monte_carlo: return "Monte Carlo";
    case HomogeneityTest::none: break;
  }
  return "none";
}

// Two decimals are for reading; the JSON carries the unrounded statistic.
std::string statistic_text(double statistic) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", statistic);
  return text;
}

// How the test came to its p.
std::string figures_text(const Homogeneity& homogeneity, const RateTest& test) {
  switch (homogeneity.test) {
    case HomogeneityTest::chi_square:
      return "chi-square " + statistic_text(homogeneity.statistic) + " with " +
             std::to_string(homogeneity.degrees_of_freedom) + " degrees of freedom, " +
             p_text(homogeneity.p);
    case HomogeneityTest::monte_carlo:
      return "chi-square " + statistic_text(homogeneity.statistic) + ", " + p_text(homogeneity.p) +
             " from " + std::to_string(monte_carlo_tables) +
             " random tables of the same runs and failures (seed " +
             std::to_string(monte_carlo_seed) + "), as an expected count is below " +
             std::to_string(smallest_expected_count);
    case HomogeneityTest::none: break;
  }
  // With no test to run, the summaries either all passed or all failed, so the first one's count
  // speaks for the rest.
  return test.summaries.front().failures.count == 0 ? "no run failed in any"
                                                    : "every run failed in each";
}

}  // namespace

// Gives the summary's own share with its interval, then the pooled share of the other summaries,
// which leaves this one's runs out.
std::string apart_line(const MergedSummary& summary) {
  const Proportion& failures = summary.failures;
  return summary.name + ": " + percent_text(failures.share) + " % (" +
         percent_text(failures.interval.low) + " - " + percent_text(failures.interval.high) +
         " %) against " + percent_text(summary.others) + " % on the others";
}

std::string rate_test_text(const MergeModel& model) {
  const auto& test = model.rate_test();
  if (!test) return "";
  std::string text = "the " + std::to_string(test->summaries.size()) + " summaries " +
                     (test->differ ? "do not share" : "share") +
                     " one failure rate: " + figures_text(test->homogeneity, *test) + "\n";
  // Single summaries are named only when the rates differ as a whole.
  if (!test->differ) return text;
  bool any_apart = false;
  for (const MergedSummary& summary : test->summaries) {
    if (!summary.apart) continue;
    text += apart_line(summary) + "\n";
    any_apart = true;
  }
  // The overall test can find a difference that is spread over several summaries, with no residual
  // beyond the limit; this line says so rather than leaving the reader to look for a name.
  if (!any_apart) {
    text += "no summary stands apart by itself (none has a standardized residual beyond " +
            plain_number_text(residual_apart) + " either way)\n";
  }
  return text;
}

std::string merged_summary_json(const MergeModel& model) {
  ordered document = summary_document(model.soak());
  // Stays null with fewer than two summaries that hold runs, so the "homogeneity" key is present
  // either way.
  ordered record = nullptr;
  if (const auto& test = model.rate_test()) {
    const Homogeneity& homogeneity = test->homogeneity;
    const bool monte_carlo = homogeneity.test == HomogeneityTest::monte_carlo;
    ordered summaries = ordered::array();
    for (const MergedSummary& summary : test->summaries) {
      ordered entry = {{"file", summary.name},
                       {"runs", summary.failures.runs},
                       {"failures", summary.failures.count}};
      // Merges the proportion's fields into this entry at the same level rather than nesting them.
      entry.update(proportion_document(summary.failures));
      entry["others"] = summary.others;
      entry["residual"] = summary.residual;
      entry["apart"] = summary.apart;
      // Both branches are wrapped because the conditional operator needs one common type for a
      // string and a null.
      entry["note"] = summary.apart ? ordered(apart_line(summary)) : ordered(nullptr);
      summaries.push_back(std::move(entry));
    }
    // The table count and seed are null unless the p came from random tables, so a reader can tell
    // which figures apply.
    record = {{"test", test_name(homogeneity.test)},
              {"statistic", homogeneity.statistic},
              {"degrees_of_freedom", homogeneity.degrees_of_freedom},
              {"p", homogeneity.p},
              {"tables", monte_carlo ? ordered(monte_carlo_tables) : ordered(nullptr)},
              {"seed", monte_carlo ? ordered(monte_carlo_seed) : ordered(nullptr)},
              {"differ", test->differ},
              {"summaries", std::move(summaries)}};
  }
  document["homogeneity"] = std::move(record);
  return document.dump(2) + "\n";
}

}  // namespace soak
