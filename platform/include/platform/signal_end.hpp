// A program ended from outside: by a signal on POSIX (SIGINT, SIGTERM, SIGHUP), by a console
// signal or a request of the program that started it on Windows. It ends in one way, and only
// after what it registered is gone: the children it asked to take along are killed and waited
// for, the temporary directories it asked to take along removed. A child or a directory is
// registered when it is made (Command::if_ended_by_signal, make_temp_dir) and leaves the
// registry when its owner lets go of it (the Child destroyed, remove_tree), so that what a program
// left to itself on purpose stays left.
#pragma once

#include <string_view>

namespace platform {

// Whether a signal that ends this process (end_on_signal) takes a child or a temporary directory
// along: `goes` kills and waits for the child, removes the directory, before the process ends.
enum class IfEndedBySignal { stays, goes };

// From now on a signal to end ends this process after its registered children and directories
// are gone, and after restore_console() (console.hpp):
// - POSIX: SIGINT, SIGTERM and SIGHUP. The process then ends by that same signal, at its default
//   action. The three are blocked on the calling thread and taken by a thread of this layer's
//   own, so the work is never done inside a signal handler: call this on the main thread before
//   any other thread starts (each thread inherits its starter's mask, and a thread started before
//   could be handed the signal and end the process at once).
// - Windows: a Ctrl-C or a Ctrl-Break at the console, or the closing of its window (the others,
//   logoff and shutdown, keep the system's default), and a request of the program that started
//   this one (Child::ask_to_end): when the variable `end_request_variable` names an event, this
//   process ends once it is set. The variable is removed from the environment, so that the
//   processes this one starts do not take the request for theirs. The process ends with
//   interrupted_exit_status (console.hpp).
// Once per process; later calls do nothing. Where the system refuses what this needs (a thread,
// the console's handler), the system's default stays.
void end_on_signal(std::string_view end_request_variable);

}  // namespace platform
