// Standard output, terminal set-up (from a terminfo description or the Windows console) and the
// two colour back-ends.
#include "terminal.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "terminfo.hpp"

namespace runner {

// ---- plain standard output ----------------------------------------------------------------------

namespace {

class FileOutput : public ConsoleOutput {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}

  void write(std::string_view bytes) override {
    guarded([&] { platform::write_stream(file_, bytes); });
    // Standard output passes on whole lines at once, like a terminal's line buffering, so a
    // reader of a pipe sees each complete line as soon as it is written.
    if (bytes.find('\n') != std::string_view::npos) flush();
  }

  void flush() override {
    guarded([&] { platform::flush_stream(file_); });
  }

 private:
  template <class Operation>
  static void guarded(Operation operation) {
    try {
      operation();
    } catch (const std::system_error& error) {
      throw OutputError(error);
    }
  }

  std::FILE* file_;
};

}  // namespace

std::unique_ptr<ConsoleOutput> make_file_output(std::FILE* file) {
  return std::make_unique<FileOutput>(file);
}

std::unique_ptr<ConsoleOutput> make_stdout_output() { return make_file_output(stdout); }

// ---- TerminfoBackend ----------------------------------------------------------------------------

TerminfoBackend::TerminfoBackend(TerminalDescription description,
                                 std::unique_ptr<ConsoleOutput> sink)
    : description_(std::move(description)), sink_(std::move(sink)) {
  const auto& strings = description_.strings;
  const auto colors = description_.numbers.find("colors");
  if (strings.contains("setaf") && strings.contains("setab") &&
      colors != description_.numbers.end()) {
    colour_count_ = colors->second;
  }
}

void TerminfoBackend::write(std::string_view bytes) { sink_->write(bytes); }

void TerminfoBackend::flush() { sink_->flush(); }

bool TerminfoBackend::set_foreground(int colour) {
  // A terminal with only eight colours draws a bright colour as its plain form.
  if (colour >= 8 && colour <= 15 && colour >= colour_count_) colour -= 8;
  if (colour >= colour_count_ || !description_.strings.contains("setaf")) return false;
  const CapabilityParam param = static_cast<std::int32_t>(colour);
  write_capability("setaf", std::span(&param, 1));
  return true;
}

bool TerminfoBackend::reset_colours() {
  for (const char* capability : {"sgr0", "sgr", "op"}) {
    if (description_.strings.contains(capability)) {
      write_capability(capability, {});
      return true;
    }
  }
  return false;
}

void TerminfoBackend::write_capability(const std::string& capability,
                                       std::span<const CapabilityParam> params) {
  std::string bytes;
  try {
    bytes = expand_capability(description_.strings.at(capability), params, expansion_state_);
  } catch (const ExpansionError& error) {
    throw OutputError(error.what());
  }
  sink_->write(bytes);
}

// ---- WindowsConsoleBackend ----------------------------------------------------------------------

namespace {
// Console attribute bits of each colour number 0-7 (blue 1, green 2, red 4), which is also the
// colour number of each attribute value 0-7.
constexpr std::array<int, 8> console_bits = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr unsigned intensity = 8;
}  // namespace

int colour_of_attribute(unsigned value) {
  return console_bits[value % 8] + ((value & intensity) != 0 ? 8 : 0);
}

std::uint16_t attribute_of_colours(ConsoleColours colours) {
  const auto bits = [](int colour) {
    return static_cast<unsigned>(console_bits[static_cast<std::size_t>(colour % 8)]) +
           (colour >= 8 ? intensity : 0u);
  };
  return static_cast<std::uint16_t>(bits(colours.foreground) + 16 * bits(colours.background));
}

ConsoleColours default_console_colours(std::optional<std::uint16_t> screen_attributes) {
  if (!screen_attributes) return {};
  return {colour_of_attribute(*screen_attributes & 0xFu),
          colour_of_attribute((*screen_attributes >> 4) & 0xFu)};
}

