// The operating-system layer: processes, environment, temporary directories, threads and ids.
// One interface, one POSIX implementation (platform/unix) and one Win32 implementation
// (platform/win). Text crossing this interface is UTF-8; failures are std::system_error whose
// what() names the operation and carries the operating system's own message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/signal_end.hpp"

namespace platform {

// ---- errors ---------------------------------------------------------------------------------

// The category of raw OS error numbers (errno on POSIX, GetLastError() on Windows). Its
// message() is the system's own text for the number.
const std::error_category& os_category();

// An error of the operating system: what() is the operation, ": " and the system's own message
// for the code. Where the system's message leaves a place for a name ("%1 is not a valid Win32
// application."), the name of what the call was about (`subject`) fills it; without a subject
// the place is dropped.
class OsError : public std::system_error {
 public:
  OsError(int code, const std::string& operation, std::string_view subject = {});
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// An error for the OS error number `code`, raised while doing `operation` on `subject`.
OsError os_error(int code, const std::string& operation, std::string_view subject = {});

// The error that the last failed system call left behind (errno / GetLastError()).
OsError last_os_error(const std::string& operation, std::string_view subject = {});

// Diagnostic form of an error: what() and, for an error of the operating system, its number,
// e.g. `spawn /x/quill: No such file or directory (os error 2)`. The number is shown only for
// the system's own codes (Win32 codes on Windows, errno values on POSIX).
std::string describe(const std::system_error& error);

// ---- the C++ runtime ------------------------------------------------------------------------

// The readable name of the type of the exception being handled, as plain_type_name writes it;
// empty when the runtime cannot tell it.
std::string current_exception_type_name();

// A type's name as MSVC's type_info::name() gives it ("class std::runtime_error", "struct Point",
// "char const * __ptr64"), written as GCC and Clang write it, so that a report names a type alike
// whichever compiler built the program: without the keywords class, struct, union and enum before
// the names of types, nor MSVC's mark __ptr64 on pointers. Other names pass unchanged.
std::string plain_type_name(std::string_view name);

// ---- process-wide set-up ------------------------------------------------------------------------

// Called at start (again is harmless): keeps fds 0-2 open and ignores SIGPIPE (POSIX); puts the
// standard streams in binary mode so "\n" is written as one byte, and has std::cout, std::cerr
// and std::clog write to a console as write_stream does (Windows), so that what a program prints
// through them shows as itself whatever the console's code page.
void init_standard_streams();

// ---- the abnormal end ---------------------------------------------------------------------------

// The exit status of a process that end_abnormally() ended, on Windows: 3, the status the C
// runtime's abort() gives when it makes no error report. On POSIX such a process is ended by
// SIGABRT.
inline constexpr int abnormal_exit_status = 3;

// Ends the process at once, once its last words are out: the console is put back as the user
// left it (restore_console, console.hpp), and nothing else of the program runs, nor any handler
// the program set. Windows: TerminateProcess with abnormal_exit_status, whichever C runtime is
// linked, so no runtime message follows the program's own report and no Windows Error Reporting
// starts (its crash dialog or dump). POSIX: SIGABRT at its default action, unblocked, so the
// process ends by that signal whatever handler a test had set for it. Async-signal-safe: it runs
// inside the stack overflow handler too.
[[noreturn]] void end_abnormally() noexcept;

// ---- paths, arguments, environment ---------------------------------------------------------

std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

// The process's arguments, the invocation name first (Windows: from GetCommandLineW). An
// argument that is not valid text (invalid UTF-8 on POSIX, an unpaired surrogate on Windows)
// has `valid` false and the lossy UTF-8 form as its text.
struct Argument {
  std::string text;
  bool valid = true;
};
std::vector<Argument> process_arguments();

// The absolute path of this process's own executable file. Throws OsError.
std::filesystem::path current_executable();

// The arguments' texts, for programs that take every argument as it comes.
std::vector<std::string> argument_texts(std::vector<Argument> arguments);

// "argument N is not valid text" for the first argument after the invocation name that is not
// valid text (N counts from 1); nullopt when every one is. Its lossy form would be another
// argument than the one the user gave, so a program stops on it before reading any.
std::optional<std::string> invalid_argument_message(const std::vector<Argument>& arguments);

// An environment variable. `valid` is false when its value is not valid text (then `text`
// holds the lossy UTF-8 form).
struct EnvValue {
  std::string text;
  bool valid = true;
};
std::optional<EnvValue> get_env(const std::string& name);

// The text of a variable that is set and whose value is valid text; nullopt otherwise.
std::optional<std::string> valid_text(const std::optional<EnvValue>& value);

// The variables of this process whose names start with `prefix`, name and value, in the order
// the system keeps them. Names are compared as the system compares them: case-insensitively on
// Windows. A value that is not valid text is given in its lossy form.
std::vector<std::pair<std::string, std::string>> env_with_prefix(std::string_view prefix);

// Sets (or with nullopt removes) a variable of this process. For tests.
void set_env(const std::string& name, const std::optional<std::string>& value);

// ---- ids and counts -----------------------------------------------------------------------------

std::uint32_t current_process_id();
std::uint64_t current_thread_id();
unsigned logical_processor_count();  // 0 when the system reports none

// How long ago the system created this process, counted from before the program's own code
// ran (loading it can take a good part of a second under Wine); nullopt where the system does not
// tell.
std::optional<std::chrono::milliseconds> process_age();

// The system's load average over the last minute (the mean number of processes running or
// waiting to run); nullopt where the system keeps none (Windows).
std::optional<double> load_average();

// A POSIX signal's name, "SIGKILL"; "signal 77" for a number the system has no name for, and for
// every number on Windows.
std::string signal_name(int signal);

// ---- handles ------------------------------------------------------------------------------------

// An open handle of the operating system, owned: a file descriptor on POSIX, a HANDLE on
// Windows. It is closed when its owner goes, or by reset(); a move hands it over and leaves the
// source empty. Every type of this layer that holds a handle (file writers, pipe ends,
// children, threads) holds it as an OwnedHandle, so that their moves are the defaulted ones and
// none closes a handle by hand.
class OwnedHandle {
 public:
  // The system's value: a descriptor on POSIX, a HANDLE's bits on Windows.
  using Native = std::intptr_t;
  static constexpr Native none = -1;  // INVALID_HANDLE_VALUE's bits on Windows

