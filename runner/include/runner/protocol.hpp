// What a test program of this runner and a program that runs it and reads its report (the soak)
// agree on: the arguments that ask for JSON event lines and for a listing, the variable that
// lets those arguments through, the members and words of the event lines that tell a test's
// result, the first line of a panic report, the prefix every equality failure shares, the exit
// status of a run that did not pass, and how the soak asks a run to end. The runner writes all
// of these and the soak reads them; both take them from here, so that neither side can change
// one alone.
#pragma once

#include <array>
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

}  // namespace runner::protocol
