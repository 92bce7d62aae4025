// A child for the platform tests; its first argument picks what it does:
//   args                  prints all its arguments (invocation name first) as a JSON array
//   env NAME...           prints {"NAME": {"text": ..., "valid": ...} or null, ...}
//   env-dump              prints every entry of its environment block as a JSON array
//   spew N                writes N bytes to standard output and N to standard error, interleaved
//   cat                   copies standard input to standard output
//   sleep MS              sleeps, then exits 0
//   exit CODE [TEXT]      writes TEXT to standard error, exits with CODE
//   pid                   prints its process id
//   zero-write TEXT       makes a zero-byte write to standard output, then writes TEXT
//   spawn IN OUT ERR ...  starts itself with the rest as arguments and the three streams
//                         "inherit" or "null", waits, exits with that child's code
//   family FILE MS [ENDS] starts itself as "sleep 600000" with every stream inherited, free to
//                         outlive it unless ENDS is "ends-with-it", writes that child's process
//                         id to FILE, then sleeps MS and exits 0
//   columns               prints the terminal's width, or "none"
//   age                   prints its age in milliseconds (platform::process_age), or "none"
//   signal-end FILE       ends on a signal or the end request of PLATFORM_END_REQUEST
//                         (end_on_signal), after starting itself as "sleep 600000" three times
//                         (one child the end takes along, one it took along until it let go of
//                         it, one it never did) and making two temporary directories (one the
//                         end takes along, one it does not); writes their ids and paths as JSON
//                         to FILE, then waits to be ended
//   ctrl-c-self           sets an interrupt handler, raises Ctrl-C twice (on Windows on its
//                         own console, on POSIX SIGINT, then SIGHUP and SIGTERM) and prints what
//                         the handler was told each time, then whether it always ran on a thread
//                         not the raiser's, e.g. "ctrl_c ctrl_c yes"
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/signal_end.hpp"
#include "text/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using Arguments = std::vector<std::string>;

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int print_env(const Arguments& names) {
  nlohmann::json result = nlohmann::json::object();
  for (const std::string& name : names) {
    const std::optional<platform::EnvValue> value = platform::get_env(name);
    result[name] = value ? nlohmann::json{{"text", value->text}, {"valid", value->valid}}
                         : nlohmann::json(nullptr);
  }
  write_out(stdout, result.dump());
  return 0;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
#ifdef _WIN32
  wchar_t* const block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring text(entry);
    entries.push_back(text::utf8_from_utf16(std::u16string(text.begin(), text.end())));
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.push_back(text::utf8_lossy(*entry));
  }
#endif
  return entries;
}

// Byte i of a stream is letters[i % 26], so a reader can check every byte's place.
std::string pattern(std::size_t offset, std::size_t size, char first_letter) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>(first_letter + static_cast<char>((offset + i) % 26));
  }
  return text;
}

int spew(std::size_t total) {
  constexpr std::size_t chunk = 4096;
  for (std::size_t done = 0; done < total; done += chunk) {
    const std::size_t size = std::min(chunk, total - done);
    write_out(stdout, pattern(done, size, 'a'));
    write_out(stderr, pattern(done, size, 'A'));
  }
  return 0;
}

int copy_input() {
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
    std::fwrite(buffer, 1, got, stdout);
  }
  std::fflush(stdout);
  return 0;
}

int zero_write(const std::string& text) {
#ifdef _WIN32
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
#else
  if (write(1, "", 0) != 0) return 2;
#endif
  write_out(stdout, text);
  return 0;
}

platform::Stdio stdio_mode(const std::string& name) {
  return name == "null" ? platform::Stdio::null : platform::Stdio::inherit;
}

int spawn_self(const Arguments& all, const Arguments& rest) {
  platform::Command command;
  command.program = all.at(0);
  command.stdin_mode = stdio_mode(rest.at(0));
  command.stdout_mode = stdio_mode(rest.at(1));
  command.stderr_mode = stdio_mode(rest.at(2));
  command.args.assign(rest.begin() + 3, rest.end());
  return platform::Child::spawn(command).wait();
}

// The grandchild is left running: the test that asked for it ends it.
int start_family(const Arguments& all, const Arguments& rest) {
  platform::Command command;
  command.program = all.at(0);
  command.args = {"sleep", "600000"};
  command.may_outlive_this_process = rest.size() < 3 || rest[2] != "ends-with-it";
  const platform::Child grandchild = platform::Child::spawn(command);
  platform::write_file_atomically(platform::path_from_utf8(rest.at(0)),
                                  std::to_string(grandchild.id()));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest.at(1))));
  return 0;
}

platform::Child start_sleeper(const std::string& self, platform::IfEndedBySignal if_ended) {
  platform::Command command;
  command.program = self;
  command.args = {"sleep", "600000"};
  command.if_ended_by_signal = if_ended;
  return platform::Child::spawn(command);
}

