// The race test. Every failing step panics with its own text; nothing is retried.
#include "duplex_probe.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "runner/protocol.hpp"
#include "text/text.hpp"

namespace duplex_probe {

using Clock = std::chrono::steady_clock;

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

IsolatedHome::~IsolatedHome() { platform::remove_tree(path_); }

// ---- running the tool --------------------------------------------------------------------------

std::string unique_label(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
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

HookCheckResult run_hook_check(std::string_view tool, const std::filesystem::path& home,
                               const std::string& session_id) {
  // The id goes in verbatim, unescaped, in both places: that is what the tool expects.
  const std::string payload = R"({"session_id":")" + session_id + R"("})";
  ToolInvocation invocation{
      std::string(tool), home, {"hook-check"}, {{"QUILL_SESSION_ID", session_id}}};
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
    std::string line;
    while (true) {
      if (start_ == end_) {
        start_ = 0;
        end_ = pipe_.read(chunk_, sizeof chunk_);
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
    if (line.empty() || !text::is_valid_utf8(line)) return;
    BufferLock lock(*buffer);
    buffer->text.append(strip_terminator(line));
    buffer->text.push_back('\n');
  }
}

}  // namespace

StreamCollector::StreamCollector(platform::PipeReader stdout_pipe)
    : buffer_(std::make_shared<Buffer>()) {
  try {
    reader_ = runner::spawn_thread(
        [pipe = std::make_shared<platform::PipeReader>(std::move(stdout_pipe)),
         buffer = buffer_]() mutable { collect_lines(std::move(*pipe), buffer); });
  } catch (...) {
    step_failed("failed to spawn thread", describe_current_error());
  }
}

std::string StreamCollector::snapshot() const {
  std::string copy;
  {
    BufferLock lock(*buffer_);
    copy = buffer_->text;
  }
  return copy;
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
  if (token.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + token.size())) {
    ++count;
  }
  return count;
}

namespace {

// Sends the token to the listener and requires send to succeed.
void send_token(const std::string& tool, const std::filesystem::path& home,
                const std::string& label, const std::string& token) {
  ToolInvocation invocation{tool, home, {"send", label, "racesender"}, {}};
  invocation.stdin_mode = platform::Stdio::pipe;
  platform::Child child = spawn_or_fail(invocation, "spawn send failed");
  const platform::Output output =
      feed_and_wait(child, token + "\n", "deliver stdin missing", "write to deliver stdin failed",
                    "wait send failed");
  require_equal(output.exit_code, 0, "send must exit 0; stderr: " + text::utf8_lossy(output.err));
}

// Waits out the delivery window unless the token shows on either path first; whether it came
// is judged later, from everything the listener wrote until it ended.
void wait_for_delivery(const StreamCollector& collector, const HookCheckResult& hook,
                       const std::string& token, const RaceTiming& timing) {
  const auto deadline = Clock::now() + timing.delivery_window;
  while (Clock::now() < deadline) {
    if (collector.snapshot().find(token) != std::string::npos ||
        hook.text.find(token) != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(timing.delivery_poll);
  }
}

// Asks the listener to stop; whatever happens is ignored.
void request_stop(const std::string& tool, const std::filesystem::path& home,
                  const std::string& label) {
  ToolInvocation invocation{tool, home, {"stop", label}, {}};
  invocation.stdin_mode = platform::Stdio::null;
  try {
    // stop's result decides nothing: the listener's end is waited for either way.
    (void)platform::Child::spawn(invocation.command()).wait_with_output();
  } catch (const std::system_error&) {
  }
}

// Gives the listener the stop grace to end by itself, then kills and reaps it.
void shut_down(platform::Child& listener, const RaceTiming& timing) {
  const auto deadline = Clock::now() + timing.stop_grace;
  while (Clock::now() < deadline) {
    try {
      if (listener.try_wait()) break;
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
}

}  // namespace

void run_race_test(const std::string& tool, const RaceTiming& timing) {
  const IsolatedHome home(tool);
  const std::string label = unique_label("duplex_probe");
  platform::Child listener = spawn_with_home(
      tool, home.path(), {"poll", label, "listen", "--setup", "--pulse-interval", "10"}, {});
  auto stdout_pipe = listener.take_stdout();
  if (!stdout_pipe) value_missing("stream child stdout missing");
  StreamCollector collector(std::move(*stdout_pipe));
  const std::string session_id = discover_session_id(home.path(), label, timing.settle);

  const std::string token = "RACE_TOKEN_" + unique_label("body");
  send_token(tool, home.path(), label, token);
  std::this_thread::sleep_for(timing.after_send);
  const HookCheckResult hook = run_hook_check(tool, home.path(), session_id);
  require_equal(hook.exit_code, 0, "hook-check must always exit 0");
  wait_for_delivery(collector, hook, token, timing);

  request_stop(tool, home.path(), label);
  shut_down(listener, timing);
  collector.join();
  const std::string stream_text = collector.snapshot();

  const std::size_t stream_count = count_occurrences(stream_text, token);
  const std::size_t hook_count = count_occurrences(hook.text, token);
  require_equal(static_cast<long long>(stream_count) + static_cast<long long>(hook_count), 1,
                "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
                    " hook_count=" + std::to_string(hook_count) +
                    " (expected total=1)\nstream stdout: " + runner::quoted(stream_text) +
                    "\nhook stdout: " + runner::quoted(hook.text));
}

// ---- the test ----------------------------------------------------------------------------------

// The descriptor records where the test's name stands: the line below, columns 6 to 48.
constexpr std::uint32_t test_line = __LINE__ + 1;
void stream_and_hook_check_deliver_exactly_once() { run_race_test(tool_path()); }

namespace {

std::optional<std::string> test_adapter() {
  stream_and_hook_check_deliver_exactly_once();
  return std::nullopt;
}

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

std::span<const runner::TestDescriptor> tests() { return test_table; }

}  // namespace duplex_probe
