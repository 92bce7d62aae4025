// POSIX child processes: posix_spawn with pipes that never leak into other children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>

#include "../detail.hpp"
#include "handle.hpp"
#include "platform/platform.hpp"

namespace platform {
namespace {

int exit_code_from_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// posix_spawn's calls give their error as the result instead of errno.
void check_spawn_call(int result, const std::string& operation) {
  if (result != 0) throw os_error(result, operation);
}

class FileActions {
 public:
  explicit FileActions(const std::string& operation) : operation_(operation) {
    check_spawn_call(posix_spawn_file_actions_init(&actions_), operation_);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup2(int from, int to) {
    check_spawn_call(posix_spawn_file_actions_adddup2(&actions_, from, to), operation_);
  }
  void close_from(int fd) {
#ifdef __GLIBC__
    check_spawn_call(posix_spawn_file_actions_addclosefrom_np(&actions_, fd), operation_);
#else
    (void)fd;
#endif
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  const std::string& operation_;
  posix_spawn_file_actions_t actions_;
};

// An empty signal mask and every signal at its default action: the child must inherit neither
// this process's choice to ignore SIGPIPE nor what this process itself was started with (a
// background job of a non-interactive shell ignores SIGINT and SIGQUIT) nor signals some
// thread here blocks.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(const std::string& operation) : operation_(operation) {
    check_spawn_call(posix_spawnattr_init(&attributes_), operation_);
    sigset_t signals;
    sigemptyset(&signals);
    check_spawn_call(posix_spawnattr_setsigmask(&attributes_, &signals), operation_);
    // The C library leaves out the signals it keeps to itself, and SIGKILL and SIGSTOP cannot
    // be changed: every other one starts at its default action.
    sigfillset(&signals);
    check_spawn_call(posix_spawnattr_setsigdefault(&attributes_, &signals), operation_);
    check_spawn_call(
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        operation_);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

  // The child leads a new process group: the terminal's signals go to its foreground group.
  void set_own_group() {
    check_spawn_call(posix_spawnattr_setpgroup(&attributes_, 0), operation_);
    short flags = 0;
    check_spawn_call(posix_spawnattr_getflags(&attributes_, &flags), operation_);
    check_spawn_call(
        posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP)),
        operation_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  const std::string& operation_;
  posix_spawnattr_t attributes_;
};

bool names_variable(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const std::vector<EnvOverride>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const EnvOverride& change : overrides) {
    std::erase_if(entries,
                  [&](const std::string& entry) { return names_variable(entry, change.name); });
    if (change.value) entries.push_back(change.name + "=" + *change.value);
  }
  return entries;
}

// The char* array that exec wants, pointing into `strings`.
std::vector<char*> c_string_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// ---- pipes --------------------------------------------------------------------------------------

void PipeWriter::write_all(std::string_view bytes) {
  detail::write_all(handle_, bytes, "write to child's input");
}

std::size_t PipeReader::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got =
        ::read(posix::native(handle_), buffer, std::min<std::size_t>(size, SSIZE_MAX));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw last_os_error("read from child's output");
  }
}

// poll() with no wait says whether a read would return at once: bytes, or the end (POLLHUP).
std::string PipeReader::read_available(std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    pollfd ready{posix::native(handle_), POLLIN, 0};
    const int polled = ::poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) break;
    const ssize_t got =
        ::read(posix::native(handle_), buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// ---- child processes ----------------------------------------------------------------------------

const int detail::invalid_argument_code = EINVAL;

detail::StreamPlan detail::plan_stream(Stdio mode, StandardStream stream,
                                       const std::string& operation) {
  const bool child_reads = stream == StandardStream::input;
  StreamPlan plan;
  if (mode == Stdio::null) {
    // Every descriptor is close-on-exec from birth, so none can slip into another child
    // started meanwhile by some other thread.
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd == -1) throw last_os_error(operation);
    plan.child_end = OwnedHandle(fd);
  } else if (mode == Stdio::pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == -1) throw last_os_error(operation);
    // ends[0] is the pipe's read end: the child's when it reads, the parent's otherwise.
    plan.child_end = OwnedHandle(ends[child_reads ? 0 : 1]);
    plan.parent_end = OwnedHandle(ends[child_reads ? 1 : 0]);
  }
  return plan;
}

