/*
 * Reduces a failure message to a text that stays the same from run to run, and maps run classes to
 * and from their names. failure_text cuts the message to its first line and passes it to
 * without_varying_parts, which scans left to right and asks the small helpers at each position
 * whether a path, number or word starts there. The helpers take the whole line and an offset,
 * because what stands before a position decides too. No state is kept between calls.
 */
#include "kind.hpp"

#include <algorithm>
#include <array>

#include "runner/protocol.hpp"
#include "text/text.hpp"
#include "texts.hpp"

namespace soak {
namespace {

// Counts bytes, the closing "..." included.
constexpr std::size_t max_text_bytes = 200;

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where a path may begin: at the start or after one of these.
bool opens_path(std::string_view line, std::size_t at) {
  return at == 0 || std::string_view(" \t'\"`([<=:,").find(line[at - 1]) != std::string_view::npos;
}

// The length of the path starting at `at`, or 0 when none starts there.
std::size_t path_length(std::string_view line, std::size_t at) {
  if (!opens_path(line, at)) return 0;
  const std::string_view rest = line.substr(at);
  const auto path_char = [](char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  // The character after the slash must fit a name, so a lone "/" between spaces and the "//" of a
  // URL start no path.
  const bool posix = (rest.size() > 1 && rest[0] == '/' && path_char(rest[1])) ||
                     (rest.size() > 2 && rest[0] == '~' && rest[1] == '/');
  // Either a drive letter, colon and slash, or two backslashes followed by a name character.
  const bool windows =
      (rest.size() > 2 && is_letter(rest[0]) && rest[1] == ':' &&
       (rest[2] == '\\' || rest[2] == '/')) ||
      (rest.size() > 2 && rest[0] == '\\' && rest[1] == '\\' && path_char(rest[2]));
  if (!posix && !windows) return 0;
  std::size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == '"' || c == '\'' || c == '`') break;
    if (posix && (c == ' ' || c == '\t')) break;
    // A colon ends the path only before a space or at the end of the line. In "/a/b.rs:12:5: bad"
    // the path therefore takes in ":12:5" and leaves ": bad", and a drive's own colon does not end
    // it.
    if (c == ':' && (end + 1 == rest.size() || rest[end + 1] == ' ')) break;
    ++end;
  }
  return end;
}

// The length of "dd" at `at` when it holds exactly two digits there.
bool two_digits(std::string_view line, std::size_t at) {
  // A third digit rules the pair out, so ":345" is not read as minutes.
  return at + 1 < line.size() && is_digit(line[at]) && is_digit(line[at + 1]) &&
         (at + 2 == line.size() || !is_digit(line[at + 2]));
}

// After a number ending at `end`: more of it as a date, a clock time or a fraction. Returns
// the new end, or `end` when nothing follows.
std::size_t number_tail(std::string_view line, std::size_t start, std::size_t end) {
  const std::size_t digits = end - start;
  std::size_t tail = end;
  // 2024-05-01, and a time of day joined to it by "T"
  if (digits == 4 && end + 5 < line.size() && line[end] == '-' && two_digits(line, end + 1) &&
      line[end + 3] == '-' && two_digits(line, end + 4)) {
    tail = end + 6;
    // Moves past "T12" only and stops at the colon, leaving the minutes and seconds to the loop
    // below. In "2024-05-01T12:30:05" the tail goes from 10 to 13, then 16 and 19.
    if (tail + 5 < line.size() && line[tail] == 'T' && two_digits(line, tail + 1) &&
        line[tail + 3] == ':') {
      tail += 3;
    } else {
      return tail;
    }
  }
  // 12:30, 12:30:05
  if (digits <= 2 || tail != end) {
    while (tail < line.size() && line[tail] == ':' && two_digits(line, tail + 1)) tail += 3;
  }
  // 0.53, 12:30:05.123, 1.2.3
  while (tail + 1 < line.size() && line[tail] == '.' && is_digit(line[tail + 1])) {
    // A digit must follow the dot, so the full stop after a number that closes a sentence stays in
    // the text.
    ++tail;
    while (tail < line.size() && is_digit(line[tail])) ++tail;
  }
  return tail;
}

bool is_time_unit(std::string_view word) {
  static constexpr std::array<std::string_view, 9> units = {"ns", "us",  "ms",  "s",   "m",
                                                            "h",  "min", "sec", "secs"};
  return std::find(units.begin(), units.end(), word) != units.end();
}

// Whether a word of letters and digits (bounded by other characters) varies between runs.
bool is_varying_word(std::string_view word) {
  // A word without a digit stays, so "beef" is kept although it is all hexadecimal. With a digit,
  // length decides: "a1b2" varies as hexadecimal, "worker12" by its 8 characters, while "thread7"
  // stays.
  const bool has_digit = std::any_of(word.begin(), word.end(), is_digit);
  if (!has_digit) return false;
  if (std::all_of(word.begin(), word.end(), is_digit)) return word.size() >= 4;
  if (word.size() >= 4 && std::all_of(word.begin(), word.end(), is_hex)) return true;
  if (word.size() >= 3 && (word.starts_with("0x") || word.starts_with("0X"))) return true;
  return word.size() >= 8;
}

std::string without_varying_parts(std::string_view line) {
  std::string result;
  std::size_t at = 0;
  while (at < line.size()) {
    // Paths are tried first, since the digits and words inside one would otherwise be replaced
    // piece by piece.
    if (const std::size_t length = path_length(line, at)) {
      result += "<path>";
      at += length;
      continue;
    }
    // Copies separators, and also letters that directly follow a number just replaced: in "1.5ms"
    // the number becomes "#" and "ms" is copied here, giving "#ms".
    if (!is_alnum(line[at]) || (at > 0 && is_alnum(line[at - 1]))) {
      result += line[at++];
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && is_alnum(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    std::size_t digits = 0;
    while (digits < word.size() && is_digit(word[digits])) ++digits;
    // The system's own error numbers name the error, whatever their length.
    const bool error_number = std::string_view(result).ends_with("os error ");
    if (digits == word.size() && !error_number) {
      const std::size_t tail = number_tail(line, at, end);
      // A short number with no tail falls through and is kept, as the 3 in "exit code 3".
      if (tail != end || word.size() >= 4) {
        result += '#';
        at = tail;
        continue;
      }
    } else if (digits > 0 && is_time_unit(word.substr(digits))) {
      result += '#';
      result += word.substr(digits);
      at = end;
      continue;
    }
    result += is_varying_word(word) && !error_number ? std::string("#") : std::string(word);
    at = end;
  }
  return result;
}

}  // namespace

std::string_view class_name(RunClass run_class) {
  switch (run_class) {
    case RunClass::ok: return "ok";
    case RunClass::failure: return "failure";
    case RunClass::no_result: return "no result";
    case RunClass::timed_out: return "timed out";
  }
  // Reached only by a value that is none of the enumerators.
  return "failure";
}

std::optional<RunClass> class_from_name(std::string_view name) {
  // Searches through class_name, so the two directions cannot disagree; the match is exact, case
  // included.
  for (const RunClass run_class :
       {RunClass::ok, RunClass::failure, RunClass::no_result, RunClass::timed_out}) {
    if (class_name(run_class) == name) return run_class;
  }
  return std::nullopt;
}

Kind passed_kind() { return {RunClass::ok, "ok"}; }

std::string shown_text(const Kind& kind) { return text::shown_escaped(kind.text); }

std::string failure_text(std::string_view message) {
  constexpr std::string_view prefix = runner::protocol::equality_failure_prefix;
  // Without a line break find gives npos, and substr then takes the whole message.
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  std::string text = without_varying_parts(text::utf8_lossy(line));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  // Measured after the replacements, so a longer process id or path does not move the cut. 197
  // bytes at most and three dots make 200.
  if (text.size() > max_text_bytes) {
    text = std::string(text::utf8_prefix(text, max_text_bytes - 3)) + "...";
  }
  return text;
}

}  // namespace soak
