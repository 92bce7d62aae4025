// Watching processes that are not this program's children, for tests that must show that
// nothing was left running: whether a process id still names a running process, waiting for
// one to end, ending one, ending one that outlives its patience, and waiting for a file another
// process writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace process_watch {

// Long enough for a busy machine; a process still there after this was left running.
inline constexpr std::chrono::seconds patience{60};

// A process that has ended but not been reaped yet (a zombie) counts as ended.
inline bool is_running(std::uint32_t pid) {
#ifdef _WIN32
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  const auto name_end = content.rfind(") ");
  if (name_end == std::string::npos || name_end + 2 >= content.size()) return false;
  const char state = content[name_end + 2];
  return state != 'Z' && state != 'X';
#endif
}

// Waits until `pid` no longer runs; false when it still runs after `patience`.
inline bool await_end(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (is_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ends a process a failed test would otherwise leave behind.
inline void end_process(std::uint32_t pid) {
#ifdef _WIN32
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Ends `pid` once `patience` has passed, unless it is destroyed first: for a child that runs on
// only when the program under test is wrong, so that its test fails on the child's result
// rather than waiting for it until the test program's own time limit.
class EndAfterPatience {
 public:
  explicit EndAfterPatience(std::uint32_t pid)
      : watch_([this, pid] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, patience, [this] { return done_; })) end_process(pid);
        }) {}
  ~EndAfterPatience() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watch_.join();
  }
  EndAfterPatience(const EndAfterPatience&) = delete;
  EndAfterPatience& operator=(const EndAfterPatience&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watch_;  // last: it starts once the rest is there
};

// The content of `path` once it exists and is not empty (writers replace it whole); empty
// when it has not appeared after `patience`.
inline std::string await_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!content.empty()) return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace process_watch