  OwnedHandle() = default;
  explicit OwnedHandle(Native native) : native_(native) {}
  OwnedHandle(OwnedHandle&& other) noexcept : native_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~OwnedHandle() { reset(); }

  Native get() const { return native_; }
  explicit operator bool() const { return native_ != none; }
  // Gives the handle up without closing it.
  [[nodiscard]] Native release() { return std::exchange(native_, none); }
  // Closes the handle held, if any, and holds `native` instead. Defined by each system's part.
  void reset(Native native = none) noexcept;

 private:
  Native native_ = none;
};

// ---- files --------------------------------------------------------------------------------------

// Every call below throws OsError naming the operation and the path. On Windows an absolute
// path goes to the system in its extended form (extended_length_path), so it may be longer
// than MAX_PATH (260 characters); a relative one stays within it.

// The whole content of a file.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// How a FileWriter opens its file: emptied, or kept with every write going to its end.
enum class WriteMode { truncate, append };

// A file opened for writing: created when missing; emptied when it exists, or with `append`
// kept, each write going to its end.
class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& path, WriteMode mode = WriteMode::truncate);
  void write_all(std::string_view bytes);

 private:
  std::string path_;  // for error texts
  OwnedHandle handle_;
};

// Creates or empties `path` and writes `bytes` to it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a new file beside `path` (its name followed by ".tmp-" and a random part),
// then renames that file to `path`, replacing a file there. A reader of `path` sees the old
// file or the whole new one, never a part. When anything fails, `path` is left as it was, the
// new file is removed, and OsError names the operation and `path`.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Proves that write_file_atomically(path, ...) can write there now, before there is anything to
// write: creates its temporary file beside `path` (a name of the same length), writes `room`
// bytes into it and removes it. Throws the OsError write_file_atomically would throw for the
// same failure, naming `path`: a directory that is missing or refuses new files, a name too long
// for the file system, a file system that is read-only or full.
void prove_writable(const std::filesystem::path& path, std::size_t room);

// Whether two paths name one file by the system's rule for names: the same file when both exist
// (hard links included), or the same path once made absolute with the symbolic links of what
// exists of it resolved, compared case-insensitively on Windows (where "X" and "x" are one
// file) and byte for byte elsewhere.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` names a device by its name alone: on Windows a name the system keeps for one
// (NUL, CON, COM1, ...: reserved_device_name in windows_rules.hpp), in whatever directory and
// with whatever extension; never on POSIX, where a device is a file of a type of its own.
bool names_device(const std::filesystem::path& path);

