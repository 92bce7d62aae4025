/*
 * Keeps the race's events in memory and turns them into JSON lines in one go at the end. Events
 * recorded live and the collector's stamped stream lines are held in two separate lists, which
 * meet only in `write`, where they are merged by time. Each method that records or writes returns
 * at once unless the constructor taking a path has opened the file.
 */
#include "timeline.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "duplex_probe.hpp"
#include "runner/protocol.hpp"

namespace duplex_probe {
namespace {

namespace timeline = runner::protocol::timeline;
using ordered = nlohmann::ordered_json;

ordered json_value(const Timeline::Value& value) {
  return std::visit([](const auto& v) { return ordered(v); }, value);
}

// Milliseconds since `origin`, to the microsecond.
double milliseconds_since(Clock::time_point origin, Clock::time_point at) {
  // The cast drops what is below a microsecond: 1234567 ns becomes 1234 µs and then 1.234.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - origin).count();
  return static_cast<double>(micros) / 1000.0;
}

}  // namespace

std::optional<std::filesystem::path> timeline_path_from_environment() {
  const auto value = platform::get_env(runner::protocol::timeline_variable);
  if (!value) return std::nullopt;
  if (!value->valid) {
    value_missing(std::string(runner::protocol::timeline_variable) + " is not valid text: `" +
                  value->text + "`");
  }
  return platform::path_from_utf8(value->text);
}

// `origin_` gets its value before this body runs, so time 0 precedes the opening of the file.
Timeline::Timeline(const std::filesystem::path& path) {
  try {
    file_.emplace(path, platform::WriteMode::append);
  } catch (const std::system_error& error) {
    // "PROBE_TIMELINE: open for appending <path>: <the system's reason>"
    step_failed(runner::protocol::timeline_variable, platform::describe(error));
  }
}

void Timeline::record(std::string_view event, std::initializer_list<Member> members) {
  if (!on()) return;
  Entry entry{Clock::now(), std::string(event), {}};
  // Names are copied into owned strings, so an entry does not depend on the caller's views.
  for (const auto& [name, value] : members) entry.members.emplace_back(std::string(name), value);
  entries_.push_back(std::move(entry));
}

void Timeline::set_stream_lines(const StampedLines& lines, std::string_view token) {
  if (!on()) return;
  stream_lines_.clear();
  std::size_t start = 0;
  for (const Clock::time_point stamp : lines.stamps) {
    // A last line without a line feed makes `find` return npos, which `min` cuts to the text's
    // end. For "ab\ncd\n" the lines span 0 to 2 and 3 to 5.
    const std::size_t end = std::min(lines.text.find('\n', start), lines.text.size());
    const std::string_view line = std::string_view(lines.text).substr(start, end - start);
    const bool holds = !token.empty() && line.find(token) != std::string_view::npos;
    stream_lines_.push_back({stamp,
                             std::string(timeline::event::stream_line),
                             {{std::string(timeline::member::token), holds}}});
    start = end + 1;
  }
}

void Timeline::write() {
  if (!on()) return;
  std::vector<const Entry*> all;
  for (const Entry& entry : entries_) all.push_back(&entry);
  for (const Entry& entry : stream_lines_) all.push_back(&entry);
  // Stability matters on equal times: recorded events were pushed first, so they stay ahead of
  // stream lines.
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry* a, const Entry* b) { return a->at < b->at; });
  std::string text;
  for (const Entry* entry : all) {
    ordered line = {{timeline::member::t_ms, milliseconds_since(origin_, entry->at)},
                    {timeline::member::event, entry->event}};
    for (const auto& [name, value] : entry->members) line[name] = json_value(value);
    // Text that is not UTF-8 is written with replacement characters rather than refused.
    text += line.dump(-1, ' ', false, ordered::error_handler_t::replace) + "\n";
  }
  file_->write_all(text);
}

}  // namespace duplex_probe
