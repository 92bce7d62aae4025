// Win32 child processes: CreateProcessW that hands each child exactly its own three handles.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "../detail.hpp"
#include "handle.hpp"
#include "platform/platform.hpp"
#include "platform/windows_rules.hpp"
#include "wide.hpp"

namespace platform {
namespace {

using win::native;
using win::owned;

bool is_open(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// ---- what the child gets on each standard stream ----------------------------------------------

// Every handle here is created non-inheritable; only create_process() makes the child's ends
// inheritable, for the moment of its own CreateProcessW.
using detail::StreamPlan;

OwnedHandle open_null_device(const std::string& operation) {
  const HANDLE handle =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw last_os_error(operation);
  return owned(handle);
}

// What a child's pipe holds before its writer waits for a reader: 64 KiB, as on Linux, where the
// system's own default here is 4 KiB. A child may fill a pipe its parent never reads (the race
// leaves the listener's standard error unread) by as much on both systems.
constexpr DWORD pipe_buffer_size = 64 * 1024;

}  // namespace

const int detail::invalid_argument_code = ERROR_INVALID_PARAMETER;

StreamPlan detail::plan_stream(Stdio mode, StandardStream stream, const std::string& operation) {
  StreamPlan plan;
  if (mode == Stdio::inherit) {
    // A process without that stream passes the null device, so the child still has one.
    constexpr std::array<DWORD, 3> standard{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const HANDLE own = GetStdHandle(standard[static_cast<std::size_t>(stream)]);
    if (!is_open(own)) {
      plan.child_end = open_null_device(operation);
      return plan;
    }
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      throw last_os_error(operation);
    }
    plan.child_end = owned(copy);
  } else if (mode == Stdio::null) {
    plan.child_end = open_null_device(operation);
  } else {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, pipe_buffer_size)) {
      throw last_os_error(operation);
    }
    const bool child_reads = stream == StandardStream::input;
    plan.child_end = owned(child_reads ? read_end : write_end);
    plan.parent_end = owned(child_reads ? write_end : read_end);
  }
  return plan;
}

namespace {

// ---- command line and environment ---------------------------------------------------------------

// Quotes one argument so that the C runtime's rules (split_command_line) and CommandLineToArgvW
// both give it back unchanged: backslashes are literal except in a run that precedes a quote,
// and a quote mark is written as \", never as the "" inside quotes that the two read differently.
void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');  // they precede the closing quote
  line += L'"';
}

std::wstring to_wide(std::string_view text, const std::string& operation) {
  std::optional<std::wstring> wide = win::wide_from_utf8(text);
  if (!wide) throw os_error(ERROR_NO_UNICODE_TRANSLATION, operation);
  return std::move(*wide);
}

std::wstring command_line(const Command& command, const std::string& operation) {
  // The program is also passed as lpApplicationName; quoting it whole keeps a path with spaces
  // one argument for the child.
  std::wstring line = L"\"" + to_wide(command.program, operation) + L"\"";
  for (const std::string& argument : command.args) {
    line += L' ';
    append_argument(line, to_wide(argument, operation));
  }
  return line;
}

// Entries such as "=C:=C:\dir" begin with '=', so a name runs to the first '=' after index 0.
std::wstring_view variable_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

int compare_names(std::wstring_view left, std::wstring_view right) {
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE);
}

