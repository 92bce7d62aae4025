// The soak's results as data: runs counted by kind with their wall times, and where they ran.
// Written as the JSON summary (--summary), read back by `merge`, which adds summaries of
// several machines into one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "classify.hpp"
#include "stats.hpp"

namespace soak {

// The runs of one kind, in the order they finished.
struct KindRuns {
  std::string kind;
  RunClass run_class = RunClass::ok;
  std::vector<double> wall_ms;

  std::uint64_t count() const { return wall_ms.size(); }
};

// Where and how one soak ran.
struct Machine {
  std::string probe;  // the probe's path
  std::vector<std::string> probe_args;
  std::string platform;  // "linux-x86_64", "windows-x86_64", ...
  std::string start;     // UTC, ISO 8601 to the second
  std::string end;
  unsigned jobs = 1;
  unsigned processors = 0;
  std::optional<double> load_start;  // load averages seen, where the system has one
  std::optional<double> load_max;
  bool interrupted = false;  // Ctrl-C ended it before its runs or its time were done
  std::uint64_t runs = 0;
};

struct Summary {
  std::vector<Machine> machines;  // one for a soak, several after merge
  std::vector<KindRuns> kinds;    // in the order each kind first came

  std::uint64_t runs() const;
  std::uint64_t failures() const;  // runs not ok
  // Adds one run of `kind`.
  void add(RunClass run_class, const std::string& kind, double wall_ms);
  // The wall times of the passing runs.
  std::vector<double> passing_wall_ms() const;
};

// The layout name every summary carries; merge reads this layout only.
inline constexpr const char* summary_layout = "duplex_soak summary 1";

// The summary as JSON: the layout, the machines, the runs and failures with the failure share's
// interval, each kind with its count, share, interval and wall times, and the percentiles of
// the passing runs' wall times (null without passing runs).
std::string summary_json(const Summary& summary);

// What is wrong with a summary file, for one "error: " line.
struct SummaryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a summary written by summary_json. Throws SummaryError naming the file and the
// problem: missing or unreadable, not JSON, another layout, or a member missing or wrong.
Summary read_summary(const std::filesystem::path& path);

// The sum of `summaries`: every machine, and per kind the runs of all.
Summary merge(const std::vector<Summary>& summaries);

// This system, as summaries name it.
std::string platform_name();

// `time_point` as UTC "2024-05-01T12:00:05Z".
std::string utc_text(std::chrono::system_clock::time_point time_point);

}  // namespace soak
