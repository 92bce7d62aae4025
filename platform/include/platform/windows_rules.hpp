// Rules of Windows that the Windows back-end applies, written as plain functions of text, so that
// they are the same on every system and tested on every system: how a program splits its
// command line into arguments, the form of a path that the file functions take beyond MAX_PATH,
// what one read of a child's output pipe means, how a child is created and which console signals
// end a test program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

namespace platform {

// ---- command lines ---------------------------------------------------------------------------

// The arguments of a command line as the C runtime's start-up code of MSVC and mingw-w64 splits
// it (its documented rules), the program name first.
//
// The program name runs to the first space or tab outside quotes; quote marks switch quoting on
// and off and are dropped, and backslashes are ordinary characters.
//
// After it, spaces and tabs outside quotes separate the arguments. 2n backslashes before a quote
// mark give n backslashes and the quote mark opens or closes a quoted part; 2n+1 give n and a
// literal quote mark; backslashes before anything else stand for themselves. Inside a quoted
// part two quote marks give one literal quote mark and the part goes on (where
// CommandLineToArgvW ends it: `a"b"" c d` is one argument `ab" c d` here, three there). A line
// that ends inside quotes ends its last argument there.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// ---- long paths ------------------------------------------------------------------------------

// The form of a path that the wide file functions take up to about 32,767 characters rather
// than MAX_PATH (260): a full drive path gets "\\?\" before it ("C:\dir\f" gives
// "\\?\C:\dir\f"), a UNC path "\\?\UNC\" in place of its two leading separators
// ("\\server\share\f" gives "\\?\UNC\server\share\f"), and forward slashes become backslashes,
// since that form takes every character literally.
//
// Every other path is given back as it stands: one that already has a "\\?\", "\\.\" or "\??\"
// prefix, a relative one ("f", "dir\f", "C:f", "\dir\f"), which cannot take the prefix, and one
// with "." or ".." parts, empty parts or a name ending in a dot or a space, which only the
// system's own path rules resolve (GetFullPathNameW makes such a path full first).
std::u16string extended_length_path(std::u16string_view path);

// Whether the system keeps a file name for a device: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0
// to LPT9 (and COM and LPT with a superscript 1, 2 or 3), in any letter case, also followed by
// spaces or an extension ("nul.json" is NUL), as "Naming Files, Paths, and Namespaces" lists
// them. `file_name` is UTF-8, without a directory.
bool is_reserved_device_name(std::string_view file_name);

// ---- pipes -----------------------------------------------------------------------------------

// What one ReadFile on the read end of a child's output pipe means to its reader.
enum class PipeRead {
  bytes,  // `got` bytes arrived (none only when none were asked for)
  end,    // every writer has closed its end: the stream is over
  again,  // a zero-byte write by the child: nothing arrived and the stream goes on
  error,  // any other failure
};

// `succeeded` is ReadFile's result, `got` the bytes it read, `asked` the bytes asked for, and
// `broken_pipe` whether its error was ERROR_BROKEN_PIPE.
PipeRead pipe_read_result(bool succeeded, std::size_t got, std::size_t asked, bool broken_pipe);

// ---- children ----------------------------------------------------------------------------------

// CreateProcessW's flags, by their documented values (windows.h's names in the comments).
namespace creation_flag {
inline constexpr std::uint32_t suspended = 0x00000004;              // CREATE_SUSPENDED
inline constexpr std::uint32_t new_process_group = 0x00000200;      // CREATE_NEW_PROCESS_GROUP
inline constexpr std::uint32_t unicode_environment = 0x00000400;    // CREATE_UNICODE_ENVIRONMENT
inline constexpr std::uint32_t extended_startup_info = 0x00080000;  // EXTENDED_STARTUPINFO_PRESENT
inline constexpr std::uint32_t no_window = 0x08000000;              // CREATE_NO_WINDOW
}  // namespace creation_flag

// The flags a child is created with. Every child gets a UTF-16 environment block and the list of
// the handles it may inherit, and starts suspended, to be put into its jobs (child_job_limits)
// before it runs, so that nothing it starts can escape them. Neither Ctrl-C nor Ctrl-Break at the
// user's console may reach a child in a group of its own (Command::own_group) or what it starts: a
// new process group shields it from Ctrl-C only, so it also gets a console of its own, without a
// window (its standard streams are still the ones given).
std::uint32_t child_creation_flags(bool own_group);

// SetInformationJobObject's limit flags, by their documented values (windows.h's names in the
// comments).
namespace job_limit {
inline constexpr std::uint32_t breakaway_ok = 0x00000800;         // JOB_OBJECT_LIMIT_BREAKAWAY_OK
inline constexpr std::uint32_t silent_breakaway_ok = 0x00001000;  // ..._SILENT_BREAKAWAY_OK
inline constexpr std::uint32_t kill_on_job_close = 0x00002000;    // ..._KILL_ON_JOB_CLOSE
}  // namespace job_limit

// The limits of the job that holds every child of a program and everything they start: the
// system ends them all when the program's last handle to the job closes, which it does itself
// when the program ends however it ends (Task Manager, TerminateProcess, a closed console). No
// process may leave the job, with or without asking.
std::uint32_t child_job_limits();

// ---- console signals -------------------------------------------------------------------------

// The console control events a handler receives (CTRL_C_EVENT and the rest).
namespace console_event {
inline constexpr std::uint32_t ctrl_c = 0;
inline constexpr std::uint32_t ctrl_break = 1;
inline constexpr std::uint32_t close = 2;
inline constexpr std::uint32_t logoff = 5;
inline constexpr std::uint32_t shutdown = 6;
}  // namespace console_event

// Whether a console event ends a test program through its own handler, which puts the console
// back and ends with a failure status: a Ctrl-C, a Ctrl-Break and the closing of the console
// window. Logoff and shutdown take the console with them and keep the system's default.
bool console_event_ends_run(std::uint32_t event);

// What a console event is to a program that takes interrupts (set_interrupt_handler): Ctrl-C and
// Ctrl-Break are Interrupt::ctrl_c, the closing of the console is Interrupt::console_closed, and
// logoff and shutdown are none of its business (nullopt: the system's default).
std::optional<Interrupt> interrupt_of_console_event(std::uint32_t event);

// How long the console handler holds the process after it has told the program that the console
// is closing. The system ends the process as soon as the handler returns, and at the latest when
// its timeout for a closed console (5 s) has passed since the event; the program ends itself once
// it has written what it must, so the hold only has to outlast that, within the timeout.
inline constexpr std::chrono::milliseconds console_close_hold{4000};

}  // namespace platform
