// The console output every report writes through, and its colour operations.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runner/options.hpp"

namespace runner {

// A failed write, flush or colour change. what() is the error's diagnostic form.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// Plain standard output (C stdio, so it stays in order with what tests print).
std::unique_ptr<ConsoleOutput> make_stdout_output();

// Terminal set-up: a ConsoleTerminal when one could be set up, else plain standard output.
std::unique_ptr<ConsoleOutput> make_console_output(const EnvLookup& env = process_env());

bool stdout_is_terminal();

// Whether a console report colours its output.
bool use_colour(ColorMode mode, bool no_capture, bool stdout_is_tty);

}  // namespace runner
