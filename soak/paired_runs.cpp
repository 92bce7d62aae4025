/*
 * Counts finished runs by side and by pair, working out both from the seed and run number each
 * time, so command() and finished() agree without a stored assignment.
 */
#include "paired_runs.hpp"

#include "timeline.hpp"

namespace soak {

PairedRuns::PairedRuns(const platform::Command& before, const platform::Command& after,
                       std::uint64_t seed)
    : before_(before), after_(after), seed_(seed) {}

const platform::Command& PairedRuns::command(std::uint64_t number) {
  return side_of_run(seed_, number) == Side::before ? before_ : after_;
}

bool PairedRuns::finished(std::uint64_t number, const Kind& kind, const RunOutput& output) {
  const Side run_side = side_of_run(seed_, number);
  const bool failed = kind.run_class != RunClass::ok;
  side(run_side).add(kind, output.wall_ms, offsets_of_timeline(output.timeline));
  // Only the pair's first run to finish is inserted, whichever number it has: if run 4 ends before
  // run 3, it waits under pair 2 until run 3 settles the pair.
  const auto [other, is_first] = half_done_.try_emplace(pair_of_run(number), failed);
  if (is_first) return false;
  // Copied out first, since the erase below invalidates the iterator.
  const bool other_failed = other->second;
  half_done_.erase(other);
  const bool before_failed = run_side == Side::before ? failed : other_failed;
  const bool after_failed = run_side == Side::after ? failed : other_failed;
  if (before_failed && after_failed) {
    ++counts_.both;
  } else if (before_failed) {
    ++counts_.only_before;
  } else if (after_failed) {
    ++counts_.only_after;
  } else {
    ++counts_.neither;
  }
  return false;
}

std::string PairedRuns::progress() const {
  return "pairs: " + std::to_string(counts_.only_before) + " only before failed, " +
         std::to_string(counts_.only_after) + " only after";
}

}  // namespace soak
