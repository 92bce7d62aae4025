// The stand-in quill: agents exchange messages through files under the data home (see
// mailbox.hpp for the layout and for why every message is delivered once only).
//
//   quill poll <label> listen [--setup] [--pulse-interval <ms>]
//       Listens as agent <label>: every pulse it claims the pending messages and prints each
//       body as one line. --setup starts a new session (a fresh info.json) before anything
//       else; without it the agent must exist and keeps its session. The listener ends when
//       `stop` asks it to, or by itself once its lifetime is over.
//       The home (the data home's parent) must exist when the listener sets up: the stand-in
//       creates directories below it, never the home itself. A home that goes away later means
//       the test that made it is over, so the listener then ends quietly with status 0, having
//       created nothing: a listener left running by a failed test cannot re-create its home.
//   quill send <label> <sender>
//       Stores the body read from standard input (less one final line end) for <label>.
//   quill hook-check
//       Delivers the pending messages of the session named by {"session_id":"..."} on standard
//       input, or else by QUILL_SESSION_ID. Exits 0 whether or not it delivers anything.
//   quill stop <label>
//       Asks the listener of <label> to end and waits (at most 3 s) until it has.
//
// Environment: NIB_HOME (else HOME/.nib) is the data home; QUILL_SESSION_ID as above;
// QUILL_STANDIN_LIFETIME_MS bounds a listener's life (default 60000), so that a listener
// nobody stops never outlives the test that started it; QUILL_STANDIN_FAULT names one way of
// breaking the contract on purpose (fault.hpp); QUILL_STANDIN_EVENTS names a file to which
// the commands append one line each at the moments a test times the race by:
// "hook-check ended <ms>", "stop started <ms>" and "listener ended <ms>", <ms> being
// wall-clock milliseconds since 1970, so that lines of different processes compare.
//
// Exit status: 0 done, 1 failure (message on standard error), 2 bad command line or variable.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fault.hpp"
#include "mailbox.hpp"
#include "platform/platform.hpp"

namespace {

using quill::Failure;
using quill::Fault;
using quill::Mailbox;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view usage_text =
    "usage: quill poll <label> listen [--setup] [--pulse-interval <ms>]\n"
    "       quill send <label> <sender>\n"
    "       quill hook-check\n"
    "       quill stop <label>\n";

constexpr milliseconds default_lifetime{60'000};
constexpr milliseconds default_pulse{500};
constexpr milliseconds stop_wait{3'000};
constexpr milliseconds info_delay{600};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

// Read to the end even when the command will fail, so the writer never meets a closed pipe.
std::string read_standard_input() {
  std::string text;
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, count);
  return text;
}

std::string without_final_line_end(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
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
  throw UsageError("unknown QUILL_STANDIN_FAULT value '" + text + "'");
}

milliseconds listener_lifetime() {
  const auto text = platform::valid_text(platform::get_env("QUILL_STANDIN_LIFETIME_MS"));
  if (!text) return default_lifetime;
  const auto value = parse_count(*text);
  if (!value) throw UsageError("QUILL_STANDIN_LIFETIME_MS must be a count of milliseconds");
  return milliseconds(*value);
}

Mailbox agent(const std::string& label) {
  if (!quill::valid_label(label)) throw UsageError("invalid agent label '" + label + "'");
  return Mailbox(quill::data_home(), label);
}

Mailbox registered_agent(const std::string& label) {
  Mailbox box = agent(label);
  if (!box.registered()) throw Failure("unknown agent '" + label + "': it has no info.json");
  return box;
}

// ---- poll ----------------------------------------------------------------------------------

struct ListenOptions {
  std::string label;
  bool setup = false;
  milliseconds pulse = default_pulse;
};

ListenOptions parse_listen(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[3] != "listen") throw UsageError("poll needs <label> listen");
  ListenOptions options{args[2]};
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--setup") {
      options.setup = true;
    } else if (args[i] == "--pulse-interval" && i + 1 < args.size()) {
      const auto value = parse_count(args[++i]);
      if (!value || *value == 0 || *value > 3'600'000) {
        throw UsageError("--pulse-interval must be 1 to 3600000 milliseconds");
      }
      options.pulse = milliseconds(*value);
    } else {
      throw UsageError("unexpected poll argument '" + args[i] + "'");
    }
  }
  return options;
}

