// The stand-in quill: agents exchange messages through files under the data home (see
// mailbox.hpp for the layout and for why every message is delivered once only). Every command
// first checks that it got exactly what the contract gives it (contract.hpp, start_state.hpp).
//
//   quill poll <label> listen --setup --pulse-interval 10
//       Listens as agent <label>: it starts a new session (a fresh info.json), then every 10 ms
//       claims the pending messages and prints each body as one line. It ends when `stop` asks
//       it to, or by itself once its lifetime is over. Its standard input is not read.
//       The home (the data home's parent) must exist when the listener sets up: the stand-in
//       creates directories below it, never the home itself. A home that goes away later means
//       the test that made it is over, so the listener then ends quietly with status 0, having
//       created nothing: a listener left running by a failed test cannot re-create its home.
//   quill send <label> racesender
//       Stores the body read from standard input (less its line feed) for <label>.
//   quill hook-check
//       Delivers the pending messages of the session QUILL_SESSION_ID, which standard input
//       names too. Exits 0 whether or not it delivers anything.
//   quill stop <label>
//       Asks the listener of <label> to end and waits (at most 3 s) until it has.
//
// Environment: HOME and USERPROFILE are the home, NIB_HOME the data home; QUILL_SESSION_ID as
// above; QUILL_STANDIN_LIFETIME_MS bounds a listener's life (default 60000), so that a listener
// nobody stops never outlives the test that started it; QUILL_STANDIN_FAULT names one way of
// breaking the contract on purpose (fault.hpp), QUILL_STANDIN_FAULT_SHARE and
// QUILL_STANDIN_FAULT_COUNTER give faults to a known share of runs instead (fault_share.hpp);
// under the fault racy, QUILL_STANDIN_RACE_MS (default 60) is how long after send stored a
// message the listener delivers it, and QUILL_STANDIN_RACE_GAP_MS (default 10) hook-check's gap
// between printing the pending messages and taking them;
// QUILL_STANDIN_EVENTS names a file to which the commands append one line each at the moments a
// test times the race by: "send ended <ms>", "hook-check started <ms>", "hook-check ended <ms>",
// "stop started <ms>", "stop ended <ms>" and "listener ended <ms>", <ms> being
// wall-clock milliseconds since 1970, so that lines of different processes compare.
//
// Exit status: 0 done, 1 failure, 2 refused: the caller broke the contract (or set a variable of
// the stand-in's own wrongly). Either way one line on standard error says why.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract.hpp"
#include "fault.hpp"
#include "fault_share.hpp"
#include "mailbox.hpp"
#include "platform/platform.hpp"
#include "start_state.hpp"

