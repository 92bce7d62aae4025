// The soak's results as data: runs counted by kind with their wall times, and where and how
// each soak ran. Written as the JSON summary (--summary), read back by `merge` and `compare`;
// merge adds summaries of several soaks (several machines, say) into one.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kind.hpp"
#include "sprt.hpp"
#include "timeline.hpp"

namespace soak {

// The runs of one kind, in the order they finished: a row of the soak's table.
struct Row {
  Kind kind;
  std::vector<double> wall_ms;
  // Each run's offsets from its timeline, beside its wall time; nullopt for a run without one.
  std::vector<std::optional<RunOffsets>> offsets;

  std::uint64_t count() const { return wall_ms.size(); }
};

// How a soak that decided between two rates (--decide) went: the test, the cap of its runs, the
// decision, and the runs counted in start order with their failures: the run at which the
// decision fell, when it fell.
struct DecideRecord {
  RateTest test;
  std::uint64_t max_runs = 0;
  Decision decision = Decision::none;
  std::uint64_t counted = 0;
  std::uint64_t failures = 0;

  friend auto operator<=>(const DecideRecord&, const DecideRecord&) = default;
};

// Where and how one soak ran.
struct SoakRecord {
  std::string probe;  // the probe's path
  std::vector<std::string> probe_args;
  std::string platform;  // "linux-x86_64", "windows-x86_64", ...
  std::string start;     // UTC, ISO 8601 to the second
  std::string end;
  unsigned jobs = 1;
  unsigned processors = 0;
  std::optional<double> load_start;  // load averages seen, where the system has one
  std::optional<double> load_max;
  bool interrupted = false;  // an interrupt ended it before its runs or its time were done
  std::uint64_t runs = 0;
  // A soak stopped by its own results is no fixed sample: its intervals are approximate.
  std::optional<DecideRecord> decide;

  // Two records are one soak when every member is the same.
  friend auto operator<=>(const SoakRecord&, const SoakRecord&) = default;
};

// The runs of one soak, or of several merged, by kind.
class Summary {
 public:
  std::vector<SoakRecord> soaks;  // one for a soak, several after merge
  // The runs the timeline picture shows, with their timelines; a soak's alone (a summary file
  // does not hold them).
  TimelineSamples timelines;

  // Adds one run of `kind` to its row, which is new and last when the kind is: a row is found
  // by its whole kind, class and text.
  void add(const Kind& kind, double wall_ms, const std::optional<RunOffsets>& offsets = {});

  // The rows in the order each kind first came.
  const std::vector<Row>& rows() const { return rows_; }
  // The row of `kind`; nullptr when no run was of that kind.
  const Row* find(const Kind& kind) const;

  std::uint64_t runs() const { return runs_; }
  std::uint64_t failures() const { return failures_; }  // runs not ok
  // The wall times of the passing runs.
  std::vector<double> passing_wall_ms() const;

  // The row of each run in the order the runs were added, which is the order they finished in
  // a soak's own summary; empty once forgotten.
  const std::vector<std::uint32_t>& order() const { return order_; }
  // For a summary put together row by row (read back from its file, which keeps no order;
  // merged): no order is known, and none is kept from here on.
  void forget_order();

 private:
  std::vector<Row> rows_;
  std::vector<std::uint32_t> order_;
  bool order_known_ = true;
  std::map<Kind, std::size_t> row_of_;  // the index of each kind's row
  std::uint64_t runs_ = 0;
  std::uint64_t failures_ = 0;
};

// The sum of `summaries`: every soak, and per kind the runs of all.
Summary merge(const std::vector<Summary>& summaries);

// The layout name every summary carries; merge and compare read this layout only.
inline constexpr const char* summary_layout = "duplex_soak summary 1";

class SoakModel;

// The summary as JSON: the layout, the soaks (member "machines"), the runs and failures with the
// failure share's interval, each kind with its count, share, interval, wall times and each run's
// offsets from its timeline (member "offsets_ms", null for a run without one), and the
// percentiles of the passing runs' wall times (null without passing runs).
std::string summary_json(const SoakModel& model);

// What is wrong with a summary file, for one "error: " line.
struct SummaryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a summary written by summary_json. Throws SummaryError naming the file and the
// problem, quoting at most a short prefix of what it refuses: missing or unreadable, not JSON,
// nested deeper than any summary, another layout, a member missing or of the wrong type, a count
// out of its range (runs at once from 1 to max_jobs, processors within what an unsigned holds, runs
// that add up beyond what a count holds or to another sum than the kinds' runs), a kind whose text
// is empty, a kind that comes twice (class and text), or one whose count is not the number of its
// wall times.
Summary read_summary(const std::filesystem::path& path);

// Where one soak comes twice among summaries to be merged: a summary given twice, or one given
// beside a merge that holds it already. Soaks are one when their records are (operator==).
struct RepeatedSoak {
  struct Place {
    std::size_t summary = 0;  // its index among the summaries
    std::size_t machine = 0;  // its index among that summary's soaks ("machines")
  };
  Place first;
  Place again;
};

// The first soak of `summaries` that an earlier place holds too; nullopt when each is there
// once. Soaks are looked up by their records, so that this takes n log n for n soaks.
std::optional<RepeatedSoak> repeated_soak(const std::vector<Summary>& summaries);

}  // namespace soak
