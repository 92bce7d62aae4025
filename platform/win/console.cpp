#include "platform/console.hpp"

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "platform/platform.hpp"
#include "wide.hpp"

namespace platform {

namespace {

void clear_stdio_error() {
  errno = 0;
  _doserrno = 0;
}

// The C runtime keeps the system's own error of a failed write apart from errno; a bad
// descriptor is caught by the runtime itself and leaves only errno.
[[noreturn]] void throw_stdio_error(const char* operation) {
  if (_doserrno != 0) throw os_error(static_cast<int>(_doserrno), operation);
  throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), operation);
}

}  // namespace

void write_stream(std::FILE* stream, std::string_view bytes) {
  if (bytes.empty()) return;
  clear_stdio_error();
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
    throw_stdio_error("write to standard output");
  }
}

void flush_stream(std::FILE* stream) {
  clear_stdio_error();
  if (std::fflush(stream) != 0) throw_stdio_error("flush standard output");
}

void write_stderr(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> pipe_file_name(void* handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return std::nullopt;
  // FILE_NAME_INFO ends in a variable-length name; DWORD elements keep the buffer aligned.
  std::vector<DWORD> buffer((sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)) / sizeof(DWORD) +
                            1);
  const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(), bytes)) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  const std::size_t limit = bytes - offsetof(FILE_NAME_INFO, FileName);
  if (info->FileNameLength > limit) return std::nullopt;
  return win::utf8_from_wide(
      std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR)));
}

bool is_terminal_handle(void* handle) {
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return true;
  const auto name = pipe_file_name(handle);
  return name && is_pty_pipe_name(*name);
}

bool stdout_is_terminal() { return is_terminal_handle(::GetStdHandle(STD_OUTPUT_HANDLE)); }

std::optional<std::uint16_t> stdout_console_attributes() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(info.wAttributes);
}

bool set_stdout_console_attributes(std::uint16_t attributes) {
  return ::SetConsoleTextAttribute(::GetStdHandle(STD_OUTPUT_HANDLE), attributes) != 0;
}

std::optional<std::filesystem::path> home_directory() {
  const DWORD needed = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);
}

}  // namespace platform
