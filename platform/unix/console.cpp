#include "platform/console.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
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

std::optional<int> terminal_columns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

// ---- Ctrl-C and the other requests to stop ---------------------------------------------------

namespace {

// The signals set_interrupt_handler takes, and what each means.
constexpr std::pair<int, Interrupt> interrupt_signals[] = {
    {SIGINT, Interrupt::ctrl_c}, {SIGHUP, Interrupt::hang_up}, {SIGTERM, Interrupt::terminate}};

// The signal handler only writes the signal's number as a byte into a pipe (write() is safe
// there); a thread of its own reads the pipe and calls the handler outside the signal's context.
int interrupt_pipe[2] = {-1, -1};

extern "C" void note_interrupt(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already holds interrupts the reader has yet to see: this one may go.
  [[maybe_unused]] const ssize_t written = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

void call_handler_for_each_interrupt(const std::function<void(Interrupt)>& handler) {
  unsigned char bytes[64];
  for (;;) {
    const ssize_t got = ::read(interrupt_pipe[0], bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      for (const auto& [signal, interrupt] : interrupt_signals) {
        if (signal == bytes[i]) handler(interrupt);
      }
    }
  }
}

}  // namespace

void set_interrupt_handler(std::function<void(Interrupt)> handler) {
  if (interrupt_pipe[0] != -1) throw std::logic_error("the interrupt handler is set already");
  if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) == -1) {
    throw last_os_error("create the pipe for Ctrl-C");
  }
  // Only the signal handler's end may not block.
  ::fcntl(interrupt_pipe[0], F_SETFL, 0);
  std::optional<NativeThread> reader =
      start_thread([handler = std::move(handler)] { call_handler_for_each_interrupt(handler); }, 0,
                   "interrupts");
  if (!reader) throw os_error(EAGAIN, "start the thread for Ctrl-C");
  reader->detach();
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const auto& [signal, interrupt] : interrupt_signals) {
    if (::sigaction(signal, &action, nullptr) == -1) {
      throw last_os_error("catch " + signal_name(signal));
    }
  }
}

// A terminal keeps no mode of this program's.
void restore_console() noexcept {}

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
