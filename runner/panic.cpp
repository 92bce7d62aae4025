/*
 * Builds panic reports and turns caught exceptions into payloads. panic() writes its report first
 * and then throws a Panic; classify_current_exception, called later from a catch handler,
 * therefore reports whatever is not a Panic. Both routes meet in write_panic_report, which takes
 * the thread's name from a thread-local view set by ThreadNameScope, or else from the id stored by
 * mark_main_thread.
 */
#include "panic.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "capture.hpp"
#include "env.hpp"
#include "platform/backtrace.hpp"
#include "platform/platform.hpp"
#include "runner/protocol.hpp"
#include "runner/runner.hpp"

namespace runner {
namespace {

thread_local std::string_view t_thread_name;
// A default-constructed id belongs to no running thread, so until mark_main_thread runs no thread
// is taken for "main".
std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_first_panic{true};

bool backtrace_enabled() {
  // Once a value is present, just the exact text "0" turns the backtrace off; "false" or "00" turn
  // it on.
  const auto value = platform::valid_text(platform::get_env(env_names::backtrace));
  return value && *value != "0";
}

}  // namespace

void write_panic_report(std::string_view message, const SourcePosition& where) {
  // A line of its own: the report starts after a line feed.
  std::string report(1, '\n');
  report += protocol::panic_report_first_line(current_thread_name(), platform::current_thread_id(),
                                              where.file, where.line, where.column);
  report.append(1, '\n').append(message).append(1, '\n');
  // The exchange returns true to a single caller, so the note appears at most once even when
  // threads panic together. A report with a backtrace leaves the flag untouched.
  if (backtrace_enabled()) {
    report += "stack backtrace:\n";
    int index = 0;
    for (const auto& frame : platform::stack_trace()) {
      report += "  " + std::to_string(index++) + ": " + frame + "\n";
    }
  } else if (g_first_panic.exchange(false)) {
    report += "note: run with `" + std::string(env_names::backtrace) +
              "=1` environment variable to display a backtrace\n";
  }
  write_report(report);
}

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

// Scopes on one thread must end in reverse order of their start, since each restores the view it
// replaced.
ThreadNameScope::ThreadNameScope(std::string_view name)
    : previous_(std::exchange(t_thread_name, name)) {}

ThreadNameScope::~ThreadNameScope() { t_thread_name = previous_; }

std::string current_thread_name() {
  if (!t_thread_name.empty()) return std::string(t_thread_name);
  if (std::this_thread::get_id() == g_main_thread.load()) return "main";
  return "<unnamed>";
}

std::string shown_source_file(std::string_view file, std::string_view root) {
  const auto with_slashes = [](std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  std::string shown = with_slashes(file);
  std::string prefix = with_slashes(root);
  if (prefix.empty()) return shown;
  // The closing slash keeps root "/proj" from matching "/project/a.cpp". With root "c:/proj", the
  // file "C:\Proj\src\a.cpp" becomes "src/a.cpp".
  if (prefix.back() != '/') prefix += '/';
  // "C:/..." or "//server/share/...".
  const bool windows_root = (prefix.size() >= 2 && prefix[1] == ':') || prefix.starts_with("//");
  const auto same = [windows_root](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return windows_root ? lower(a) == lower(b) : a == b;
  };
  // The size test must come first: std::equal reads prefix.size() characters of `shown`.
  if (shown.size() > prefix.size() &&
      std::equal(prefix.begin(), prefix.end(), shown.begin(), same)) {
    shown.erase(0, prefix.size());
  }
  return shown;
}

[[noreturn]] void panic(std::string message, std::source_location where) {
  write_panic_report(message, {shown_source_file(where.file_name(), DUPLEX_SOURCE_ROOT),
                               where.line(), where.column()});
  throw Panic{std::move(message)};
}

// Must run while an exception is being handled, because a bare `throw` without one ends the
// process.
PanicPayload classify_current_exception(const SourcePosition& where) {
  PanicPayload payload;
  bool reported = false;
  try {
    throw;
  } catch (const Panic& p) {
    payload.text = p.message;
    reported = true;
  } catch (const std::string& s) {
    payload.text = s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so null becomes an empty message.
    payload.text = s != nullptr ? s : "";
  } catch (const std::exception& e) {
    payload.text = e.what();
  } catch (...) {
    payload.is_text = false;
    payload.type_name = platform::current_exception_type_name();
    if (payload.type_name.empty()) payload.type_name = "unknown type";
  }
  if (!reported) {
    // The placeholder goes into the report alone; the payload keeps is_text false and its type
    // name.
    write_panic_report(payload.is_text ? payload.text : std::string(non_text_payload), where);
  }
  return payload;
}

}  // namespace runner
