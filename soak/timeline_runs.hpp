// Each run with a timeline file of its own: the command another RunChoices gives a run, with
// PROBE_TIMELINE naming that run's file in the soak's directory of timelines.
#pragma once

#include <deque>

#include "runs.hpp"
#include "timeline.hpp"

namespace soak {

class TimelineRuns : public RunChoices {
 public:
  // The commands of `inner`, whose choices these are otherwise.
  explicit TimelineRuns(RunChoices& inner) : inner_(&inner) {}
  // `command` for every run.
  explicit TimelineRuns(const platform::Command& command) : same_(&command) {}

  // Kept for the rest of the loop, as the loop needs.
  const platform::Command& command(std::uint64_t number) override {
    const platform::Command& base = inner_ != nullptr ? inner_->command(number) : *same_;
    return commands_.emplace_back(dir_.command_for(base, number));
  }
  bool finished(std::uint64_t number, const Kind& kind, const RunOutput& output) override {
    return inner_ != nullptr && inner_->finished(number, kind, output);
  }
  std::string progress() const override { return inner_ != nullptr ? inner_->progress() : ""; }

 private:
  RunChoices* inner_ = nullptr;
  const platform::Command* same_ = nullptr;
  TimelineDir dir_;
  std::deque<platform::Command> commands_;
};

}  // namespace soak