std::string new_session_id(Fault fault) {
  const std::string random = quill::random_hex(16);
  return fault == Fault::quoted_session ? "sess\"quo\\te-" + random : "sess-" + random;
}

std::string info_text(const std::string& label, Fault fault) {
  nlohmann::json info = {{"label", label}, {"pid", platform::current_process_id()}};
  if (fault == Fault::session_not_string) {
    info["session_id"] = std::stoull(quill::random_hex(12), nullptr, 16);
  } else {
    info["session_id"] = new_session_id(fault);
  }
  switch (fault) {
    case Fault::info_not_object: return nlohmann::json::array({info}).dump();
    case Fault::info_not_json: return "session_id=" + info["session_id"].get<std::string>() + "\n";
    case Fault::info_trailing_text: return info.dump() + " trailing";
    default: return info.dump();
  }
}

void write_info(Mailbox& box, Fault fault) {
  if (fault != Fault::info_dir) {
    box.write_info(info_text(box.label(), fault));
    return;
  }
  std::error_code error;
  std::filesystem::create_directory(box.info_path(), error);
  if (error) throw Failure("cannot create the directory info.json: " + error.message());
}

// What the listener prints for one body.
std::string listener_lines(const std::string& body, Fault fault) {
  switch (fault) {
    case Fault::twice: return body + "\n" + body + "\n";
    case Fault::crlf: return "\r\n" + body + "\r\n\r\n";
    case Fault::invalid_utf8: return "not text: \xff\xfe\n" + body + "\n";
    default: return body + "\n";
  }
}

class Listener {
 public:
  Listener(Mailbox box, Fault fault) : box_(std::move(box)), fault_(fault) {}

  void deliver_pending() {
    if (fault_ == Fault::none) return;
    for (const std::string& name : box_.pending()) {
      if (fault_ == Fault::both) {
        show_without_claiming(name);
      } else if (const auto body = box_.claim(name)) {
        emit(listener_lines(*body, fault_));
      }
    }
  }

 private:
  // The message stays pending for hook-check; remembering it keeps the next pulses quiet.
  void show_without_claiming(const std::string& name) {
    if (shown_.count(name) != 0) return;
    if (const auto body = box_.peek(name)) {
      shown_.insert(name);
      emit(listener_lines(*body, fault_));
    }
  }

  Mailbox box_;
  Fault fault_;
  std::set<std::string> shown_;
};

