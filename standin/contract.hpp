// What each command receives from its caller, checked exactly: the argument list, the home in
// HOME, USERPROFILE and NIB_HOME, hook-check's QUILL_SESSION_ID, and standard input:
//
//   command      arguments                                        standard input
//   listen       poll <label> listen --setup --pulse-interval 10  not read
//   send         send <label> racesender                          the body and one line feed
//   hook-check   hook-check                                       {"session_id":"<id>"}, exactly
//   stop         stop <label>                                     empty
//
// Every command gets HOME = USERPROFILE = the home and NIB_HOME = the home joined with ".nib";
// hook-check gets QUILL_SESSION_ID = the id in its input, verbatim. Anything else is refused with
// a message naming the difference.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// The caller broke the contract: the message names the difference; the exit status is 2.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Command { listen, send, hook_check, stop };

// The sender's name every send gives.
inline constexpr std::string_view race_sender = "racesender";

// The command the first argument names (after the program's own name). Throws Refusal.
Command command_of(const std::vector<std::string>& args);

// The command's name as the command line has it ("poll" for listen).
std::string_view command_name(Command command);

// Whether the command reads standard input: all but listen, whose input is the caller's own.
bool reads_input(Command command);

// What a command is given, once its argument list and its variables are the contract's.
struct Invocation {
  Command command;
  std::string label;                // empty for hook-check
  std::filesystem::path data_home;  // NIB_HOME
  std::string session_id;           // hook-check's QUILL_SESSION_ID
};

// Checks the argument list and the variables of `command`. Throws Refusal.
Invocation checked_invocation(Command command, const std::vector<std::string>& args);

// Checks the command's standard input; returns send's body (the input less its line feed).
// Throws Refusal.
std::string checked_input(const Invocation& invocation, std::string_view input);

}  // namespace quill