std::vector<std::wstring> current_environment(const std::string& operation) {
  wchar_t* const block = GetEnvironmentStringsW();
  if (block == nullptr) throw last_os_error(operation);
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    entries.emplace_back(entry);
    entry += entries.back().size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// Windows treats names case-insensitively, so an override of "Path" must replace "PATH" rather
// than add a second variable that the child would pick at random. The block must be sorted,
// so where an entry stood does not matter.
std::wstring environment_block(const std::vector<EnvOverride>& overrides,
                               const std::string& operation) {
  std::vector<std::wstring> entries = current_environment(operation);
  for (const EnvOverride& change : overrides) {
    const std::wstring name = to_wide(change.name, operation);
    const auto same_name = [&](const std::wstring& entry) {
      return compare_names(variable_name(entry), name) == CSTR_EQUAL;
    };
    std::erase_if(entries, same_name);
    if (change.value) entries.push_back(name + L"=" + to_wide(*change.value, operation));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return compare_names(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// ---- process creation ---------------------------------------------------------------------------

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the child inherits these handles and no others.
class InheritedHandleList {
 public:
  InheritedHandleList(std::array<HANDLE, 3>& handles, const std::string& operation) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw last_os_error(operation);
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      throw last_os_error(operation);
    }
  }
  ~InheritedHandleList() {
    if (initialized_) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
};

// While a child's ends are inheritable, no other spawn of this process may run CreateProcessW.
std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

static_assert(creation_flag::suspended == CREATE_SUSPENDED);
static_assert(creation_flag::new_process_group == CREATE_NEW_PROCESS_GROUP);
static_assert(creation_flag::unicode_environment == CREATE_UNICODE_ENVIRONMENT);
static_assert(creation_flag::extended_startup_info == EXTENDED_STARTUPINFO_PRESENT);
static_assert(creation_flag::no_window == CREATE_NO_WINDOW);
static_assert(job_limit::breakaway_ok == JOB_OBJECT_LIMIT_BREAKAWAY_OK);
static_assert(job_limit::silent_breakaway_ok == JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
static_assert(job_limit::kill_on_job_close == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);

// A process just created, suspended: its handle, its main thread's, its id.
struct CreatedProcess {
  OwnedHandle process;
  OwnedHandle thread;
  DWORD pid = 0;
};

// The process starts suspended: the caller resumes it once it sits in its jobs, so nothing it
// starts can escape them.
CreatedProcess create_process(const Command& command, std::array<StreamPlan, 3>& streams,
                              const std::string& operation) {
  const std::wstring application = to_wide(command.program, operation);
  const std::wstring line = command_line(command, operation);
  std::wstring environment = environment_block(command.env, operation);

  std::array<HANDLE, 3> child_ends{};
  for (std::size_t i = 0; i < 3; ++i) child_ends[i] = native(streams[i].child_end);

  const std::lock_guard<std::mutex> lock(spawn_mutex());
  // Destroyed before the lock, on success and on failure: once the lock is released no later
  // child can ever receive these handles.
  struct ChildEndsCloser {
    std::array<StreamPlan, 3>& streams;
    ~ChildEndsCloser() {
      for (StreamPlan& stream : streams) stream.child_end.reset();
    }
  } const closer{streams};
  for (const HANDLE handle : child_ends) {
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      throw last_os_error(operation);
    }
  }
  const InheritedHandleList inherited(child_ends, operation);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_ends[0];
  startup.StartupInfo.hStdOutput = child_ends[1];
  startup.StartupInfo.hStdError = child_ends[2];
  startup.lpAttributeList = inherited.get();

  const DWORD flags = child_creation_flags(command.own_group);
  PROCESS_INFORMATION process{};
  // ERROR_INTERNAL_ERROR is a passing failure of the system, not of the program: Wine gives it
  // now and then for a start that succeeds when tried again. Every other error stands.
  constexpr int attempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::wstring writable_line = line;
    if (CreateProcessW(application.c_str(), writable_line.data(), nullptr, nullptr, TRUE, flags,
                       environment.data(), nullptr, &startup.StartupInfo, &process)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == attempts) {
      throw os_error(static_cast<int>(error), operation, command.program);
    }
    Sleep(50);
  }
  return {owned(process.hProcess), owned(process.hThread), process.dwProcessId};
}

// The job every child of this process is in, with everything it starts (child_job_limits): it
// ends them as this process ends. Its handle is never closed here: the system closes it as the
// process ends, however it ends, and that ends the job's processes. Null where the system gives
// no such job.
HANDLE children_job() {
  static const HANDLE job = []() -> HANDLE {
    const HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = child_job_limits();
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      CloseHandle(created);
      return nullptr;
    }
    return created;
  }();
  return job;
}

// Puts the suspended process into the job of this process's children (unless it may outlive this
// process) and, with `own_group`, into a new job of its own inside that one (jobs nest since
// Windows 8), then lets it run. On failure the process is ended before it ran a single instruction
// of its own. Where the system refuses the job of children (before Windows 8, to a process that
// runs in someone else's job), the child runs outside it rather than not at all.
OwnedHandle start_in_jobs(CreatedProcess& created, const Command& command,
                          const std::string& operation) {
  const auto fail = [&] {
    const OsError error = last_os_error(operation);
    TerminateProcess(native(created.process), 1);
    WaitForSingleObject(native(created.process), INFINITE);
    throw error;
  };
  if (const HANDLE children = children_job(); children && !command.may_outlive_this_process) {
    (void)AssignProcessToJobObject(children, native(created.process));
  }
  OwnedHandle job;
  if (command.own_group) {
    job = owned(CreateJobObjectW(nullptr, nullptr));
    if (!job || !AssignProcessToJobObject(native(job), native(created.process))) fail();
  }
  if (ResumeThread(native(created.thread)) == static_cast<DWORD>(-1)) fail();
  created.thread.reset();
  return job;
}

// The event Child::ask_to_end sets, made for `command` when it names a variable for it, and the
// command with that variable naming it. Its name is this process's and a random part, in the
// session's namespace, where the child opens it.
struct EndRequest {
  OwnedHandle event;
  std::optional<Command> command;
};

EndRequest end_request_for(const Command& command, const std::string& operation) {
  EndRequest request;
  if (!command.own_group || command.end_request_variable.empty()) return request;
  const std::string name = "Local\\end-request-" + std::to_string(GetCurrentProcessId()) + "-" +
                           detail::random_name_part();
  request.event = owned(CreateEventW(nullptr, TRUE, FALSE, to_wide(name, operation).c_str()));
  if (!request.event) throw last_os_error(operation);
  request.command = command;
  request.command->env.push_back({command.end_request_variable, name});
  return request;
}

// Processes of the job still running; 0 when that cannot be read.
DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return 0;
  }
  return info.ActiveProcesses;
}

