/*
 * Builds the soak's progress text and writes it in one of two ways, fixed when the writer is
 * constructed. On a terminal, a snapshot of the counts becomes one line, cut to the width and
 * drawn over the last one; otherwise finished runs and notes go out as plain lines. The writer
 * remembers how many characters its line occupies, and redrawing, notes and clearing all rely on
 * that count to blank old text.
 */
#include "progress.hpp"

#include <cstdio>

#include "command.hpp"
#include "platform/console.hpp"
#include "texts.hpp"

namespace soak {
namespace {

// Characters, not bytes: a UTF-8 continuation byte takes no column.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// At most `width` characters of `text`, "~" marking a cut.
std::string cut(const std::string& text, std::size_t width) {
  if (characters(text) <= width) return text;
  std::string result;
  std::size_t count = 0;
  for (const char c : text) {
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Stops at the first byte of a character, so the last one kept has all its bytes. The cut text
    // with its "~" fills `width` exactly: "abcdef" at 5 gives "abcd~". `width` must be at least 1,
    // since the subtraction is unsigned.
    if (starts_character && ++count > width - 1) break;
    result += c;
  }
  return result + "~";
}

std::string rate_text(double per_minute) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", per_minute);
  return text;
}

}  // namespace

std::string progress_line(const ProgressState& state, std::size_t width) {
  std::string line = std::to_string(state.done);
  if (state.total) line += "/" + std::to_string(*state.total);
  // Singular only without a total: "1 run", but "1/20 runs".
  line += state.done == 1 && !state.total ? " run" : " runs";
  if (state.left) line += ", " + duration_text(*state.left) + " to go";
  line += ", " + std::to_string(state.failed) + " failed";
  if (!state.failed_by_kind.empty()) {
    line += " (";
    for (std::size_t i = 0; i < state.failed_by_kind.size(); ++i) {
      const auto& [text, count] = state.failed_by_kind[i];
      line += (i == 0 ? "" : ", ") + std::to_string(count) + "x " + cut(text, 28);
    }
    line += ")";
  }
  if (!state.extra.empty()) line += ", " + state.extra;
  const double minutes = std::chrono::duration<double>(state.elapsed).count() / 60;
  // Both are divisors, here or through the rate below, so neither may be zero.
  if (state.done > 0 && minutes > 0) {
    const double rate = static_cast<double>(state.done) / minutes;
    line += ", " + rate_text(rate) + " runs/min";
    if (state.total && !state.stopping && *state.total > state.done) {
      // With 30 of 120 runs done in 90 s, the rate is 20 a minute and the 90 left take 270'000 ms.
      const auto left = std::chrono::milliseconds(
          static_cast<long long>(static_cast<double>(*state.total - state.done) / rate * 60'000));
      line += ", about " + duration_text(left) + " left";
    }
  }
  if (state.stopping) {
    line += "; stopping, " + std::to_string(state.running) + " still running";
  }
  // Cuts from the end, so the counts in front survive longest on a narrow terminal.
  return cut(line, width);
}

std::string run_line(std::uint64_t number, std::optional<std::uint64_t> total, const Kind& kind,
                     double wall_ms) {
  std::string line = "run " + std::to_string(number);
  if (total) line += "/" + std::to_string(*total);
  return line + ": " + shown_text(kind) + ", " + whole_ms_text(wall_ms);
}

Progress::Progress(bool terminal) : terminal_(terminal) {}

void Progress::run_finished(const std::string& line_when_piped) {
  if (!terminal_) write_out(line_when_piped + "\n");
}

// Spaces over what is left of a longer line before: the console of Windows knows no escape
// sequence for clearing it.
void Progress::show(const ProgressState& state) {
  if (!terminal_) return;
  // One column stays free: a line that fills the last one wraps on some terminals.
  const int columns = platform::terminal_columns().value_or(80);
  // 20 columns or fewer give 19, which keeps the width positive for the cut.
  const std::string line = progress_line(state, columns > 20 ? columns - 1 : 19);
  const std::size_t length = characters(line);
  // After 50 characters, a line of 42 is followed by 8 spaces.
  write_out("\r" + line + std::string(shown_ > length ? shown_ - length : 0, ' '));
  shown_ = length;
}

void Progress::note(const std::string& line) {
  if (terminal_) {
    write_out("\r" + std::string(shown_, ' ') + "\r" + line + "\n");
    // The note ended its line, so the next redraw starts on an empty one with nothing to blank.
    shown_ = 0;
  } else {
    write_out(line + "\n");
  }
}

void Progress::finish() {
  if (terminal_ && shown_ > 0) write_out("\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
}

}  // namespace soak
