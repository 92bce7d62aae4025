// The console output every report writes through, and its colour operations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "env.hpp"
#include "output_error.hpp"
#include "terminfo.hpp"
#include "terminfo_expand.hpp"

namespace runner {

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

// Plain standard output (C stdio, so it stays in order with what tests print).
std::unique_ptr<ConsoleOutput> make_stdout_output();

// The same over any C stream (tests hand in streams that fail).
std::unique_ptr<ConsoleOutput> make_file_output(std::FILE* file);

// Standard output's Windows console, as terminal set-up uses it (tests hand in fakes). Empty
// functions where there is no such console.
struct StdoutConsole {
  // The console's mode; nullopt when standard output is not a console.
  std::function<std::optional<std::uint32_t>()> mode;
  // Sets the mode; false when the console refused it.
  std::function<bool(std::uint32_t)> set_mode;
  // The screen buffer's text attributes, and their setter, for WindowsConsoleBackend.
  std::function<std::optional<std::uint16_t>()> attributes;
  std::function<bool(std::uint16_t)> set_attributes;
};

// The system's: on Windows the console behind standard output, elsewhere none.
StdoutConsole stdout_console();

// Terminal set-up: a ConsoleTerminal when one could be set up, else plain standard output.
// `colour` tells whether the report will colour (report_colours). Escape sequences reach a
// Windows console only while it interprets them: for a TerminfoBackend writing to one with
// `colour` on, the console's escape processing is turned on for as long as the output lives,
// then its previous mode is put back; a console that refuses gets the WindowsConsoleBackend
// instead. With `colour` off the user's console is left as it is: no escape sequence will come.
std::unique_ptr<ConsoleOutput> make_console_output(bool colour,
                                                   const EnvLookup& env = process_env(),
                                                   const StdoutConsole& console = stdout_console());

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
