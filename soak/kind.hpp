// Kinds of runs: what runs that ended the same way have in common, each kind a row of the soak's
// table. A kind is a class (passed, failed, no result, timed out) and a text; for a failure the
// text is the first line of its message with the parts that differ from run to run taken out,
// so that every run of one failure lands in one kind and different failures stay apart.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace soak {

// The four classes of runs: only `ok` is a pass.
enum class RunClass { ok, failure, no_result, timed_out };

// The name of a class as summaries write it: "ok", "failure", "no result", "timed out".
std::string_view class_name(RunClass run_class);
std::optional<RunClass> class_from_name(std::string_view name);

// What a run came to. Two runs are of one kind when both their class and their text are the
// same: a failure whose text reads "ok" is no pass, and never joins the passing runs.
struct Kind {
  RunClass run_class = RunClass::ok;
  std::string text;  // "ok", a failure's text, "no result (...)" or "timed out"

  friend auto operator<=>(const Kind&, const Kind&) = default;
};

// The kind of a run that passed.
Kind passed_kind();

// A kind's text as every output but the JSON ones shows it (the table, the progress, the kept
// files and their names, the pictures): control characters and bytes that are not UTF-8 as
// visible escapes (text::shown_escaped), so that a colour code a quill wrote on its standard
// error shows as \u{1b}[31m rather than colouring the terminal. JSON escapes them its own way.
std::string shown_text(const Kind& kind);

// The text of the kind of a failure whose message is `message`:
// - only the first line counts, without the assertion prefix "assertion `left == right`
//   failed: " that every equality failure shares;
// - a path (starting with "/", "~/", "\\" or a drive such as "C:\" after a space, a quote, a
//   bracket, "=" or ":") becomes "<path>"; a POSIX path ends at white space, a Windows path
//   (which may hold spaces) at ": ", and both at a quote or the end of the line;
// - dates (2024-05-01, 2024-05-01T12:30:05), clock times (12:30:05.123), numbers with a fraction
// (0.53) and numbers
//   followed by a time unit (250ms, 3s) become "#" (the unit stays);
// - a run of 4 or more digits (process and thread ids, nanoseconds, tokens), a run of
//   hexadecimal digits holding a digit and 4 or more long (session ids, addresses), and any
//   other word of 8 or more letters and digits holding a digit (random names) become "#";
// - shorter numbers stay, since they tell failures apart: "stream_count=1 hook_count=1",
//   "exit code 3", "os error 2"; so do the system's error numbers ("os error 1359");
// - at most 200 bytes are kept (cut at a whole character, "..." added).
std::string failure_text(std::string_view message);

}  // namespace soak
