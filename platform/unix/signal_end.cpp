// POSIX: SIGINT, SIGTERM and SIGHUP end the process after what it registered is gone. They are
// blocked and taken with sigwait by a thread of their own, so the end runs as ordinary code:
// it may lock, kill, wait and remove files, which no signal handler may.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "../detail.hpp"
#include "platform/platform.hpp"
#include "platform/signal_end.hpp"

namespace platform {
namespace {

sigset_t ending_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

[[noreturn]] void await_ending_signal(sigset_t signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  detail::end_by_signal(signal);
}

}  // namespace

void end_on_signal(std::string_view /*end_request_variable*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t signals = ending_signals();
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::optional<NativeThread> taker;
    try {
      taker = start_thread([signals] { await_ending_signal(signals); }, 0, "signal end");
    } catch (const std::system_error&) {
      // As when the system has no thread to give.
    }
    if (taker) {
      taker->detach();
    } else {
      pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
  });
}

// The signal is raised again on this thread at its default action, so the process ends as
// that signal ends a process: its parent sees which one.
void detail::end_process_by(int how) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(how, &action, nullptr);
  sigset_t signal;
  sigemptyset(&signal);
  sigaddset(&signal, how);
  raise(how);
  pthread_sigmask(SIG_UNBLOCK, &signal, nullptr);
  _exit(128 + how);  // not reached: the signal ends the process once it is unblocked
}

}  // namespace platform