struct Child::State {
  pid_t pid = -1;
  // Once reaped: a pid is never waited for twice. Written by the owner only, under `reaping`.
  std::optional<int> exit_code;
  bool own_group = false;         // the child leads process group `pid`
  std::optional<int> end_signal;  // once reaped, when a signal ended it
  // Held while the child is reaped, and by whoever signals it from another thread (a signal's
  // end): a pid that has been reaped may be another process's already.
  mutable std::mutex reaping;

  void reaped(int status) {
    exit_code = exit_code_from_status(status);
    if (WIFSIGNALED(status)) end_signal = WTERMSIG(status);
  }
};

void Child::Release::operator()(State* state) const noexcept {
  detail::forget_child(state);
  delete state;
}

Child::State* detail::start_process(const Command& command, std::array<StreamPlan, 3>& streams,
                                    const std::string& operation) {
  FileActions actions(operation);
  for (int target = 0; target < 3; ++target) {
    const OwnedHandle& end = streams[static_cast<std::size_t>(target)].child_end;
    if (end) actions.dup2(posix::native(end), target);
  }
  // Close-on-exec already keeps our descriptors out; this also keeps out any that other code
  // in the process opened without it.
  actions.close_from(3);
  SpawnAttributes attributes(operation);
  if (command.own_group) attributes.set_own_group();

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command.env);
  const std::vector<char*> argv = c_string_array(argv_strings);
  const std::vector<char*> envp = c_string_array(env_strings);

  pid_t pid = -1;
  // glibc reports a failed exec (ENOENT, EACCES, ...) as the result of the call itself.
  const int result = posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(),
                                 argv.data(), envp.data());
  if (result != 0) throw os_error(result, operation, command.program);
  // Only the child holds its ends now.
  for (StreamPlan& stream : streams) stream.child_end.reset();
  return new Child::State{pid, std::nullopt, command.own_group, std::nullopt};
}

