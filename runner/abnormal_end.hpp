// When a thread dies badly: what the user sees, and how the process ends. The state a thread
// carries for that moment and the whole flow live here; every way ends in
// platform::end_abnormally(), which puts the console back and ends the process with one status
// (3 on Windows, SIGABRT on POSIX) and nothing after the report, whichever C runtime is linked.
//
// How the pieces meet:
// - Each thread may have a capture target (CaptureScope). While it has one, the routing stream
//   buffer (capture.cpp) sends what the thread writes to std::cout, std::cerr and std::clog into
//   it, and panic() writes its report there too (write_report), noting where the report stands.
//   A test that panics and unwinds ends Failed, the report in its captured output.
// - A panic that cannot unwind, or any other end through std::terminate, comes to the abort path
//   while an AbortPathScope lives (the runner's entry keeps one for the whole program). The first
//   thread to get there writes what it captured to standard output, less the report, and the
//   report to standard error; then the process ends. With capture off no thread has a capture
//   target: what threads print and every panic report are on the process's streams already, and
//   only an end that is no panic gets a report there.
// - A stack overflow of a thread that holds an OverflowWatch (the main thread, each test's
//   worker, every runner::Thread) writes "thread '<name>' has overflowed its stack" and "fatal
//   runtime error: stack overflow" to standard error and ends the process. The platform's
//   handler does it on the overflowed thread (platform::StackOverflowWatch), so nothing but
//   async-signal-safe calls may happen on that way.
// - Any other crash ends the process as the system ends it.
#pragma once

#include <exception>
#include <memory>
#include <string_view>

#include "capture.hpp"
#include "platform/platform.hpp"

namespace runner {

// ---- what a thread carries ----------------------------------------------------------------------

// The calling thread's capture target; nullptr when it has none.
std::shared_ptr<CaptureBuffer> capture_target();

// The same as a plain pointer, for the routing stream buffer's every write.
CaptureBuffer* capture_target_pointer() noexcept;

// Makes `target` the calling thread's capture target until the scope ends, then restores the
// target the thread had before.
class CaptureScope {
 public:
  explicit CaptureScope(std::shared_ptr<CaptureBuffer> target);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::shared_ptr<CaptureBuffer> target_;
  CaptureBuffer* previous_;
};

// Writes a panic report where the calling thread's reports go: into its capture target, else to
// standard error.
void write_report(std::string_view text);

// ---- a panic that cannot unwind -------------------------------------------------------------

// While it lives, a panic that cannot unwind ends the process through the abort path rather
// than the runtime's own terminate handler, whose abort() ends it each C runtime its own way.
class AbortPathScope {
 public:
  AbortPathScope();
  ~AbortPathScope();
  AbortPathScope(const AbortPathScope&) = delete;
  AbortPathScope& operator=(const AbortPathScope&) = delete;

 private:
  std::terminate_handler previous_ = nullptr;
};

// ---- a stack overflow ---------------------------------------------------------------------------

// While it lives on a thread, an overflow of that thread's stack ends the process with the
// report naming `thread_name`. Made and dropped on the thread it watches.
class OverflowWatch {
 public:
  explicit OverflowWatch(std::string_view thread_name);

 private:
  platform::StackOverflowWatch watch_;
};

}  // namespace runner
