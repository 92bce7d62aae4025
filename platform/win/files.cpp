// Win32 files: whole-file reads, files written from scratch, directories. Raw handles, so a
// failure carries the system's own error code.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "../detail.hpp"
#include "handle.hpp"
#include "platform/platform.hpp"

namespace platform {

using win::native;
using win::owned;

std::string read_file(const std::filesystem::path& path) {
  const std::string name = utf8_from_path(path);
  const OwnedHandle file = owned(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw last_os_error("open " + name, name);
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(native(file), buffer, sizeof buffer, &got, nullptr)) {
      throw last_os_error("read " + name, name);
    }
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

// Opened, then emptied, rather than created over: CREATE_ALWAYS refuses an existing hidden or
// system file (ERROR_ACCESS_DENIED) unless it is asked for the file's own attributes, and it
// replaces them. This way the file is emptied like one opened with O_TRUNC and keeps its
// attributes.
FileWriter::FileWriter(const std::filesystem::path& path) : path_(utf8_from_path(path)) {
  handle_ = owned(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle_) throw last_os_error("create " + path_, path_);
  // A handle opens at offset 0: its end there empties the file.
  if (!SetEndOfFile(native(handle_))) {
    const DWORD error = GetLastError();
    throw os_error(static_cast<int>(error), "create " + path_, path_);
  }
}

namespace detail {

void write_all(const OwnedHandle& handle, std::string_view bytes, const std::string& operation,
               std::string_view subject) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(native(handle), bytes.data(), chunk, &written, nullptr)) {
      throw last_os_error(operation, subject);
    }
    bytes.remove_prefix(written);
  }
}

// TMP, else TEMP, else the user's profile, else the Windows directory; not checked to exist.
std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, length));
}

int make_directory(const std::filesystem::path& path) {
  return CreateDirectoryW(path.c_str(), nullptr) ? 0 : static_cast<int>(GetLastError());
}

bool is_already_exists(int code) { return code == ERROR_ALREADY_EXISTS; }

// MoveFileExW replaces the target in one step; without REPLACE_EXISTING it would refuse it.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : static_cast<int>(GetLastError());
}

}  // namespace detail
}  // namespace platform
