// A test program with tables made to exercise the runner; SAMPLE_TABLE picks one. With
// SAMPLE_ABORT_HANDLER set it first sets a handler of its own for SIGABRT, which an abnormal end
// must never run; with SAMPLE_STDOUT_FILE set, its standard output is that file.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "capture.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using runner::ShouldPanic;
using runner::TestDescriptor;
using runner::TestKind;
using Result = std::optional<std::string>;

Result passes() {
  std::cout << "hello from passes\n";
  return std::nullopt;
}

Result panics() {
  std::cout << "boom\n";
  runner::panic("it broke");
}

Result returns_failure() { return std::string("returned failure"); }

Result throws_int() { throw 42; }

Result spawns_thread() {
  runner::Thread child = runner::spawn_thread([] {
    std::cerr << "from child thread\n";
    runner::panic("child failed");
  });
  const std::string child_panic = child.join().value_or("none");
  std::cout << "joined: " << child_panic << "\n";
  runner::panic("parent failed");
}

Result sleeps() {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return std::nullopt;
}

Result sleeps_then_panics() {
  (void)sleeps();
  runner::panic("late, as expected");
}

// What it prints fills the capture's first block but one byte, so that the "é" after it is
// split between two blocks, each written on its own as the process ends.
Result cannot_unwind() {
  std::cout << std::string(runner::capture_first_block_bytes - 1, '.')
            << "\xC3\xA9 before the end\n";
  []() noexcept { runner::panic("cannot unwind"); }();
  return std::nullopt;
}

// Text beyond ASCII, and a byte that is not UTF-8 at all, on its way to the console.
Result prints_unicode_then_fails() {
  std::cout << "caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xFF!\n";
  return std::string("returned failure");
}

// Recurses until the stack runs out. The frame is volatile and the depth check one the compiler
// cannot prove always true, so the recursion stays a recursion.
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == std::numeric_limits<int>::max()) return frame[0];
  return recurse(depth + 1) + frame[0];
}

Result overflows() { return recurse(0) == 0 ? std::nullopt : Result("unreachable"); }

Result overflows_in_a_thread() {
  runner::Thread deep = runner::spawn_thread([] { (void)recurse(0); }, "deep");
  (void)deep.join();
  return std::nullopt;
}

Result overflows_in_an_unnamed_thread() {
  runner::Thread deep = runner::spawn_thread([] { (void)recurse(0); });
  (void)deep.join();
  return std::nullopt;
}

void overflows_measured(runner::Bencher& /*bencher*/) { (void)recurse(0); }

// A fault that is no stack overflow.
Result writes_through_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;  // NOLINT(clang-analyzer-core.NullDereference): the fault this test is about
  return std::nullopt;
}

// Has the console_mode program record the mode of the console the run is on (while the run
// draws its report there) in the file CONSOLE_MODE_LOG names, as "<CONSOLE_MODE_LABEL>-during".
// Then the run ends as each test says: normally, by a panic that cannot unwind, by a stack
// overflow, or by a Ctrl-C that comes within a minute.
Result records_console_mode() {
  const auto log = platform::valid_text(platform::get_env("CONSOLE_MODE_LOG"));
  if (!log) return std::string("CONSOLE_MODE_LOG is not set");
  const std::string label =
      platform::valid_text(platform::get_env("CONSOLE_MODE_LABEL")).value_or("run");
  const platform::Command command{
      std::string(SELFTEST_PROGRAM_DIR) + "/console_mode" + SELFTEST_EXE_SUFFIX,
      {*log, label + "-during"},
      {}};
  const int status = platform::Child::spawn(command).wait();
  if (status != 0) return "console_mode exited with " + std::to_string(status);
  return std::nullopt;
}

Result records_console_mode_then_cannot_unwind() {
  if (Result failure = records_console_mode()) return failure;
  []() noexcept { runner::panic("cannot unwind"); }();
  return std::nullopt;
}

Result records_console_mode_then_overflows() {
  if (Result failure = records_console_mode()) return failure;
  return recurse(0) == 0 ? std::nullopt : Result("unreachable");
}

Result records_console_mode_then_awaits_ctrl_c() {
  if (Result failure = records_console_mode()) return failure;
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return std::string("no Ctrl-C came");
}

// A test that runs until the file RELEASE_FILE names exists, and one that fails once the
// other has started, so that a fail-fast run ends with a test still running.
std::atomic<bool> release_awaited{false};
std::atomic<bool> released{false};

// Says so when the process's static objects are destroyed (a normal return from main) while
// that test still runs and may use them.
struct StaticObjectsWatch {
  StaticObjectsWatch() = default;
  StaticObjectsWatch(const StaticObjectsWatch&) = delete;
  StaticObjectsWatch& operator=(const StaticObjectsWatch&) = delete;
  ~StaticObjectsWatch() {
    if (release_awaited && !released) {
      platform::write_stderr("static objects destroyed while a test still runs\n");
    }
  }
} const static_objects_watch;

