// Threads started through the runner: they write where their starter writes, end as their starter
// would (its terminate handler) and report a panic to whoever joins them.
#include <mutex>
#include <system_error>
#include <utility>

#include "abnormal_end.hpp"
#include "capture.hpp"
#include "panic.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace runner {

struct Thread::Shared {
  std::mutex mutex;
  std::optional<std::string> panic_message;
};

std::optional<std::string> Thread::join() {
  if (thread_.joinable()) thread_.join();
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->panic_message;
}

Thread spawn_thread(std::function<void()> body, const std::string& name) {
  Thread thread;
  thread.shared_ = std::make_shared<Thread::Shared>();
  // Started like the workers, without the C++ library's thread layer: on Windows that layer's
  // end of a thread can deadlock with another thread's end in the system's loader.
  auto started = platform::start_thread(
      [shared = thread.shared_, target = capture_target(), body = std::move(body), name,
       terminate = StartersTerminateHandler()]() mutable {
        terminate.install();
        const CaptureScope capture(std::move(target));
        const ThreadNameScope named(name);
        const OverflowWatch overflow_watch(current_thread_name());
        try {
          body();
        } catch (...) {
          const PanicPayload payload = classify_current_exception(unknown_position);
          std::lock_guard lock(shared->mutex);
          shared->panic_message = payload.is_text ? payload.text : std::string(non_text_payload);
        }
      },
      0, name);
  if (!started) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "create thread");
  }
  thread.thread_ = std::move(*started);
  return thread;
}

}  // namespace runner
