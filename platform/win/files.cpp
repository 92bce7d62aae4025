// Win32 files: whole-file reads, files written from scratch, directories. Raw handles, so a
// failure carries the system's own error code. Every call takes an absolute path in its
// extended form ("\\?\C:\..."), so that a path longer than MAX_PATH (260 characters) works as
// any other; error texts name the path as the caller gave it.
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../detail.hpp"
#include "handle.hpp"
#include "platform/platform.hpp"
#include "platform/windows_rules.hpp"
#include "wide.hpp"

namespace platform {
namespace {

// The form of `path` for the file functions: an absolute path made full by the system's own
// rules ("." and "..", forward slashes, trailing dots), then extended; a relative path as it
// stands, since the extended form cannot be relative.
std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (!path.is_absolute()) return given;
  std::wstring full(given.size() + 1, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return given;  // the call itself then fails with the system's reason
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size needed, terminator included
  }
  const std::u16string extended = extended_length_path(win::as_utf16(full));
  return std::wstring(extended.begin(), extended.end());
}

}  // namespace

using win::native;
using win::owned;

std::string read_file(const std::filesystem::path& path) {
  const std::string name = utf8_from_path(path);
  const OwnedHandle file =
      owned(CreateFileW(system_path(path).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
// Appending asks for FILE_APPEND_DATA alone, without FILE_WRITE_DATA: then every write goes to
// the file's end and none overwrites what is there.
FileWriter::FileWriter(const std::filesystem::path& path, WriteMode mode)
    : path_(utf8_from_path(path)) {
  if (mode == WriteMode::append) {
    handle_ = owned(CreateFileW(system_path(path).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle_) throw last_os_error("open for appending " + path_, path_);
    return;
  }
  handle_ = owned(CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle_) throw last_os_error("create " + path_, path_);
  // A handle opens at offset 0: its end there empties the file.
  if (!SetEndOfFile(native(handle_))) {
    const DWORD error = GetLastError();
    throw os_error(static_cast<int>(error), "create " + path_, path_);
  }
}

namespace {

// `name` inside the directory `directory` (a system path).
std::wstring joined(const std::wstring& directory, const std::wstring& name) {
  if (!directory.empty() && directory.back() == L'\\') return directory + name;
  return directory + L'\\' + name;
}

// A directory link (a junction or a symbolic link) is removed itself, never followed.
void remove_entry(const std::wstring& path) noexcept {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(joined(path, L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    for (const std::wstring& name : names) remove_entry(joined(path, name));
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

// Unlike std::filesystem::remove_all, keeps going past an entry it cannot delete (a file a
// running child still holds open), so as little as possible stays behind.
void detail::remove_entry_tree(const std::filesystem::path& path) noexcept {
  remove_entry(system_path(path));
}

bool names_device(const std::filesystem::path& path) {
  return is_reserved_device_name(utf8_from_path(path.filename()));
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
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(length);  // the size needed, terminator included
  }
}

bool is_directory(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int make_directory(const std::filesystem::path& path) {
  return CreateDirectoryW(system_path(path).c_str(), nullptr) ? 0
                                                              : static_cast<int>(GetLastError());
}

bool is_already_exists(int code) { return code == ERROR_ALREADY_EXISTS; }

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& left = a.native();
  const std::wstring& right = b.native();
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// MoveFileExW replaces the target in one step; without REPLACE_EXISTING it would refuse it.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : static_cast<int>(GetLastError());
}

}  // namespace detail
}  // namespace platform
