/*
 * Checks the calling process for an ignored signal, then a blocked one, then an extra open
 * descriptor, and returns a message for the first it meets. The checks only read process state,
 * and a query that fails counts as no difference. Outside Linux the answer is fixed at nullopt.
 */
#include "start_state.hpp"

#ifdef __linux__
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace quill {

#ifndef __linux__

std::optional<std::string> start_state_difference() { return std::nullopt; }

#else

namespace {

std::string signal_name(int number) {
  // The abbreviation comes without its prefix, "PIPE" for SIGPIPE; numbers without one, such as
  // real-time signals, are given as digits.
  if (const char* abbreviation = sigabbrev_np(number)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(number);
}

std::optional<std::string> ignored_signal() {
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    // Fails for numbers that are no signal, and for those the C library keeps to itself.
    if (sigaction(number, nullptr, &action) != 0) continue;
    // The flag goes first because sa_handler may share storage with sa_sigaction and is meaningful
    // only without SA_SIGINFO.
    if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN) {
      return "started with " + signal_name(number) +
             " ignored: a child starts with every signal at its default action";
    }
  }
  return std::nullopt;
}

std::optional<std::string> blocked_signal() {
  sigset_t mask;
  // With a null new set the first argument is ignored and the mask is only read.
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return std::nullopt;
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&mask, number) == 1) {
      return "started with " + signal_name(number) +
             " blocked: a child starts with an empty signal mask";
    }
  }
  return std::nullopt;
}

std::string descriptor_target(int fd) {
  char target[512];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the length bounds the string; longer targets are cut to 511
  // bytes.
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
}

std::optional<std::string> open_descriptor() {
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The listing itself holds a descriptor, which would otherwise be reported.
  const int own = dirfd(dir);
  int found = -1;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    // Entries come in no promised order, so the lowest is kept: 7 then 4 gives 4.
    if (fd > 2 && fd != own && (found == -1 || fd < found)) found = static_cast<int>(fd);
  }
  closedir(dir);
  if (found == -1) return std::nullopt;
  return "started with descriptor " + std::to_string(found) + " open (" + descriptor_target(found) +
         "): a child starts with descriptors 0, 1 and 2 only";
}

}  // namespace

std::optional<std::string> start_state_difference() {
  if (auto difference = ignored_signal()) return difference;
  if (auto difference = blocked_signal()) return difference;
  return open_descriptor();
}

#endif

}  // namespace quill
