#include "platform/console.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace platform {

namespace {

std::string stream_name(std::FILE* stream) {
  return stream == stderr ? "standard error" : "standard output";
}

// errno as the failed stdio call left it; a stream that failed without saying why counts as an
// input/output error.
[[noreturn]] void throw_stdio_error(const std::string& operation) {
  throw os_error(errno != 0 ? errno : EIO, operation);
}

}  // namespace

void write_stream(std::FILE* stream, std::string_view bytes) {
  if (bytes.empty()) return;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
    throw_stdio_error("write to " + stream_name(stream));
  }
}

void flush_stream(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) != 0) throw_stdio_error("flush " + stream_name(stream));
}

void write_stderr(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {

// The home directory of the password database entry, for processes started without HOME.
std::optional<std::filesystem::path> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  return password_home();
}

}  // namespace platform