void read_to_end(PipeReader& pipe, std::string& text) {
  std::vector<char> buffer(64 * 1024);
  while (const std::size_t got = pipe.read(buffer.data(), buffer.size())) {
    text.append(buffer.data(), got);
  }
}

}  // namespace

// ---- pipes --------------------------------------------------------------------------------------

// A child that closed its input makes this fail with ERROR_NO_DATA or ERROR_BROKEN_PIPE.
void PipeWriter::write_all(std::string_view bytes) {
  detail::write_all(handle_, bytes, "write to child's input");
}

std::size_t PipeReader::read(char* buffer, std::size_t size) {
  const auto request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD got = 0;
    const bool succeeded = ReadFile(native(handle_), buffer, request, &got, nullptr) != FALSE;
    const DWORD error = succeeded ? ERROR_SUCCESS : GetLastError();
    // A zero-byte write by the child arrives as a zero-byte read; the stream ends only with a
    // broken pipe.
    switch (pipe_read_result(succeeded, got, request, error == ERROR_BROKEN_PIPE)) {
      case PipeRead::bytes: return got;
      case PipeRead::end: return 0;
      case PipeRead::again: continue;
      case PipeRead::error: throw os_error(static_cast<int>(error), "read from child's output");
    }
  }
}

// PeekNamedPipe tells what an anonymous pipe holds without waiting; it fails once the writer
// has gone and nothing is left, which ends the reading as the end of the stream does.
std::string PipeReader::read_available(std::size_t limit) {
  std::string bytes;
  while (bytes.size() < limit) {
    DWORD available = 0;
    if (!PeekNamedPipe(native(handle_), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0) {
      break;
    }
    const auto request = static_cast<DWORD>(std::min<std::size_t>(available, limit - bytes.size()));
    std::string chunk(request, '\0');
    DWORD got = 0;
    if (!ReadFile(native(handle_), chunk.data(), request, &got, nullptr) || got == 0) break;
    bytes.append(chunk.data(), got);
  }
  return bytes;
}

// ---- child processes ----------------------------------------------------------------------------

struct Child::State {
  OwnedHandle process;
  DWORD pid = 0;
  std::optional<int> exit_code;
  OwnedHandle job;        // only with own_group
  OwnedHandle end_event;  // only with own_group and an end_request_variable
};

void Child::Release::operator()(State* state) const noexcept {
  detail::forget_child(state);
  delete state;
}

Child::State* detail::start_process(const Command& command, std::array<StreamPlan, 3>& streams,
                                    const std::string& operation) {
  EndRequest request = end_request_for(command, operation);
  CreatedProcess created =
      create_process(request.command ? *request.command : command, streams, operation);
  OwnedHandle job = start_in_jobs(created, command, operation);
  return new Child::State{std::move(created.process), created.pid, std::nullopt, std::move(job),
                          std::move(request.event)};
}

// Anonymous pipes have no overlapped reads, so standard error gets a reader thread of its own
// while this thread reads standard output: neither pipe can fill up and stall the child.
Output Child::wait_with_output() {
  input_.reset();
  Output result;
  std::exception_ptr error_failure;
  std::optional<NativeThread> error_reader;
  if (error_) {
    // A thread of the system's own: the C++ library's thread layer ends its threads through the
    // loader, where two ends at once can deadlock.
    error_reader = start_thread(
        [&] {
          try {
            read_to_end(*error_, result.err);
          } catch (...) {
            error_failure = std::current_exception();
          }
        },
        0, {});
    if (!error_reader)
      throw os_error(ERROR_NOT_ENOUGH_MEMORY, "start the reader of a child's errors");
  }
  std::exception_ptr output_failure;
  try {
    if (output_) read_to_end(*output_, result.out);
  } catch (...) {
    output_failure = std::current_exception();
  }
  if (error_reader) error_reader->join();
  output_.reset();
  error_.reset();
  if (output_failure) std::rethrow_exception(output_failure);
  if (error_failure) std::rethrow_exception(error_failure);
  result.exit_code = wait();
  return result;
}

std::optional<int> Child::try_wait() {
  if (state_->exit_code) return state_->exit_code;
  const DWORD waited = WaitForSingleObject(native(state_->process), 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) throw last_os_error(detail::child_operation("wait for", id()));
  // Only now is the exit code final; 259 (STILL_ACTIVE) is then an ordinary exit code.
  DWORD code = 0;
  if (!GetExitCodeProcess(native(state_->process), &code)) {
    throw last_os_error(detail::child_operation("wait for", id()));
  }
  state_->exit_code = static_cast<int>(code);
  return state_->exit_code;
}

int Child::wait() {
  if (state_->exit_code) return *state_->exit_code;
  if (WaitForSingleObject(native(state_->process), INFINITE) != WAIT_OBJECT_0) {
    throw last_os_error(detail::child_operation("wait for", id()));
  }
  return *try_wait();
}

// Termination is asynchronous, so kill() waits for the end it caused.
void Child::kill() {
  if (state_->exit_code) return;
  if (!TerminateProcess(native(state_->process), 1)) {
    const DWORD error = GetLastError();
    // A process that has already ended refuses termination with ERROR_ACCESS_DENIED.
    const bool ended = WaitForSingleObject(native(state_->process), 0) == WAIT_OBJECT_0;
    if (error != ERROR_ACCESS_DENIED || !ended) {
      throw os_error(static_cast<int>(error), detail::child_operation("kill", id()));
    }
  }
  // Only the end matters here; the status stays for the caller's own wait().
  (void)wait();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (state_->exit_code) return state_->exit_code;
  const auto milliseconds = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  const DWORD waited =
      WaitForSingleObject(native(state_->process), static_cast<DWORD>(milliseconds));
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) throw last_os_error(detail::child_operation("wait for", id()));
  return try_wait();
}

