/*
 * Compares what a command was given with the one form the contract allows and throws Refusal at
 * the first difference it finds. command_of picks the command from the first argument,
 * checked_invocation then checks the argument list and the environment, and checked_input checks
 * standard input against the resulting Invocation. That order matters: checked_arguments relies on
 * the program's name being in the list, which command_of ensures, and hook-check's input is
 * compared with the session id taken from the environment.
 */
#include "contract.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include "mailbox.hpp"
#include "platform/platform.hpp"

namespace quill {
namespace {

// The contract's argument lists; "<label>" stands for the agent's label.
constexpr std::string_view label_place = "<label>";
// The first word of each form is also the command's name, as command_name returns it. Words other
// than label_place are compared literally.
constexpr std::array<std::string_view, 6> listen_form{"poll",    label_place,        "listen",
                                                      "--setup", "--pulse-interval", "10"};
constexpr std::array<std::string_view, 3> send_form{"send", label_place, race_sender};
constexpr std::array<std::string_view, 1> hook_check_form{"hook-check"};
constexpr std::array<std::string_view, 2> stop_form{"stop", label_place};

// The spans point into the constant arrays above, so they stay valid for the whole program. A new
// Command needs a case here, or command_name would call front on an empty span.
std::span<const std::string_view> form_of(Command command) {
  switch (command) {
    case Command::listen: return listen_form;
    case Command::send: return send_form;
    case Command::hook_check: return hook_check_form;
    case Command::stop: return stop_form;
  }
  return {};
}

std::string joined(std::span<const std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// A text as a message shows it: in single quotes, line ends and other control bytes as escapes,
// everything else as it is (paths keep their backslashes).
std::string single_quoted(std::string_view bytes) {
  std::string text = "'";
  for (const char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; as
    // unsigned they pass unchanged, so UTF-8 text stays readable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text + "'";
}

// Returns the label.
std::string checked_arguments(Command command, const std::vector<std::string>& args) {
  const std::span<const std::string_view> form = form_of(command);
  const std::string name(command_name(command));
  const std::string head = name + ": the arguments are not exactly " + joined(form) + ": ";
  const std::size_t given = args.size() - 1;  // args[0] is the program
  // The count is checked before the loop, which reads args[i + 1] for each word of the form.
  if (given != form.size()) {
    throw Refusal(head + "there are " + std::to_string(given) + ", not " +
                  std::to_string(form.size()));
  }
  std::string label;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const std::string& arg = args[i + 1];
    if (form[i] == label_place) {
      if (const std::string fault = label_fault(arg); !fault.empty()) {
        throw Refusal((name + ": the label " + single_quoted(arg) + " is refused: ").append(fault));
      }
      label = arg;
    } else if (arg != form[i]) {
      // Arguments are counted from 1 after the program: with "other" as send's last argument the
      // message says argument 3 is 'other', not 'racesender'.
      throw Refusal(head + "argument " + std::to_string(i + 1) + " is " + single_quoted(arg) +
                    ", not " + single_quoted(form[i]));
    }
  }
  return label;
}

std::optional<std::string> variable(const char* name) {
  return platform::valid_text(platform::get_env(name));
}

std::string unset_or(const std::optional<std::string>& value) {
  return value ? "it is " + single_quoted(*value) : "it is not set";
}

// The home from HOME and USERPROFILE, and the data home NIB_HOME, which must be the home joined
// with ".nib".
std::filesystem::path checked_data_home(const std::string& name) {
  const auto home = variable("HOME");
  if (!home || home->empty()) {
    throw Refusal(name + ": HOME does not name the home: " + unset_or(home));
  }
  const auto profile = variable("USERPROFILE");
  // Both sides are optionals and home is known to be set here, so an unset USERPROFILE counts as
  // different.
  if (profile != home) {
    throw Refusal(name + ": USERPROFILE is not exactly HOME, " + single_quoted(*home) + ": " +
                  unset_or(profile));
  }
  // Compared as text, not as a path: with HOME /tmp/h on Linux, NIB_HOME must read /tmp/h/.nib,
  // and another spelling of the same directory is refused.
  const std::string expected = platform::utf8_from_path(platform::path_from_utf8(*home) / ".nib");
  const auto nib_home = variable("NIB_HOME");
  if (nib_home != expected) {
    throw Refusal(name + ": NIB_HOME is not exactly the home joined with .nib, " +
                  single_quoted(expected) + ": " + unset_or(nib_home));
  }
  return platform::path_from_utf8(expected);
}

std::string checked_session_variable() {
  const auto session = variable("QUILL_SESSION_ID");
  if (!session) throw Refusal("hook-check: QUILL_SESSION_ID is not set");
  return *session;
}

// What is wrong with a hook-check payload, against the one made of QUILL_SESSION_ID; empty when
// it is that one.
std::string payload_difference(std::string_view input, const std::string& session_id) {
  // The payload is built and compared byte for byte, not parsed as JSON, so an extra space is
  // already a difference. The checks after the comparison just choose the most telling message.
  constexpr std::string_view head = "{\"session_id\":\"";
  constexpr std::string_view tail = "\"}";
  const std::string expected = std::string(head) + session_id + std::string(tail);
  if (input == expected) return {};
  if (input.empty()) return "it is empty";
  // Tested before the check for another id: the expected text followed by more that also ends in
  // the tail would otherwise be reported as one long wrong id.
  if (input.starts_with(expected)) {
    const std::string_view rest = input.substr(expected.size());
    if (rest == "\n") return "it ends with a line feed";
    if (rest == "\r\n") return "it ends with a carriage return and a line feed";
    return "it goes on after the closing brace with " + single_quoted(rest);
  }
  // The size check stops head and tail from sharing a quote: {"session_id":"} has 16 bytes, starts
  // with the head of 15 and ends with the tail of 2, and without the check 16 - 17 would wrap
  // around.
  if (input.starts_with(head) && input.ends_with(tail) &&
      input.size() >= head.size() + tail.size()) {
    const std::string_view id = input.substr(head.size(), input.size() - head.size() - tail.size());
    return "its id " + single_quoted(id) + " is not QUILL_SESSION_ID " + single_quoted(session_id);
  }
  return "it is " + single_quoted(input);
}

// send's input is the body, one line, and one line feed.
std::string checked_body(std::string_view input) {
  const std::string head = "send: standard input is not exactly the body and one line feed: ";
  if (input.empty()) throw Refusal(head + "it is empty");
  if (input.back() != '\n') throw Refusal(head + "it does not end with a line feed");
  const auto line_feeds = std::count(input.begin(), input.end(), '\n');
  if (line_feeds > 1) {
    throw Refusal(head + "it holds " + std::to_string(line_feeds) + " line feeds");
  }
  // A lone line feed passes and gives an empty body. A carriage return elsewhere in the line stays
  // part of the body.
  if (input.size() > 1 && input[input.size() - 2] == '\r') {
    throw Refusal(head + "it ends with a carriage return and a line feed");
  }
  input.remove_suffix(1);
  return std::string(input);
}

}  // namespace

Command command_of(const std::vector<std::string>& args) {
  if (args.size() < 2) throw Refusal("no command given: poll, send, hook-check or stop");
  const std::string& name = args[1];
  for (const Command command :
       {Command::listen, Command::send, Command::hook_check, Command::stop}) {
    if (name == command_name(command)) return command;
  }
  throw Refusal("unknown command " + single_quoted(name) + ": poll, send, hook-check or stop");
}

std::string_view command_name(Command command) { return form_of(command).front(); }

bool reads_input(Command command) { return command != Command::listen; }

Invocation checked_invocation(Command command, const std::vector<std::string>& args) {
  // The arguments are checked before the variables, so a call with faults in both is refused for
  // its arguments.
  Invocation invocation{command, checked_arguments(command, args), {}, {}};
  invocation.data_home = checked_data_home(std::string(command_name(command)));
  if (command == Command::hook_check) invocation.session_id = checked_session_variable();
  return invocation;
}

// Only send yields text; for hook-check and stop the empty result means the input was accepted,
// and for listen that it was not looked at.
std::string checked_input(const Invocation& invocation, std::string_view input) {
  switch (invocation.command) {
    case Command::listen: break;
    case Command::send: return checked_body(input);
    case Command::hook_check:
      if (const std::string difference = payload_difference(input, invocation.session_id);
          !difference.empty()) {
        throw Refusal("hook-check: standard input is not exactly {\"session_id\":\"…\"}: " +
                      difference);
      }
      break;
    case Command::stop:
      if (!input.empty()) {
        throw Refusal("stop: standard input is not empty: it is " + single_quoted(input));
      }
      break;
  }
  return {};
}

}  // namespace quill