// What is left of the process and what it made once an end has come is for the test to see.
int await_signal_end(const Arguments& all, const Arguments& rest) {
  platform::end_on_signal("PLATFORM_END_REQUEST");
  using platform::IfEndedBySignal;
  const platform::Child taken = start_sleeper(all.at(0), IfEndedBySignal::goes);
  std::uint32_t released = 0;
  {
    const platform::Child let_go = start_sleeper(all.at(0), IfEndedBySignal::goes);
    released = let_go.id();
  }
  const platform::Child left = start_sleeper(all.at(0), IfEndedBySignal::stays);
  const auto path_text = [](const std::filesystem::path& path) {
    return platform::utf8_from_path(path);
  };
  const nlohmann::json state = {
      {"taken", taken.id()},
      {"released", released},
      {"left", left.id()},
      {"taken_dir", path_text(platform::make_temp_dir("taken-", IfEndedBySignal::goes))},
      {"left_dir", path_text(platform::make_temp_dir("left-"))}};
  platform::write_file_atomically(platform::path_from_utf8(rest.at(0)), state.dump());
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}

// The handler stays for the rest of the process, so what it touches does too.
struct InterruptsSeen {
  std::mutex mutex;
  std::condition_variable called;
  std::vector<platform::Interrupt> interrupts;
  bool on_another_thread = true;
};

// Ctrl-C twice, then on POSIX SIGHUP and SIGTERM.
std::vector<int> interrupts_to_raise() {
#ifdef _WIN32
  return {0, 0};
#else
  return {SIGINT, SIGINT, SIGHUP, SIGTERM};
#endif
}

bool raise_interrupt([[maybe_unused]] int signal) {
#ifdef _WIN32
  // A child of its own group starts with Ctrl-C ignored; only its own console receives the event.
  return SetConsoleCtrlHandler(nullptr, FALSE) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
  return ::raise(signal) == 0;
#endif
}

const char* interrupt_word(platform::Interrupt interrupt) {
  switch (interrupt) {
    case platform::Interrupt::ctrl_c: return "ctrl_c";
    case platform::Interrupt::hang_up: return "hang_up";
    case platform::Interrupt::terminate: return "terminate";
    case platform::Interrupt::console_closed: return "console_closed";
  }
  return "?";
}

// Prints the interrupts the handler was called with, in order, then whether each call came on a
// thread other than the one that raised it.
int interrupt_self() {
  static InterruptsSeen seen;
  const std::uint64_t raising_thread = platform::current_thread_id();
  platform::set_interrupt_handler([raising_thread](platform::Interrupt interrupt) {
    const std::lock_guard<std::mutex> lock(seen.mutex);
    seen.interrupts.push_back(interrupt);
    if (platform::current_thread_id() == raising_thread) seen.on_another_thread = false;
    seen.called.notify_all();
  });
  std::size_t sent = 0;
  for (const int signal : interrupts_to_raise()) {
    if (!raise_interrupt(signal)) {
      write_out(stderr, "platform_child: cannot raise an interrupt\n");
      return 100;
    }
    ++sent;
    std::unique_lock<std::mutex> lock(seen.mutex);
    seen.called.wait_for(lock, std::chrono::minutes(1),
                         [&] { return seen.interrupts.size() == sent; });
  }
  const std::lock_guard<std::mutex> lock(seen.mutex);
  std::string out;
  for (const platform::Interrupt interrupt : seen.interrupts) {
    out += std::string(interrupt_word(interrupt)) + " ";
  }
  write_out(stdout, out + (seen.on_another_thread ? "yes" : "no"));
  return 0;
}

int run(const Arguments& all) {
  const std::string mode = all.size() > 1 ? all[1] : "";
  const Arguments rest(all.begin() + std::min<std::ptrdiff_t>(2, std::ssize(all)), all.end());
  if (mode == "args") {
    write_out(stdout, nlohmann::json(all).dump());
    return 0;
  }
  if (mode == "env") return print_env(rest);
  if (mode == "env-dump") {
    write_out(stdout, nlohmann::json(environment_entries()).dump());
    return 0;
  }
  if (mode == "spew") return spew(std::stoul(rest.at(0)));
  if (mode == "cat") return copy_input();
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest.at(0))));
    return 0;
  }
  if (mode == "exit") {
    if (rest.size() > 1) write_out(stderr, rest[1]);
    return std::stoi(rest.at(0));
  }
  if (mode == "pid") {
    write_out(stdout, std::to_string(platform::current_process_id()));
    return 0;
  }
  if (mode == "zero-write") return zero_write(rest.at(0));
  if (mode == "spawn") return spawn_self(all, rest);
  if (mode == "family") return start_family(all, rest);
  if (mode == "columns") {
    const std::optional<int> columns = platform::terminal_columns();
    write_out(stdout, columns ? std::to_string(*columns) : "none");
    return 0;
  }
  if (mode == "age") {
    const auto age = platform::process_age();
    write_out(stdout, age ? std::to_string(age->count()) : "none");
    return 0;
  }
  if (mode == "signal-end") return await_signal_end(all, rest);
  if (mode == "ctrl-c-self") return interrupt_self();
  write_out(stderr, "platform_child: unknown mode \"" + mode + "\"\n");
  return 100;
}

}  // namespace

int main() {
  platform::init_standard_streams();
  try {
    return run(platform::argument_texts(platform::process_arguments()));
  } catch (const std::exception& error) {
    write_out(stderr, std::string("platform_child: ") + error.what() + "\n");
    return 100;
  }
}
