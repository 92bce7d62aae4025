// Watching processes that are not this program's children, for tests that must show that
// nothing was left running: whether a process id still names a running process, which processes
// of a group still run and by which signal a child ended (POSIX), waiting for one to end, ending
// one, ending one that outlives its patience, and waiting for a file another process writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>
#endif

namespace process_watch {

// Long enough for a busy machine; a process still there after this was left running.
inline constexpr std::chrono::seconds patience{60};

#ifndef _WIN32
// The fields of /proc/<pid>/stat after the command name, which may hold anything: the state
// first, then the parent, the process group, ...; empty when the process is gone.
inline std::string stat_after_name(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return {};
  const auto name_end = content.rfind(") ");
  return name_end == std::string::npos ? std::string() : content.substr(name_end + 2);
}
#endif

// A process that has ended but not been reaped yet (a zombie) counts as ended.
inline bool is_running(std::uint32_t pid) {
#ifdef _WIN32
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  const std::string fields = stat_after_name(std::to_string(pid));
  return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
#endif
}

#ifndef _WIN32
// The processes of process group `group` that still run (ended ones not yet reaped do not).
inline std::vector<std::uint32_t> running_in_group(std::uint32_t group) {
  std::vector<std::uint32_t> members;
  DIR* const proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(stat_after_name(name));
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (!(fields >> state >> parent >> process_group)) continue;
    if (process_group == static_cast<long>(group) && state != 'Z' && state != 'X') {
      members.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }
  ::closedir(proc);
  return members;
}

// The signal that ended the child `pid`, read before its status is collected (the child's own
// wait() collects it afterwards); 0 when it exited, -1 when it cannot be waited for.
inline int ending_signal(std::uint32_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return -1;
  return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}
#endif

// Waits until `pid` no longer runs; false when it still runs after `within`.
inline bool await_end(std::uint32_t pid, std::chrono::seconds within = patience) {
  const auto deadline = std::chrono::steady_clock::now() + within;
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
