// Reads the mode of the console its standard output is on, for the console test
// (scripts/check-console), and appends "<label> <mode in hexadecimal>" to the file LOG, or
// "<label> none" when standard output is no console.
//   console_mode LOG LABEL                 records the mode
//   console_mode LOG LABEL [--ctrl-c] PROGRAM ARG...
//                                          takes the console's escape processing off, records
//                                          "<label>-before", runs PROGRAM on the same console
//                                          (CONSOLE_MODE_LABEL=LABEL in its environment), records
//                                          "<label>-after" and "<label>-status <its exit status
//                                          in hexadecimal>", puts the first mode back and exits
//                                          with PROGRAM's status. With --ctrl-c it sends a Ctrl-C
//                                          event to the console once "<label>-during" is in LOG.
// A Ctrl-C, typed or sent, never ends this program itself: it is there to see the end of another.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::optional<std::uint32_t> console_mode() {
#ifdef _WIN32
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return mode;
#endif
  return std::nullopt;
}

void set_console_mode([[maybe_unused]] std::uint32_t mode) {
#ifdef _WIN32
  SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), mode);
#endif
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

void append(const std::string& log, const std::string& line) {
  std::ofstream(platform::path_from_utf8(log), std::ios::app) << line << '\n';
}

void record(const std::string& log, const std::string& label) {
  const auto mode = console_mode();
  append(log, label + ' ' + (mode ? hex(*mode) : "none"));
}

#ifdef _WIN32
bool log_has(const std::string& log, const std::string& label) {
  std::ifstream file(platform::path_from_utf8(log));
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(label + ' ')) return true;
  }
  return false;
}

BOOL WINAPI outlive_ctrl_c(DWORD /*event*/) { return TRUE; }

// Once the run has recorded its mode from inside, a Ctrl-C to every process on the console.
void send_ctrl_c_when_running(const std::string& log, const std::string& label) {
  for (int i = 0; i < 600 && !log_has(log, label + "-during"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}
#endif

}  // namespace

int main() {
  std::vector<std::string> args = platform::argument_texts(platform::process_arguments());
  if (args.size() < 3) return 2;
  const std::string log = args[1];
  const std::string label = args[2];
  if (args.size() == 3) {
    record(log, label);
    return 0;
  }
#ifdef _WIN32
  SetConsoleCtrlHandler(outlive_ctrl_c, TRUE);
#endif
  std::size_t program_at = 3;
  const bool send_ctrl_c = args[program_at] == "--ctrl-c";
  if (send_ctrl_c) ++program_at;
  if (args.size() <= program_at) return 2;

  const auto first = console_mode();
  if (first) set_console_mode(*first & ~std::uint32_t{0x0004});  // no escape processing
  record(log, label + "-before");
  const std::vector<std::string> program_args(
      args.begin() + static_cast<std::ptrdiff_t>(program_at) + 1, args.end());
  platform::Command command{args[program_at], program_args, {{"CONSOLE_MODE_LABEL", label}}};
  platform::Child child = platform::Child::spawn(command);
#ifdef _WIN32
  if (send_ctrl_c) send_ctrl_c_when_running(log, label);
#endif
  const int status = child.wait();
  record(log, label + "-after");
  append(log, label + "-status " + hex(static_cast<std::uint32_t>(status)));
  if (first) set_console_mode(*first);
  return status;
}