// Creates a directory and any missing parent; an existing directory is fine.
void create_directories(const std::filesystem::path& path);

// Creates a new, uniquely named directory (prefix + random part) in the system's temporary
// directory; its failure names the directory it tried to create. With `goes`, a signal that ends
// this process removes it (signal_end.hpp) until remove_tree is called for it; it is registered
// as it is made, so that no signal can come between the two.
[[nodiscard]] std::filesystem::path make_temp_dir(
    std::string_view prefix, IfEndedBySignal if_ended_by_signal = IfEndedBySignal::stays);

// Removes a directory tree; whatever cannot be removed stays, silently. A directory that a signal
// was to take along (make_temp_dir) is then no longer its to remove.
void remove_tree(const std::filesystem::path& path) noexcept;

// ---- threads ---------------------------------------------------------------------------------

class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&&) noexcept = default;
  // A joinable thread that is replaced is detached.
  NativeThread& operator=(NativeThread&&) noexcept = default;
  ~NativeThread() = default;  // detaches a thread still joinable

  bool joinable() const { return state_ != nullptr; }
  void join();
  void detach() { state_.reset(); }

  struct State;

 private:
  struct Detach {
    void operator()(State* state) const noexcept;
  };
  explicit NativeThread(State* state) : state_(state) {}
  std::unique_ptr<State, Detach> state_;
  friend std::optional<NativeThread> start_thread(std::function<void()> body,
                                                  std::size_t stack_size, const std::string& name);
};

// Starts `body` on a new thread with `stack_size` bytes of stack (0: the platform default; on
// Windows never less than 256 KiB, room for the stack overflow report's reserve) and
// the operating-system thread name `name` (may be cut to what the system allows; empty: none).
// Returns nullopt when the system refused for lack of resources (the would-block kind of
// error); throws std::system_error for any other failure. `body` must not throw.
[[nodiscard]] std::optional<NativeThread> start_thread(std::function<void()> body,
                                                       std::size_t stack_size,
                                                       const std::string& name);

// ---- stack overflow -------------------------------------------------------------------------

// While it lives on a thread, an overflow of that thread's stack writes `last_words` to standard
// error and calls `end`, which ends the process, rather than a crash that says nothing. `end`
// runs inside a signal handler (POSIX) or on the overflowed stack (Windows), so it may make
// async-signal-safe calls only; should it return, the process aborts. Any other fault ends the
// process as it would have. Made and dropped on the thread it watches.
//
// On Windows the last words are written on the overflowed stack itself, from a part of it kept
// in reserve (`reserve` bytes; 0: the 64 KiB every thread of this layer has room for). On POSIX
// the handler has a stack of its own, and `reserve` means nothing.
class StackOverflowWatch {
 public:
  using End = void (*)() noexcept;
  StackOverflowWatch(std::string last_words, End end, std::size_t reserve = 0);
  ~StackOverflowWatch();
  StackOverflowWatch(const StackOverflowWatch&) = delete;
  StackOverflowWatch& operator=(const StackOverflowWatch&) = delete;

  // Whether an overflow of this thread gets the report. Not where the thread cannot hold what
  // writing it needs (Windows: a stack the system says cannot spare the reserve; POSIX: no
  // alternate signal stack to be had): an overflow there ends the process as the system ends it.
  bool armed() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---- child processes ---------------------------------------------------------------------------

// A pipe holds 64 KiB on both systems before the child writing to it waits for a reader.
enum class Stdio { inherit, pipe, null };

struct EnvOverride {
  std::string name;
  std::optional<std::string> value;  // nullopt removes the variable
};

struct Command {
  std::string program;            // absolute path (UTF-8)
  std::vector<std::string> args;  // after the program name
  std::vector<EnvOverride> env;   // applied in order on top of the inherited environment
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // The child and the processes it starts form a group of their own: a Ctrl-C typed at the
  // terminal (which the system sends to the terminal's foreground group) does not reach them,
  // and Child::kill_group ends them together. POSIX: a new process group led by the child
  // (a process that moves itself to another group or session leaves it). Windows: a new
  // process group on a console of its own without a window (child_creation_flags), which
  // neither a Ctrl-C nor a Ctrl-Break at the user's console reaches, inside a job object of its
  // own that holds every process started from it.
  bool own_group = false;
  // With `goes`, a signal that ends this process kills the child (with own_group, its group) and
  // waits for its end before the process ends (signal_end.hpp), for as long as the Child lives.
  // It is registered as it starts, so that no signal can come between the two; a child started
  // while such a signal is being handled never starts.
  IfEndedBySignal if_ended_by_signal = IfEndedBySignal::stays;
  // Windows: the child is left out of the job that ends this process's children with it (Child),
  // for a child that is to outlive its parent (a test's). POSIX: no child ends with its parent.
  bool may_outlive_this_process = false;
  // Windows, with own_group: the variable through which the child is told the name of the event
  // that Child::ask_to_end sets (the child's end_on_signal waits for it); empty: none. POSIX
  // needs none: the request is SIGTERM.
  std::string end_request_variable;
};

// The parent's end of a child's input pipe.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(OwnedHandle handle) : handle_(std::move(handle)) {}
  // Writes everything; throws std::system_error (a child that closed its input gives EPIPE /
  // ERROR_NO_DATA).
  void write_all(std::string_view bytes);
  void close() noexcept { handle_.reset(); }

