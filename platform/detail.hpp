// Helpers shared by the portable and the OS-specific parts of the platform layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace platform::detail {

// A name that an environment block can hold: non-empty, no '=' and no NUL.
bool is_env_name(std::string_view name);

// Whether every override can be written into an environment block unchanged (a usable name,
// a value without NUL). Anything else would reach the child as a different variable.
bool are_env_overrides_valid(const std::vector<EnvOverride>& overrides);

// The operation text of every error of a spawn.
std::string spawn_operation(std::string_view program);

// ---- starting a child: Child::spawn (common.cpp) with the two steps each system's part defines

// The system's code for an argument it cannot take (EINVAL, ERROR_INVALID_PARAMETER).
extern const int invalid_argument_code;

enum class StandardStream { input, output, error };

// What the child gets on one standard stream, and the parent's end when it is a pipe. Both are
// created so that no other child started meanwhile can inherit them.
struct StreamPlan {
  OwnedHandle child_end;   // none: the child inherits this process's stream (POSIX)
  OwnedHandle parent_end;  // only for a pipe
};

// Step 1, once per stream. Throws OsError with `operation`.
StreamPlan plan_stream(Stdio mode, StandardStream stream, const std::string& operation);

// Step 2: starts the process with the child's ends of `streams` (input, output, error) as its
// standard streams, and closes those ends here. Throws OsError with `operation`, naming the
// program where the system's message has a place for it.
Child::State* start_process(const Command& command, std::array<StreamPlan, 3>& streams,
                            const std::string& operation);

// The operation text of errors about a started child: "<what> child process <pid>".
std::string child_operation(std::string_view what, std::uint32_t pid);

// What a new thread runs: its name is set from inside the thread, before the body, so the name
// is in place by the time the body runs.
struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

// The shared part of every thread's entry: takes ownership of the ThreadStart `raw` points to,
// names the thread (set_current_thread_name) and runs the body.
void run_thread_start(void* raw) noexcept;

// Gives the calling thread the operating-system name `name` (cut to what the system allows);
// failures are ignored. Defined by each operating system's part.
void set_current_thread_name(const std::string& name) noexcept;

// Writes all of `bytes` to the file or pipe `handle` (a descriptor on POSIX, a HANDLE on
// Windows). Throws OsError with `operation` and `subject`.
void write_all(const OwnedHandle& handle, std::string_view bytes, const std::string& operation,
               std::string_view subject = {});

// The system's temporary directory as the environment names it (not checked to exist).
std::filesystem::path temp_directory();

// Creates one directory: 0, or the system's error code.
int make_directory(const std::filesystem::path& path);

// Whether `path` names a directory (following links); false also when it cannot be told.
bool is_directory(const std::filesystem::path& path);

// Whether `code` says that something already stands where a directory was to be made.
bool is_already_exists(int code);

// Renames the file `from` to `to`, replacing a file there in one step: 0, or the system's
// error code.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether two absolute paths are one name by the system's rule (same_file): case-insensitively
// on Windows, byte for byte on POSIX.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// A random part for new file and directory names.
std::string random_name_part();

// Removes a directory tree, whatever the registry of signal_end.hpp holds (files.cpp of each
// system); remove_tree also takes it out of that registry.
void remove_entry_tree(const std::filesystem::path& path) noexcept;

// ---- what a signal's end takes along (signal_end.cpp, signal_end.hpp) ----------------------

// The registry's lock. Whatever registers does so under it, in one step with the making of what
// it registers; the end of the process takes it for good, so that nothing registers or leaves
// once the end has begun.
[[nodiscard]] std::unique_lock<std::mutex> lock_signal_end_registry();

// Under the registry's lock.
void register_child(const Child::State* state);
void register_directory(const std::filesystem::path& path);

// Each takes the registry's lock; something that was never registered is no matter.
void forget_child(const Child::State* state) noexcept;
void forget_directory(const std::filesystem::path& path) noexcept;

// The end by a signal or a request, on whatever thread took it: the registered children are
// killed and waited for, then whatever else this process started is ended where the system keeps
// a record of it, then the registered directories are removed, the console is put back, and
// end_process_by ends the process with `how`. Concurrent ends wait for the first.
[[noreturn]] void end_by_signal(int how) noexcept;

// Each system's part of that end.
// Kills a registered child (with its group, for own_group) and waits for its end, unless its owner
// has already waited for it (POSIX: its pid may be another's then).
void kill_for_signal_end(const Child::State& state) noexcept;
// Windows: ends the job every child of this process is in; POSIX keeps no such record.
void end_started_processes() noexcept;
// POSIX: `how` is the signal, which ends the process at its default action; Windows: the exit
// status.
[[noreturn]] void end_process_by(int how) noexcept;

}  // namespace platform::detail
