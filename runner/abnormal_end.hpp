// When a thread dies badly: what the user sees, and how the process ends. The whole flow lives
// here; every way ends in platform::end_abnormally(), which puts the console back and ends the
// process with one status (3 on Windows, SIGABRT on POSIX) and nothing after the report,
// whichever C runtime is linked.
//
// How the pieces meet:
// - Each thread may have a capture target (capture.hpp: CaptureScope). While it has one, the
//   routing stream buffer sends what the thread writes to std::cout, std::cerr and std::clog into
//   it, and panic() writes its report there too (write_report), noting where the report stands.
//   A test that panics and unwinds ends Failed, the report in its captured output.
// - A panic that cannot unwind, or any other end through std::terminate, comes to the abort path
//   while an AbortPathScope lives (the runner's entry keeps one for the whole program, and every
//   thread the runner starts installs it: StartersTerminateHandler). The first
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
#include <string_view>

#include "platform/platform.hpp"

namespace runner {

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

// ---- the threads the runner starts
// ----------------------------------------------------------------

// The terminate handler of a thread that starts another, for the new thread to install first of
// all. MSVC's C runtime keeps a handler per thread, and a new thread starts with the runtime's
// own, whose abort() gives no report and calls Windows Error Reporting; so every thread the
// runner starts (each test's worker, each runner::Thread) installs the one of the thread that
// started it, which is the abort path's while an AbortPathScope lives.
class StartersTerminateHandler {
 public:
  StartersTerminateHandler();  // on the starting thread
  void install() const;        // on the new thread

 private:
  std::terminate_handler handler_;
};

// The handler the calling thread installed through StartersTerminateHandler::install; nullptr
// when it installed none. What shows the installation with any C++ runtime: libstdc++ keeps one
// handler for the whole process, so std::get_terminate() would show the starter's anyway.
std::terminate_handler terminate_handler_installed_here();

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