 private:
  OwnedHandle handle_;
};

// The parent's end of a child's output pipe.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(OwnedHandle handle) : handle_(std::move(handle)) {}
  // Reads up to `size` bytes; 0 means end of stream. Throws std::system_error.
  [[nodiscard]] std::size_t read(char* buffer, std::size_t size);
  // What the pipe holds now, up to `limit` bytes, without waiting for more: empty when it holds
  // nothing, has ended or cannot be read.
  [[nodiscard]] std::string read_available(std::size_t limit);
  void close() noexcept { handle_.reset(); }

 private:
  friend class Child;  // waits on the handles of its pipes (POSIX: one poll() over both)
  OwnedHandle handle_;
};

struct Output {
  int exit_code = -1;  // -1 when the platform reports none (killed by a signal)
  std::string out;
  std::string err;
};

// A started child. Destroying it releases the handles and never ends the process. On Windows each
// child sits in a job of this process's that ends with it (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
// windows_rules.hpp): however this process ends, Task Manager and TerminateProcess included, its
// children end with it, and so does everything they started.
class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child() = default;

  // Starts the command. Throws std::system_error naming the program when it cannot be started
  // (a missing executable included). On Windows a start that fails with ERROR_INTERNAL_ERROR, a
  // passing failure of the system (Wine gives it now and then), is tried twice more, 50 ms
  // apart; every other failure is thrown at once.
  [[nodiscard]] static Child spawn(const Command& command);

  std::optional<PipeWriter> take_stdin() { return std::exchange(input_, std::nullopt); }
  std::optional<PipeReader> take_stdout() { return std::exchange(output_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(error_, std::nullopt); }

  // Closes the input if still held, reads standard output and standard error together until
  // both end, then waits. Pipes already taken are not read. Throws std::system_error.
  [[nodiscard]] Output wait_with_output();

  // nullopt while running, else the exit code (-1 when none). Throws std::system_error.
  [[nodiscard]] std::optional<int> try_wait();
  // Waits for the end; the exit code (-1 when none). Throws std::system_error.
  [[nodiscard]] int wait();
  // Waits for the end at most `timeout`: nullopt when the child still runs after it, else the
  // exit code (-1 when none). Throws std::system_error.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Forced termination (exit code 1 on Windows); a child that has ended is not affected.
  // Throws std::system_error.
  void kill();
  // Asks the child to end and returns at once, without waiting: POSIX: SIGTERM, to its whole
  // group with `own_group`; Windows: sets the event of the command's end_request_variable (a
  // console signal cannot be aimed at a child on a console of its own), and does nothing for a
  // child started without one. A child that has ended is not affected. Throws std::system_error.
  void ask_to_end();
  // For a child started with `own_group`: forced termination of the child and of every process
  // still in its group, also after the child itself has ended. Returns once the child has been
  // waited for and the others have ended (on POSIX: have been sent SIGKILL, which no process
  // survives; they are not this process's children to wait for). Without `own_group` the same
  // as kill(). Throws std::system_error.
  void kill_group();

  // POSIX: the signal that ended the child, once it has been waited for (its exit code is then
  // -1); nullopt while it runs and when it exited. Always nullopt on Windows.
  [[nodiscard]] std::optional<int> end_signal() const;

  std::uint32_t id() const;

  struct State;

 private:
  struct Release {
    void operator()(State* state) const noexcept;
  };
  explicit Child(State* state) : state_(state) {}
  std::unique_ptr<State, Release> state_;
  std::optional<PipeWriter> input_;
  std::optional<PipeReader> output_;
  std::optional<PipeReader> error_;
};

}  // namespace platform
