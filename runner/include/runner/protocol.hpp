// What a test program of this runner and a program that runs it and reads its report (the soak)
// agree on: the arguments that ask for JSON event lines and for a listing, the variable that
// lets those arguments through, the members and words of the event lines that tell a test's
// result, the first line of a panic report, the prefix every equality failure shares, the exit
// status of a run that did not pass, and how the soak asks a run to end; and the race's own
// settings and the timeline it writes. The probe writes all of these and the soak reads them;
// both take them from here, so that neither side can change one alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner::protocol {

// The exit status of a program whose run did not pass, whose command line was refused or that
// stopped on an error; 0 means it passed.
inline constexpr int failure_exit_status = 101;

// `-Z unstable-options`, which the JSON format needs, is refused unless this variable is set (to
// any value).
inline constexpr const char* unstable_gate = "PROBE_ENABLE_UNSTABLE";

// On Windows, the variable that names the event by which the soak asks a run to end (a console
// signal cannot reach a probe on a console of its own); the probe then ends as a Ctrl-C ends
// it, after what it started is gone. On POSIX the soak asks with SIGTERM instead.
inline constexpr const char* end_request_variable = "PROBE_END_REQUEST";

// The arguments of a run that reports in JSON event lines, one line per event; a listing adds
// `list_arg`, and then ends with the line of the `suite` event `completed`, whose `tests`
// member counts the tests it listed.
inline constexpr std::array<std::string_view, 4> json_events_args = {"-Z", "unstable-options",
                                                                     "--format", "json"};
inline constexpr std::string_view list_arg = "--list";

// The members of an event line: each line is one JSON object.
namespace member {
inline constexpr std::string_view type = "type";    // what the event is about: test or suite
inline constexpr std::string_view event = "event";  // what happened
inline constexpr std::string_view name = "name";    // the test's name
// A test's captured output, with its panic report, when it did not pass (or output is shown).
inline constexpr std::string_view captured = "stdout";
inline constexpr std::string_view message = "message";  // a failure's own message
inline constexpr std::string_view reason = "reason";    // why a test failed without a message
inline constexpr std::string_view tests = "tests";      // the tests a listing counted
}  // namespace member

// The values of `type`.
namespace type {
inline constexpr std::string_view test = "test";
inline constexpr std::string_view suite = "suite";
}  // namespace type

// The values of `event` the result of a test has (type test), and the end of a listing (type
// suite).
namespace event {
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view ignored = "ignored";
inline constexpr std::string_view completed = "completed";
}  // namespace event

// A panic report starts on a line of its own,
//   thread '<name>' (<id>) panicked at <file>:<line>:<column>:
// and its message follows on the next lines. A test's report names the test's thread, which
// has the test's name.
inline constexpr std::string_view panic_thread_open = "thread '";
inline constexpr std::string_view panic_thread_close = "' (";
inline constexpr std::string_view panicked_at = " panicked at ";

inline std::string panic_report_first_line(std::string_view thread, std::uint64_t thread_id,
                                           std::string_view file, std::uint32_t line,
                                           std::uint32_t column) {
  return std::string(panic_thread_open) + std::string(thread) + std::string(panic_thread_close) +
         std::to_string(thread_id) + ")" + std::string(panicked_at) + std::string(file) + ":" +
         std::to_string(line) + ":" + std::to_string(column) + ":";
}

// The start of a failed equality's message: the prefix, the message, then the two values on
// lines of their own ("\n  left: <actual>\n right: <expected>").
inline constexpr std::string_view equality_failure_prefix = "assertion `left == right` failed: ";

// ---- the race's own settings and its timeline
// -----------------------------------------------------

// The pause between the end of send and the start of hook-check, in whole milliseconds from 0 to
// `max_hook_check_pause_ms`; unset, the race's own 50 ms. Any other value is a bad variable of
// the program, which ends it before anything runs (the panic report, failure_exit_status).
inline constexpr const char* hook_check_pause_variable = "PROBE_HOOK_CHECK_PAUSE_MS";
inline constexpr std::uint32_t max_hook_check_pause_ms = 10000;

// Set, the race appends its timeline to the file it names (created when missing): one JSON
// object per line, each with the time `t_ms` (milliseconds on the monotonic clock since the
// test body started, to the microsecond) and the `event`, in the order of their times, ending
// with `listener_stderr`; before it `verdict`, or `failed` where a step ended the test.
inline constexpr const char* timeline_variable = "PROBE_TIMELINE";

namespace timeline {

namespace member {
inline constexpr std::string_view t_ms = "t_ms";
inline constexpr std::string_view event = "event";
inline constexpr std::string_view session_id = "session_id";      // info_read
inline constexpr std::string_view exit_code = "exit_code";        // send_ended, hook_check_ended
inline constexpr std::string_view token = "token";                // hook_check_ended, stream_line
inline constexpr std::string_view by = "by";                      // window_left, listener_ended
inline constexpr std::string_view stream_count = "stream_count";  // verdict
inline constexpr std::string_view hook_count = "hook_count";      // verdict
inline constexpr std::string_view message = "message";            // failed: its first line
inline constexpr std::string_view text = "text";                  // listener_stderr
}  // namespace member

namespace event {
inline constexpr std::string_view home_created = "home_created";
inline constexpr std::string_view listener_started = "listener_started";
inline constexpr std::string_view info_read = "info_read";
inline constexpr std::string_view send_started = "send_started";
inline constexpr std::string_view send_ended = "send_ended";
inline constexpr std::string_view hook_check_started = "hook_check_started";
inline constexpr std::string_view hook_check_ended = "hook_check_ended";
// A line the collector took from the listener's output, stamped as it was read.
inline constexpr std::string_view stream_line = "stream_line";
inline constexpr std::string_view window_left = "window_left";
inline constexpr std::string_view stop_started = "stop_started";
inline constexpr std::string_view stop_ended = "stop_ended";
inline constexpr std::string_view listener_ended = "listener_ended";
inline constexpr std::string_view verdict = "verdict";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view listener_stderr = "listener_stderr";
}  // namespace event

// The values of `by`: what ended the delivery window, and how the listener ended.
namespace by {
inline constexpr std::string_view stream = "stream";
inline constexpr std::string_view hook = "hook";
inline constexpr std::string_view deadline = "deadline";
inline constexpr std::string_view itself = "itself";
inline constexpr std::string_view kill = "kill";
}  // namespace by

// At most this much of the listener's standard error goes into `listener_stderr`.
inline constexpr std::size_t listener_stderr_limit = 64 * 1024;

}  // namespace timeline

}  // namespace runner::protocol
