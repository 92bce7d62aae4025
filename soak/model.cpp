/*
 * Works out a soak's figures from its summary. The SoakModel constructor computes each row's share
 * and timings, the failure share, the percentiles of the passing runs and the course; the other
 * methods search these figures or go through the summary's rows and soaks. The row figures stand
 * in the same order as the summary's rows, which find relies on. Without runs the constructor
 * stops early, so that no share is taken of zero runs.
 */
#include "model.hpp"

#include <algorithm>

namespace soak {

namespace {

// The points of the course from the rows' classes and the order of the runs.
std::vector<CoursePoint> course_of(const Summary& summary) {
  const std::vector<std::uint32_t>& order = summary.order();
  const std::uint64_t runs = order.size();
  std::vector<CoursePoint> course;
  // Each entry of the order is the index of a run's row, so without exactly one entry per run the
  // points would count too few or too many; the course is then left empty.
  if (runs == 0 || runs != summary.runs()) return course;
  const std::uint64_t points = std::min<std::uint64_t>(runs, course_points);
  course.reserve(points);
  std::uint64_t count = 0;  // of failures so far
  std::uint64_t done = 0;
  for (std::uint64_t point = 1; point <= points; ++point) {
    // The point-th of `points` evenly spread run counts, rounded up: the last is every run.
    const std::uint64_t runs_so_far = (point * runs + points - 1) / points;
    // With 1000 runs and 400 points the first points stand at 3, 5 and 8 runs. done and count
    // carry on from point to point, so each run is counted once.
    for (; done < runs_so_far; ++done) {
      if (summary.rows()[order[done]].kind.run_class != RunClass::ok) ++count;
    }
    course.push_back({runs_so_far, proportion_of(count, runs_so_far)});
  }
  return course;
}

}  // namespace

bool more_jobs_than_processors(unsigned jobs, unsigned processors) {
  return processors > 0 && jobs > processors;
}

bool stopped_by_own_results(const SoakRecord& soak) {
  return soak.decide && soak.decide->decision != Decision::none;
}

SoakModel::SoakModel(const Summary& summary)
    : summary_(&summary), passing_wall_ms_(summary.passing_wall_ms()) {
  const std::uint64_t runs = summary.runs();
  if (runs == 0) return;
  rows_.reserve(summary.rows().size());
  for (const Row& row : summary.rows()) {
    rows_.push_back({&row, proportion_of(row.count(), runs), timing_of(row)});
  }
  failures_ = proportion_of(summary.failures(), runs);
  passing_percentiles_ = percentiles(passing_wall_ms_);
  course_ = course_of(summary);
}

TimingFigures timing_of(const Row& row) {
  TimingFigures figures;
  std::vector<double> token;
  std::vector<double> started;
  std::vector<double> ended;
  for (const std::optional<RunOffsets>& run : row.offsets) {
    if (!run) continue;
    ++figures.timed_runs;
    for (const auto& [offset, values] :
         {std::pair{&run->stream_token, &token}, std::pair{&run->hook_started, &started},
          std::pair{&run->hook_ended, &ended}}) {
      // A run with a timeline may still lack an offset: it counts in timed_runs but not in that
      // offset's percentiles.
      if (*offset) values->push_back(**offset);
    }
  }
  figures.stream_token = percentiles(token);
  figures.hook_started = percentiles(started);
  figures.hook_ended = percentiles(ended);
  return figures;
}

bool SoakModel::timed() const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [](const RowFigures& figures) { return figures.timing.timed_runs > 0; });
}

const RowFigures* SoakModel::find(const Kind& kind) const {
  const Row* row = summary_->find(kind);
  if (row == nullptr) return nullptr;
  // The row found lies in the summary's own vector, so its distance from the start is its index.
  return &rows_[static_cast<std::size_t>(row - summary_->rows().data())];
}

std::vector<double> SoakModel::all_wall_ms() const {
  std::vector<double> all;
  all.reserve(runs());
  for (const Row& row : summary_->rows())
    all.insert(all.end(), row.wall_ms.begin(), row.wall_ms.end());
  return all;
}

const SoakRecord* SoakModel::overcommitted() const {
  for (const SoakRecord& soak : soaks()) {
    if (more_jobs_than_processors(soak.jobs, soak.processors)) return &soak;
  }
  return nullptr;
}

const SoakRecord* SoakModel::first_stopped_by_own_results() const {
  for (const SoakRecord& soak : soaks()) {
    if (stopped_by_own_results(soak)) return &soak;
  }
  return nullptr;
}

std::optional<double> SoakModel::peak_load_per_processor() const {
  std::optional<double> peak;
  for (const SoakRecord& soak : soaks()) {
    if (!soak.load_max || soak.processors == 0) continue;
    const double per_processor = *soak.load_max / soak.processors;
    // The first quotient is compared with itself, so peak needs no starting value such as 0.
    peak = std::max(peak.value_or(per_processor), per_processor);
  }
  return peak;
}

}  // namespace soak
