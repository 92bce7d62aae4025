#include "panic.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "capture.hpp"
#include "env.hpp"
#include "platform/backtrace.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace runner {
namespace {

thread_local std::string_view t_thread_name;
std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_first_panic{true};

bool backtrace_enabled() {
  const auto value = platform::valid_text(platform::get_env(env_names::backtrace));
  return value && *value != "0";
}

// What panic() last wrote into this thread's capture target, and where it stands there. Set
// under the buffer's lock together with the write; read only by the abort path, which moves
// this report from the captured output to standard error.
struct CapturedReport {
  const CaptureBuffer* buffer = nullptr;
  std::size_t offset = 0;
  std::string text;
};
thread_local CapturedReport t_captured_report;

// Where a panic report goes: the thread's capture target, else standard error.
void write_report_text(std::string_view text) {
  if (const auto target = capture_target()) {
    const std::lock_guard lock(target->mutex);
    t_captured_report = {target.get(), target->output.size(), std::string(text)};
    target->output.append(text);
  } else {
    platform::write_stderr(text);
  }
}

bool panic_in_flight() {
  if (!std::current_exception()) return false;
  try {
    throw;
  } catch (const Panic&) {
    return true;
  } catch (...) {
    return false;
  }
}

void write_panic_report(std::string_view message, const SourcePosition& where) {
  std::string report = "\nthread '" + current_thread_name() + "' (" +
                       std::to_string(platform::current_thread_id()) + ") panicked at " +
                       where.file + ":" + std::to_string(where.line) + ":" +
                       std::to_string(where.column) + ":\n" + std::string(message) + "\n";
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
  write_report_text(report);
}

// ---- the abort path ---------------------------------------------------------------------------
//
// A panic that cannot unwind (or any other end through std::terminate) comes to on_terminate(),
// which reports it and aborts. The first thread to get there runs these steps, in this order:
//   1. It takes its capture target out of use, so that every report from here on goes to
//      standard error.
//   2. It finds the report panic() wrote into that buffer, if it did (t_captured_report).
//   3. It writes what the buffer holds to standard output, leaving out that report, so that
//      what the test printed is not lost with the process.
//   4. It writes the report to standard error: the one from step 2, or else a new one.
// Then, on every thread that gets there, both streams are flushed and the process aborts.

// Step 2: the report panic() put into `buffer`, when a panic is what is ending the process.
const CapturedReport* report_captured_in(const CaptureBuffer* buffer, bool is_panic) {
  if (!is_panic || buffer == nullptr || t_captured_report.buffer != buffer) return nullptr;
  return &t_captured_report;
}

// Writes `output` to standard output, leaving out `skipped` bytes from `skip_at` on.
void write_captured(const CapturedOutput& output, std::size_t skip_at, std::size_t skipped) {
  std::size_t at = 0;
  try {
    output.for_each_piece([&](std::string_view piece) {
      const std::size_t end = at + piece.size();
      const std::size_t cut_from = std::clamp(skip_at, at, end) - at;
      const std::size_t cut_to = std::clamp(skip_at + skipped, at, end) - at;
      platform::write_stream(stdout, piece.substr(0, cut_from));
      platform::write_stream(stdout, piece.substr(cut_to));
      at = end;
    });
    platform::flush_stream(stdout);
  } catch (const std::system_error&) {
    // The report still goes to standard error.
  }
}

// Step 3. Another thread of the test may hold the buffer's lock, or this very thread may have
// failed while it held it; waiting could then last for ever, so nothing is written unless the
// lock is free at once.
void write_captured_output(CaptureBuffer& buffer, const CapturedReport* left_out) {
  const std::unique_lock lock(buffer.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  write_captured(buffer.output, left_out != nullptr ? left_out->offset : 0,
                 left_out != nullptr ? left_out->text.size() : 0);
}

// Step 4 without a captured report: a panic() whose report went to standard error has nothing
// more to say; anything else is reported now.
void report_uncaptured_ending(bool is_panic) {
  if (!std::current_exception()) {
    write_panic_report("the process cannot unwind and aborts", unknown_position);
  } else if (!is_panic) {
    // Only its report matters now.
    (void)classify_current_exception(unknown_position);
  }
}

void report_abort() {
  const bool is_panic = panic_in_flight();
  const std::shared_ptr<CaptureBuffer> target = take_capture_target();
  const CapturedReport* report = report_captured_in(target.get(), is_panic);
  if (target) write_captured_output(*target, report);
  if (report != nullptr) {
    platform::write_stderr(report->text);
  } else {
    report_uncaptured_ending(is_panic);
  }
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) report_abort();
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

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
  if (prefix.back() != '/') prefix += '/';
  // "C:/..." or "//server/share/...".
  const bool windows_root = (prefix.size() >= 2 && prefix[1] == ':') || prefix.starts_with("//");
  const auto same = [windows_root](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return windows_root ? lower(a) == lower(b) : a == b;
  };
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
    payload.text = s != nullptr ? s : "";
  } catch (const std::exception& e) {
    payload.text = e.what();
  } catch (...) {
    payload.is_text = false;
    payload.type_name = platform::current_exception_type_name();
    if (payload.type_name.empty()) payload.type_name = "unknown type";
  }
  if (!reported) {
    write_panic_report(payload.is_text ? payload.text : std::string(non_text_payload), where);
  }
  return payload;
}

AbortReportScope::AbortReportScope() : previous_(std::set_terminate(on_terminate)) {}

AbortReportScope::~AbortReportScope() { std::set_terminate(previous_); }

}  // namespace runner
