/*
 * Feeds the outcomes of runs that end in any order into a sequential test in the order they
 * started, and words its plan, progress and result. DecidingChoices passes each finished run to
 * the wrapped choices and then to SequentialDecision, whose answer tells the soak whether to stop.
 * Outcomes that come early are parked in a map until the runs before them have ended.
 */
#include "decide.hpp"

#include <cstdio>

#include "options.hpp"
#include "texts.hpp"

namespace soak {
namespace {

std::string runs_text(std::uint64_t runs) {
  return std::to_string(runs) + (runs == 1 ? " run" : " runs");
}

// A log-likelihood ratio with its sign, to two decimals: "+2.94", "-1.23".
std::string llr_text(double llr) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f", llr);
  return text;
}

std::string about_runs_text(double runs) {
  char text[32];
  std::snprintf(text, sizeof text, "about %.0f", runs);
  return text;
}

}  // namespace

SequentialDecision::SequentialDecision(const RateTest& test, std::uint64_t cap)
    : test_(test), max_runs_(cap) {}

// Numbers must come once each and without gaps, since a missing one holds back all later outcomes.
// If run 2 fails while run 1 is going, take(2, true) parks it and returns false; take(1, false)
// then counts run 1 and run 2 in one call.
bool SequentialDecision::take(std::uint64_t number, bool failed) {
  if (decision() != Decision::none) return true;
  waiting_.emplace(number, failed);
  // Every run whose earlier runs have all been counted is counted now, in start order.
  for (auto first = waiting_.find(next_); first != waiting_.end(); first = waiting_.find(next_)) {
    ++next_;
    // Copied before the erase, which invalidates the iterator.
    const bool first_failed = first->second;
    waiting_.erase(first);
    if (test_.add(first_failed) != Decision::none) {
      waiting_.clear();  // the runs after the one that decided never count
      return true;
    }
  }
  return false;
}

// Runs still waiting are not in the counts, so these can be lower than the number of finished
// runs.
DecideRecord SequentialDecision::record() const {
  return {test_.test(), max_runs_, decision(), test_.runs(), test_.failures()};
}

DecidingChoices::DecidingChoices(RunChoices& commands, SequentialDecision& decision)
    : commands_(commands), decision_(decision) {}

const platform::Command& DecidingChoices::command(std::uint64_t number) {
  return commands_.command(number);
}

bool DecidingChoices::finished(std::uint64_t number, const Kind& kind, const RunOutput& output) {
  // Called first and kept in a variable: behind the || it would be skipped once the test has
  // decided, and the wrapped choices would miss the runs that finish late.
  const bool enough = commands_.finished(number, kind, output);
  return decision_.take(number, kind.run_class != RunClass::ok) || enough;
}

std::string DecidingChoices::progress() const {
  const std::string more = commands_.progress();
  return decision_progress_text(decision_) + (more.empty() ? "" : ", " + more);
}

std::string decision_plan_text(const RateTest& test, std::uint64_t cap) {
  const ExpectedRuns expected = wald_expected_runs(test);
  return "decides whether exactly-once fails at most " + rate_percent_text(test.p0) +
         " of runs or at least " + rate_percent_text(test.p1) + ", in at most " + runs_text(cap) +
         " (a sequential test, " + std::string(option_name::alpha) + " " +
         rate_percent_text(test.alpha) + ", " + std::string(option_name::beta) + " " +
         rate_percent_text(test.beta) + ")\nexpected runs: " + about_runs_text(expected.at_p0) +
         " when the rate is " + rate_percent_text(test.p0) + ", " +
         about_runs_text(expected.at_p1) + " when it is " + rate_percent_text(test.p1) + "\n";
}

std::string decision_progress_text(const SequentialDecision& decision) {
  const SequentialTest& test = decision.test();
  std::string text = "log ratio " + llr_text(test.llr()) + " between " +
                     llr_text(test.bounds().lower) + " and " + llr_text(test.bounds().upper);
  // Without this note the ratio could seem stuck while one long run holds back the outcomes after
  // it.
  if (decision.waiting() > 0) {
    text += " (" + std::to_string(decision.waiting()) + " waiting for earlier runs)";
  }
  return text;
}

std::string decision_text(const DecideRecord& record) {
  const std::string counted =
      runs_text(record.counted) + " (" + std::to_string(record.failures) + " failed)";
  switch (record.decision) {
    case Decision::at_most_p0:
      return "at most " + rate_percent_text(record.test.p0) + ": decided after " + counted;
    case Decision::at_least_p1:
      return "at least " + rate_percent_text(record.test.p1) + ": decided after " + counted;
    // Leaves the switch for the line below, which reports a soak that ended with the ratio still
    // between its bounds.
    case Decision::none: break;
  }
  return "no decision after " + counted;
}

}  // namespace soak
