// What the soak shows while it runs: on a terminal one line redrawn in place, otherwise one
// plain line per finished run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kind.hpp"

namespace soak {

struct ProgressState {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;             // --runs
  std::optional<std::chrono::milliseconds> left;  // --for: time until no run starts
  std::chrono::milliseconds elapsed{0};
  std::uint64_t failed = 0;
  std::vector<std::pair<std::string, std::uint64_t>> failed_by_kind;  // texts, most first
  unsigned running = 0;
  bool stopping = false;  // Ctrl-C, or the command's own choice: no new runs
  std::string extra;      // what the command adds (RunChoices::progress), after the failures
};

// The terminal's line: runs done of the total (or time left), failures so far by kind, what the
// command adds, runs a minute and the estimated time left; while stopping, the runs still
// running. At most `width` characters.
std::string progress_line(const ProgressState& state, std::size_t width);

// The line for one finished run when the output is not a terminal:
// "run 7/20: ok, 612 ms" or "run 7: send must exit 0; ..., 702 ms".
std::string run_line(std::uint64_t number, std::optional<std::uint64_t> total, const Kind& kind,
                     double wall_ms);

// Writes the progress to standard output: redraws the line on a terminal, else writes run lines.
// Write failures are ignored: the progress must not stop the soak.
class Progress {
 public:
  explicit Progress(bool terminal);
  void run_finished(const std::string& line_when_piped);
  void show(const ProgressState& state);
  // A line of its own, above the progress line.
  void note(const std::string& line);
  // Clears the progress line, so that what follows starts on an empty line.
  void finish();

 private:
  bool terminal_;
  std::size_t shown_ = 0;  // characters of the line now on the terminal
};

}  // namespace soak
