// The run choices of a soak in pairs (duplex_soak ab): each run's command by its side, and what
// the runs came to by side and by pair (pairs.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pairs.hpp"
#include "runs.hpp"
#include "summary.hpp"

namespace soak {

// The runs of a soak in pairs: each run's command by its side, and what each run came to, by
// side (a summary each, whose soaks are the caller's to record) and by pair. A pair one of whose
// runs never finished (cut short by the end of --for or by Ctrl-C) is in no count.
class PairedRuns : public RunChoices {
 public:
  // Both commands must outlive the loop.
  PairedRuns(const platform::Command& before, const platform::Command& after, std::uint64_t seed);

  const platform::Command& command(std::uint64_t number) override;
  bool finished(std::uint64_t number, const Kind& kind, const RunOutput& output) override;
  std::string progress() const override;

  std::uint64_t seed() const { return seed_; }
  Summary& side(Side side) { return side == Side::before ? before_runs_ : after_runs_; }
  const PairCounts& counts() const { return counts_; }

 private:
  const platform::Command& before_;
  const platform::Command& after_;
  std::uint64_t seed_;
  Summary before_runs_;
  Summary after_runs_;
  // The pairs with one run finished: whether it failed.
  std::map<std::uint64_t, bool> half_done_;
  PairCounts counts_;
};

}  // namespace soak
