// POSIX: errors, standard streams, the abnormal end, arguments, environment and ids.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../detail.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace platform {

const std::error_category& os_category() { return std::system_category(); }

OsError last_os_error(const std::string& operation, std::string_view subject) {
  return os_error(errno, operation, subject);
}

// A closed standard descriptor would be handed out again by the next open() or pipe(), and a
// pipe end sitting on fd 1 would then receive everything printed.
void init_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor is `fd` itself, since the ones below it are open by now.
      if (open("/dev/null", O_RDWR) == -1) std::abort();
    }
  }
  // A child that closes its input must show up as EPIPE from the write, not end this process.
  signal(SIGPIPE, SIG_IGN);
}

void end_abnormally() noexcept {
  // A handler a test set for SIGABRT would run instead of the end, and could end the process
  // with a status of its own; abort() unblocks the signal itself.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  std::abort();
}

// /proc/self/cmdline holds the arguments exactly as exec() passed them, each ended by a NUL.
std::vector<Argument> process_arguments() {
  const std::string content = read_file("/proc/self/cmdline");
  std::vector<Argument> arguments;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view bytes = std::string_view(content).substr(start, end - start);
    arguments.push_back({text::utf8_lossy(bytes), text::is_valid_utf8(bytes)});
    start = end + 1;
  }
  return arguments;
}

std::filesystem::path current_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw os_error(error.value(), "read link /proc/self/exe");
  return path;
}

std::optional<EnvValue> get_env(const std::string& name) {
  if (!detail::is_env_name(name)) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view bytes(value);
  if (text::is_valid_utf8(bytes)) return EnvValue{std::string(bytes), true};
  return EnvValue{text::utf8_lossy(bytes), false};
}

std::vector<std::pair<std::string, std::string>> env_with_prefix(std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || !text.substr(0, equals).starts_with(prefix)) continue;
    found.emplace_back(text::utf8_lossy(text.substr(0, equals)),
                       text::utf8_lossy(text.substr(equals + 1)));
  }
  return found;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  const int result = value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  if (result != 0) throw last_os_error("set environment variable " + name);
}

std::string signal_name(int signal) {
#ifdef __GLIBC__
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
#endif
  return "signal " + std::to_string(signal);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(gettid()); }

// The processors this process may run on, which a container or taskset can make fewer than
// the machine has.
unsigned logical_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 0;
}

// Linux gives the start in clock ticks since boot (field 22 of /proc/self/stat, after the
// command name in parentheses, which may hold anything); the boot-time clock counts the same way.
std::optional<std::chrono::milliseconds> process_age() {
  std::ifstream file("/proc/self/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::size_t name_end = stat.rfind(')');
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  timespec now{};
  if (name_end == std::string::npos || ticks_per_second <= 0 ||
      clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;
  // The tick the start fell in: the end of it, so that the age is never more than the real one.
  const long long start_ms =
      static_cast<long long>(start_ticks + 1) * 1000 / static_cast<long long>(ticks_per_second);
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  return std::chrono::milliseconds(std::max(0LL, now_ms - start_ms));
}

std::optional<double> load_average() {
  double minute = 0;
  if (getloadavg(&minute, 1) != 1) return std::nullopt;
  return minute;
}

}  // namespace platform
