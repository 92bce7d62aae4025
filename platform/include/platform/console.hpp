// The console as the program sees it: writing standard output and standard error, whether
// standard output is a terminal, the Windows console's text attributes, and the user's home
// directory (where a private terminal database may live).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// ---- writing ---------------------------------------------------------------------------------

// Writes `bytes` to a C stream (standard output, or a stream a test opened), and flushes it.
// Both throw std::system_error carrying the operating system's error of the failed call. On
// Windows, standard output and standard error that are a console get the text as UTF-16
// (WriteConsoleW): invalid UTF-8 shows as U+FFFD and a character split between two writes
// comes out whole; to a pipe or a file the bytes pass unchanged.
void write_stream(std::FILE* stream, std::string_view bytes);
void flush_stream(std::FILE* stream);

// Writes `text` to standard error and flushes it, ignoring failures: for error lines and
// reports that have nowhere else to go.
void write_stderr(std::string_view text) noexcept;

// ---- terminals -------------------------------------------------------------------------------

// Whether standard output is a terminal: isatty on POSIX; on Windows a console, or the pipe
// through which an MSYS or Cygwin terminal emulator shows a program's output.
bool stdout_is_terminal();

// The pseudo-terminal pipes of MSYS and Cygwin terminal emulators are named like
// "\msys-1234-pty0-to-master": the part after the last backslash starts with "msys-" or
// "cygwin-" and contains "-pty".
inline bool is_pty_pipe_name(std::string_view name) {
  const auto slash = name.rfind('\\');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return (base.starts_with("msys-") || base.starts_with("cygwin-")) &&
         base.find("-pty") != std::string_view::npos;
}

// The width of the terminal behind standard output in columns; nullopt when standard output is
// not a terminal or the system does not tell (an MSYS or Cygwin terminal on Windows).
std::optional<int> terminal_columns();

// ---- Ctrl-C and the other requests to stop ---------------------------------------------------

// What asked this process to stop.
enum class Interrupt {
  ctrl_c,     // a Ctrl-C typed at the terminal (POSIX: SIGINT); on Windows a Ctrl-Break too
  hang_up,    // POSIX: SIGHUP, the terminal went away
  terminate,  // POSIX: SIGTERM, a request to end (a cancelled CI job, `kill`)
  // Windows: the console is being closed (CTRL_CLOSE_EVENT). The system ends the process as
  // soon as the console handler returns, and after its timeout at the latest, so the handler's
  // thread is held for console_close_hold (windows_rules.hpp) after `handler` returns: the
  // program has that long to end what it started and write what it must, and ends itself.
  console_closed,
};

// From now on none of the above ends this process: `handler` is called instead, each time,
// with what came, on a thread of the platform layer's own (never inside a signal handler), so
// it may lock and notify. Called once per process; started children get the system's default
// actions back.
void set_interrupt_handler(std::function<void(Interrupt)> handler);

// ---- the console as the user left it -----------------------------------------------------------
//
// The console is the user's: a mode a program leaves set stays set for the shell and every
// program after it. A program that changes it (set_stdout_console_mode) puts it back itself on a
// normal end; every other way out puts it back through restore_console(): the abnormal end
// (end_abnormally), and a Ctrl-C, a Ctrl-Break or a closed console window once end_on_signal()
// was called (signal_end.hpp).

// Gives standard output's console the mode it had before this process first changed it; does
// nothing when it never did, and on POSIX, where a program changes no terminal mode.
// Async-signal-safe.
void restore_console() noexcept;

// The exit status of a Windows process that a console signal or a request ended (end_on_signal,
// signal_end.hpp): STATUS_CONTROL_C_EXIT, which Windows itself gives a console program that a
// Ctrl-C ends.
inline constexpr std::uint32_t interrupted_exit_status = 0xC000013A;

// The user's home directory, when one is known.
std::optional<std::filesystem::path> home_directory();

#ifdef _WIN32
// `handle` is a Win32 HANDLE.

// A console, or a pipe named as an MSYS/Cygwin pseudo-terminal.
bool is_terminal_handle(void* handle);

// The file name the system reports for a pipe handle ("\name" for "\\.\pipe\name"); nullopt
// when the handle is not a pipe or its name cannot be read.
std::optional<std::string> pipe_file_name(void* handle);

// The text attributes of the console screen buffer behind standard output; nullopt when
// standard output is not a console.
std::optional<std::uint16_t> stdout_console_attributes();

// Sets the text attributes of the console behind standard output; false when that failed.
bool set_stdout_console_attributes(std::uint16_t attributes);

// The mode of the console behind standard output; nullopt when standard output is not a
// console.
std::optional<std::uint32_t> stdout_console_mode();

// Sets the mode of the console behind standard output; false when the console refused it. The
// mode it had before the first change is kept for restore_console().
bool set_stdout_console_mode(std::uint32_t mode);
#endif

// The Windows console mode bit by which a console draws escape sequences rather than showing
// them as text (ENABLE_VIRTUAL_TERMINAL_PROCESSING). A classic console window starts without
// it; a console from before Windows 10 1511, or one set to its legacy form, refuses it.
inline constexpr std::uint32_t console_escape_processing = 0x0004;

}  // namespace platform
