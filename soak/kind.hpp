// Failure kinds: what runs that failed the same way have in common. A kind is the first line
// of the failure message with the parts that differ from run to run taken out, so that every
// run of one failure lands in one kind and different failures stay apart.
#pragma once

#include <string>
#include <string_view>

namespace soak {

// The kind of a failure whose message is `message`:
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
std::string failure_kind(std::string_view message);

// A file name for the kind's kept output: letters, digits, '.', '-' and '_' (everything else
// becomes '_'), at most 60 bytes, never empty, never a name Windows reserves for a device.
// Without an extension; the caller adds one and keeps names unique.
std::string file_stem(std::string_view kind);

}  // namespace soak
