// A channel from many threads to one: workers send what they finished, one thread receives it
// in the order sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <typename T>
class Channel {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Never blocks; any thread may send.
  void send(T item) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // The first item not yet received; waits for one until `deadline` (nullopt: without limit).
  // nullopt once the deadline has passed with nothing sent; a deadline already passed asks
  // without waiting. One thread only receives.
  [[nodiscard]] std::optional<T> receive(Deadline deadline) {
    std::unique_lock lock(mutex_);
    const auto has_item = [this] { return !queue_.empty(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, has_item)) return std::nullopt;
    } else {
      ready_.wait(lock, has_item);
    }
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
};

}  // namespace platform
