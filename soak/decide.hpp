// A soak that decides (--decide P0,P1): the runs' outcomes go into the sequential test
// (sprt.hpp) in the order the runs started, and the soak stops starting runs once it has decided.
// With several runs at once a run that ends early (a failure often does) waits for the runs
// started before it: the test holds only for outcomes taken in start order. Runs still going
// when the decision falls finish and are reported, but do not change it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runs.hpp"
#include "sprt.hpp"
#include "summary.hpp"

namespace soak {

// The sequential test over runs that may finish in any order.
class SequentialDecision {
 public:
  // `cap` is the most runs the soak makes, kept for its record.
  SequentialDecision(const RateTest& test, std::uint64_t cap);

  // Run `number` (from 1, in the order the runs started) ended, failed or not. It is counted
  // once every run started before it has been; after the decision nothing is. True once the
  // test has decided.
  bool take(std::uint64_t number, bool failed);

  Decision decision() const { return test_.decision(); }
  const SequentialTest& test() const { return test_; }
  // Finished runs not yet counted: they wait for a run started before them.
  std::size_t waiting() const { return waiting_.size(); }

  // What the summary records: the test, the cap, the decision and the runs counted.
  DecideRecord record() const;

 private:
  SequentialTest test_;
  std::uint64_t max_runs_;
  std::uint64_t next_ = 1;                 // the first run not yet counted
  std::map<std::uint64_t, bool> waiting_;  // finished after it: failed or not
};

// Run choices that decide: each run's command from `commands`, which also sees every finished
// run, and each outcome into `decision`; no run starts once it has decided (or once `commands`
// wants none). The progress line shows the ratio between its bounds.
class DecidingChoices : public RunChoices {
 public:
  DecidingChoices(RunChoices& commands, SequentialDecision& decision);

  const platform::Command& command(std::uint64_t number) override;
  bool finished(std::uint64_t number, const Kind& kind, const RunOutput& output) override;
  std::string progress() const override;

 private:
  RunChoices& commands_;
  SequentialDecision& decision_;
};

// What the soak says before its first run: what it decides, the error rates, the cap, and the
// runs it expects when the rate is P0 and when it is P1 (Wald's approximations).
std::string decision_plan_text(const RateTest& test, std::uint64_t cap);

// "log ratio -1.23 between -2.94 and +2.94", and the runs waiting for earlier ones.
std::string decision_progress_text(const SequentialDecision& decision);

// The line at the end: "at most 0.1 %: decided after 412 runs (0 failed)", "at least 1 %:
// decided after 93 runs (3 failed)" or "no decision after 100000 runs (140 failed)".
std::string decision_text(const DecideRecord& record);

}  // namespace soak
