/*
 * Turns what one probe run wrote, and how it ended, into a verdict. Both readers of standard
 * output, the one for test results and the one for listings, go through for_each_event, which
 * hands parsed JSON objects to a visitor. classify then weighs the evidence in a fixed order: the
 * time limit, a failed test, a passed test, an ignored test, and last no result. Nothing is
 * remembered between calls, so the functions can be called in any order.
 */
#include "classify.hpp"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kind.hpp"

namespace soak {
namespace {

// The test results among the event lines: the first failure, and whether any passed or was
// ignored.
struct Results {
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
    // A last line without a newline is still read: find gives npos, substr takes the rest, and the
    // whole view is then removed, which ends the loop.
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    // Spares the parser the plain text lines. A line with a space before its brace is skipped too.
    if (!line.starts_with("{")) continue;
    // With exceptions off, bad JSON parses to a discarded value, for which is_object() is false,
    // so a line cut short is passed over instead of throwing.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && !visit(event)) return;
  }
}

// A missing member and one that is not a string both read as empty, so callers need no check of
// their own but cannot tell these from a real "".
std::string text_member(const nlohmann::json& event, const char* name) {
  const auto member = event.find(name);
  return member != event.end() && member->is_string() ? member->get<std::string>() : "";
}

Results read_results(std::string_view out) {
  Results results;
  for_each_event(out, [&](nlohmann::json& event) {
    if (text_member(event, "type") != "test") return true;
    const std::string word = text_member(event, "event");
    if (word == "ok") {
      results.passed = true;
    } else if (word == "ignored") {
      results.ignored = true;
    } else if (word == "failed" && !results.failed) {
      // Moving is fine because each line is parsed into a fresh object. Later failures are
      // dropped, so the verdict rests on the first.
      results.failed = std::move(event);
    }
    return true;
  });
  return results;
}

// An empty member falls through to the next source, but a panic report that is found ends the
// search even when its message is empty; `err` is then not read.
std::string failure_message(const nlohmann::json& event, std::string_view err) {
  if (std::string message = text_member(event, "message"); !message.empty()) return message;
  if (std::string reason = text_member(event, "reason"); !reason.empty()) return reason;
  const std::string name = text_member(event, "name");
  if (auto message = panic_message(text_member(event, "stdout"), name)) return *message;
  if (auto message = panic_message(err, name)) return *message;
  return {};
}

}  // namespace

std::string failed_test_output(std::string_view out) {
  const Results results = read_results(out);
  return results.failed ? text_member(*results.failed, "stdout") : std::string();
}

std::optional<std::uint64_t> listed_test_count(std::string_view out) {
  std::optional<std::uint64_t> count;
  for_each_event(out, [&](const nlohmann::json& event) {
    const auto tests = event.find("tests");
    if (text_member(event, "type") == "suite" && text_member(event, "event") == "completed" &&
        tests != event.end() && tests->is_number_unsigned()) {
      count = tests->get<std::uint64_t>();
      // Stops at the first completed suite; a line whose count is negative or has a fraction does
      // not match and the scan goes on.
      return false;
    }
    return true;
  });
  return count;
}

std::string_view class_name(RunClass run_class) {
  switch (run_class) {
    case RunClass::ok: return "ok";
    case RunClass::failure: return "failure";
    case RunClass::no_result: return "no result";
    case RunClass::timed_out: return "timed out";
  }
  return "failure";
}

std::optional<RunClass> class_from_name(std::string_view name) {
  // Searching through class_name keeps the two directions in step, but a new class must be added
  // to this list as well as to the switch.
  for (const RunClass run_class :
       {RunClass::ok, RunClass::failure, RunClass::no_result, RunClass::timed_out}) {
    if (class_name(run_class) == name) return run_class;
  }
  return std::nullopt;
}

std::optional<std::string> panic_message(std::string_view output, std::string_view name) {
  constexpr std::string_view marker = " panicked at ";
  std::optional<std::size_t> chosen;
  for (std::size_t at = output.find(marker); at != std::string_view::npos;
       at = output.find(marker, at + marker.size())) {
    const std::size_t line_start = output.rfind('\n', at) + 1;  // npos + 1 is 0
    const std::string_view header = output.substr(line_start, at - line_start);
    if (!header.starts_with("thread '")) continue;
    const bool named = header.starts_with("thread '" + std::string(name) + "' ");
    if (!chosen || named) chosen = at;
    if (named) break;
  }
  if (!chosen) return std::nullopt;
  const std::size_t header_end = output.find('\n', *chosen);
  // A header on the last line gives an empty message, not nullopt: there was a panic, only its
  // text is absent.
  if (header_end == std::string_view::npos) return std::string();
  const std::string_view rest = output.substr(header_end + 1);
  return std::string(rest.substr(0, rest.find('\n')));
}

std::string exit_status_text(int exit_code) {
#ifdef _WIN32
  if (exit_code < 0) {
    char hex[16];
    // The cast keeps the bits: -1073741819 is printed as 0xC0000005.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(exit_code));
    return std::string("exit status ") + hex;
  }
#else
  if (exit_code == -1) return "ended by a signal";
#endif
  return "exit status " + std::to_string(exit_code);
}

Verdict classify(std::string_view out, std::string_view err, const RunEnd& end) {
  // Must come first: it guards the dereference of the exit code below, and a run that was cut off
  // counts as timed out whatever results it had already written.
  if (end.timed_out || !end.exit_code) return {RunClass::timed_out, "timed out"};
  const Results results = read_results(out);
  const int code = *end.exit_code;
  if (results.failed) {
    const std::string message = failure_message(*results.failed, err);
    std::string kind = message.empty() ? std::string() : failure_kind(message);
    // Also reached when there is a message but its first line is blank.
    if (kind.empty()) kind = "failed without a message";
    return {RunClass::failure, std::move(kind)};
  }
  if (results.passed) {
    if (code == 0) return {RunClass::ok, "ok"};
    // A clean result followed by a bad exit, such as a crash during shutdown, is still a failure.
    return {RunClass::failure, "passed, then " + exit_status_text(code)};
  }
  if (results.ignored) return {RunClass::failure, "ignored (the test did not run)"};
  return {RunClass::no_result, "no result (" + exit_status_text(code) + ")"};
}

}  // namespace soak
