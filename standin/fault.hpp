// Ways the stand-in can be told to break its contract, one at a time, so that every verdict of
// the race test can be produced on purpose. Chosen by the variable QUILL_STANDIN_FAULT, or for a
// share of runs (fault_share.hpp). Each fault is one row of the table in fault.cpp: its name and
// what each command does under it. The commands read only that row, never the fault itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quill {

enum class Fault {
  no_fault,  // the contract as it stands
  both,
  nobody_delivers,
  twice,
  send_fails,
  hook_exit3,
  info_late,
  session_not_string,
  info_not_object,
  invalid_utf8,
  hold_until_stop,
  ignore_stop,
  crlf,
  hook_stderr_flood,
  quoted_session,
  hook_only,
  info_not_json,
  info_trailing_text,
  info_dir,
  listen_stderr_32k,
  slow_stop,
  info_400ms,
  slow_end,
  racy,
};

// The session id the listener writes into info.json.
enum class SessionForm {
  plain,   // "sess-<hex>"
  quoted,  // "sess\"quo\\te-<hex>": a double quote and a backslash in it
  number,  // a JSON number, not a string
};

// What stands where info.json belongs.
enum class InfoForm {
  object,         // {"label":…,"pid":…,"session_id":…}
  array,          // that object inside an array
  not_json,       // "session_id=<id>" and a line feed
  trailing_text,  // the object followed by " trailing"
  directory,      // a directory
};

// When the listener prints the pending bodies.
enum class Delivery {
  every_pulse,                   // claims them every 10 ms, as the contract has it
  every_pulse_without_claiming,  // prints each once but leaves it pending for hook-check
  when_stopped,                  // claims them only once stop has asked it to end
  never,                         // never, not even when stopped
  // each message the race delay (QUILL_STANDIN_RACE_MS) after send stored it, timed to the
  // millisecond rather than the pulse
  after_race_delay,
};

// How the listener prints one body.
enum class BodyLines {
  once,                // the body and a line feed
  twice,               // that, twice
  crlf_framed,         // CR LF, the body, CR LF, CR LF
  after_invalid_utf8,  // a line that is not UTF-8 ("not text: \xff\xfe"), then the body
};

// What each command does under a fault; every member's default is the contract's.
struct FaultBehaviour {
  // poll … listen
  std::size_t listen_stderr_bytes = 0;      // written to standard error before anything else
  std::chrono::milliseconds info_delay{0};  // from the set-up to info.json
  // info.json appears no sooner than this long after the process was created
  std::chrono::milliseconds info_at_age{0};
  SessionForm session = SessionForm::plain;
  InfoForm info = InfoForm::object;
  Delivery delivery = Delivery::every_pulse;
  BodyLines lines = BodyLines::once;
  // How long the listener goes on after stop asked it to end; nullopt: it never ends for that.
  std::optional<std::chrono::milliseconds> ends_after_stop = std::chrono::milliseconds(0);
  // Between the listener's "listener ended" event and the mark of its end that stop waits for.
  std::chrono::milliseconds end_pause{0};
  // send
  bool send_fails = false;  // complains on standard error and exits 1
  // hook-check
  int hook_exits_at_once = 0;         // not 0: exits with this status, doing nothing else
  std::size_t hook_stderr_bytes = 0;  // written to standard error before delivering
  bool hook_delivers = true;
  // Prints what is pending, then takes it only after the race gap (QUILL_STANDIN_RACE_GAP_MS):
  // a listener delivering in between delivers it a second time.
  bool hook_takes_after_gap = false;
  // stop
  bool stop_waits = true;  // for the listener's end; false: returns once it has asked
};

// The fault named `text`; the empty text is `no_fault`; nullopt for an unknown name.
std::optional<Fault> parse_fault(std::string_view text);

// The fault's name as QUILL_STANDIN_FAULT gives it ("" for no_fault).
std::string_view fault_name(Fault fault);

// What each command does under `fault`.
const FaultBehaviour& behaviour_of(Fault fault);

}  // namespace quill
