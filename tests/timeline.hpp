// The race's timeline: when the variable PROBE_TIMELINE names a file, each moment of the race is
// kept in memory with its time on the monotonic clock and appended to that file as one JSON line
// once the race has ended or failed (runner/protocol.hpp names the events and their members).
// Nothing here runs, and nothing is read or written, while the timeline is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform.hpp"

namespace duplex_probe {

using Clock = std::chrono::steady_clock;

// The lines the stream collector took, as its buffer holds them (each followed by one line
// feed), and the moment each was read, line by line.
struct StampedLines {
  std::string text;
  std::vector<Clock::time_point> stamps;
};

// The file PROBE_TIMELINE names; nullopt when it is unset. A value that is not valid text ends
// the test, naming the variable.
std::optional<std::filesystem::path> timeline_path_from_environment();

class Timeline {
 public:
  using Value = std::variant<bool, long long, std::string>;
  using Member = std::pair<std::string_view, Value>;

  // Off: records nothing and writes nothing.
  Timeline() = default;
  // On: opens `path` for appending, creating it when missing, and takes now as the time 0. A
  // file that cannot be opened ends the test with one message naming the variable, the path
  // and the system's reason.
  explicit Timeline(const std::filesystem::path& path);

  bool on() const { return file_.has_value(); }

  // The event `event` happened now, with `members` (protocol::timeline::member).
  void record(std::string_view event, std::initializer_list<Member> members = {});

  // The stream lines the collector has taken so far, each marked by whether it holds `token`
  // (nothing holds an empty token); replaces the lines given before.
  void set_stream_lines(const StampedLines& lines, std::string_view token);

  // Appends every event to the file, in the order of their times, in one write; the events stay
  // kept. Throws std::system_error when the file cannot be written.
  void write();

 private:
  struct Entry {
    Clock::time_point at;
    std::string event;
    std::vector<std::pair<std::string, Value>> members;
  };

  Clock::time_point origin_ = Clock::now();
  std::optional<platform::FileWriter> file_;
  std::vector<Entry> entries_;
  std::vector<Entry> stream_lines_;
};

}  // namespace duplex_probe
