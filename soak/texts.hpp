// How the soak writes what it shows: numbers, shares, durations, times, arguments, file names,
// the names of platforms, and the texts several outputs share. Each text is made here once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// ASCII classes of characters, whatever the C locale says.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

// ---- numbers
// -------------------------------------------------------------------------------------

// A wall time to a tenth of a millisecond, as summaries hold them: finer is noise.
double tenths(double ms);

// "612 ms": a wall time to the whole millisecond.
std::string whole_ms_text(double ms);

// A number as it is set in the code, a limit or a factor: "5", "0.5", "1e+06".
std::string plain_number_text(double number);

// A share from 0 to 1 in percent, without the sign: 2 significant digits and at least two
// decimals below 10 % ("0.15", "0.0038", "1.88"), one decimal from 10 % on ("96.5"), and "0"
// and "100" exactly.
std::string percent_text(double share);

// "95 %": the soak's confidence (stats.hpp), as its intervals are named.
std::string confidence_text();

// "5 %": the level of the two-sided tests that go with that confidence.
std::string test_level_text();

// A test's p value: "p = 0.11", two significant digits; "p < 0.0001" below that.
std::string p_text(double p);

// A load average as the soak shows it: "1.52".
std::string load_text(double load);

// `text` with spaces before it, or after it, to `width` bytes; a longer text stays whole.
std::string padded_left(const std::string& text, std::size_t width);
std::string padded_right(const std::string& text, std::size_t width);

// ---- durations and times ---------------------------------------------------------------------

// "2m05s", "1h02m", "850ms": a duration as the progress line and the help show it.
std::string duration_text(std::chrono::milliseconds duration);

// `time_point` as UTC "2024-05-01T12:00:05Z".
std::string utc_text(std::chrono::system_clock::time_point time_point);

// ---- names -------------------------------------------------------------------------------------

// The arguments as a command line shows them, separated by spaces: an argument that is empty or
// holds a space, a tab or a quote is put in double quotes.
std::string arguments_text(const std::vector<std::string>& args);

// A file name for a kind's kept output, from the kind's text: letters, digits, '.', '-' and '_'
// (everything else becomes '_'), at most 60 bytes, never empty, never a name Windows reserves
// for a device. Without an extension; the caller adds one and keeps names unique.
std::string file_stem(std::string_view text);

// This system, as summaries name it: "linux-x86_64", "windows-x86_64", ...
std::string platform_name();

// ---- more runs at once than processors (model.hpp decides when) ---------------------------------

// The warning as a soak starts: "warning: 8 runs at once on 4 processors: ...".
std::string overcommit_warning(unsigned jobs, unsigned processors);

// The note under a soak's line in a table.
std::string overcommit_note();

// The note of a comparison on the soak `side` ("before" or "after").
std::string overcommit_comparison_note(std::string_view side, unsigned jobs, unsigned processors);

}  // namespace soak
