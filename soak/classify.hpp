// What one run of the probe came to, from its JSON event lines (runner/protocol.hpp), its
// standard error and the way it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kind.hpp"

namespace soak {

// How a run ended: its exit code, or none when the soak ended it after its time limit.
struct RunEnd {
  std::optional<int> exit_code;
  bool timed_out = false;
  std::optional<int> signal;  // POSIX: the signal that ended it (its exit code is then -1)
};

// The kind of a run that wrote `out` and `err`. Of the probe's event lines on `out` it reads the
// test results (type "test", event "ok", "failed" or "ignored"); other lines, JSON or not, are
// passed over. A run passes when a test passed, none failed, and the probe exited 0. A failed
// test gives the text of its failure message (failure_text): the "message" member, else the
// reason, else the panic report in the captured "stdout" member (the line after "panicked at"),
// else one in `err` (a probe run with its output not captured).
Kind classify(std::string_view out, std::string_view err, const RunEnd& end);

// The captured output of the first failed test (its "stdout" member); empty without one.
std::string failed_test_output(std::string_view out);

// The number of tests a listing in the JSON format names (its "completed" line); nullopt when
// `out` holds no such listing.
std::optional<std::uint64_t> listed_test_count(std::string_view out);

// The first line of the message of a panic report in `output`: of the panic of thread `name`
// when there is one, else of the first panic; nullopt without any.
std::optional<std::string> panic_message(std::string_view output, std::string_view name);

// "exit status 3"; a POSIX end by a signal (-1) is "ended by signal 9 (SIGKILL)", or "ended by a
// signal" when `signal` does not tell which; a Windows status from 0x80000000 up (an exception
// such as 0xC0000005) is shown in hexadecimal.
std::string exit_status_text(int exit_code, std::optional<int> signal = std::nullopt);

}  // namespace soak
