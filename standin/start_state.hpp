// What a child process starts with on Linux, as its parent must hand it over: every signal at
// its default action, an empty signal mask, and no open descriptor but 0, 1 and 2. Of the
// actions, only "ignore" survives exec, so an ignored signal is the one way to differ there.
// Linux only: the open descriptors are read from /proc/self/fd, signal names from glibc.
#pragma once

#include <optional>
#include <string>

namespace quill {

// The first difference from that start, as a message; nullopt when there is none (and always on
// other systems). To be called first in main, before anything can change what it looks at.
std::optional<std::string> start_state_difference();

}  // namespace quill