// One poll() loop over both outputs: reading one to its end first would stall a child that
// fills the other pipe meanwhile.
Output Child::wait_with_output() {
  input_.reset();
  Output result;
  struct Source {
    std::optional<PipeReader>* pipe;
    std::string* text;
  };
  std::vector<Source> open_sources;
  if (output_) open_sources.push_back({&output_, &result.out});
  if (error_) open_sources.push_back({&error_, &result.err});

  std::vector<char> buffer(64 * 1024);
  while (!open_sources.empty()) {
    std::vector<pollfd> polled;
    polled.reserve(open_sources.size());
    for (const Source& source : open_sources) {
      polled.push_back({posix::native((*source.pipe)->handle_), POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) == -1) {
      if (errno == EINTR) continue;
      throw last_os_error(detail::child_operation("read the output of", id()));
    }
    // Walking backwards keeps the indices of `polled` valid while ended sources go.
    for (std::size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;  // POLLHUP and POLLERR count as readable too
      const Source source = open_sources[i];
      const std::size_t got = (*source.pipe)->read(buffer.data(), buffer.size());
      if (got == 0) {
        source.pipe->reset();
        open_sources.erase(open_sources.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        source.text->append(buffer.data(), got);
      }
    }
  }
  result.exit_code = wait();
  return result;
}

namespace {

// The exit code once the child has ended, reaping it; nullopt while it runs.
std::optional<int> reap_if_ended(Child::State& state, std::uint32_t id) {
  const std::lock_guard<std::mutex> lock(state.reaping);
  if (state.exit_code) return state.exit_code;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(state.pid, &status, WNOHANG);
  } while (result == -1 && errno == EINTR);
  if (result == -1) throw last_os_error(detail::child_operation("wait for", id));
  if (result == 0) return std::nullopt;
  state.reaped(status);
  return state.exit_code;
}

// Blocks until the child has ended, leaving it unreaped. False when it cannot be waited for.
bool await_end_unreaped(pid_t pid) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

// Sends `signal` to the child, or with `group` to its group, unless it has been reaped. An ended
// but unreaped child still has its pid (and its group id), so the signal reaches nobody else.
void send_unless_reaped(const Child::State& state, int signal, bool group,
                        const std::string& operation) {
  const std::lock_guard<std::mutex> lock(state.reaping);
  if (state.exit_code) return;
  // A group whose other members have all ended has gone with them: nothing is left to reach.
  if (::kill(group ? -state.pid : state.pid, signal) == -1 && !(group && errno == ESRCH)) {
    throw last_os_error(operation);
  }
}

}  // namespace

std::optional<int> Child::try_wait() {
  if (state_->exit_code) return state_->exit_code;
  return reap_if_ended(*state_, id());
}

// The end is awaited without reaping, and the child reaped under its lock: a signal sent from
// another thread meanwhile still reaches this child, never a process that took its pid.
int Child::wait() {
  for (;;) {
    if (state_->exit_code) return *state_->exit_code;
    if (!await_end_unreaped(state_->pid)) {
      throw last_os_error(detail::child_operation("wait for", id()));
    }
    if (const auto code = reap_if_ended(*state_, id())) return *code;
  }
}

// Reaps at once: a process killed but not waited for would stay a zombie.
void Child::kill() {
  send_unless_reaped(*state_, SIGKILL, false, detail::child_operation("kill", id()));
  // Only the reaping matters here; the status stays for the caller's own wait().
  (void)wait();
}

void Child::ask_to_end() {
  send_unless_reaped(*state_, SIGTERM, state_->own_group,
                     detail::child_operation("ask to end", id()));
}

// A pidfd becomes readable when its process ends, so poll() waits for the end with a
// deadline. Kernels before 5.3 have none; there the wait checks every few milliseconds.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (const auto code = try_wait()) return code;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const OwnedHandle pidfd(::syscall(SYS_pidfd_open, state_->pid, 0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return try_wait();
    const int slice = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (!pidfd) {
      ::usleep(static_cast<useconds_t>(std::min(slice, 5) * 1000));
    } else {
      pollfd polled{posix::native(pidfd), POLLIN, 0};
      if (::poll(&polled, 1, slice) == -1 && errno != EINTR) {
        throw last_os_error(detail::child_operation("wait for", id()));
      }
    }
    if (const auto code = try_wait()) return code;
  }
}

// The group outlives its leader while any member lives, and its id is not handed out again
// meanwhile, so the signal reaches nobody else even after the leader has been reaped.
void Child::kill_group() {
  if (!state_->own_group) {
    kill();
    return;
  }
  if (::kill(-state_->pid, SIGKILL) == -1 && errno != ESRCH) {
    throw last_os_error(detail::child_operation("kill the group of", id()));
  }
  // Only the reaping matters here; the status stays for the caller's own wait().
  (void)wait();
}

// The owner may be waiting for the child on another thread meanwhile; it reaps only once this
// lets go of the lock, by which time the child has ended.
void detail::kill_for_signal_end(const Child::State& state) noexcept {
  const std::lock_guard<std::mutex> lock(state.reaping);
  if (state.exit_code) return;
  ::kill(state.own_group ? -state.pid : state.pid, SIGKILL);
  (void)await_end_unreaped(state.pid);
}

// Nothing of the kind is kept on POSIX: the registered children are all there is.
void detail::end_started_processes() noexcept {}

std::optional<int> Child::end_signal() const { return state_->end_signal; }

std::uint32_t Child::id() const { return static_cast<std::uint32_t>(state_->pid); }

}  // namespace platform
