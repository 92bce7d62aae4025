// The race test against the stand-in quill and each of its fault modes, its fixture, its
// stream collector and its failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "abnormal_end.hpp"
#include "capture.hpp"
#include "duplex_probe.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace fs = std::filesystem;
using namespace duplex_probe;
using selftest::eventually;
using selftest::on_windows;
using selftest::program_path;

namespace {

const std::string standin = SELFTEST_STANDIN;

std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs `body`, which must panic, and returns the panic's message. Panic reports go to a
// capture buffer instead of the test log.
template <typename Body>
std::optional<std::string> panic_message(Body body) {
  const runner::CaptureScope capture(runner::make_capture_buffer());
  try {
    body();
  } catch (const runner::Panic& p) {
    return p.message;
  }
  return std::nullopt;
}

// Each test gets its own temporary directory as the system's, so what a run leaves behind
// shows, its own stand-in fault mode, and its own file of the stand-in's timed events, kept
// outside that directory.
class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("QUILL_STANDIN_EVENTS", platform::utf8_from_path(events_dir_ / "events"));
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      saved_.emplace_back(name, platform::valid_text(platform::get_env(name)));
      platform::set_env(name, platform::utf8_from_path(temp_));
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) platform::set_env(name, value);
    platform::set_env("QUILL_STANDIN_FAULT", std::nullopt);
    platform::set_env("QUILL_STANDIN_LIFETIME_MS", std::nullopt);
    platform::set_env("QUILL_STANDIN_EVENTS", std::nullopt);
  }

  // A failure before the shutdown leaves the listener running; a short lifetime keeps it from
  // holding pipes open long after the test (under Wine, the test runner's own).
  static std::optional<std::string> race_failure(const std::string& fault,
                                                 const char* listener_lifetime_ms = "6000",
                                                 const RaceTiming& timing = {}) {
    platform::set_env("QUILL_STANDIN_FAULT",
                      fault.empty() ? std::nullopt : std::optional<std::string>(fault));
    platform::set_env("QUILL_STANDIN_LIFETIME_MS", listener_lifetime_ms);
    return panic_message([&] { run_race_test(standin, timing); });
  }

  bool temp_is_empty() const { return fs::is_empty(temp_); }

  // The wall-clock milliseconds of each of the stand-in's "<event> <ms>" lines.
  std::vector<long long> event_times(std::string_view event) const {
    std::ifstream file(events_dir_ / "events", std::ios::binary);
    std::vector<long long> times;
    for (std::string line; std::getline(file, line);) {
      if (line.size() > event.size() && line.starts_with(event) && line[event.size()] == ' ') {
        times.push_back(std::stoll(line.substr(event.size() + 1)));
      }
    }
    return times;
  }

  // The time of the event's one line; nullopt unless it was recorded exactly once.
  std::optional<long long> event_ms(std::string_view event) const {
    const auto times = event_times(event);
    return times.size() == 1 ? std::optional(times.front()) : std::nullopt;
  }

  // Both made before the system's temporary directory becomes `temp_`.
  selftest::TempDir events_dir_{"race-events-"};
  selftest::TempDir temp_{"race-test-"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- passing runs ------------------------------------------------------------------------------
TEST_F(RaceTest, PassesAndRemovesItsHome) {
  EXPECT_EQ(race_failure(""), std::nullopt);
  EXPECT_TRUE(temp_is_empty());
}

// Modes in which the tool still keeps its promise, in unusual ways.
class PassingFault : public RaceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PassingFault, Passes) { EXPECT_EQ(race_failure(GetParam()), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(Modes, PassingFault,
                         ::testing::Values("hold_until_stop",    // delivered at stop, still counted
                                           "hook_only",          // only hook-check delivers
                                           "crlf",               // CR LF and empty lines
                                           "hook_stderr_flood",  // 1 MiB on hook-check's stderr
                                           "listen_stderr_32k",  // 32 KiB on the listener's
                                                                 // unread stderr
                                           "quoted_session",     // id verbatim in both places
                                           "info_400ms",         // set up late, within the 500 ms
                                           "slow_end"));         // ends 200 ms after its last
                                                                 // event

// Waits are timed on a monotonic clock, the events on the wall clock, in whole milliseconds: the
// two may part by a few milliseconds over seconds.
constexpr long long clock_tolerance_ms = 100;

long long wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// hook-check starts no sooner than the pause after send has ended: 50 ms, or the pause the race
// is given.
struct AfterSendCase {
  const char* name;
  std::optional<std::chrono::milliseconds> pause;  // nullopt: the race's own
  long long expected_ms;
};
std::ostream& operator<<(std::ostream& os, const AfterSendCase& c) { return os << c.name; }

class PauseAfterSend : public RaceTest, public ::testing::WithParamInterface<AfterSendCase> {};

TEST_P(PauseAfterSend, HookCheckStartsNoSoonerAfterSendEnded) {
  RaceTiming timing;
  if (GetParam().pause) timing.after_send = *GetParam().pause;
  EXPECT_EQ(race_failure("", "6000", timing), std::nullopt);
  const auto send_ended = event_ms("send ended");
  const auto hook_started = event_ms("hook-check started");
  ASSERT_TRUE(send_ended && hook_started);
  // Both on the wall clock in whole milliseconds, each cut: the pause may show 1 ms short.
  EXPECT_GE(*hook_started - *send_ended, GetParam().expected_ms - 1);
}

INSTANTIATE_TEST_SUITE_P(Pauses, PauseAfterSend,
                         ::testing::Values(AfterSendCase{"fifty_milliseconds", std::nullopt, 50},
                                           AfterSendCase{"as_given", std::chrono::milliseconds(400),
                                                         400}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The settle pause is the race's to take: given longer, it waits out an info.json that comes
// 600 ms after the listener's start, which the 500 ms refuse
// (LateInfoFailsAndItsListenerLeavesNoHomeBehind).
TEST_F(RaceTest, GivenALongerSettleALateInfoJsonPasses) {
  RaceTiming timing;
  timing.settle = std::chrono::milliseconds(2000);
  EXPECT_EQ(race_failure("info_late", "6000", timing), std::nullopt);
}

// The listener gets 12 s after stop to end by itself. One that takes 3 s of them is waited for,
// not killed: its own end is in the stand-in's events.
TEST_F(RaceTest, ListenerEndingThreeSecondsAfterStopIsWaitedFor) {
  EXPECT_EQ(race_failure("slow_stop"), std::nullopt);
  const auto stop_ended = event_ms("stop ended");
  const auto listener_ended = event_ms("listener ended");
  ASSERT_TRUE(stop_ended && listener_ended);
  EXPECT_GE(*listener_ended - *stop_ended, 3000 - clock_tolerance_ms);
}

// One that never ends is killed once the 12 s after stop have passed, not earlier: the race
// ends only after the kill, and the listener never recorded an end of its own.
TEST_F(RaceTest, SlowStopIgnoredListenerIsKilledAfterGrace) {
  EXPECT_EQ(race_failure("ignore_stop", "60000"), std::nullopt);
  const long long race_ended = wall_clock_ms();
  const auto stop_ended = event_ms("stop ended");
  ASSERT_TRUE(stop_ended);
  EXPECT_GE(race_ended - *stop_ended, 12000 - clock_tolerance_ms);
  EXPECT_TRUE(event_times("listener ended").empty());
}

#ifndef _WIN32
// A probe started from a background job of a shell inherits SIGINT and SIGQUIT ignored, and
// code around it may block signals or leave descriptors open without close-on-exec. None of it
// reaches quill: the stand-in refuses every such start.
TEST_F(RaceTest, PassesWhenStartedWithSignalsIgnoredOrBlockedAndADescriptorOpen) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_NE(inherited, -1);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_quit {};
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  const auto failure = race_failure("");

  ::close(inherited);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(failure, std::nullopt);
}
#endif

// ---- the delivery window ------------------------------------------------------------------------

// The stand-in's record of when hook-check ended and when stop started spans the delivery window
// plus the start of stop. With no token anywhere the window runs its whole 2 s; with the token
// on either path it is left on its first pass, well before that.
struct WindowCase {
  const char* name;
  const char* fault;
  bool passes;
  bool whole_window;
};
std::ostream& operator<<(std::ostream& os, const WindowCase& c) { return os << c.name; }

class DeliveryWindow : public RaceTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(DeliveryWindow, LastsTwoSecondsUnlessTheTokenHasShown) {
  const WindowCase& c = GetParam();
  const auto failure = race_failure(c.fault);
  EXPECT_EQ(failure.has_value(), !c.passes) << failure.value_or("");
  const auto hook_ended = event_ms("hook-check ended");
  const auto stop_started = event_ms("stop started");
  ASSERT_TRUE(hook_ended && stop_started);
  const long long gap = *stop_started - *hook_ended;
  RecordProperty("gap_ms", std::to_string(gap));
  if (c.whole_window) {
    EXPECT_GE(gap, 2000);
  } else {
    // Starting stop under a busy Wine can take half a second; a whole window takes 2 s.
    EXPECT_LT(gap, 1500);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeliveryWindow,
    ::testing::Values(WindowCase{"nothing_delivered", "nobody_delivers", false, true},
                      WindowCase{"stream_delivers", "", true, false},
                      WindowCase{"hook_check_delivers", "hook_only", true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- failing runs ------------------------------------------------------------------------------
std::string invariant_text(int stream_count, int hook_count) {
  return "assertion `left == right` failed: exactly-once invariant violated: stream_count=" +
         std::to_string(stream_count) + " hook_count=" + std::to_string(hook_count) +
         " (expected total=1)\nstream stdout: ";
}

std::string total_suffix(int total) { return "\n  left: " + std::to_string(total) + "\n right: 1"; }

TEST_F(RaceTest, BothPathsDeliveringFailsWithBothOutputs) {
  const auto message = race_failure("both");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind(invariant_text(1, 1) + "\"RACE_TOKEN_body_", 0), 0u) << *message;
  EXPECT_NE(message->find("\\n\"\nhook stdout: \"RACE_TOKEN_body_"), std::string::npos) << *message;
  EXPECT_TRUE(message->ends_with(total_suffix(2))) << *message;
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(RaceTest, NoDeliveryFailsWithEmptyOutputsQuoted) {
  const auto message = race_failure("nobody_delivers");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, invariant_text(0, 0) + "\"\"\nhook stdout: \"\"" + total_suffix(0));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(RaceTest, TwiceStreamedFails) {
  const auto message = race_failure("twice");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind(invariant_text(2, 0), 0), 0u) << *message;
  EXPECT_TRUE(message->ends_with("\nhook stdout: \"\"" + total_suffix(2))) << *message;
}

TEST_F(RaceTest, InvalidUtf8EndsCollectionSoTheStreamCountsZero) {
  const auto message = race_failure("invalid_utf8");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind(invariant_text(0, 0), 0), 0u) << *message;
  EXPECT_EQ(message->find("RACE_TOKEN"), std::string::npos) << *message;
}

TEST_F(RaceTest, FailingSendShowsItsStderr) {
  const auto message = race_failure("send_fails");
  ASSERT_TRUE(message);
  const std::string head = "assertion `left == right` failed: send must exit 0; stderr: ";
  EXPECT_EQ(message->rfind(head, 0), 0u) << *message;
  EXPECT_GT(message->size(), head.size() + std::string("\n  left: 1\n right: 0").size());
  EXPECT_TRUE(message->ends_with("\n  left: 1\n right: 0")) << *message;
}

// Whether `message` is `expected`, or, when `expected` ends with "…", begins with what comes
// before it and goes on after that.
::testing::AssertionResult reads_as(const std::optional<std::string>& message,
                                    std::string expected) {
  if (!message) return ::testing::AssertionFailure() << "no failure";
  const std::string_view ellipsis = "…";
  bool matches = *message == expected;
  if (expected.ends_with(ellipsis)) {
    expected.resize(expected.size() - ellipsis.size());
    matches = message->starts_with(expected) && message->size() > expected.size();
  }
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << *message << "\" is not \"" << expected << "\"";
}

struct FailureCase {
  const char* fault;
  const char* expected;  // the whole message, or its beginning when it ends with "…"
};

class FailingFault : public RaceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingFault, FailsWithItsText) {
  EXPECT_TRUE(reads_as(race_failure(GetParam().fault), GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FailingFault,
    ::testing::Values(
        FailureCase{"hook_exit3",
                    "assertion `left == right` failed: hook-check must always exit 0\n"
                    "  left: 3\n right: 0"},
        FailureCase{"info_not_json", "info.json parse: …"},
        FailureCase{"info_trailing_text", "info.json parse: …"},
        FailureCase{"session_not_string", "session_id field missing"},
        FailureCase{"info_not_object", "session_id field missing"}),
    [](const auto& param_info) { return std::string(param_info.param.fault); });

// The listener that the failure leaves running was to write info.json after the home had been
// removed; it must not bring the home back.
TEST_F(RaceTest, LateInfoFailsAndItsListenerLeavesNoHomeBehind) {
  const auto message = race_failure("info_late");
  ASSERT_TRUE(message);
  const std::string head = "info.json missing: ";
  EXPECT_EQ(message->rfind(head, 0), 0u) << *message;
  EXPECT_GT(message->size(), head.size());
  EXPECT_TRUE(eventually([&] { return event_ms("listener ended").has_value(); }));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(RaceTest, MissingToolFailsToSpawn) {
  const auto message = panic_message([] { run_race_test(program_path("no_such_quill")); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind("spawn failed: ", 0), 0u) << *message;
  EXPECT_TRUE(temp_is_empty());
}

// ---- file and process errors ---------------------------------------------------------------

// Each error a failure text shows names its real cause: the operation, the path, and the
// message the platform itself has for the code the failing call left, with that code.
struct FileErrorCase {
  const char* name;
  int code;  // the system's code the failing call leaves
};
std::ostream& operator<<(std::ostream& os, const FileErrorCase& c) { return os << c.name; }

class FileError : public RaceTest, public ::testing::WithParamInterface<FileErrorCase> {
 protected:
  static int code() { return GetParam().code; }

  // The system's message for the code, the name filled into its place for one, and the code.
  static std::string cause(std::string_view subject) {
    std::string message = platform::os_category().message(code());
    if (const auto place = message.find("%1"); place != std::string::npos) {
      message.replace(place, 2, subject);
    }
    return ": " + message + " (os error " + std::to_string(code()) + ")";
  }
};

TEST_P(FileError, NamesItsRealCause) {
  const std::string name = GetParam().name;
  std::optional<std::string> message;
  std::string expected_start;
  std::string expected_end;
  if (name == "info_json_is_a_directory") {
    // Opening a directory is refused on Windows; on POSIX the open works and the read fails.
    message = race_failure("info_dir");
    expected_start = std::string("info.json missing: ") + (on_windows ? "open " : "read ");
    expected_end = "info.json" + cause("");
  } else if (name == "temporary_directory_cannot_be_written") {
    const fs::path not_a_directory = temp_ / "not_a_directory";
    platform::write_file(not_a_directory, "a file");
    for (const auto& [variable, value] : saved_) {
      platform::set_env(variable, platform::utf8_from_path(not_a_directory));
    }
    message = race_failure("");
    expected_start = generic_error_text() + ": create temporary directory " +
                     platform::utf8_from_path(not_a_directory / "duplex_probe-");
    expected_end = cause("");
  } else {
    const fs::path tool = temp_ / "quill.exe";
    platform::write_file(tool, "not a program\n");
    fs::permissions(tool, fs::perms::owner_all);
    const std::string tool_text = platform::utf8_from_path(tool);
    message = panic_message([&] { run_race_test(tool_text); });
    expected_start = "spawn failed: spawn " + tool_text;
    expected_end = tool_text + cause(tool_text);
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind(expected_start, 0), 0u) << *message;
  EXPECT_TRUE(message->ends_with(expected_end)) << *message << "\nexpected end: " << expected_end;
}

// The codes each system gives for these causes.
#ifdef _WIN32
constexpr int reading_a_directory = ERROR_ACCESS_DENIED;
constexpr int directory_below_a_file = ERROR_PATH_NOT_FOUND;
constexpr int not_a_program = ERROR_BAD_EXE_FORMAT;
#else
constexpr int reading_a_directory = EISDIR;
constexpr int directory_below_a_file = ENOTDIR;
constexpr int not_a_program = ENOEXEC;
#endif

INSTANTIATE_TEST_SUITE_P(Cases, FileError,
                         ::testing::Values(FileErrorCase{"info_json_is_a_directory",
                                                         reading_a_directory},
                                           FileErrorCase{"temporary_directory_cannot_be_written",
                                                         directory_below_a_file},
                                           FileErrorCase{"tool_is_a_text_file", not_a_program}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the timeline ------------------------------------------------------------------------------

// Each test writes its timeline into a file of its own, outside the system's temporary
// directory of the test, which must stay empty.
class TimelineTest : public RaceTest {
 protected:
  std::optional<std::string> timed_race(
      const std::string& fault, const std::vector<std::pair<const char*, const char*>>& env = {},
      const RaceTiming& timing = {}) {
    for (const auto& [name, value] : env) platform::set_env(name, value);
    platform::set_env("QUILL_STANDIN_FAULT",
                      fault.empty() ? std::nullopt : std::optional<std::string>(fault));
    platform::set_env("QUILL_STANDIN_LIFETIME_MS", "6000");
    auto failure = panic_message([&] { run_race_test(standin, timing, timeline_path()); });
    for (const auto& [name, value] : env) platform::set_env(name, std::nullopt);
    return failure;
  }

  fs::path timeline_path() const { return events_dir_ / "timeline.jsonl"; }

  // The timeline's lines, each one JSON object.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> parsed;
    std::ifstream file(timeline_path(), std::ios::binary);
    for (std::string line; std::getline(file, line);) {
      if (line != "earlier line") parsed.push_back(nlohmann::json::parse(line));
    }
    return parsed;
  }

  // The events in their order, the stream's lines left out.
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const nlohmann::json& line : lines()) {
      if (line["event"] != "stream_line") names.push_back(line["event"].get<std::string>());
    }
    return names;
  }

  // The line of the one event `name`; fails the test unless there is exactly one.
  nlohmann::json event(std::string_view name) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& line : lines()) {
      if (line["event"] == name) found.push_back(line);
    }
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? nlohmann::json::object() : found.front();
  }

  // The stream lines that hold the token.
  std::vector<nlohmann::json> token_lines() const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& line : lines()) {
      if (line["event"] == "stream_line" && line["token"] == true) found.push_back(line);
    }
    return found;
  }
};

const std::vector<std::string> passing_events = {
    "home_created",       "listener_started", "info_read",      "send_started", "send_ended",
    "hook_check_started", "hook_check_ended", "window_left",    "stop_started", "stop_ended",
    "listener_ended",     "verdict",          "listener_stderr"};

// The file is appended to; its lines come in the order of their times, microsecond stamps from
// the start of the test body; the token's one stream line comes after send started.
TEST_F(TimelineTest, PassingRunHasEveryMomentInOrderAfterWhatTheFileHeld) {
  platform::write_file(timeline_path(), "earlier line\n");
  EXPECT_EQ(timed_race(""), std::nullopt);
  EXPECT_TRUE(read_bytes(timeline_path()).starts_with("earlier line\n"));
  EXPECT_EQ(events(), passing_events);
  double last = 0;
  for (const nlohmann::json& line : lines()) {
    const double t = line["t_ms"].get<double>();
    EXPECT_GE(t, last) << line;
    last = t;
  }
  // To the microsecond: as written, at most three decimals.
  std::istringstream written(read_bytes(timeline_path()));
  for (std::string line; std::getline(written, line);) {
    if (line == "earlier line") continue;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\{"t_ms":[0-9]+(\.[0-9]{1,3})?,"event":")")))
        << line;
  }
  EXPECT_EQ(event("send_ended")["exit_code"], 0);
  EXPECT_EQ(event("hook_check_ended")["exit_code"], 0);
  EXPECT_EQ(event("hook_check_ended")["token"], false);
  EXPECT_EQ(event("window_left")["by"], "stream");
  EXPECT_EQ(event("listener_ended")["by"], "itself");
  EXPECT_EQ(event("verdict")["stream_count"], 1);
  EXPECT_EQ(event("verdict")["hook_count"], 0);
  EXPECT_EQ(event("listener_stderr")["text"], "");
  EXPECT_TRUE(event("info_read")["session_id"].get<std::string>().starts_with("sess-"));
  const auto token = token_lines();
  ASSERT_EQ(token.size(), 1u);
  EXPECT_GT(token[0]["t_ms"].get<double>(), event("send_started")["t_ms"].get<double>());
  EXPECT_TRUE(temp_is_empty());
}

// A failing step writes its failure's first line and everything before it: the timeline ends
// where the run ended, then the listener's standard error, taken without waiting.
struct TimedFailure {
  const char* name;
  const char* fault;
  std::vector<std::string> last_events;  // the timeline's last events, stream lines left out
  const char* message_start;             // of the failed line
  const char* listener_stderr;
  const char* step = nullptr;  // an event whose members tell how the step went, if any
  nlohmann::json members = nlohmann::json::object();
};
std::ostream& operator<<(std::ostream& os, const TimedFailure& c) { return os << c.name; }

class TimedFailingStep : public TimelineTest, public ::testing::WithParamInterface<TimedFailure> {};

TEST_P(TimedFailingStep, EndsWithTheFailureWhereTheRunEnded) {
  const TimedFailure& c = GetParam();
  const auto failure = timed_race(c.fault);
  ASSERT_TRUE(failure);
  const std::vector<std::string> all = events();
  ASSERT_GE(all.size(), c.last_events.size());
  EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(c.last_events.size()),
                                     all.end()),
            c.last_events);
  EXPECT_EQ(all.front(), "home_created");
  const std::string message = event("failed")["message"].get<std::string>();
  EXPECT_EQ(message, failure->substr(0, failure->find('\n')));
  EXPECT_TRUE(message.starts_with(c.message_start)) << message;
  EXPECT_EQ(event("listener_stderr")["text"], c.listener_stderr);
  if (c.step == nullptr) return;
  const nlohmann::json step = event(c.step);
  for (const auto& [name, value] : c.members.items()) EXPECT_EQ(step[name], value) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TimedFailingStep,
    ::testing::Values(
        TimedFailure{"send_refused",
                     "send_fails",
                     {"info_read", "send_started", "send_ended", "failed", "listener_stderr"},
                     "assertion `left == right` failed: send must exit 0; stderr: quill: send "
                     "refused",
                     "",
                     "send_ended",
                     {{"exit_code", 1}}},
        TimedFailure{
            "hook_check_exit_3",
            "hook_exit3",
            {"send_ended", "hook_check_started", "hook_check_ended", "failed", "listener_stderr"},
            "assertion `left == right` failed: hook-check must always exit 0",
            "",
            "hook_check_ended",
            {{"exit_code", 3}, {"token", false}}},
        TimedFailure{"info_json_late",
                     "info_late",
                     {"home_created", "listener_started", "failed", "listener_stderr"},
                     "info.json missing: ",
                     ""},
        // The listener's own word, which only its standard error has.
        TimedFailure{"listener_refuses_to_start",
                     "bogus",
                     {"home_created", "listener_started", "failed", "listener_stderr"},
                     "info.json missing: ",
                     "quill: unknown QUILL_STANDIN_FAULT value 'bogus'\n"},
        TimedFailure{"both_deliver",
                     "both",
                     {"stop_ended", "listener_ended", "verdict", "failed", "listener_stderr"},
                     "assertion `left == right` failed: exactly-once invariant violated: "
                     "stream_count=1 hook_count=1",
                     "",
                     "verdict",
                     {{"stream_count", 1}, {"hook_count", 1}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The racy stand-in's listener delivers a second after send, while hook-check, which printed
// the message at once, waits three seconds before taking it: the token's stream line falls
// between hook-check's start and end.
TEST_F(TimelineTest, RacyDoubleDeliveryShowsTheStreamLineWithinHookCheck) {
  const auto failure = timed_race(
      "racy", {{"QUILL_STANDIN_RACE_MS", "1000"}, {"QUILL_STANDIN_RACE_GAP_MS", "3000"}});
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("stream_count=1 hook_count=1"), std::string::npos) << *failure;
  const auto token = token_lines();
  ASSERT_EQ(token.size(), 1u);
  const double at = token[0]["t_ms"].get<double>();
  EXPECT_GT(at, event("hook_check_started")["t_ms"].get<double>());
  EXPECT_LT(at, event("hook_check_ended")["t_ms"].get<double>());
  EXPECT_EQ(event("hook_check_ended")["token"], true);
  EXPECT_EQ(event("verdict")["stream_count"], 1);
  EXPECT_EQ(event("verdict")["hook_count"], 1);
}

// A file that cannot be opened for appending ends the test before anything of the race, with
// the variable, the path and the system's reason.
TEST_F(TimelineTest, PathThatCannotBeOpenedFailsBeforeTheHomeIsMade) {
  const fs::path path = events_dir_ / "missing" / "timeline.jsonl";
  const auto failure = panic_message([&] { run_race_test(standin, {}, path); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("PROBE_TIMELINE: open for appending " +
                                   platform::utf8_from_path(path) + ": "))
      << *failure;
  EXPECT_TRUE(failure->ends_with(")")) << *failure;  // "(os error N)"
  EXPECT_TRUE(temp_is_empty());
  EXPECT_FALSE(fs::exists(path));
}

// ---- the pause after send ----------------------------------------------------------------------

// PROBE_HOOK_CHECK_PAUSE_MS replaces the 50 ms; both ends are taken, one beyond either end is
// refused, and so is anything but a whole number.
struct PauseSetting {
  const char* name;
  std::optional<const char*> value;
  std::optional<long long> pause_ms;  // nullopt: refused
};
std::ostream& operator<<(std::ostream& os, const PauseSetting& c) { return os << c.name; }

class HookCheckPause : public ::testing::TestWithParam<PauseSetting> {
 protected:
  void TearDown() override { platform::set_env("PROBE_HOOK_CHECK_PAUSE_MS", std::nullopt); }
};

TEST_P(HookCheckPause, ReplacesTheFiftyMillisecondsOrIsRefused) {
  const PauseSetting& c = GetParam();
  platform::set_env("PROBE_HOOK_CHECK_PAUSE_MS",
                    c.value ? std::optional<std::string>(*c.value) : std::nullopt);
  RaceTiming timing;
  const auto failure = panic_message([&] { timing = race_timing_from_environment(); });
  if (c.pause_ms) {
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(timing.after_send.count(), *c.pause_ms);
  } else {
    EXPECT_EQ(failure, std::string("PROBE_HOOK_CHECK_PAUSE_MS is `") + *c.value +
                           "`, should be a whole number of milliseconds from 0 to 10000.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, HookCheckPause,
    ::testing::Values(PauseSetting{"unset", std::nullopt, 50}, PauseSetting{"zero", "0", 0},
                      PauseSetting{"largest", "10000", 10000},
                      PauseSetting{"one_beyond_the_largest", "10001", std::nullopt},
                      PauseSetting{"negative", "-1", std::nullopt},
                      PauseSetting{"empty", "", std::nullopt},
                      PauseSetting{"with_a_unit", "50ms", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A bad value ends the program before its test runs, as a bad variable of the runner does.
TEST(HookCheckPauseProgram, BadValueEndsTheProgramBeforeItsTestRuns) {
  platform::Command command{SELFTEST_PROBE, {}};
  command.env = {{"PROBE_HOOK_CHECK_PAUSE_MS", "10001"}};
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  const platform::Output result = platform::Child::spawn(command).wait_with_output();
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("thread 'main'"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("PROBE_HOOK_CHECK_PAUSE_MS is `10001`"), std::string::npos)
      << result.err;
}

// ---- the isolated home ----------------------------------------------------------------------

TEST(IsolatedHome, SeedsExactBytesAndRemovesItself) {
  fs::path path;
  {
    const IsolatedHome home(R"(C:\tools\quill.exe)");
    path = home.path();
    EXPECT_EQ(
        read_bytes(path / ".razovi" / "settings.json"),
        R"({"env":{"QUILL":"C:/tools/quill.exe","LIVE":"C:/tools/quill.exe live"},"hooks":{}})");
    EXPECT_EQ(read_bytes(path / ".razovi" / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
    EXPECT_EQ(live_agent_ids_text.size(), 25u);
    EXPECT_FALSE(fs::exists(path / ".nib"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(IsolatedHome, PathWithoutBackslashesIsInsertedUnchanged) {
  EXPECT_EQ(settings_text("/opt/quill"),
            R"({"env":{"QUILL":"/opt/quill","LIVE":"/opt/quill live"},"hooks":{}})");
}

// ---- session discovery -------------------------------------------------------------------------

// What the one read of info.json makes of each content: the session id, or the failure. Cases
// write the file themselves, so no settle pause is needed.
struct DiscoveryCase {
  const char* name;
  std::optional<std::string_view> info;  // nullopt: there is no info.json
  std::string expected;  // "session <id>", or the failure text (see reads_as) with <path> for
                         // the file's path
};
std::ostream& operator<<(std::ostream& os, const DiscoveryCase& c) { return os << c.name; }

class SessionDiscovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(SessionDiscovery, ReadsTheSessionIdOrSaysWhyNot) {
  const DiscoveryCase& c = GetParam();
  const selftest::TempDir home("session-test-");
  const fs::path info_path = home / ".nib" / "inkwell" / "agent" / "info.json";
  platform::create_directories(info_path.parent_path());
  if (c.info) platform::write_file(info_path, *c.info);

  std::optional<std::string> session;
  std::optional<std::string> message =
      panic_message([&] { session = discover_session_id(home, "agent", {}); });
  if (session) message = "session " + *session;
  std::string expected = c.expected;
  if (const auto at = expected.find("<path>"); at != std::string::npos) {
    expected.replace(at, std::string_view("<path>").size(), platform::utf8_from_path(info_path));
  }
  EXPECT_TRUE(reads_as(message, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Contents, SessionDiscovery,
    ::testing::Values(
        DiscoveryCase{"string_id", R"({"session_id":"s-1"})", "session s-1"},
        DiscoveryCase{"extra_members_and_white_space",
                      " \r\n{ \"pid\": 7,\t\"session_id\" : \"a\\\"b\\\\c\" , \"x\": [] }\n",
                      "session a\"b\\c"},
        DiscoveryCase{"no_file", std::nullopt, "info.json missing: open <path>: …"},
        // The first invalid byte: 0xFF after the 15 bytes of {"session_id":" in 18 bytes.
        DiscoveryCase{"invalid_byte", "{\"session_id\":\"\xFF\"}",
                      "info.json missing: read <path>: not valid UTF-8 (the first invalid "
                      "sequence at byte offset 15 of 18)"},
        // A character cut short by the end of the file: its first byte is the offset.
        DiscoveryCase{"cut_short_at_the_end", "{}\xE2\x82",
                      "info.json missing: read <path>: not valid UTF-8 (the first invalid "
                      "sequence at byte offset 2 of 4)"},
        DiscoveryCase{"trailing_text", R"({"session_id":"s-1"} x)", "info.json parse: …"},
        DiscoveryCase{"number_id", R"({"session_id":42})", "session_id field missing"},
        DiscoveryCase{"no_id", R"({"id":"s-1"})", "session_id field missing"},
        DiscoveryCase{"array_at_top", R"([{"session_id":"s-1"}])", "session_id field missing"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- labels and counting -----------------------------------------------------------------------
TEST(UniqueLabel, IsPrefixProcessIdAndNanoseconds) {
  const std::string label = unique_label("duplex_probe");
  const std::string head = "duplex_probe_" + std::to_string(platform::current_process_id()) + "_";
  ASSERT_EQ(label.rfind(head, 0), 0u) << label;
  const std::string nanos = label.substr(head.size());
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(nanos[0], '0');
  EXPECT_GT(nanos.size(), 18u);  // nanoseconds since 1970 have 19 digits these days
}

TEST(CountOccurrences, CountsNonOverlappingLeftToRight) {
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(count_occurrences("x TOKEN y TOKEN", "TOKEN"), 2u);
  EXPECT_EQ(count_occurrences("", "TOKEN"), 0u);
  EXPECT_EQ(count_occurrences("RACE_TOKEN_body_1_2\n", "RACE_TOKEN_body_1_2"), 1u);
}

// ---- the stream collector ----------------------------------------------------------------------
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

// Collects what a child writes, to its end.
std::string collect(std::string_view bytes) {
  platform::Command command{program_path("emit"), {hex(bytes)}};
  command.stdout_mode = platform::Stdio::pipe;
  platform::Child child = platform::Child::spawn(command);
  StreamCollector collector(*child.take_stdout());
  (void)child.wait();  // what it wrote is the result, not its status
  collector.join();
  return collector.snapshot();
}

TEST(StreamCollector, KeepsWholeLinesEachEndedByOneLineFeed) {
  EXPECT_EQ(collect("one\r\ntwo\nthree"), "one\ntwo\nthree\n");
  EXPECT_EQ(collect("\n"), "\n");
  EXPECT_EQ(collect("a\r\r\n"), "a\r\n");
  EXPECT_EQ(collect(""), "");
}

TEST(StreamCollector, InvalidUtf8EndsCollection) {
  EXPECT_EQ(collect("before\n\xff\xfe\nRACE_TOKEN\n"), "before\n");
}

TEST(StreamCollector, LinesLongerThanTheReadBufferStayWhole) {
  // Longer than the 8 KiB read buffer; its hex form must still fit a Windows command line.
  const std::string line(9000, 'x');
  EXPECT_EQ(collect(line + "\nend"), line + "\nend\n");
}

// ---- failure texts -----------------------------------------------------------------------------
TEST(FailureTexts, FourShapes) {
  EXPECT_EQ(panic_message([] { step_failed("spawn send failed", "boom (os error 2)"); }),
            "spawn send failed: boom (os error 2)");
  EXPECT_EQ(panic_message([] { value_missing("deliver stdin missing"); }), "deliver stdin missing");
  EXPECT_EQ(panic_message([] { step_failed("disk full"); }), generic_error_text() + ": disk full");
  EXPECT_EQ(panic_message([] { value_missing(); }), generic_absence_text());
  EXPECT_EQ(
      panic_message([] { require_equal(3, 0, "hook-check must always exit 0"); }),
      "assertion `left == right` failed: hook-check must always exit 0\n  left: 3\n right: 0");
  EXPECT_EQ(panic_message([] { require_equal(0, 0, "never shown"); }), std::nullopt);
}

TEST(FailureTexts, StepsNoToolReaches) {
  // Texts of failures no tool behaviour can provoke, in the shapes the steps use them.
  EXPECT_EQ(panic_message([] { step_failed("wait send failed", "interrupted"); }),
            "wait send failed: interrupted");
  EXPECT_EQ(panic_message([] { step_failed("failed to spawn thread", "out of threads"); }),
            "failed to spawn thread: out of threads");
  EXPECT_EQ(panic_message([] { value_missing("stream child stdout missing"); }),
            "stream child stdout missing");
}

// ---- the registration --------------------------------------------------------------------------
TEST(Registration, DescriptorPointsAtTheTestFunctionName) {
  ASSERT_EQ(tests().size(), 1u);
  const runner::TestDescriptor& desc = tests()[0];
  EXPECT_EQ(desc.name, "stream_and_hook_check_deliver_exactly_once");
  EXPECT_EQ(desc.kind, runner::TestKind::integration);
  EXPECT_FALSE(desc.ignore);
  EXPECT_FALSE(desc.ignore_message);
  EXPECT_EQ(desc.should_panic.mode, runner::ShouldPanic::Mode::no);
  EXPECT_NE(desc.test, nullptr);
  EXPECT_EQ(desc.bench, nullptr);
  EXPECT_EQ(desc.source_path, "tests\\duplex_probe.cpp");

  std::string relative(desc.source_path);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::ifstream source(fs::path(SELFTEST_SOURCE_DIR) / relative);
  std::string line;
  for (std::uint32_t n = 0; n < desc.start_line && std::getline(source, line); ++n) {
  }
  ASSERT_EQ(desc.start_line, desc.end_line);
  ASSERT_GE(line.size(), desc.end_col - 1);
  EXPECT_EQ(line.substr(desc.start_col - 1, desc.end_col - desc.start_col), desc.name) << line;
  EXPECT_EQ(desc.end_col - desc.start_col, 42u);
}

}  // namespace
