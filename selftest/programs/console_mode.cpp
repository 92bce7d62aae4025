// Reads the mode of the console its standard output is on, for the console test
// (scripts/check-console), and appends "<label> <mode in hexadecimal>" to the file LOG, or
// "<label> none" when standard output is no console.
//   console_mode LOG LABEL                 records the mode
//   console_mode LOG LABEL PROGRAM ARG...  takes the console's escape processing off, records
//                                          "<label>-before", runs PROGRAM on the same console,
//                                          records "<label>-after", puts the first mode back
//                                          and exits with PROGRAM's status
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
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

void record(const std::string& log, const std::string& label) {
  const auto mode = console_mode();
  char hex[16] = "none";
  if (mode) std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(*mode));
  std::ofstream(platform::path_from_utf8(log), std::ios::app) << label << ' ' << hex << '\n';
}

}  // namespace

int main() {
  const std::vector<std::string> args = platform::argument_texts(platform::process_arguments());
  if (args.size() < 3) return 2;
  const std::string& log = args[1];
  const std::string& label = args[2];
  if (args.size() == 3) {
    record(log, label);
    return 0;
  }
  const auto first = console_mode();
  if (first) set_console_mode(*first & ~std::uint32_t{0x0004});  // no escape processing
  record(log, label + "-before");
  platform::Command command{args[3], std::vector<std::string>(args.begin() + 4, args.end()), {}};
  const int status = platform::Child::spawn(command).wait();
  record(log, label + "-after");
  if (first) set_console_mode(*first);
  return status;
}
