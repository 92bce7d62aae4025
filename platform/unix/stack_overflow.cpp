// POSIX: a stack overflow shows as SIGSEGV (or SIGBUS) at an address in the guard region just
// below the thread's stack. The handler runs on an alternate signal stack of the thread's own,
// since its ordinary stack is used up, and uses async-signal-safe calls only.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace platform {
namespace {

// What the handler needs of the thread it runs on. Plain data, so that the thread-local needs no
// initialisation the handler could trip over.
struct Watch {
  std::uintptr_t guard_low;
  std::uintptr_t guard_high;
  const char* message;
  std::size_t message_size;
  StackOverflowWatch::End end;
};

thread_local Watch t_watch;

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

constexpr std::size_t signal_stack_size = 64 * 1024;

// Signal stacks of threads that have ended, for the next ones: a test's worker lives briefly,
// and mapping and unmapping a stack for each would cost more than the thread itself.
class SignalStackPool {
 public:
  void* take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    void* stack = ::mmap(nullptr, signal_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return stack == MAP_FAILED ? nullptr : stack;
  }

  void give_back(void* stack) {
    const std::lock_guard lock(mutex_);
    free_.push_back(stack);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

SignalStackPool& signal_stacks() {
  static SignalStackPool* pool = new SignalStackPool;  // used by threads to the very end
  return *pool;
}

void on_fault(int signal, siginfo_t* info, void* /*context*/) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const Watch& watch = t_watch;
  if (watch.message != nullptr && address >= watch.guard_low && address < watch.guard_high) {
    ssize_t ignored = ::write(STDERR_FILENO, watch.message, watch.message_size);
    (void)ignored;
    watch.end();
    std::abort();  // not reached: end() ends the process
  }
  // Not an overflow this report knows: the fault gets the action it had before, as the faulting
  // instruction runs again.
  ::sigaction(signal, signal == SIGSEGV ? &g_previous_segv : &g_previous_bus, nullptr);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, &g_previous_segv);
  ::sigaction(SIGBUS, &action, &g_previous_bus);
}

// The guard region below the calling thread's stack: the guard pages of a thread's stack, or,
// for the main thread, whose stack grows on demand, the page below its size limit.
bool guard_region(std::uintptr_t& low, std::uintptr_t& high) {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return false;
  void* stack = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &stack, &size) == 0 &&
                     ::pthread_attr_getguardsize(&attributes, &guard) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!known) return false;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  high = reinterpret_cast<std::uintptr_t>(stack);
  low = high - std::max<std::uintptr_t>(guard, page);
  return true;
}

}  // namespace

struct StackOverflowWatch::State {
  std::string message;
  void* signal_stack = nullptr;
  stack_t previous_signal_stack{};
};

StackOverflowWatch::StackOverflowWatch(std::string last_words, End end, std::size_t /*reserve*/)
    : state_(std::make_unique<State>()) {
  static std::once_flag installed;
  std::call_once(installed, install_handler);
  state_->message = std::move(last_words);
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  if (!guard_region(low, high)) return;
  void* const stack = signal_stacks().take();
  if (stack == nullptr) return;
  stack_t signal_stack{};
  signal_stack.ss_sp = stack;
  signal_stack.ss_size = signal_stack_size;
  if (::sigaltstack(&signal_stack, &state_->previous_signal_stack) != 0) {
    signal_stacks().give_back(stack);
    return;
  }
  state_->signal_stack = stack;
  t_watch = {low, high, state_->message.data(), state_->message.size(), end};
}

bool StackOverflowWatch::armed() const { return state_->signal_stack != nullptr; }

StackOverflowWatch::~StackOverflowWatch() {
  if (state_->signal_stack == nullptr) return;
  t_watch = {};
  ::sigaltstack(&state_->previous_signal_stack, nullptr);
  signal_stacks().give_back(state_->signal_stack);
}

}  // namespace platform
