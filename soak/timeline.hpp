// The probe's timelines in the soak: each run writes its own (PROBE_TIMELINE, in a directory of
// the soak's), which is read back once the run has ended. A run's timeline gives the offsets that
// explain a delivery (kept in the summary) and, for a few runs, the picture of --timeline. A
// probe that writes none soaks as before: its runs simply have no timeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kind.hpp"
#include "platform/platform.hpp"

namespace soak {

// One line of a timeline: its time and event, and the members the picture and the offsets use.
struct TimelineEvent {
  double t_ms = 0;
  std::string event;
  bool token = false;  // stream_line, hook_check_ended
  std::string text;    // listener_stderr: its text; window_left, listener_ended: "by"
};

// A run's timeline, its lines in their order.
struct RunTimeline {
  std::vector<TimelineEvent> events;

  // The time of the first `event`; nullopt without one.
  std::optional<double> first(std::string_view event) const;
  // The listener's standard error as the timeline holds it; nullopt when it holds none.
  std::optional<std::string> listener_stderr() const;
};

// The timeline in the JSON lines `text` (a probe's PROBE_TIMELINE file); nullopt when it holds
// no line of a timeline. Lines that are not JSON objects with a time and an event are passed
// over.
std::optional<RunTimeline> parse_timeline(const std::string& text);

// The moments that explain a delivery, in milliseconds: the token's first stream line,
// hook-check's start and end and the delivery window's end, each after send ended; the
// listener's end after stop started. Each is nullopt where the run never got there.
struct RunOffsets {
  std::optional<double> stream_token;
  std::optional<double> hook_started;
  std::optional<double> hook_ended;
  std::optional<double> window_left;
  std::optional<double> listener_end;

  friend bool operator==(const RunOffsets&, const RunOffsets&) = default;
};
RunOffsets offsets_of(const RunTimeline& run);
// The offsets of the run whose timeline file held `text`; nullopt when it wrote no timeline.
std::optional<RunOffsets> offsets_of_timeline(const std::string& text);

// The runs a timeline picture shows: the first run of each kind, and up to
// `extra_failing_runs` more failing runs, in the order they came.
struct SampledTimeline {
  Kind kind;
  std::uint64_t number = 0;  // the run's, in the order the runs finished
  RunTimeline timeline;
};
inline constexpr std::size_t extra_failing_runs = 5;

class TimelineSamples {
 public:
  // Keeps the run when the picture shows it.
  void offer(const Kind& kind, std::uint64_t number, const RunTimeline& timeline);
  const std::vector<SampledTimeline>& samples() const { return samples_; }

 private:
  std::vector<SampledTimeline> samples_;
  std::size_t extra_ = 0;
};

// A directory for the runs' timelines, removed with what is left in it when the owner goes.
class TimelineDir {
 public:
  TimelineDir();
  ~TimelineDir();
  TimelineDir(const TimelineDir&) = delete;
  TimelineDir& operator=(const TimelineDir&) = delete;

  // `command` with PROBE_TIMELINE naming the file of run `number`.
  platform::Command command_for(const platform::Command& command, std::uint64_t number) const;

 private:
  std::filesystem::path path_;
};

// The timeline the run of `command` wrote into the file its PROBE_TIMELINE names, which is
// removed; empty when the command names none or the run wrote none.
std::string take_run_timeline(const platform::Command& command);

}  // namespace soak
