// The test runner: what a test program and its tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "runner/protocol.hpp"
#include "runner/records.hpp"

namespace runner {

// The exit status of a program whose run did not pass (protocol.hpp, where programs that run
// test programs read it).
using protocol::failure_exit_status;

// What a test program reads of its own variables before its tests run: called once on the main
// thread when a run is asked for (not for the help or a listing), before anything is reported.
// It panics on a bad value, which ends the program as a bad variable of the runner does: the
// panic report on standard error, exit status 101.
using EnvironmentCheck = void (*)();

// Runs the program's static table with the process's own arguments and environment, checking
// the program's own variables with `check_environment` when one is given. Returns the exit
// status (0 or 101); the program's main returns it.
[[nodiscard]] int test_main_static(std::span<const TestDescriptor> table,
                                   EnvironmentCheck check_environment = nullptr);

// The same with explicit arguments (the invocation name first).
[[nodiscard]] int test_main(const std::vector<std::string>& args,
                            std::span<const TestDescriptor> table,
                            EnvironmentCheck check_environment = nullptr);

// Ends the current test (or thread) with a failure: writes the panic report to the thread's
// capture target, else to standard error, and throws a Panic that the runner catches.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// What panic() throws. Tests never catch it.
struct Panic {
  std::string message;
};

// A text in quoted, escaped form, as failure messages show values: "a\n\"b\"". A double
// quote, each character of `utf8` in escaped form, and a closing double quote. Backslash, double
// quote, tab, carriage return, line feed and NUL become \\, \", \t, \r, \n and \0;
// characters that are not printable, or that only combine with the character before them,
// become \u{h} (h: the code point in lowercase hexadecimal, no leading zeros); every other
// character, the single quote included, is written unchanged. Bytes that are not valid UTF-8
// are first replaced by U+FFFD, one per invalid sequence, which is then written as is.
std::string quoted(std::string_view utf8);

// A thread started through the runner: it writes into the capture target of the thread that
// started it, and a panic inside it ends that thread only; join() reports it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;  // a joinable thread it replaces is detached
  ~Thread() = default;  // a thread still joinable is detached, never terminated

  // The panic message when the thread ended by panicking, nullopt when it returned.
  [[nodiscard]] std::optional<std::string> join();
  void detach() { thread_.detach(); }
  bool joinable() const { return thread_.joinable(); }

  struct Shared;

 private:
  friend Thread spawn_thread(std::function<void()> body, const std::string& name);
  std::shared_ptr<Shared> shared_;
  platform::NativeThread thread_;
};

// Starts `body` on a new thread. Throws std::system_error when the thread cannot be created.
[[nodiscard]] Thread spawn_thread(std::function<void()> body, const std::string& name = {});

// The measuring handle of a benchmark: runs the body a fixed number of times and records the
// nanoseconds per iteration.
class Bencher {
 public:
  // A benchmark run as a plain test runs its body once; measured, it runs it many times.
  explicit Bencher(bool measure) : measure_(measure) {}
  void iter(const std::function<void()>& body);
  // Bytes processed per iteration, for the MB/s figure.
  void set_bytes(std::uint64_t bytes) { bytes_ = bytes; }
  BenchSamples samples() const;

 private:
  bool measure_;
  std::vector<double> ns_per_iter_;
  std::uint64_t bytes_ = 0;
};

}  // namespace runner
