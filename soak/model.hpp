// The figures of a soak, computed once from its summary: what its table, its JSON summary, its
// picture and a comparison of two soaks show. Every output reads them from here, so that each
// figure has one source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stats.hpp"
#include "summary.hpp"

namespace soak {

// The rule of the warnings and notes on a loaded machine: more runs at once than processors.
// A system that tells no processor count (0) is never said to be so.
bool more_jobs_than_processors(unsigned jobs, unsigned processors);

// The rule of the notes on a soak that is no fixed sample: a sequential test (--decide) stopped
// it by its own results, that is, it decided. Its intervals are then approximate.
bool stopped_by_own_results(const SoakRecord& soak);

// When a row's runs delivered, from their timelines: the percentiles of the offsets after send
// ended of the token on the stream and of hook-check's start and end, each over the runs that
// got there (nullopt for none).
struct TimingFigures {
  std::uint64_t timed_runs = 0;  // the row's runs with a timeline
  std::optional<Percentiles> stream_token;
  std::optional<Percentiles> hook_started;
  std::optional<Percentiles> hook_ended;
};
TimingFigures timing_of(const Row& row);

// The figures of one row.
struct RowFigures {
  const Row* row = nullptr;  // in the summary
  Proportion proportion;     // of all the soak's runs
  TimingFigures timing;
};

// The failure share of the first `runs` runs of a soak to finish.
struct CoursePoint {
  std::uint64_t runs = 0;
  Proportion failures;
};

// The course of a soak holds at most this many points.
inline constexpr std::size_t course_points = 400;

// A soak's figures. It reads its summary, which must outlive it unchanged.
class SoakModel {
 public:
  explicit SoakModel(const Summary& summary);
  explicit SoakModel(Summary&&) = delete;

  const Summary& summary() const { return *summary_; }
  const std::vector<SoakRecord>& soaks() const { return summary_->soaks; }
  std::uint64_t runs() const { return summary_->runs(); }

  // One for each row of the summary, in its order.
  const std::vector<RowFigures>& rows() const { return rows_; }
  // The figures of the row of `kind`; nullptr when no run was of that kind.
  const RowFigures* find(const Kind& kind) const;

  // Whether a run of the soak wrote a timeline.
  bool timed() const;

  // Every failure kind together; nullopt without runs.
  const std::optional<Proportion>& failures() const { return failures_; }
  // Whether there were runs and every one passed.
  bool all_passed() const { return failures_ && failures_->count == 0; }

  // The wall times of the passing runs, in the order of the rows, and their percentiles
  // (nullopt without passing runs).
  const std::vector<double>& passing_wall_ms() const { return passing_wall_ms_; }
  const std::optional<Percentiles>& passing_percentiles() const { return passing_percentiles_; }

  // Every run's wall time, row by row.
  std::vector<double> all_wall_ms() const;

  // The failure share over the course of the soak, which shows whether failures came together:
  // after every run, or after course_points runs spread evenly (the last run among them) where
  // there are more. Empty without runs, and where the summary knows no order of its runs.
  const std::vector<CoursePoint>& course() const { return course_; }

  // The first soak that ran more runs at once than it had processors; nullptr without one.
  const SoakRecord* overcommitted() const;

  // The first soak stopped by its own results; nullptr without one.
  const SoakRecord* first_stopped_by_own_results() const;

  // The highest load average per processor any of its soaks saw, where they tell it.
  std::optional<double> peak_load_per_processor() const;

 private:
  const Summary* summary_;
  std::vector<RowFigures> rows_;
  std::optional<Proportion> failures_;
  std::vector<double> passing_wall_ms_;
  std::optional<Percentiles> passing_percentiles_;
  std::vector<CoursePoint> course_;
};

}  // namespace soak
