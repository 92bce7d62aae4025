// POSIX files: whole-file reads, files written from scratch, directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "../detail.hpp"
#include "handle.hpp"
#include "platform/platform.hpp"

namespace platform {

// Reads until read() reports the end instead of asking for a size first, so a file that grows
// meanwhile or reports size 0 is still read whole.
std::string read_file(const std::filesystem::path& path) {
  const std::string name = utf8_from_path(path);
  const OwnedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw last_os_error("open " + name, name);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(posix::native(file), buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return content;
    } else if (errno != EINTR) {
      throw last_os_error("read " + name, name);
    }
  }
}

FileWriter::FileWriter(const std::filesystem::path& path, WriteMode mode)
    : path_(utf8_from_path(path)) {
  const int keep_or_empty = mode == WriteMode::append ? O_APPEND : O_TRUNC;
  // The process's umask narrows 0666, and the mode matters only when the call creates the file.
  handle_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | keep_or_empty | O_CLOEXEC, 0666));
  if (!handle_) {
    throw last_os_error((mode == WriteMode::append ? "open for appending " : "create ") + path_,
                        path_);
  }
}

// Unlike std::filesystem::remove_all, keeps going past an entry it cannot delete, so as little
// as possible stays behind.
void detail::remove_entry_tree(const std::filesystem::path& path) noexcept {
  std::error_code error;
  // Does not follow a symbolic link, so a link to a directory is itself removed and its target
  // stays untouched.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error) return;
  if (std::filesystem::is_directory(status)) {
    // The listing is finished before anything is deleted, so removals cannot disturb the
    // iteration.
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path());
    }
    for (const std::filesystem::path& entry : entries) remove_entry_tree(entry);
  }
  // A directory that still holds an undeletable entry fails here and stays; the error is dropped.
  std::filesystem::remove(path, error);
}

// A device is a file of its own type here, whatever its name.
bool names_device(const std::filesystem::path& /*path*/) { return false; }

namespace detail {

void write_all(const OwnedHandle& handle, std::string_view bytes, const std::string& operation,
               std::string_view subject) {
  // write() may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
  // remaining 6.
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), SSIZE_MAX);
    const ssize_t written = ::write(posix::native(handle), bytes.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(operation, subject);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The variables POSIX programs agree on, then the usual place.
std::filesystem::path temp_directory() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // A variable set to an empty string counts as unset, and the next name is tried.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  }
  return "/tmp";
}

// Gives 0 or the errno value; EEXIST, which is_already_exists recognises, comes back whatever kind
// of entry holds the name.
int make_directory(const std::filesystem::path& path) {
  return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code ignored;
  // Follows symbolic links; a path that cannot be examined counts as no directory.
  return std::filesystem::is_directory(path, ignored);
}

bool is_already_exists(int code) { return code == EEXIST; }

// Replaces an existing target file in one step, but fails with EXDEV across file systems.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Compares the paths as written, case included, without asking the file system: "a/b" and "a/./b"
// differ.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace detail
}  // namespace platform
