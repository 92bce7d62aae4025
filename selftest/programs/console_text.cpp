// Writes text to a console and reads back what the console holds:
//   console_text write-long   writes, in one call through the platform's writer (as the reports
//                             write), 8,191 letters "a", U+1F600, whose two UTF-16 units
//                             straddle the end of the first 8,192-unit piece a Windows console
//                             is given, then "end" and a line break
//   console_text read FILE    writes to FILE, as UTF-8, the characters of the console's screen
//                             buffer from its top row to the cursor, each row's trailing spaces
//                             left out and its end marked by a line break (Windows only: a
//                             program sharing the console of one that wrote)
// Exit status 0, 1 when writing or reading failed, 2 for a bad command line.
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/console.hpp"
#include "platform/platform.hpp"

namespace {

int write_long() {
  const std::string text = std::string(8191, 'a') + "\xF0\x9F\x98\x80" + "end\n";
  try {
    platform::write_stream(stdout, text);
    platform::flush_stream(stdout);
  } catch (const std::system_error&) {
    return 1;
  }
  return 0;
}

#ifdef _WIN32
int read_back(const char* file) {
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return 1;
  std::wstring rows;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()),
                                     COORD{0, y}, &read)) {
      return 1;
    }
    std::wstring_view cells(row.data(), read);
    while (!cells.empty() && cells.back() == L' ') cells.remove_suffix(1);
    rows.append(cells);
    rows += L'\n';
  }
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, rows.data(), static_cast<int>(rows.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, rows.data(), static_cast<int>(rows.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(utf8.data(), 1, utf8.size(), out) == utf8.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  platform::init_standard_streams();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write-long" && argc == 2) return write_long();
#ifdef _WIN32
  if (mode == "read" && argc == 3) return read_back(argv[2]);
#endif
  std::fputs("usage: console_text write-long | read FILE\n", stderr);
  return 2;
}
