// Win32: errors, the abnormal end, arguments, environment and ids.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../detail.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/windows_rules.hpp"
#include "text/text.hpp"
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

void end_abnormally() noexcept {
  restore_console();
  // Ends the process where it stands: no C runtime message, no error report, no handler of the
  // program's. It does not return for the process itself; _exit is there for the compiler.
  ::TerminateProcess(::GetCurrentProcess(), abnormal_exit_status);
  _exit(abnormal_exit_status);
}

// The C runtime's argv is in the ANSI code page; the command line itself is UTF-16. It is split
// here by the C runtime's own rules, so that the program reads a command line as every program
// built with MSVC or mingw-w64 reads it, whichever C runtime it is linked with (not as
// CommandLineToArgvW does, whose library would also load the system's window libraries into
// every program: under Wine that doubles the time a program takes to start).
std::vector<Argument> process_arguments() {
  std::vector<Argument> arguments;
  for (const std::u16string& argument : split_command_line(win::as_utf16(GetCommandLineW()))) {
    arguments.push_back({text::utf8_from_utf16(argument), text::is_valid_utf16(argument)});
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

std::vector<std::pair<std::string, std::string>> env_with_prefix(std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::optional<std::wstring> wide_prefix = win::wide_from_utf8(prefix);
  if (!wide_prefix) return found;
  wchar_t* const block = GetEnvironmentStringsW();
  if (block == nullptr) return found;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // Entries such as "=C:=C:\dir" begin with '=': a name runs to the first '=' after index 0.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos || equals < wide_prefix->size()) continue;
    if (CompareStringOrdinal(text.data(), static_cast<int>(wide_prefix->size()),
                             wide_prefix->data(), static_cast<int>(wide_prefix->size()),
                             TRUE) != CSTR_EQUAL) {
      continue;
    }
    found.emplace_back(win::utf8_from_wide(text.substr(0, equals)),
                       win::utf8_from_wide(text.substr(equals + 1)));
  }
  FreeEnvironmentStringsW(block);
  return found;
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

std::string signal_name(int signal) { return "signal " + std::to_string(signal); }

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
