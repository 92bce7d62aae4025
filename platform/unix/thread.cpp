// POSIX threads with a chosen stack size and a name.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "../detail.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace platform {

// Starts threads and tracks each through a heap-allocated State holding its pthread_t.
// start_thread keeps the State and the ThreadStart in unique_ptrs until pthread_create succeeds;
// after that the new thread owns the ThreadStart and the returned NativeThread the State. A State
// then ends either in join() or in the Detach deleter.
struct NativeThread::State {
  pthread_t handle{};
};

void NativeThread::Detach::operator()(State* state) const noexcept {
  pthread_detach(state->handle);
  delete state;
}

namespace detail {

void set_current_thread_name(const std::string& name) noexcept {
  // Linux keeps 16 bytes of a thread name, the terminator included.
  constexpr std::size_t max_thread_name_bytes = 15;
  // pthread_setname_np refuses a longer name with ERANGE instead of cutting it, so a 20-byte ASCII
  // name goes in as its first 15 bytes.
  const std::string shortened(text::utf8_prefix(name, max_thread_name_bytes));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace detail

namespace {

void* run_thread(void* raw) {
  detail::run_thread_start(raw);
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() {
    const int result = pthread_attr_init(&attributes_);
    if (result != 0) throw os_error(result, "create thread");
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  void set_stack_size(std::size_t size) {
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // A size below the minimum would fail with EINVAL, so a smaller request is raised to it.
    const int result = pthread_attr_setstacksize(&attributes_, std::max(size, minimum));
    if (result != 0) throw os_error(result, "create thread");
  }
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

std::optional<NativeThread> start_thread(std::function<void()> body, std::size_t stack_size,
                                         const std::string& name) {
  ThreadAttributes attributes;
  // 0 leaves the system's default stack size in place.
  if (stack_size != 0) attributes.set_stack_size(stack_size);
  auto state = std::make_unique<NativeThread::State>();
  // Until the release below, each early exit frees this, and the moved-in body with it.
  auto start = std::make_unique<detail::ThreadStart>(detail::ThreadStart{std::move(body), name});
  const int result = pthread_create(&state->handle, attributes.get(), run_thread, start.get());
  // glibc reports a stack it cannot map as EAGAIN too: both mean "not now, not enough".
  if (result == EAGAIN) return std::nullopt;
  if (result != 0) throw os_error(result, "create thread");
  (void)start.release();  // the thread owns it now
  return NativeThread(state.release());
}

void NativeThread::join() {
  if (!state_) throw os_error(EINVAL, "join thread");
  const int result = pthread_join(state_->handle, nullptr);
  if (result != 0) throw os_error(result, "join thread");
  // Released, not reset: the deleter would detach a thread already joined. A failed join throws
  // before this and keeps the State.
  delete state_.release();
}

}  // namespace platform
