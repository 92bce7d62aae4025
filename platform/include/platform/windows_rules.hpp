// Rules of Windows that the Windows back-end applies, written as plain functions of text, so that
// they are the same on every system and tested on every system: how a program splits its
// command line into arguments, the form of a path that the file functions take beyond MAX_PATH,
// and what one read of a child's output pipe means.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace platform
