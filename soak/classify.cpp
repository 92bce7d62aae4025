/*
 * Turns the text a probe run wrote, and the way the run ended, into a Kind. One loop cuts the
 * output into lines and hands the JSON objects among them to a visitor; the run's results, the
 * captured output of a failure and the test count of a listing are all gathered through it.
 * classify weighs those results in a fixed order: time limit, failure, pass, ignored, no result.
 * Panic reports are plain text, not events, so they are searched for separately and serve as the
 * fallback when a failed event brings no message or reason. Nothing is kept between calls.
 */
#include "classify.hpp"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "runner/protocol.hpp"

namespace soak {
namespace {

namespace protocol = runner::protocol;

// The test results among the event lines: the first failure, and whether any passed or was
// ignored.
struct Results {
  // The whole event is kept, because its message, reason, name and captured output are read only
  // later.
  std::optional<nlohmann::json> failed;
  bool passed = false;
  bool ignored = false;
};

// Calls `visit` with each line of `out` that is a JSON object, until it returns false.
template <class Visit>
void for_each_event(std::string_view out, Visit visit) {
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    // A last line without a newline is still visited. Then `end` is npos and npos + 1 would be 0,
    // removing nothing and looping forever, hence the separate case.
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    if (!line.starts_with("{")) continue;
    // With exceptions off, a broken line parses to a discarded value, which is not an object and
    // is passed over like other text.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && !visit(event)) return;
  }
}

// A missing member, one that is not a string and an empty string all give "", so callers treat the
// three alike.
std::string text_member(const nlohmann::json& event, std::string_view name) {
  const auto member = event.find(name);
  return member != event.end() && member->is_string() ? member->get<std::string>() : "";
}

// Whether `event` is of `type` and tells `what` happened.
bool is_event(const nlohmann::json& event, std::string_view type, std::string_view what) {
  return text_member(event, protocol::member::type) == type &&
         text_member(event, protocol::member::event) == what;
}

// Reads to the end even after a pass, since a failure may follow and outweighs it in classify.
Results read_results(std::string_view out) {
  Results results;
  for_each_event(out, [&](nlohmann::json& event) {
    if (is_event(event, protocol::type::test, protocol::event::ok)) {
      results.passed = true;
    } else if (is_event(event, protocol::type::test, protocol::event::ignored)) {
      results.ignored = true;
    } else if (is_event(event, protocol::type::test, protocol::event::failed) && !results.failed) {
      // Moving is possible because for_each_event does not use the event again after the visit.
      results.failed = std::move(event);
    }
    return true;
  });
  return results;
}

std::string failure_message(const nlohmann::json& event, std::string_view err) {
  if (std::string message = text_member(event, protocol::member::message); !message.empty()) {
    return message;
  }
  if (std::string reason = text_member(event, protocol::member::reason); !reason.empty()) {
    return reason;
  }
  const std::string name = text_member(event, protocol::member::name);
  if (auto message = panic_message(text_member(event, protocol::member::captured), name)) {
    return *message;
  }
  if (auto message = panic_message(err, name)) return *message;
  return {};
}

}  // namespace

std::string failed_test_output(std::string_view out) {
  const Results results = read_results(out);
  return results.failed ? text_member(*results.failed, protocol::member::captured) : std::string();
}

std::optional<std::uint64_t> listed_test_count(std::string_view out) {
  // Stops at the first completed suite event with an unsigned count; one whose count is missing,
  // negative or a fraction is passed over.
  std::optional<std::uint64_t> count;
  for_each_event(out, [&](const nlohmann::json& event) {
    const auto tests = event.find(protocol::member::tests);
    if (is_event(event, protocol::type::suite, protocol::event::completed) &&
        tests != event.end() && tests->is_number_unsigned()) {
      count = tests->get<std::uint64_t>();
      return false;
    }
    return true;
  });
  return count;
}

std::optional<std::string> panic_message(std::string_view output, std::string_view name) {
  const std::string named = std::string(protocol::panic_thread_open) + std::string(name) +
                            std::string(protocol::panic_thread_close);
  std::optional<std::size_t> chosen;
  for (std::size_t at = output.find(protocol::panicked_at); at != std::string_view::npos;
       at = output.find(protocol::panicked_at, at + protocol::panicked_at.size())) {
    const std::size_t line_start = output.rfind('\n', at) + 1;  // npos + 1 is 0
    const std::string_view first_line = output.substr(line_start, at - line_start);
    // The words must follow the opening of a thread's report on the same line, so a test that
    // merely prints them is not taken for a panic.
    if (!first_line.starts_with(protocol::panic_thread_open)) continue;
    const bool of_thread = first_line.starts_with(named);
    // The first panic is a stand-by that only the named thread's replaces. With reports from
    // threads a, b and c and the name b, a's is chosen first, then b's, and the search ends.
    if (!chosen || of_thread) chosen = at;
    if (of_thread) break;
  }
  if (!chosen) return std::nullopt;
  const std::size_t first_line_end = output.find('\n', *chosen);
  // The report breaks off after its first line: an empty message, which unlike nullopt still says
  // that a panic was found.
  if (first_line_end == std::string_view::npos) return std::string();
  const std::string_view rest = output.substr(first_line_end + 1);
  return std::string(rest.substr(0, rest.find('\n')));
}

std::string exit_status_text(int exit_code, std::optional<int> signal) {
#ifdef _WIN32
  (void)signal;
  // Statuses with the top bit set arrive as negative numbers: -1073741819 is shown as 0xC0000005.
  if (exit_code < 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(exit_code));
    return std::string("exit status ") + hex;
  }
#else
  if (exit_code == -1 && signal) {
    return "ended by signal " + std::to_string(*signal) + " (" + platform::signal_name(*signal) +
           ")";
  }
  if (exit_code == -1) return "ended by a signal";
#endif
  return "exit status " + std::to_string(exit_code);
}

Kind classify(std::string_view out, std::string_view err, const RunEnd& end) {
  // The time limit outranks results already written. This test also guarantees the exit code that
  // is dereferenced below.
  if (end.timed_out || !end.exit_code) return {RunClass::timed_out, "timed out"};
  const Results results = read_results(out);
  const int code = *end.exit_code;
  if (results.failed) {
    const std::string message = failure_message(*results.failed, err);
    std::string text = message.empty() ? std::string() : failure_text(message);
    // Covers both a missing message and one from which failure_text leaves nothing.
    if (text.empty()) text = "failed without a message";
    return {RunClass::failure, std::move(text)};
  }
  if (results.passed) {
    if (code == 0) return passed_kind();
    // A pass does not excuse a bad end: exit code 3 after it gives the failure "passed, then exit
    // status 3".
    return {RunClass::failure, "passed, then " + exit_status_text(code, end.signal)};
  }
  if (results.ignored) return {RunClass::failure, "ignored (the test did not run)"};
  return {RunClass::no_result, "no result (" + exit_status_text(code, end.signal) + ")"};
}

}  // namespace soak
