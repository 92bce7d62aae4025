#include "platform/console.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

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