Result runs_until_released() {
  const auto file = platform::valid_text(platform::get_env("RELEASE_FILE"));
  if (!file) return std::string("RELEASE_FILE is not set");
  release_awaited = true;
  while (!std::filesystem::exists(platform::path_from_utf8(*file))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  released = true;
  std::cout << "released\n";
  return std::nullopt;
}

Result fails_while_the_other_runs() {
  while (!release_awaited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runner::panic("failed while another test runs");
}

void measures(runner::Bencher& bencher) {
  bencher.iter([] {
    volatile int x = 0;
    x = x + 1;
  });
}

constexpr TestDescriptor mixed_table[] = {
    {.name = "passes", .test = &passes},
    {.name = "panics", .source_path = "selftest/programs/sample_tables.cpp", .test = &panics},
    {.name = "returns_failure", .test = &returns_failure},
    {.name = "should_panic_ok", .should_panic = ShouldPanic::yes(), .test = &panics},
    {.name = "should_panic_not", .should_panic = ShouldPanic::yes(), .test = &passes},
    {.name = "ignored_slow", .ignore = true, .ignore_message = "slow", .test = &passes},
    {.name = "spawns_thread", .test = &spawns_thread},
    {.name = "throws_int", .should_panic = ShouldPanic::with_message("x"), .test = &throws_int},
    {.name = "measures", .bench = &measures},
};

constexpr TestDescriptor timed_table[] = {
    {.name = "sleeps_unit", .kind = TestKind::unit, .test = &sleeps},
    {.name = "sleeps_other", .kind = TestKind::other, .test = &sleeps},
    {.name = "sleeps_then_panics",
     .kind = TestKind::unit,
     .should_panic = ShouldPanic::yes(),
     .test = &sleeps_then_panics},
};

constexpr TestDescriptor fail_fast_table[] = {
    {.name = "fails_while_the_other_runs", .test = &fails_while_the_other_runs},
    {.name = "runs_until_released", .test = &runs_until_released},
};

constexpr TestDescriptor abort_table[] = {{.name = "cannot_unwind", .test = &cannot_unwind}};

constexpr TestDescriptor overflow_table[] = {
    {.name = "overflows", .test = &overflows},
    {.name = "overflows_in_a_thread", .test = &overflows_in_a_thread},
    {.name = "overflows_in_an_unnamed_thread", .test = &overflows_in_an_unnamed_thread},
    // Benchmarks run on the main thread.
    {.name = "overflows_measured", .bench = &overflows_measured},
    {.name = "writes_through_null", .test = &writes_through_null},
};

constexpr TestDescriptor console_mode_table[] = {
    {.name = "records_console_mode", .test = &records_console_mode},
    {.name = "records_console_mode_then_awaits_ctrl_c",
     .test = &records_console_mode_then_awaits_ctrl_c},
    {.name = "records_console_mode_then_cannot_unwind",
     .test = &records_console_mode_then_cannot_unwind},
    {.name = "records_console_mode_then_overflows", .test = &records_console_mode_then_overflows},
};

constexpr TestDescriptor unicode_table[] = {
    {.name = "na\xC3\xAFve_\xC3\xBCnicode", .test = &prints_unicode_then_fails}};

// What abort() runs, on every C runtime, before it ends the process its own way.
void on_abort_signal(int /*signal*/) {
  constexpr char text[] = "the program's own SIGABRT handler ran\n";
#ifdef _WIN32
  (void)_write(2, text, sizeof text - 1);
#else
  (void)!write(2, text, sizeof text - 1);
#endif
  std::_Exit(42);
}

}  // namespace

int main() {
  if (platform::get_env("SAMPLE_ABORT_HANDLER")) (void)std::signal(SIGABRT, on_abort_signal);
  // Standard output to a file, which the C runtime buffers whole rather than line by line.
  if (const auto file = platform::valid_text(platform::get_env("SAMPLE_STDOUT_FILE"))) {
    if (std::freopen(file->c_str(), "wb", stdout) == nullptr) return 2;
  }
  const std::string table =
      platform::valid_text(platform::get_env("SAMPLE_TABLE")).value_or("mixed");
  if (table == "timed") return runner::test_main_static(timed_table);
  if (table == "abort") return runner::test_main_static(abort_table);
  if (table == "fail_fast") return runner::test_main_static(fail_fast_table);
  if (table == "unicode") return runner::test_main_static(unicode_table);
  if (table == "overflow") return runner::test_main_static(overflow_table);
  if (table == "console_mode") return runner::test_main_static(console_mode_table);
  return runner::test_main_static(mixed_table);
}
