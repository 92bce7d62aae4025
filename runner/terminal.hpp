// The console output every report writes through, and its colour operations.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "options.hpp"

namespace runner {

enum class OutputErrorKind { os, other };

// A failed write, flush or colour change. what() is the error's diagnostic form.
class OutputError : public std::runtime_error {
 public:
  // An error of kind other; the text is its diagnostic form.
  using std::runtime_error::runtime_error;
  // An error of the operating system.
  explicit OutputError(const std::system_error& error);

  OutputErrorKind kind() const { return kind_; }
  // The operating system's error; empty for kind other.
  std::error_code code() const { return code_; }

 private:
  OutputErrorKind kind_ = OutputErrorKind::other;
  std::error_code code_;
};

// Where a report writes: plain standard output, or a terminal with colours.
class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Both throw OutputError.
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
  // The terminal behind this output, or nullptr for plain output.
  virtual class ConsoleTerminal* terminal() { return nullptr; }
};

class ConsoleTerminal : public ConsoleOutput {
 public:
  ConsoleTerminal* terminal() override { return this; }
  // Colour numbers: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white,
  // 8-15 bright. Both answer whether something was done; both throw OutputError.
  virtual bool set_foreground(int colour) = 0;
  virtual bool reset_colours() = 0;
};

namespace colour {
inline constexpr int red = 1;
inline constexpr int green = 2;
inline constexpr int yellow = 3;
inline constexpr int cyan = 6;
}  // namespace colour

// The --logfile of a run or a listing: created (emptied) when opened, written a line at a time.
// Both throw OutputError.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  void write_line(std::string_view line);

 private:
  [[noreturn]] void fail(const std::string& operation) const;
  std::string path_;
  std::ofstream file_;
};

// Plain standard output (C stdio, so it stays in order with what tests print).
std::unique_ptr<ConsoleOutput> make_stdout_output();

// The same over any C stream (tests hand in streams that fail).
std::unique_ptr<ConsoleOutput> make_file_output(std::FILE* file);

// Terminal set-up: a ConsoleTerminal when one could be set up, else plain standard output.
std::unique_ptr<ConsoleOutput> make_console_output(const EnvLookup& env = process_env());

bool stdout_is_terminal();

// Whether a console report colours its output.
bool use_colour(ColorMode mode, bool no_capture, bool stdout_is_tty);

// ---- terminal descriptions ---------------------------------------------------------------------

// A terminal's names and capabilities, as the terminfo database describes it. Only capabilities
// the description has are in the tables (a boolean one is in its table as true).
struct TerminalDescription {
  std::vector<std::string> names;
  std::map<std::string, bool> booleans;
  std::map<std::string, std::int32_t> numbers;
  std::map<std::string, std::string> strings;
};

// Parses a compiled terminal description (either magic number); nullopt when the bytes are not
// one. Never reads outside `bytes`.
std::optional<TerminalDescription> parse_terminfo(std::string_view bytes);

// Reads and parses a description file; nullopt when it cannot be read or does not parse.
std::optional<TerminalDescription> read_terminfo_file(const std::filesystem::path& file);

// The directories searched for descriptions, in order, from TERMINFO, TERMINFO_DIRS and the
// home directory.
std::vector<std::filesystem::path> terminfo_directories(
    const EnvLookup& env, const std::optional<std::filesystem::path>& home);

// The description file of the terminal `name`: in the first of `directories` that exists, the
// first existing one of dir/c/name and dir/hh/name (c the name's first character, hh its code
// in lower-case hexadecimal).
std::optional<std::filesystem::path> find_terminfo_file(
    std::string_view name, const std::vector<std::filesystem::path>& directories);

// The description used for the MSYS terminal emulator when the database has none.
TerminalDescription mintty_description();

// ---- parameterized capability strings ------------------------------------------------------

using CapabilityParam = std::variant<std::int32_t, std::string>;

// A capability string that cannot be expanded; what() says why.
class ExpansionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The static variables (%PA .. %PZ) of one terminal, kept from one expansion to the next.
struct ExpansionState {
  std::array<CapabilityParam, 26> static_variables{};
};

// Expands a capability string with up to nine parameters (missing ones are 0). Throws
// ExpansionError.
std::string expand_capability(std::string_view capability,
                              std::span<const CapabilityParam> params, ExpansionState& state);

// ---- the two terminal back-ends ------------------------------------------------------------

// Colours through the escape sequences of a terminal description.
class TerminfoBackend : public ConsoleTerminal {
 public:
  TerminfoBackend(TerminalDescription description, std::unique_ptr<ConsoleOutput> sink);

  void write(std::string_view bytes) override;
  void flush() override;
  bool set_foreground(int colour) override;
  bool reset_colours() override;

  const TerminalDescription& description() const { return description_; }
  // "colors" when the description can set both foreground and background, else 0.
  std::int32_t colour_count() const { return colour_count_; }

 private:
  void write_capability(const std::string& capability, std::span<const CapabilityParam> params);

  TerminalDescription description_;
  std::unique_ptr<ConsoleOutput> sink_;
  std::int32_t colour_count_ = 0;
  ExpansionState expansion_state_;
};

struct ConsoleColours {
  int foreground = 7;
  int background = 0;
};

// The colour number of a 4-bit console attribute value (bits: blue 1, green 2, red 4,
// intensity 8).
int colour_of_attribute(unsigned value);

// The console attribute showing `colours`.
std::uint16_t attribute_of_colours(ConsoleColours colours);

// The console's default colours from its screen-buffer attributes; white on black when they
// could not be read.
ConsoleColours default_console_colours(std::optional<std::uint16_t> screen_attributes);

// Colours through the Windows console's text attributes; text passes through unchanged.
class WindowsConsoleBackend : public ConsoleTerminal {
 public:
  // Sets the console's text attributes; its failure is ignored.
  using AttributeSetter = std::function<bool(std::uint16_t)>;

  WindowsConsoleBackend(std::unique_ptr<ConsoleOutput> sink,
                        std::optional<std::uint16_t> screen_attributes,
                        AttributeSetter set_attributes);

  void write(std::string_view bytes) override;
  void flush() override;
  bool set_foreground(int colour) override;
  bool reset_colours() override;

  ConsoleColours defaults() const { return defaults_; }
  ConsoleColours current() const { return current_; }

 private:
  void apply();

  std::unique_ptr<ConsoleOutput> sink_;
  AttributeSetter set_attributes_;
  ConsoleColours defaults_;
  ConsoleColours current_;
};

}  // namespace runner
