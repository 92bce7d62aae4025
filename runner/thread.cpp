// Threads started through the runner: they write where their starter writes and report a panic
// to whoever joins them.
#include <mutex>
#include <utility>

#include "capture.hpp"
#include "panic.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace runner {

struct Thread::Shared {
  std::mutex mutex;
  std::optional<std::string> panic_message;
};

Thread& Thread::operator=(Thread&& other) noexcept {
  if (thread_.joinable()) thread_.detach();
  shared_ = std::move(other.shared_);
  thread_ = std::move(other.thread_);
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> Thread::join() {
  if (thread_.joinable()) thread_.join();
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->panic_message;
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool Thread::joinable() const { return thread_.joinable(); }

Thread spawn_thread(std::function<void()> body, std::string name) {
  Thread thread;
  thread.shared_ = std::make_shared<Thread::Shared>();
  thread.thread_ = std::thread([shared = thread.shared_, target = capture_target(),
                                body = std::move(body), name = std::move(name)]() mutable {
    const CaptureScope capture(std::move(target));
    const ThreadNameScope named(name);
    const platform::StackOverflowReport overflow_report(current_thread_name());
    try {
      body();
    } catch (...) {
      const PanicPayload payload = classify_current_exception(unknown_position);
      std::lock_guard lock(shared->mutex);
      shared->panic_message = payload.is_text ? payload.text : std::string(non_text_payload);
    }
  });
  return thread;
}

}  // namespace runner
