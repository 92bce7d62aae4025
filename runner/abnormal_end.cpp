#include "abnormal_end.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "capture.hpp"
#include "panic.hpp"
#include "platform/console.hpp"
#include "runner/runner.hpp"

namespace runner {

// ---- the abort path ---------------------------------------------------------------------------
//
// A panic that cannot unwind (or any other end through std::terminate) comes to on_terminate(),
// which reports it and ends the process. The first thread to get there runs these steps, in
// this order:
//   1. It takes its capture target out of use, so that every report from here on goes to
//      standard error.
//   2. It finds the report panic() wrote into that buffer, if it did (report_captured_in).
//   3. It writes what the buffer holds to standard output, leaving out that report, so that
//      what the test printed is not lost with the process.
//   4. It writes the report to standard error: the one from step 2, or else a new one.
// Then, on every thread that gets there, both streams are flushed and the process ends.

namespace {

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

// Step 2: the report panic() put into `buffer`, when a panic is what is ending the process.
const CapturedReport* panic_report_in(const CaptureBuffer* buffer, bool is_panic) {
  return is_panic ? report_captured_in(buffer) : nullptr;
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
  const CapturedReport* report = panic_report_in(target.get(), is_panic);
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
  platform::end_abnormally();
}

}  // namespace

AbortPathScope::AbortPathScope() : previous_(std::set_terminate(on_terminate)) {}

AbortPathScope::~AbortPathScope() { std::set_terminate(previous_); }

// ---- the threads the runner starts
// ----------------------------------------------------------------

namespace {

thread_local std::terminate_handler t_installed_terminate_handler = nullptr;

}  // namespace

StartersTerminateHandler::StartersTerminateHandler() : handler_(std::get_terminate()) {}

void StartersTerminateHandler::install() const {
  std::set_terminate(handler_);
  t_installed_terminate_handler = handler_;
}

std::terminate_handler terminate_handler_installed_here() { return t_installed_terminate_handler; }

// ---- a stack overflow ---------------------------------------------------------------------------

OverflowWatch::OverflowWatch(std::string_view thread_name)
    : watch_("\nthread '" + std::string(thread_name) +
                 "' has overflowed its stack\nfatal runtime error: stack overflow\n",
             platform::end_abnormally) {}

}  // namespace runner
