/*
 * Connects a run's command to the timeline its probe writes, and turns that file into events,
 * offsets and samples. TimelineDir puts a file path into the environment of a copied command;
 * take_run_timeline later finds the path in that command, reads the file and deletes it, so the
 * text can be taken once per run. The text then goes through parse_timeline, whose events
 * offsets_of reduces to a few time differences, while TimelineSamples keeps whole timelines of
 * selected runs.
 */
#include "timeline.hpp"

#include <nlohmann/json.hpp>

#include "runner/protocol.hpp"

namespace soak {
namespace {

namespace timeline = runner::protocol::timeline;
using nlohmann::json;

std::string text_member(const json& line, std::string_view name) {
  const auto found = line.find(name);
  return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A line that failed to parse arrives as a discarded JSON value, which is not an object, so the
// first check drops it too. The time and the event are required; the other members fall back to
// false or empty text.
std::optional<TimelineEvent> event_of(const json& line) {
  if (!line.is_object()) return std::nullopt;
  const auto t = line.find(timeline::member::t_ms);
  const auto event = line.find(timeline::member::event);
  if (t == line.end() || !t->is_number() || event == line.end() || !event->is_string()) {
    return std::nullopt;
  }
  TimelineEvent parsed{t->get<double>(), event->get<std::string>()};
  const auto token = line.find(timeline::member::token);
  parsed.token = token != line.end() && token->is_boolean() && token->get<bool>();
  parsed.text = parsed.event == timeline::event::listener_stderr
                    ? text_member(line, timeline::member::text)
                    : text_member(line, timeline::member::by);
  return parsed;
}

// Negative when the moment came first: a token at 118 ms with send ended at 120 ms gives -2.
std::optional<double> after(const std::optional<double>& moment,
                            const std::optional<double>& from) {
  if (!moment || !from) return std::nullopt;
  return *moment - *from;
}

}  // namespace

std::optional<double> RunTimeline::first(std::string_view event) const {
  for (const TimelineEvent& line : events) {
    if (line.event == event) return line.t_ms;
  }
  return std::nullopt;
}

std::optional<std::string> RunTimeline::listener_stderr() const {
  for (const TimelineEvent& line : events) {
    if (line.event == timeline::event::listener_stderr) return line.text;
  }
  return std::nullopt;
}

std::optional<RunTimeline> parse_timeline(const std::string& text) {
  RunTimeline parsed;
  std::size_t start = 0;
  while (start < text.size()) {
    // find gives npos for a last line without a line feed, which min turns into the text's size.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const json line = json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                  text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (auto event = event_of(line)) parsed.events.push_back(std::move(*event));
    start = end + 1;
  }
  if (parsed.events.empty()) return std::nullopt;
  return parsed;
}

RunOffsets offsets_of(const RunTimeline& run) {
  const std::optional<double> send_ended = run.first(timeline::event::send_ended);
  std::optional<double> token;
  for (const TimelineEvent& line : run.events) {
    // The event is checked too, because hook_check_ended lines can carry a token flag as well.
    if (line.event == timeline::event::stream_line && line.token) {
      token = line.t_ms;
      break;
    }
  }
  return {
      after(token, send_ended), after(run.first(timeline::event::hook_check_started), send_ended),
      after(run.first(timeline::event::hook_check_ended), send_ended),
      after(run.first(timeline::event::window_left), send_ended),
      after(run.first(timeline::event::listener_ended), run.first(timeline::event::stop_started))};
}

std::optional<RunOffsets> offsets_of_timeline(const std::string& text) {
  const std::optional<RunTimeline> timeline = parse_timeline(text);
  return timeline ? std::optional(offsets_of(*timeline)) : std::nullopt;
}

void TimelineSamples::offer(const Kind& kind, std::uint64_t number, const RunTimeline& timeline) {
  bool seen = false;
  for (const SampledTimeline& sample : samples_) seen = seen || sample.kind == kind;
  if (seen) {
    // A repeated ok kind is dropped without using up the allowance; repeated failing kinds share
    // the five extra places between them.
    if (kind.run_class == RunClass::ok || extra_ >= extra_failing_runs) return;
    ++extra_;
  }
  samples_.push_back({kind, number, timeline});
}

TimelineDir::TimelineDir() : path_(platform::make_temp_dir("duplex_soak-timelines-")) {}

TimelineDir::~TimelineDir() { platform::remove_tree(path_); }

platform::Command TimelineDir::command_for(const platform::Command& command,
                                           std::uint64_t number) const {
  platform::Command with = command;
  with.env.push_back(
      {runner::protocol::timeline_variable,
       platform::utf8_from_path(path_ / ("run-" + std::to_string(number) + ".jsonl"))});
  return with;
}

std::string take_run_timeline(const platform::Command& command) {
  std::optional<std::string> file;
  for (const platform::EnvOverride& variable : command.env) {
    // The last match wins, which is the entry command_for appended, even if the command already
    // had one of that name.
    if (variable.name == runner::protocol::timeline_variable) file = variable.value;
  }
  if (!file) return {};
  const std::filesystem::path path = platform::path_from_utf8(*file);
  std::string text;
  try {
    text = platform::read_file(path);
  } catch (const std::system_error&) {
    return {};  // a probe that writes no timeline
  }
  // With an error code, a failed removal does not throw and the text already read is still
  // returned.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return text;
}

}  // namespace soak
