// The race test. Every failing step panics with its own text; nothing is retried.
#include "duplex_probe.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "runner/protocol.hpp"
#include "text/text.hpp"

namespace duplex_probe {

namespace protocol = runner::protocol;
namespace timeline = runner::protocol::timeline;

// Built on the first call and kept until the program ends, so the reference stays good for callers
// that hold on to it.
const std::string& tool_path() {
  static const std::string path = QUILL_TOOL_PATH;
  return path;
}

// ---- failure messages --------------------------------------------------------------------------

std::string generic_error_text() {
  return "a step that must succeed returned an error instead of a value";
}

std::string generic_absence_text() { return "a step that must yield a value yielded none"; }

std::string equality_failure_text(long long actual, long long expected, std::string_view message) {
  return std::string(runner::protocol::equality_failure_prefix) + std::string(message) +
         "\n  left: " + std::to_string(actual) + "\n right: " + std::to_string(expected);
}

void step_failed(std::string_view context, std::string_view diagnostic,
                 std::source_location where) {
  runner::panic(std::string(context) + ": " + std::string(diagnostic), where);
}

void step_failed(std::string_view diagnostic, std::source_location where) {
  step_failed(generic_error_text(), diagnostic, where);
}

void value_missing(std::string_view context, std::source_location where) {
  runner::panic(std::string(context), where);
}

void value_missing(std::source_location where) { value_missing(generic_absence_text(), where); }

void require_equal(long long actual, long long expected, std::string_view message,
                   std::source_location where) {
  if (actual != expected) runner::panic(equality_failure_text(actual, expected, message), where);
}

namespace {

// Call it only inside a catch block: the bare rethrow ends the program when no exception is being
// handled. std::system_error is tried first because it is itself a std::exception and would
// otherwise lose its own description. Anything outside std::exception passes through to the
// caller.
std::string describe_current_error() {
  try {
    throw;
  } catch (const std::system_error& e) {
    return platform::describe(e);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// ---- the isolated home ----------------------------------------------------------------------

std::string settings_text(std::string_view tool) {
  // The path goes into JSON strings unescaped, where a backslash would start an escape sequence.
  // C:\t\quill is therefore written as C:/t/quill.
  std::string path(tool);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Inserted verbatim: the host reads these as written.
  return R"({"env":{"QUILL":")" + path + R"(","LIVE":")" + path + R"( live"},"hooks":{}})";
}

IsolatedHome::IsolatedHome(std::string_view tool) {
  try {
    // A probe ended by a signal removes it too.
    path_ = platform::make_temp_dir("duplex_probe-", platform::IfEndedBySignal::goes);
  } catch (...) {
    step_failed(describe_current_error());
  }
  try {
    const auto settings_dir = path_ / ".razovi";
    platform::create_directories(settings_dir);
    platform::write_file(settings_dir / "settings.json", settings_text(tool));
    platform::write_file(settings_dir / "LIVE_AGENT_IDS.json", live_agent_ids_text);
  } catch (...) {
    const std::string diagnostic = describe_current_error();
    platform::remove_tree(path_);
    step_failed(diagnostic);
  }
}

// Apart from tidying up, this ends a listener that a failed step left running: its loop goes on
// only while the agent's directory exists.
IsolatedHome::~IsolatedHome() { platform::remove_tree(path_); }

// ---- running the tool --------------------------------------------------------------------------

std::string unique_label(std::string_view prefix) {
  // The process id separates test processes running at once, the nanoseconds separate calls within
  // one process: prefix "body" in process 42 gives "body_42_" and the time. Digits and '_' are all
  // it adds, which the tool accepts in a label.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned conversion would turn into
  // a huge number; it becomes 0 instead.
  const std::uint64_t clamped = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return std::string(prefix) + "_" + std::to_string(platform::current_process_id()) + "_" +
         std::to_string(clamped);
}

platform::Command ToolInvocation::command() const {
  platform::Command command;
  command.program = tool;
  command.args = args;
  const std::string home_text = platform::utf8_from_path(home);
  command.env = {{"HOME", home_text},
                 {"USERPROFILE", home_text},
                 {"NIB_HOME", platform::utf8_from_path(home / ".nib")}};
  for (const auto& [name, value] : extra_env) command.env.push_back({name, value});
  command.stdin_mode = stdin_mode;
  command.stdout_mode = stdout_mode;
  command.stderr_mode = stderr_mode;
  // A probe ended by a signal ends every run of the tool it has not let go of (a failed race lets
  // go of its listener, which is left running).
  command.if_ended_by_signal = platform::IfEndedBySignal::goes;
  return command;
}

platform::Child spawn_with_home(std::string_view tool, const std::filesystem::path& home,
                                std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> extra_env) {
  ToolInvocation invocation{std::string(tool), home, std::move(args), std::move(extra_env)};
  try {
    return platform::Child::spawn(invocation.command());
  } catch (...) {
    step_failed("spawn failed", describe_current_error());
  }
}

namespace {

// Writes `input` to the child's input, closes it, drains both outputs and waits.
platform::Output feed_and_wait(platform::Child& child, std::string_view input,
                               std::string_view missing_context, std::string_view write_context,
                               std::string_view wait_context) {
  auto stdin_pipe = child.take_stdin();
  if (!stdin_pipe) {
    if (missing_context.empty()) value_missing();
    value_missing(missing_context);
  }
  try {
    stdin_pipe->write_all(input);
  } catch (...) {
    const std::string diagnostic = describe_current_error();
    if (write_context.empty()) step_failed(diagnostic);
    step_failed(write_context, diagnostic);
  }
  stdin_pipe->close();
  try {
    return child.wait_with_output();
  } catch (...) {
    step_failed(wait_context, describe_current_error());
  }
}

platform::Child spawn_or_fail(const ToolInvocation& invocation, std::string_view context) {
  try {
    return platform::Child::spawn(invocation.command());
  } catch (...) {
    step_failed(context, describe_current_error());
  }
}

}  // namespace

// The exit code is returned unjudged, and the race test checks it. Output that is not valid UTF-8
// is converted with losses instead of failing here, so the token can still be counted in it.
HookCheckResult run_hook_check(std::string_view tool, const std::filesystem::path& home,
                               const std::string& session_id) {
  // The id goes in verbatim, unescaped, in both places: that is what the tool expects.
  const std::string payload = R"({"session_id":")" + session_id + R"("})";
  ToolInvocation invocation{
      std::string(tool), home, {"hook-check"}, {{"QUILL_SESSION_ID", session_id}}};
  // The payload is written through this pipe, which feed_and_wait takes from the child.
  invocation.stdin_mode = platform::Stdio::pipe;
  platform::Child child = spawn_or_fail(invocation, "spawn hook-check failed");
  const platform::Output output = feed_and_wait(child, payload, {}, {}, "wait hook-check failed");
  return {text::utf8_lossy(output.out), output.exit_code};
}

// ---- the listener's stream ----------------------------------------------------------------------

// std::mutex does not remember a holder that left by an exception; this flag does, so a
// reader that failed mid-append is not mistaken for a complete buffer.
struct StreamCollector::Buffer {
  mutable std::mutex mutex;
  std::string text;
  bool poisoned = false;
  bool stamping = false;                  // set before the reader starts, never changed
  std::vector<Clock::time_point> stamps;  // one for each line of `text`, when stamping
};

namespace {

constexpr std::string_view poisoned = "poisoned lock: another task failed inside";

// Holds the buffer's lock; leaving by an exception poisons it.
class BufferLock {
 public:
  explicit BufferLock(StreamCollector::Buffer& buffer)
      : buffer_(buffer), lock_(buffer.mutex), exceptions_(std::uncaught_exceptions()) {
    if (buffer_.poisoned) {
      lock_.unlock();
      step_failed(poisoned);
    }
  }
  ~BufferLock() {
    if (std::uncaught_exceptions() > exceptions_) buffer_.poisoned = true;
  }
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

 private:
  StreamCollector::Buffer& buffer_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Lines from a pipe through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(platform::PipeReader pipe) : pipe_(std::move(pipe)) {}

  // The next line with its terminator; empty at the end of the stream. Throws on read errors.
  std::string next_line() {
    // Bytes after a newline stay in the chunk for the next call. If a read brings "ab\ncd", this
    // call returns "ab\n" and the next starts with "cd", adding further reads until a newline or
    // the end.
    std::string line;
    while (true) {
      if (start_ == end_) {
        start_ = 0;
        end_ = pipe_.read(chunk_, sizeof chunk_);
        // A last line without a newline is returned as it is; the call after it finds nothing more
        // and returns an empty string.
        if (end_ == 0) return line;
      }
      const std::string_view available(chunk_ + start_, end_ - start_);
      const std::size_t newline = available.find('\n');
      const std::size_t take = newline == std::string_view::npos ? available.size() : newline + 1;
      line.append(available.substr(0, take));
      start_ += take;
      if (newline != std::string_view::npos) return line;
    }
  }

 private:
  platform::PipeReader pipe_;
  char chunk_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Removes one line ending at most: "a\r\n" and "a\n" both become "a", while "a\r" stays, since a
// carriage return counts only before a line feed.
std::string_view strip_terminator(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

void collect_lines(platform::PipeReader pipe,
                   const std::shared_ptr<StreamCollector::Buffer>& buffer) {
  auto reader = std::make_unique<LineReader>(std::move(pipe));
  while (true) {
    std::string line;
    try {
      line = reader->next_line();
    } catch (const std::system_error&) {
      return;  // a failed read ends the collection quietly
    }
    const Clock::time_point read_at = buffer->stamping ? Clock::now() : Clock::time_point();
    if (line.empty() || !text::is_valid_utf8(line)) return;
    BufferLock lock(*buffer);
    buffer->text.append(strip_terminator(line));
    buffer->text.push_back('\n');
    if (buffer->stamping) buffer->stamps.push_back(read_at);
  }
}

}  // namespace

StreamCollector::StreamCollector(platform::PipeReader stdout_pipe, bool stamp_lines)
    : buffer_(std::make_shared<Buffer>()) {
  buffer_->stamping = stamp_lines;
  try {
    reader_ = runner::spawn_thread(
        [pipe = std::make_shared<platform::PipeReader>(std::move(stdout_pipe)),
         buffer = buffer_]() mutable { collect_lines(std::move(*pipe), buffer); });
  } catch (...) {
    step_failed("failed to spawn thread", describe_current_error());
  }
}

// Line and line feed are appended under one lock, so the copy holds whole lines only. A poisoned
// buffer makes this fail instead of returning a partial text.
std::string StreamCollector::snapshot() const {
  std::string copy;
  {
    BufferLock lock(*buffer_);
    copy = buffer_->text;
  }
  return copy;
}

// For the timeline only: what the buffer holds, also after a reader that failed in an append,
// so that a failing race can still show its lines.
StampedLines StreamCollector::stamped_snapshot() const {
  const std::lock_guard<std::mutex> lock(buffer_->mutex);
  return {buffer_->text, buffer_->stamps};
}

// A reader that panicked only stopped collecting early; what it collected is still there.
void StreamCollector::join() { (void)reader_.join(); }

namespace {

// The whole file as UTF-8 text. Every way of not getting it (no file, one that cannot be read,
// one that is not UTF-8) ends the test under the one context; the diagnostic tells them apart.
std::string read_info_text(const std::filesystem::path& info_path) {
  constexpr std::string_view context = "info.json missing";
  std::string bytes;
  try {
    bytes = platform::read_file(info_path);
  } catch (...) {
    step_failed(context, describe_current_error());
  }
  if (const std::size_t valid = text::valid_utf8_length(bytes); valid != bytes.size()) {
    step_failed(context, "read " + platform::utf8_from_path(info_path) +
                             ": not valid UTF-8 (the first invalid sequence at byte offset " +
                             std::to_string(valid) + " of " + std::to_string(bytes.size()) + ")");
  }
  return bytes;
}

}  // namespace

std::string discover_session_id(const std::filesystem::path& home, const std::string& label,
                                std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  const std::string info_text =
      read_info_text(home / ".nib" / "inkwell" / platform::path_from_utf8(label) / "info.json");
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(info_text);
  } catch (const nlohmann::json::exception& e) {
    step_failed("info.json parse", e.what());
  }
  if (!info.is_object()) value_missing("session_id field missing");
  const auto member = info.find("session_id");
  if (member == info.end() || !member->is_string()) value_missing("session_id field missing");
  return member->get<std::string>();
}

// ---- the race -----------------------------------------------------------------------------------

std::size_t count_occurrences(std::string_view text, std::string_view token) {
  // An empty token is found at every position and would never move the search forward, so the loop
  // below would not end.
  if (token.empty()) return 0;
  std::size_t count = 0;
  // The search resumes behind the match, so matches do not overlap: "aa" is counted twice in
  // "aaaa".
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + token.size())) {
    ++count;
  }
  return count;
}

RaceTiming race_timing_from_environment() {
  RaceTiming timing;
  const auto value = platform::get_env(protocol::hook_check_pause_variable);
  if (!value) return timing;
  std::uint32_t ms = 0;
  const std::string& text = value->text;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (!value->valid || text.empty() || error != std::errc() || end != text.data() + text.size() ||
      ms > protocol::max_hook_check_pause_ms) {
    runner::panic(std::string(protocol::hook_check_pause_variable) + " is `" + text +
                  "`, should be a whole number of milliseconds from 0 to " +
                  std::to_string(protocol::max_hook_check_pause_ms) + ".");
  }
  timing.after_send = std::chrono::milliseconds(ms);
  return timing;
}

void check_environment() { (void)race_timing_from_environment(); }

namespace {

// Sends the token to the listener; the race requires the exit code to be 0.
platform::Output send_token(const std::string& tool, const std::filesystem::path& home,
                            const std::string& label, const std::string& token) {
  ToolInvocation invocation{tool, home, {"send", label, "racesender"}, {}};
  invocation.stdin_mode = platform::Stdio::pipe;
  platform::Child child = spawn_or_fail(invocation, "spawn send failed");
  return feed_and_wait(child, token + "\n", "deliver stdin missing",
                       "write to deliver stdin failed", "wait send failed");
}

// Waits out the delivery window unless the token shows on either path first; whether it came
// is judged later, from everything the listener wrote until it ended. Returns what ended it.
std::string_view wait_for_delivery(const StreamCollector& collector, const HookCheckResult& hook,
                                   const std::string& token, const RaceTiming& timing) {
  const auto deadline = Clock::now() + timing.delivery_window;
  while (Clock::now() < deadline) {
    if (collector.snapshot().find(token) != std::string::npos) return timeline::by::stream;
    if (hook.text.find(token) != std::string::npos) return timeline::by::hook;
    std::this_thread::sleep_for(timing.delivery_poll);
  }
  return timeline::by::deadline;
}

// Asks the listener to stop; whatever happens is ignored.
void request_stop(const std::string& tool, const std::filesystem::path& home,
                  const std::string& label) {
  // Blocks until the stop command has ended, which itself waits up to 3 s for the listener. Only
  // system errors are swallowed, such as a failed spawn.
  ToolInvocation invocation{tool, home, {"stop", label}, {}};
  invocation.stdin_mode = platform::Stdio::null;
  try {
    // stop's result decides nothing: the listener's end is waited for either way.
    (void)platform::Child::spawn(invocation.command()).wait_with_output();
  } catch (const std::system_error&) {
  }
}

// Gives the listener the stop grace to end by itself, then kills and reaps it. Whether it ended
// by itself.
bool shut_down(platform::Child& listener, const RaceTiming& timing) {
  bool ended = false;
  const auto deadline = Clock::now() + timing.stop_grace;
  while (Clock::now() < deadline) {
    try {
      if (listener.try_wait()) {
        ended = true;
        break;
      }
    } catch (const std::system_error&) {
      break;
    }
    std::this_thread::sleep_for(timing.stop_poll);
  }
  try {
    listener.kill();
  } catch (const std::system_error&) {
  }
  try {
    (void)listener.wait();  // reaped only: the race judges what it delivered, not its status
  } catch (const std::system_error&) {
  }
  return ended;
}

// One run of the race, step by step. What it holds lives from step to step, so that once a step
// has failed the timeline can still be told what the race had come to; the members go in the
// reverse order of their declaration, the isolated home last.
class Race {
 public:
  Race(const std::string& tool, const RaceTiming& timing, Timeline& timeline)
      : tool_(tool), timing_(timing), timeline_(timeline) {}

  // Every step of the test body; a failing one panics.
  void run();
  // The race has passed: the timeline gets the listener's standard error and is written. A
  // timeline that cannot be written fails the test.
  void end_passed();
  // A step failed with `message`: the timeline gets the failure's first line, the stream lines
  // so far and the listener's standard error, and is written, before the failure goes on.
  void end_failed(const std::string& message);

 private:
  void take_listener_stderr();

  const std::string& tool_;
  const RaceTiming& timing_;
  Timeline& timeline_;
  std::string token_;
  std::optional<IsolatedHome> home_;
  std::optional<platform::Child> listener_;
  std::optional<platform::PipeReader> listener_stderr_;  // taken only for the timeline
  std::optional<StreamCollector> collector_;
};

void Race::run() {
  home_.emplace(tool_);
  timeline_.record(timeline::event::home_created);
  const std::string label = unique_label("duplex_probe");
  listener_.emplace(spawn_with_home(
      tool_, home_->path(), {"poll", label, "listen", "--setup", "--pulse-interval", "10"}, {}));
  timeline_.record(timeline::event::listener_started);
  if (timeline_.on()) listener_stderr_ = listener_->take_stderr();
  auto stdout_pipe = listener_->take_stdout();
  if (!stdout_pipe) value_missing("stream child stdout missing");
  collector_.emplace(std::move(*stdout_pipe), timeline_.on());
  const std::string session_id = discover_session_id(home_->path(), label, timing_.settle);
  timeline_.record(timeline::event::info_read, {{timeline::member::session_id, session_id}});

  token_ = "RACE_TOKEN_" + unique_label("body");
  timeline_.record(timeline::event::send_started);
  const platform::Output sent = send_token(tool_, home_->path(), label, token_);
  timeline_.record(timeline::event::send_ended,
                   {{timeline::member::exit_code, static_cast<long long>(sent.exit_code)}});
  require_equal(sent.exit_code, 0, "send must exit 0; stderr: " + text::utf8_lossy(sent.err));
  std::this_thread::sleep_for(timing_.after_send);
  timeline_.record(timeline::event::hook_check_started);
  const HookCheckResult hook = run_hook_check(tool_, home_->path(), session_id);
  timeline_.record(timeline::event::hook_check_ended,
                   {{timeline::member::exit_code, static_cast<long long>(hook.exit_code)},
                    {timeline::member::token, hook.text.find(token_) != std::string::npos}});
  require_equal(hook.exit_code, 0, "hook-check must always exit 0");
  const std::string_view window_end = wait_for_delivery(*collector_, hook, token_, timing_);
  timeline_.record(timeline::event::window_left, {{timeline::member::by, std::string(window_end)}});

  timeline_.record(timeline::event::stop_started);
  request_stop(tool_, home_->path(), label);
  timeline_.record(timeline::event::stop_ended);
  const bool by_itself = shut_down(*listener_, timing_);
  timeline_.record(
      timeline::event::listener_ended,
      {{timeline::member::by, std::string(by_itself ? timeline::by::itself : timeline::by::kill)}});
  collector_->join();
  const std::string stream_text = collector_->snapshot();
  if (timeline_.on()) timeline_.set_stream_lines(collector_->stamped_snapshot(), token_);

  const std::size_t stream_count = count_occurrences(stream_text, token_);
  const std::size_t hook_count = count_occurrences(hook.text, token_);
  timeline_.record(timeline::event::verdict,
                   {{timeline::member::stream_count, static_cast<long long>(stream_count)},
                    {timeline::member::hook_count, static_cast<long long>(hook_count)}});
  require_equal(static_cast<long long>(stream_count) + static_cast<long long>(hook_count), 1,
                "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
                    " hook_count=" + std::to_string(hook_count) +
                    " (expected total=1)\nstream stdout: " + runner::quoted(stream_text) +
                    "\nhook stdout: " + runner::quoted(hook.text));
}

// Without waiting: a listener a failed step left running may write on, and nobody reads it.
void Race::take_listener_stderr() {
  std::string text;
  if (listener_stderr_) text = listener_stderr_->read_available(timeline::listener_stderr_limit);
  timeline_.record(timeline::event::listener_stderr,
                   {{timeline::member::text, text::utf8_lossy(text)}});
}

void Race::end_passed() {
  if (!timeline_.on()) return;
  take_listener_stderr();
  try {
    timeline_.write();
  } catch (const std::system_error& error) {
    step_failed(protocol::timeline_variable, platform::describe(error));
  }
}

void Race::end_failed(const std::string& message) {
  if (!timeline_.on()) return;
  timeline_.record(timeline::event::failed,
                   {{timeline::member::message, message.substr(0, message.find('\n'))}});
  if (collector_) timeline_.set_stream_lines(collector_->stamped_snapshot(), token_);
  take_listener_stderr();
  try {
    timeline_.write();
  } catch (const std::system_error&) {
    // The step's own failure is the one the test ends with.
  }
}

}  // namespace

void run_race_test(const std::string& tool, const RaceTiming& timing,
                   const std::optional<std::filesystem::path>& timeline_path) {
  // Opened before anything else: a path that cannot take the timeline fails before the race.
  Timeline timeline = timeline_path ? Timeline(*timeline_path) : Timeline();
  Race race(tool, timing, timeline);
  try {
    race.run();
  } catch (const runner::Panic& failure) {
    race.end_failed(failure.message);
    throw;
  } catch (const std::exception& error) {
    race.end_failed(error.what());
    throw;
  }
  race.end_passed();
}

// ---- the test ----------------------------------------------------------------------------------

// The descriptor records where the test's name stands: the line below, columns 6 to 48.
constexpr std::uint32_t test_line = __LINE__ + 1;
void stream_and_hook_check_deliver_exactly_once() {
  run_race_test(tool_path(), race_timing_from_environment(), timeline_path_from_environment());
}

namespace {

// A failure leaves by a panic, so coming back at all means success, and there is nothing to
// return.
std::optional<std::string> test_adapter() {
  stream_and_hook_check_deliver_exactly_once();
  return std::nullopt;
}

// The name is 42 characters long and follows "void ", so it starts in column 6 and end_col 48 is
// one past its last character. test_line is computed as __LINE__ + 1, so nothing may come between
// that constant and the function, and renaming the function changes end_col.
constexpr runner::TestDescriptor test_table[] = {{
    .name = "stream_and_hook_check_deliver_exactly_once",
    .kind = runner::TestKind::integration,
    .source_path = "tests\\duplex_probe.cpp",
    .start_line = test_line,
    .start_col = 6,
    .end_line = test_line,
    .end_col = 48,
    .test = &test_adapter,
}};

}  // namespace

// The span refers to the constant table above, which exists for the whole run.
std::span<const runner::TestDescriptor> tests() { return test_table; }

}  // namespace duplex_probe
