// The results of a sweep (duplex_soak sweep): for each pause between send and hook-check, the
// runs made at it, as a soak's summary; and what the sweep shows of them, each output reading
// the one model of each pause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.hpp"
#include "summary.hpp"

namespace soak {

// The layout name of a sweep's JSON.
inline constexpr const char* sweep_layout = "duplex_soak sweep 1";

class Sweep {
 public:
  explicit Sweep(std::vector<std::uint32_t> pauses_ms);
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  const std::vector<std::uint32_t>& pauses_ms() const { return pauses_; }
  // The pause of run `number` (from 1, in the order the runs start): the pauses take turns.
  std::size_t pause_of(std::uint64_t number) const;

  // Adds a run made at pause `index`.
  void add(std::size_t index, const Kind& kind, double wall_ms,
           const std::optional<RunOffsets>& offsets);

  // The runs at each pause, in the order of pauses_ms().
  const std::vector<Summary>& summaries() const { return summaries_; }
  // Every pause's runs together.
  Summary all() const { return merge(summaries_); }

 private:
  std::vector<std::uint32_t> pauses_;
  std::vector<Summary> summaries_;
};

// One line per pause: the pause, runs, failed runs, failure share with its interval, and the
// share of each failure kind.
std::string sweep_table_text(const Sweep& sweep);

// {"layout": "duplex_soak sweep 1", "pauses": [{"pause_ms", "runs", "failures", "share", "low",
// "high", "kinds": [{"kind", "class", "count", "share", "low", "high"}, ...]}, ...]}: shares as
// fractions, the failure kinds of each pause.
std::string sweep_json(const Sweep& sweep);

// The failure share against the pause, each point with its interval as a bar.
std::string sweep_svg(const Sweep& sweep);

}  // namespace soak