namespace {

using quill::BodyLines;
using quill::Command;
using quill::Delivery;
using quill::Failure;
using quill::Fault;
using quill::FaultBehaviour;
using quill::InfoForm;
using quill::Invocation;
using quill::Mailbox;
using quill::Refusal;
using quill::SessionForm;
using Clock = std::chrono::steady_clock;
// The moments messages are stored at, which every process reads alike.
using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;

constexpr milliseconds default_lifetime{60'000};
// Longer than any test runs, and far below what a clock can count ahead of now.
constexpr milliseconds max_lifetime{86'400'000};
constexpr milliseconds pulse{10};  // --pulse-interval 10
constexpr milliseconds stop_wait{3'000};
// The racy fault's defaults: the listener's delivery after send stored a message, and
// hook-check's gap between printing a message and taking it.
constexpr milliseconds default_race_delay{60};
constexpr milliseconds default_race_gap{10};
constexpr milliseconds max_race_setting{60'000};

// ---- standard streams ----------------------------------------------------------------------

// Each piece is flushed at once: the reader of a listener's output waits for whole lines.
// Write errors are ignored, since a reader that went away must not stop the listener.
void emit(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void complain(std::string_view message) {
  std::string line = "quill: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// `bytes` of lines of 'E' on standard error, in one go.
void flood_standard_error(std::size_t bytes) {
  std::string line(63, 'E');
  line += '\n';
  for (std::size_t i = 0; i < bytes / line.size(); ++i) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
}

std::string read_standard_input() {
  std::string text;
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, count);
  return text;
}

// ---- configuration -------------------------------------------------------------------------

std::optional<unsigned long> parse_count(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Fault fault_from_environment() {
  const std::string text =
      platform::valid_text(platform::get_env("QUILL_STANDIN_FAULT")).value_or("");
  if (const auto fault = quill::parse_fault(text)) return *fault;
  throw Refusal("unknown QUILL_STANDIN_FAULT value '" + text + "'");
}

milliseconds listener_lifetime() {
  const auto text = platform::valid_text(platform::get_env("QUILL_STANDIN_LIFETIME_MS"));
  if (!text) return default_lifetime;
  const auto value = parse_count(*text);
  if (!value || *value > static_cast<unsigned long>(max_lifetime.count())) {
    throw Refusal("QUILL_STANDIN_LIFETIME_MS must be a count of milliseconds from 0 to " +
                  std::to_string(max_lifetime.count()));
  }
  return milliseconds(*value);
}

// QUILL_STANDIN_RACE_MS or QUILL_STANDIN_RACE_GAP_MS, read only under the fault that uses it.
milliseconds race_setting(const char* variable, milliseconds fallback) {
  const auto text = platform::valid_text(platform::get_env(variable));
  if (!text) return fallback;
  const auto value = parse_count(*text);
  if (!value || *value > static_cast<unsigned long>(max_race_setting.count())) {
    throw Refusal(std::string(variable) + " must be a count of milliseconds from 0 to " +
                  std::to_string(max_race_setting.count()));
  }
  return milliseconds(*value);
}

Mailbox registered_agent(const Invocation& invocation) {
  Mailbox box(invocation.data_home, invocation.label);
  if (!box.registered()) {
    throw Failure("unknown agent '" + invocation.label + "': it has no info.json");
  }
  return box;
}

// ---- events --------------------------------------------------------------------------------

// Appends "<event> <ms>" to QUILL_STANDIN_EVENTS, if set. The wall clock, unlike a monotonic
// one, reads the same in every process. Appends from two processes at once could mix on
// Windows, but the race never reaches two of these moments together. A failure is ignored: the
// test that wanted the line finds it missing and says so.
void record_event(std::string_view event) noexcept {
  try {
    const auto path = platform::valid_text(platform::get_env("QUILL_STANDIN_EVENTS"));
    if (!path || path->empty()) return;
    const auto now = std::chrono::duration_cast<milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string line = std::string(event) + " " + std::to_string(now.count()) + "\n";
    std::ofstream file(platform::path_from_utf8(*path), std::ios::binary | std::ios::app);
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
  }
}

// Records its event when the command ends, by whatever way it ends, unless the command recorded
// it already at a moment of its own choosing.
class EventAtEnd {
 public:
  explicit EventAtEnd(std::string_view event) : event_(event) {}
  ~EventAtEnd() { record(); }
  EventAtEnd(const EventAtEnd&) = delete;
  EventAtEnd& operator=(const EventAtEnd&) = delete;

  void record() noexcept {
    if (recorded_) return;
    recorded_ = true;
    record_event(event_);
  }

 private:
  std::string_view event_;
  bool recorded_ = false;
};

// ---- poll ----------------------------------------------------------------------------------

std::string new_session_id(SessionForm form) {
  const std::string random = quill::random_hex(16);
  return form == SessionForm::quoted ? "sess\"quo\\te-" + random : "sess-" + random;
}

std::string info_text(const std::string& label, const FaultBehaviour& fault) {
  nlohmann::json info = {{"label", label}, {"pid", platform::current_process_id()}};
  if (fault.session == SessionForm::number) {
    info["session_id"] = std::stoull(quill::random_hex(12), nullptr, 16);
  } else {
    info["session_id"] = new_session_id(fault.session);
  }
  switch (fault.info) {
    case InfoForm::array: return nlohmann::json::array({info}).dump();
    case InfoForm::not_json: return "session_id=" + info["session_id"].get<std::string>() + "\n";
    case InfoForm::trailing_text: return info.dump() + " trailing";
    case InfoForm::object:
    case InfoForm::directory: break;
  }
  return info.dump();
}

void write_info(Mailbox& box, const FaultBehaviour& fault) {
  if (fault.info != InfoForm::directory) {
    box.write_info(info_text(box.label(), fault));
    return;
  }
  std::error_code error;
  std::filesystem::create_directory(box.info_path(), error);
  if (error) throw Failure("cannot create the directory info.json: " + error.message());
}

// What the listener prints for one body.
std::string listener_lines(const std::string& body, BodyLines lines) {
  switch (lines) {
    case BodyLines::once: break;
    case BodyLines::twice: return body + "\n" + body + "\n";
    case BodyLines::crlf_framed: return "\r\n" + body + "\r\n\r\n";
    case BodyLines::after_invalid_utf8: return "not text: \xff\xfe\n" + body + "\n";
  }
  return body + "\n";
}

class Listener {
 public:
  Listener(Mailbox box, const FaultBehaviour& fault, milliseconds race_delay)
      : box_(std::move(box)), fault_(fault), race_delay_(race_delay) {}

  // Delivers what is due; when a message is pending that is not due yet, the moment it will be.
  std::optional<WallClock::time_point> deliver_pending() {
    std::optional<WallClock::time_point> next_due;
    if (fault_.delivery == Delivery::never) return next_due;
    for (const std::string& name : box_.pending()) {
      if (fault_.delivery == Delivery::every_pulse_without_claiming) {
        show_without_claiming(name);
        continue;
      }
      if (fault_.delivery == Delivery::after_race_delay) {
        const auto due = Mailbox::stored_at(name).value_or(WallClock::time_point()) + race_delay_;
        if (WallClock::now() < due) {
          next_due = std::min(next_due.value_or(due), due);
          continue;
        }
      }
      if (const auto body = box_.claim(name)) emit(listener_lines(*body, fault_.lines));
    }
    return next_due;
  }

 private:
  // The message stays pending for hook-check; remembering it keeps the next pulses quiet.
  void show_without_claiming(const std::string& name) {
    if (shown_.contains(name)) return;
    if (const auto body = box_.peek(name)) {
      shown_.insert(name);
      emit(listener_lines(*body, fault_.lines));
    }
  }

  Mailbox box_;
  const FaultBehaviour& fault_;
  milliseconds race_delay_;
  std::set<std::string> shown_;
};

// A new session for the agent. False when the home went away after the agent's directory was
// made: the test that made the home is over, and the listener should end with it.
bool set_up(Mailbox& box, const std::filesystem::path& data_home, const FaultBehaviour& fault,
            std::optional<Fault> share_fault) {
  if (!box.make_directory()) {
    throw Failure("the home " + platform::utf8_from_path(quill::home_of(data_home)) +
                  " does not exist");
  }
  // Before info.json: a caller may send stop as soon as info.json is there, and that stop must
  // not be taken for a marker of an earlier listener.
  box.clear_markers();
  // Before info.json too: whoever finds the agent finds its fault.
  if (share_fault) quill::record_fault(box.info_path().parent_path(), *share_fault);
  if (fault.info_delay.count() > 0) std::this_thread::sleep_for(fault.info_delay);
  if (fault.info_at_age.count() > 0) {
    // From the process's creation: starting it may already have taken much of the time.
    std::this_thread::sleep_for(fault.info_at_age -
                                platform::process_age().value_or(milliseconds(0)));
  }
  try {
    write_info(box, fault);
  } catch (const Failure&) {
    if (box.present()) throw;
    return false;
  }
  return true;
}

// Until stopped, until the lifetime is over, or until the agent's directory has gone with the
// home that held it.
void listen(Mailbox& box, const FaultBehaviour& fault, milliseconds lifetime,
            milliseconds race_delay) {
  Listener listener(box, fault, race_delay);
  const auto deadline = Clock::now() + lifetime;
  const auto delay = fault.ends_after_stop;
  const bool holds_back = fault.delivery == Delivery::when_stopped;
  std::optional<Clock::time_point> stop_seen;
  while (box.present()) {
    if (!stop_seen && box.stop_requested()) stop_seen = Clock::now();
    const bool stopping = stop_seen && delay && Clock::now() >= *stop_seen + *delay;
    const bool expired = Clock::now() >= deadline;
    std::optional<WallClock::time_point> next_due;
    if (stopping || !holds_back) next_due = listener.deliver_pending();
    if (stopping || expired) return;
    // A message due before the next pulse is delivered at its moment, not at the pulse.
    const auto wake = WallClock::now() + pulse;
    std::this_thread::sleep_until(next_due ? std::min(wake, *next_due) : wake);
  }
}

// The fault the next listener that sets up gets under a share, or nullopt without one.
std::optional<Fault> draw_listener_fault(const std::optional<quill::FaultShare>& share) {
  if (!share) return std::nullopt;
  try {
    return quill::fault_for_listener(share->rules, quill::take_listener_number(share->counter));
  } catch (const quill::ShareSettingError& error) {
    throw Failure(error.what());
  }
}

int run_poll(const Invocation& invocation, Fault fault,
             const std::optional<quill::FaultShare>& share, EventAtEnd& ended) {
  const milliseconds lifetime = listener_lifetime();
  Mailbox box(invocation.data_home, invocation.label);
  // Under a share, the listener draws its fault.
  const std::optional<Fault> drawn = draw_listener_fault(share);
  const FaultBehaviour& does = quill::behaviour_of(drawn.value_or(fault));
  const milliseconds race_delay = does.delivery == Delivery::after_race_delay
                                      ? race_setting("QUILL_STANDIN_RACE_MS", default_race_delay)
                                      : milliseconds(0);
  if (does.listen_stderr_bytes > 0) flood_standard_error(does.listen_stderr_bytes);
  if (!set_up(box, invocation.data_home, does, drawn)) return 0;
  listen(box, does, lifetime, race_delay);
  // Before the mark: stop returns as soon as it sees the mark, so its "stop ended" comes after.
  ended.record();
  std::this_thread::sleep_for(does.end_pause);
  box.mark_ended();
  return 0;
}

// ---- send ----------------------------------------------------------------------------------

int run_send(const Invocation& invocation, const std::string& body, const FaultBehaviour& fault) {
  // Not ASCII on purpose: a caller must show these bytes as the UTF-8 they are, on Windows too.
  if (fault.send_fails) throw Failure("send refused (fault send_fails): é ✓ 日本");
  registered_agent(invocation).store(quill::race_sender, body);
  return 0;
}

// ---- hook-check ----------------------------------------------------------------------------

// The racy way: the messages are printed as read, and taken only `gap` later, whether or not the
// listener took them meanwhile.
void print_then_take(Mailbox& box, milliseconds gap) {
  std::vector<std::string> printed;
  for (const std::string& name : box.pending()) {
    if (const auto body = box.peek(name)) {
      emit(*body + "\n");
      printed.push_back(name);
    }
  }
  std::this_thread::sleep_for(gap);
  for (const std::string& name : printed) (void)box.claim(name);
}

int run_hook_check(const Invocation& invocation, const FaultBehaviour& fault) {
  if (fault.hook_exits_at_once != 0) return fault.hook_exits_at_once;
  if (fault.hook_stderr_bytes > 0) flood_standard_error(fault.hook_stderr_bytes);
  if (!fault.hook_delivers) return 0;
  const milliseconds gap = fault.hook_takes_after_gap
                               ? race_setting("QUILL_STANDIN_RACE_GAP_MS", default_race_gap)
                               : milliseconds(0);
  try {
    auto box = quill::find_by_session(invocation.data_home, invocation.session_id);
    if (!box) return 0;
    if (fault.hook_takes_after_gap) {
      print_then_take(*box, gap);
      return 0;
    }
    for (const std::string& name : box->pending()) {
      if (const auto body = box->claim(name)) emit(*body + "\n");
    }
  } catch (const std::exception& error) {
    complain(error.what());
  }
  return 0;
}

// ---- stop ----------------------------------------------------------------------------------

int run_stop(const Invocation& invocation, const FaultBehaviour& fault) {
  Mailbox box = registered_agent(invocation);
  box.request_stop();
  // The whole of the listener's slow end then falls into the caller's wait for it.
  if (!fault.stop_waits) return 0;
  const auto deadline = Clock::now() + stop_wait;
  while (Clock::now() < deadline) {
    if (box.ended()) return 0;
    std::this_thread::sleep_for(milliseconds(10));
  }
  throw Failure("the listener of '" + invocation.label + "' did not end within 3 s");
}

std::optional<quill::FaultShare> share_from_environment() {
  try {
    return quill::fault_share_from_environment();
  } catch (const quill::ShareSettingError& error) {
    throw Refusal(error.what());
  }
}

// The fault a share gave the listener of the agent a command is aimed at: the one it recorded
// beside its info.json (send and stop name the agent; hook-check finds it by its session).
Fault shared_fault(const Invocation& invocation) {
  if (!invocation.label.empty()) {
    return quill::recorded_fault(
        Mailbox(invocation.data_home, invocation.label).info_path().parent_path());
  }
  const auto box = quill::find_by_session(invocation.data_home, invocation.session_id);
  return box ? quill::recorded_fault(box->info_path().parent_path()) : Fault::no_fault;
}

// The fault of this command: the fixed one, or under a share the one its listener drew.
Fault fault_of(Command command, const Invocation& invocation, Fault fixed,
               const std::optional<quill::FaultShare>& share) {
  if (!share) return fixed;
  if (fixed != Fault::no_fault) {
    throw Refusal("QUILL_STANDIN_FAULT and QUILL_STANDIN_FAULT_SHARE exclude each other");
  }
  // A listener draws its own fault as it sets up; the other commands take that one.
  return command == Command::listen ? Fault::no_fault : shared_fault(invocation);
}

int run(const std::vector<std::string>& args) {
  const Command command = quill::command_of(args);
  // Read to the end before anything is checked, so that a caller's write never meets a closed
  // pipe and the caller sees the refusal itself.
  const std::string input = quill::reads_input(command) ? read_standard_input() : std::string();
  const Invocation invocation = quill::checked_invocation(command, args);
  const std::string body = quill::checked_input(invocation, input);
  const Fault fixed = fault_from_environment();
  const std::optional<quill::FaultShare> share = share_from_environment();
  const Fault fault = fault_of(command, invocation, fixed, share);
  const FaultBehaviour& does = quill::behaviour_of(fault);
  switch (command) {
    case Command::listen: {
      EventAtEnd ended("listener ended");
      return run_poll(invocation, fault, share, ended);
    }
    case Command::send: {
      const EventAtEnd ended("send ended");
      return run_send(invocation, body, does);
    }
    case Command::hook_check: {
      record_event("hook-check started");
      const EventAtEnd ended("hook-check ended");
      return run_hook_check(invocation, does);
    }
    case Command::stop: {
      record_event("stop started");
      const EventAtEnd ended("stop ended");
      return run_stop(invocation, does);
    }
  }
  return 2;
}

}  // namespace

int main() {
  // First of all: nothing may change the state the process was started in before it is seen.
  if (const auto difference = quill::start_state_difference()) {
    complain(*difference);
    return 2;
  }
  platform::init_standard_streams();
  try {
    return run(platform::argument_texts(platform::process_arguments()));
  } catch (const Refusal& refusal) {
    complain(refusal.what());
    return 2;
  } catch (const std::exception& error) {
    complain(error.what());
    return 1;
  }
}