// A new session for the agent. False when the home went away after the agent's directory was
// made: the test that made the home is over, and the listener should end with it.
bool set_up(Mailbox& box, Fault fault) {
  if (!box.make_directory()) {
    const auto home = quill::home_of(quill::data_home());
    throw Failure("the home " + platform::utf8_from_path(home) + " does not exist");
  }
  // Before info.json: a caller may send stop as soon as info.json is there, and that stop must
  // not be taken for a marker of an earlier listener.
  box.clear_markers();
  if (fault == Fault::info_late) std::this_thread::sleep_for(info_delay);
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
void listen(Mailbox& box, Fault fault, milliseconds pulse, milliseconds lifetime) {
  Listener listener(box, fault);
  const auto deadline = Clock::now() + lifetime;
  while (box.present()) {
    const bool stopping = fault != Fault::ignore_stop && box.stop_requested();
    const bool expired = Clock::now() >= deadline;
    if (stopping || !quill::listener_holds_back(fault)) listener.deliver_pending();
    if (stopping || expired) return;
    std::this_thread::sleep_for(pulse);
  }
}

int run_poll(const std::vector<std::string>& args, Fault fault) {
  const ListenOptions options = parse_listen(args);
  const milliseconds lifetime = listener_lifetime();
  Mailbox box = agent(options.label);
  if (options.setup) {
    if (!set_up(box, fault)) return 0;
  } else if (!box.registered()) {
    throw Failure("unknown agent '" + options.label + "': listen with --setup first");
  } else {
    box.clear_markers();
  }
  listen(box, fault, options.pulse, lifetime);
  box.mark_ended();
  return 0;
}

// ---- send ----------------------------------------------------------------------------------

int run_send(const std::vector<std::string>& args, Fault fault) {
  if (args.size() != 4) throw UsageError("send needs <label> <sender>");
  const std::string body = without_final_line_end(read_standard_input());
  // Not ASCII on purpose: a caller must show these bytes as the UTF-8 they are, on Windows too.
  if (fault == Fault::send_fails) throw Failure("send refused (fault send_fails): é ✓ 日本");
  if (!quill::valid_label(args[3])) throw UsageError("invalid sender name '" + args[3] + "'");
  registered_agent(args[2]).store(args[3], body);
  return 0;
}

// ---- hook-check ----------------------------------------------------------------------------

std::optional<std::string> session_in_payload(const std::string& payload) {
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto member = value.find("session_id");
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Under quoted_session the session counts only when it came verbatim in both places, exactly
// as a caller that inserts it without escaping would send it.
std::optional<std::string> hook_session(const std::string& payload, Fault fault) {
  const auto from_environment = platform::valid_text(platform::get_env("QUILL_SESSION_ID"));
  if (fault == Fault::quoted_session) {
    if (!from_environment || payload != "{\"session_id\":\"" + *from_environment + "\"}") {
      return std::nullopt;
    }
    return from_environment;
  }
  if (auto from_payload = session_in_payload(payload)) return from_payload;
  return from_environment;
}

void flood_standard_error() {
  std::string line(63, 'E');
  line += '\n';
  for (int i = 0; i < 16'384; ++i) std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int run_hook_check(Fault fault) {
  const std::string payload = read_standard_input();
  if (fault == Fault::hook_exit3) return 3;
  if (fault == Fault::hook_stderr_flood) flood_standard_error();
  if (!quill::hook_check_delivers(fault)) return 0;
  try {
    const auto session = hook_session(payload, fault);
    if (!session) return 0;
    auto box = quill::find_by_session(quill::data_home(), *session);
    if (!box) return 0;
    for (const std::string& name : box->pending()) {
      if (const auto body = box->claim(name)) emit(*body + "\n");
    }
  } catch (const std::exception& error) {
    complain(error.what());
  }
  return 0;
}

// ---- stop ----------------------------------------------------------------------------------

int run_stop(const std::vector<std::string>& args) {
  if (args.size() != 3) throw UsageError("stop needs <label>");
  Mailbox box = registered_agent(args[2]);
  box.request_stop();
  const auto deadline = Clock::now() + stop_wait;
  while (Clock::now() < deadline) {
    if (box.ended()) return 0;
    std::this_thread::sleep_for(milliseconds(10));
  }
  throw Failure("the listener of '" + args[2] + "' did not end within 3 s");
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

// Records its event when the command ends, by whatever way it ends.
struct EventAtEnd {
  std::string_view event;
  ~EventAtEnd() { record_event(event); }
};

int run(const std::vector<std::string>& args) {
  const Fault fault = fault_from_environment();
  const std::string command = args.size() > 1 ? args[1] : "";
  if (command == "poll") {
    const EventAtEnd ended{"listener ended"};
    return run_poll(args, fault);
  }
  if (command == "send") return run_send(args, fault);
  if (command == "hook-check") {
    const EventAtEnd ended{"hook-check ended"};
    return run_hook_check(fault);
  }
  if (command == "stop") {
    record_event("stop started");
    return run_stop(args);
  }
  throw UsageError(command.empty() ? "no command given" : "unknown command '" + command + "'");
}

}  // namespace

int main() {
  platform::init_standard_streams();
  try {
    return run(platform::argument_texts(platform::process_arguments()));
  } catch (const UsageError& error) {
    complain(error.what());
    std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
    return 2;
  } catch (const std::exception& error) {
    complain(error.what());
    return 1;
  }
}