WindowsConsoleBackend::WindowsConsoleBackend(std::unique_ptr<ConsoleOutput> sink,
                                             std::optional<std::uint16_t> screen_attributes,
                                             AttributeSetter set_attributes)
    : sink_(std::move(sink)),
      set_attributes_(std::move(set_attributes)),
      defaults_(default_console_colours(screen_attributes)),
      current_(defaults_) {}

void WindowsConsoleBackend::write(std::string_view bytes) { sink_->write(bytes); }

void WindowsConsoleBackend::flush() { sink_->flush(); }

bool WindowsConsoleBackend::set_foreground(int colour) {
  current_.foreground = colour;
  apply();
  return true;
}

bool WindowsConsoleBackend::reset_colours() {
  current_ = defaults_;
  apply();
  return true;
}

// Text already written must show in the colours it was written in.
void WindowsConsoleBackend::apply() {
  sink_->flush();
  // Uncoloured text is still the right text.
  (void)set_attributes_(attribute_of_colours(current_));
}

// ---- terminal set-up ----------------------------------------------------------------------------

namespace {

std::optional<TerminalDescription> database_description(const std::string& name,
                                                        const EnvLookup& env) {
  const auto file = find_terminfo_file(name, terminfo_directories(env, platform::home_directory()));
  if (!file) return std::nullopt;
  return read_terminfo_file(*file);
}

// A terminal described by the terminfo database (or the built-in MSYS one); nullopt when TERM
// names none.
std::optional<TerminalDescription> terminal_description(const EnvLookup& env) {
  const auto term = platform::valid_text(env("TERM"));
  if (!term) return std::nullopt;
  if (auto description = database_description(*term, env)) return description;
  if (platform::valid_text(env("MSYSCON")) == "mintty.exe") return mintty_description();
  return std::nullopt;
}

// Standard output to a console whose escape processing was turned on for this output; the
// console's previous mode is put back when the output ends, with the run.
class EscapeProcessingOutput : public ConsoleOutput {
 public:
  EscapeProcessingOutput(std::uint32_t previous_mode, std::function<bool(std::uint32_t)> set_mode)
      : previous_mode_(previous_mode), set_mode_(std::move(set_mode)) {}
  ~EscapeProcessingOutput() override { (void)set_mode_(previous_mode_); }
  EscapeProcessingOutput(const EscapeProcessingOutput&) = delete;
  EscapeProcessingOutput& operator=(const EscapeProcessingOutput&) = delete;

  void write(std::string_view bytes) override { sink_->write(bytes); }
  void flush() override { sink_->flush(); }

 private:
  std::unique_ptr<ConsoleOutput> sink_ = make_stdout_output();
  std::uint32_t previous_mode_;
  std::function<bool(std::uint32_t)> set_mode_;
};

// Where a TerminfoBackend writes: standard output, on a console that is to draw colours only
// once it interprets escape sequences; nullptr when the console refuses to.
std::unique_ptr<ConsoleOutput> escape_sequence_output(bool colour, const StdoutConsole& console) {
  const std::optional<std::uint32_t> mode = console.mode ? console.mode() : std::nullopt;
  if (!mode || !colour) return make_stdout_output();
  if (!console.set_mode(*mode | platform::console_escape_processing)) return nullptr;
  return std::make_unique<EscapeProcessingOutput>(*mode, console.set_mode);
}

}  // namespace

StdoutConsole stdout_console() {
#ifdef _WIN32
  return {platform::stdout_console_mode, platform::set_stdout_console_mode,
          platform::stdout_console_attributes, platform::set_stdout_console_attributes};
#else
  return {};
#endif
}

std::unique_ptr<ConsoleOutput> make_console_output(bool colour, const EnvLookup& env,
                                                   const StdoutConsole& console) {
  if (auto description = terminal_description(env)) {
    if (auto sink = escape_sequence_output(colour, console)) {
      return std::make_unique<TerminfoBackend>(std::move(*description), std::move(sink));
    }
  }
  if (console.set_attributes) {
    return std::make_unique<WindowsConsoleBackend>(make_stdout_output(), console.attributes(),
                                                   console.set_attributes);
  }
  return make_stdout_output();
}

}  // namespace runner