void Child::ask_to_end() {
  if (!state_->end_event || state_->exit_code) return;
  if (!SetEvent(native(state_->end_event))) {
    throw last_os_error(detail::child_operation("ask to end", id()));
  }
}

namespace {

// Termination is asynchronous for a job's processes too: this returns once the job holds no
// running process (or after 30 s, which only a process stuck in the kernel can take).
void await_empty(HANDLE job) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (active_processes(job) > 0 && std::chrono::steady_clock::now() < deadline) Sleep(1);
}

}  // namespace

void Child::kill_group() {
  if (!state_->job) {
    kill();
    return;
  }
  if (!TerminateJobObject(native(state_->job), 1)) {
    throw last_os_error(detail::child_operation("kill the group of", id()));
  }
  await_empty(native(state_->job));
  // Only the end matters here; the status stays for the caller's own wait().
  (void)wait();
}

// A handle names its process until it is closed, ended or not, so no other process is reached.
void detail::kill_for_signal_end(const Child::State& state) noexcept {
  if (state.job) {
    TerminateJobObject(native(state.job), 1);
    await_empty(native(state.job));
  } else {
    TerminateProcess(native(state.process), 1);
  }
  WaitForSingleObject(native(state.process), 30'000);
}

void detail::end_started_processes() noexcept {
  if (const HANDLE job = children_job()) {
    TerminateJobObject(job, 1);
    await_empty(job);
  }
}

// No signal ends a process here; a member all the same, as on POSIX.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::optional<int> Child::end_signal() const { return std::nullopt; }

std::uint32_t Child::id() const { return state_->pid; }

}  // namespace platform
