// Ways the stand-in can be told to break its contract, one at a time, so that every verdict of
// the race test can be produced on purpose. Chosen by the variable QUILL_STANDIN_FAULT.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quill {

enum class Fault {
  off,                 // the contract as it stands
  both,                // the listener prints without claiming; hook-check delivers too
  none,                // nobody delivers
  twice,               // the listener prints each body twice
  send_fails,          // send complains on standard error and exits 1
  hook_exit3,          // hook-check exits 3
  info_late,           // info.json appears only 600 ms after the listener starts
  session_not_string,  // info.json holds the session id as a number
  info_not_object,     // info.json is an array
  invalid_utf8,        // the listener writes a line of invalid UTF-8 before each body line
  hold_until_stop,     // the listener delivers only when stopped; hook-check never
  ignore_stop,         // the listener never answers stop
  crlf,                // the listener ends lines with CR LF and frames bodies by empty lines
  hook_stderr_flood,   // hook-check writes 1 MiB to standard error before delivering
  quoted_session,      // the session id holds a double quote and a backslash
  hook_only,           // the listener delivers only when stopped; hook-check delivers as usual
  info_not_json,       // info.json holds text that is not JSON
  info_trailing_text,  // info.json holds a JSON object followed by a word
  info_dir,            // a directory stands where info.json belongs; otherwise the contract
  listen_stderr_32k,   // the listener writes 32 KiB to standard error before anything else
  slow_stop,           // stop returns once it has asked; the listener ends 3 s after that
  info_400ms,          // info.json appears 400 ms after the listener's process was created
};

// The fault named `text`; the empty text is `off`; nullopt for an unknown name.
std::optional<Fault> parse_fault(std::string_view text);

// The listener keeps pending messages until it is stopped.
bool listener_holds_back(Fault fault);

// hook-check may deliver at all.
bool hook_check_delivers(Fault fault);

// How long the listener goes on after stop asked it to end; nullopt when it never ends for that.
std::optional<std::chrono::milliseconds> stop_delay(Fault fault);

}  // namespace quill
