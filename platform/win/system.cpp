// Win32: errors, standard streams, arguments, environment and ids.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "../detail.hpp"
#include "platform/platform.hpp"
#include "wide.hpp"

namespace platform {
namespace {

// The system's own message for a Win32 error number. The C++ runtime's system_category does
// not reliably ask FormatMessageW, so the messages would otherwise be generic.
class WindowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.pop_back();
    }
    return win::utf8_from_wide(text);
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& os_category() {
  static const WindowsErrorCategory category;
  return category;
}

OsError last_os_error(const std::string& operation, std::string_view subject) {
  return os_error(static_cast<int>(GetLastError()), operation, subject);
}

// Text mode would turn every "\n" written into "\r\n" and cut reads at a Ctrl-Z.
void init_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0) _setmode(fd, _O_BINARY);
  }
}

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The arguments of a command line as CommandLineToArgvW splits it. The program name runs to the
// next blank, or between two quotes with nothing escaped. Then blanks separate arguments; a
// quote starts or ends a quoted part, in which blanks are kept and "" gives one quote and ends
// the part; 2n backslashes before a quote give n, 2n+1 give n and the quote itself; other
// backslashes stand for themselves.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> arguments(1);
  std::size_t at = 0;
  if (!line.empty() && line[0] == L'"') {
    const std::size_t end = line.find(L'"', 1);
    arguments[0] = line.substr(1, end == std::wstring_view::npos ? end : end - 1);
    at = end == std::wstring_view::npos ? line.size() : end + 1;
  } else {
    while (at < line.size() && !is_blank(line[at])) arguments[0] += line[at++];
  }
  while (true) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    std::wstring& argument = arguments.emplace_back();
    bool quoted = false;
    while (at < line.size() && (quoted || !is_blank(line[at]))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == L'\\') ++backslashes, ++at;
      if (at < line.size() && line[at] == L'"') {
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument += L'"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
          argument += L'"';
          quoted = false;
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        argument.append(backslashes, L'\\');
        if (backslashes == 0) argument += line[at++];
      }
    }
  }
  return arguments;
}

}  // namespace

// The C runtime's argv is in the ANSI code page; the command line itself is UTF-16. It is split
// here rather than by CommandLineToArgvW, whose library would load the system's window
// libraries into every program: under Wine that doubles the time a program takes to start.
std::vector<Argument> process_arguments() {
  std::vector<Argument> arguments;
  for (const std::wstring& argument : split_command_line(GetCommandLineW())) {
    arguments.push_back({win::utf8_from_wide(argument), win::is_valid_wide(argument)});
  }
  return arguments;
}

std::filesystem::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw last_os_error("GetModuleFileNameW");
    // A name that filled the buffer may have been cut.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<EnvValue> get_env(const std::string& name) {
  if (!detail::is_env_name(name)) return std::nullopt;
  const std::optional<std::wstring> wide_name = win::wide_from_utf8(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(128, L'\0');
  for (;;) {
    // A set but empty variable also gives 0; only the error tells it from an unset one.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the size needed, terminator included
  }
  return EnvValue{win::utf8_from_wide(value), win::is_valid_wide(value)};
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::string operation = "set environment variable " + name;
  const std::optional<std::wstring> wide_name = win::wide_from_utf8(name);
  const std::optional<std::wstring> wide_value =
      value ? win::wide_from_utf8(*value) : std::optional<std::wstring>(std::wstring());
  if (!wide_name || !wide_value) throw os_error(ERROR_NO_UNICODE_TRANSLATION, operation);
  const wchar_t* new_value = value ? wide_value->c_str() : nullptr;
  if (!SetEnvironmentVariableW(wide_name->c_str(), new_value)) throw last_os_error(operation);
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

unsigned logical_processor_count() {
  return static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

std::optional<std::chrono::milliseconds> process_age() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const auto ticks = [](const FILETIME& time) {  // of 100 ns
    return static_cast<long long>(
        ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}.QuadPart);
  };
  return std::chrono::milliseconds(std::max(0LL, (ticks(now) - ticks(created)) / 10'000));
}

// Windows counts no load average.
std::optional<double> load_average() { return std::nullopt; }

}  // namespace platform
