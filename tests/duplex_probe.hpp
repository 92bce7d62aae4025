// The race test: quill must deliver a message sent to a listening agent exactly once, although
// the listener's stream and hook-check race for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "runner/records.hpp"
#include "runner/runner.hpp"
#include "timeline.hpp"

namespace duplex_probe {

// The program's static test table.
std::span<const runner::TestDescriptor> tests();

// The quill executable under test, fixed when the program is built.
const std::string& tool_path();

// ---- failure messages: every failing step ends the test with one of these shapes ----------

// A step that has a context text failed with an error: "<context>: <diagnostic>".
[[noreturn]] void step_failed(std::string_view context, std::string_view diagnostic,
                              std::source_location where = std::source_location::current());
// A step without a context text failed with an error: the generic error text, ": ", the
// diagnostic.
[[noreturn]] void step_failed(std::string_view diagnostic,
                              std::source_location where = std::source_location::current());
// A value a step that has a context text had to yield was not there: "<context>".
[[noreturn]] void value_missing(std::string_view context,
                                std::source_location where = std::source_location::current());
// A value a step without a context text had to yield was not there: the generic absence text.
[[noreturn]] void value_missing(std::source_location where = std::source_location::current());
// An equality requirement that does not hold:
// "assertion `left == right` failed: <message>\n  left: <actual>\n right: <expected>".
void require_equal(long long actual, long long expected, std::string_view message,
                   std::source_location where = std::source_location::current());

// The texts the helpers above produce, for checking them.
std::string generic_error_text();
std::string generic_absence_text();
std::string equality_failure_text(long long actual, long long expected, std::string_view message);

// ---- the isolated home ----------------------------------------------------------------------

// The settings.json the home is seeded with, for the given tool path.
std::string settings_text(std::string_view tool);
inline constexpr std::string_view live_agent_ids_text = R"({"ids":[],"last_used":""})";

// A fresh temporary directory standing in for the user's home; removed with everything in it
// when the owner goes, also after a failure, and by a signal that ends the probe
// (platform/signal_end.hpp).
class IsolatedHome {
 public:
  explicit IsolatedHome(std::string_view tool);
  ~IsolatedHome();
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- running the tool --------------------------------------------------------------------------

// prefix + "_" + process id + "_" + nanoseconds since 1970.
std::string unique_label(std::string_view prefix);

// One run of the tool: its arguments, the home's variables, extra variables, stream choices. A
// signal that ends the probe ends the run while its Child lives.
struct ToolInvocation {
  std::string tool;
  std::filesystem::path home;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;
  platform::Stdio stdin_mode = platform::Stdio::inherit;
  platform::Stdio stdout_mode = platform::Stdio::pipe;
  platform::Stdio stderr_mode = platform::Stdio::pipe;

  platform::Command command() const;
};

platform::Child spawn_with_home(std::string_view tool, const std::filesystem::path& home,
                                std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> extra_env);

struct HookCheckResult {
  std::string text;
  std::int32_t exit_code = -1;
};

HookCheckResult run_hook_check(std::string_view tool, const std::filesystem::path& home,
                               const std::string& session_id);

// ---- the listener's stream ----------------------------------------------------------------------

// What the listener has written so far: complete lines, each followed by one line feed.
class StreamCollector {
 public:
  // Starts reading `stdout_pipe` on a background thread; with `stamp_lines`, each line is
  // stamped with the moment it was read (the stamp is all it costs the reader).
  explicit StreamCollector(platform::PipeReader stdout_pipe, bool stamp_lines = false);
  std::string snapshot() const;
  // The text and the stamps of its lines, copied together (no stamps without `stamp_lines`).
  StampedLines stamped_snapshot() const;
  // Waits for the reader to end; its outcome is ignored.
  void join();

  struct Buffer;

 private:
  std::shared_ptr<Buffer> buffer_;
  runner::Thread reader_;
};

// Waits `settle` once, the only wait for the listener's setup, then reads info.json of the
// listener `label` once and returns its session id.
std::string discover_session_id(const std::filesystem::path& home, const std::string& label,
                                std::chrono::milliseconds settle);

// ---- the race -----------------------------------------------------------------------------------

// The race's pauses and windows, all taken on the test thread; deadlines are on the monotonic
// clock. A window ends early as it says, and can overrun by one poll interval.
struct RaceTiming {
  // After the listener has started, before info.json is read; never ends early.
  std::chrono::milliseconds settle{500};
  // After send has ended, before hook-check starts; never ends early.
  std::chrono::milliseconds after_send{50};
  // The wait for the token on either path, left as soon as a poll sees it.
  std::chrono::milliseconds delivery_window{2000};
  std::chrono::milliseconds delivery_poll{100};
  // The listener's time to end by itself after stop, left as soon as a poll sees it ended (or
  // the poll fails); a listener still running then is killed.
  std::chrono::milliseconds stop_grace{12000};
  std::chrono::milliseconds stop_poll{200};
};

// The race's pauses with the pause after send that PROBE_HOOK_CHECK_PAUSE_MS gives (unset: the
// 50 ms of RaceTiming). A value that is not a whole number of milliseconds from 0 to 10000
// panics, naming the variable and the value.
RaceTiming race_timing_from_environment();

// The program's own variables, checked on the main thread before its test runs
// (runner::EnvironmentCheck): a bad PROBE_HOOK_CHECK_PAUSE_MS ends the program there.
void check_environment();

// Non-overlapping occurrences of `token` in `text`, left to right.
std::size_t count_occurrences(std::string_view text, std::string_view token);

// The whole test body against the tool at `tool`, with the race's pauses and windows `timing`;
// with `timeline`, its timeline is appended to that file (timeline.hpp). Without one the race
// reads nothing of the listener's standard error and stamps nothing.
void run_race_test(const std::string& tool, const RaceTiming& timing = {},
                   const std::optional<std::filesystem::path>& timeline = std::nullopt);

}  // namespace duplex_probe
