// A probe whose runs a test chooses, for the soak's tests. It takes the soak's options
// (-Z unstable-options --format json, and --list for the listing) and refuses to run without
// them or without PROBE_ENABLE_UNSTABLE=1; the argument after them picks what a run does:
//   ok                a passing test
//   fail TEXT...      a failing test for each TEXT, in that order, whose panic message is TEXT
//   env NAME          a failing test whose panic message is the value of the variable NAME
//   crash             starts the test, then aborts
//   hang DIR          starts a child of its own that holds both outputs open, writes its own
//                     process id to DIR/probe and the child's to DIR/child, then sleeps
//   wait DIR          writes DIR/started-<its process id>, waits until DIR/release exists,
//                     then passes
//   silent            writes nothing, not even a listing, and exits 0
//   refuse            refuses every command line as a test program refuses an unknown option
//   sleep MS          (the child of hang) sleeps MS, then exits 0
//   sequence DIR STEP...
//                     run n (counted in DIR, one run at a time) does step (n - 1) modulo the
//                     steps: "ok" passes, "fail:TEXT" fails with the panic message TEXT
//   steps DIR         run n of this program does line n of DIR/<name>.steps, and its last line
//                     every run beyond (<name>: the program's file name without extension):
//                     "ok" passes, "fail:TEXT" fails with the panic message TEXT, "slow:MS"
//                     passes after MS. Runs are counted with many at once: the n-th is the one
//                     that creates the directory DIR/<name>-<n>, which only one process can.
//                     Counted so over the runs of every program in DIR, the m-th also writes
//                     its name into DIR/run-<m>/program.
// With --list every mode but silent and refuse lists one test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
constexpr const char* test_name = "stream_and_hook_check_deliver_exactly_once";

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void started(const std::string& name = test_name) {
  write_out("{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n");
  write_out(std::string("{ \"type\": \"test\", \"event\": \"started\", \"name\": \"") + name +
            "\" }\n");
}

int pass() {
  started();
  write_out(std::string("{ \"type\": \"test\", \"name\": \"") + test_name +
            "\", \"event\": \"ok\" }\n");
  return 0;
}

// A JSON string's content: quotes and backslashes escaped, control characters as \u00XX.
std::string json_text(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// One failing test for each message, in their order; the first is named as the probe's test, the
// others after it with their number.
int fail(const std::vector<std::string>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string name = i == 0 ? test_name : test_name + std::string("_") + std::to_string(i);
    started(name);
    const std::string report = "\nthread '" + name + "' (" +
                               std::to_string(platform::current_thread_id()) +
                               ") panicked at tests/duplex_probe.cpp:1:1:\n" + messages[i] + "\n";
    write_out("{ \"type\": \"test\", \"name\": \"" + name +
              "\", \"event\": \"failed\", \"stdout\": \"" + json_text(report) + "\" }\n");
  }
  return 101;
}

void wait_for(const fs::path& file) {
  while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int hang(const fs::path& dir) {
  started();
  platform::Command command;
  command.program = platform::utf8_from_path(platform::current_executable());
  command.args = {"-Z", "unstable-options", "--format", "json", "sleep", "600000"};
  const platform::Child child = platform::Child::spawn(command);
  platform::write_file_atomically(dir / "probe", std::to_string(platform::current_process_id()));
  platform::write_file_atomically(dir / "child", std::to_string(child.id()));
  std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}

// The runs made so far are counted by the files DIR/run-<n>; the soak starts one at a time.
int sequence(const fs::path& dir, const std::vector<std::string>& steps) {
  std::size_t done = 0;
  while (fs::exists(dir / ("run-" + std::to_string(done + 1)))) ++done;
  platform::write_file_atomically(dir / ("run-" + std::to_string(done + 1)), "");
  const std::string& step = steps[done % steps.size()];
  if (step.starts_with("fail:")) return fail({step.substr(5)});
  return pass();
}

// The number of this run among those that took one in `dir` under `prefix`: the first free
// DIR/<prefix><n>, made now.
std::uint64_t take_number(const fs::path& dir, const std::string& prefix) {
  for (std::uint64_t n = 1;; ++n) {
    if (fs::create_directory(dir / (prefix + std::to_string(n)))) return n;
  }
}

int steps(const fs::path& dir) {
  const std::string name = platform::utf8_from_path(platform::current_executable().stem());
  const std::uint64_t run = take_number(dir, "run-");
  platform::write_file(dir / ("run-" + std::to_string(run)) / "program", name);
  const std::uint64_t own_run = take_number(dir, name + "-");
  std::vector<std::string> lines;
  const std::string text = platform::read_file(dir / (name + ".steps"));
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return 100;
  const std::string& step = lines[std::min<std::uint64_t>(own_run, lines.size()) - 1];
  if (step.starts_with("fail:")) return fail({step.substr(5)});
  if (step.starts_with("slow:")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(step.substr(5))));
  }
  return pass();
}

int run(std::vector<std::string> args) {
  bool listing = false;
  bool json = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list") {
      listing = true;
    } else if (args[i] == "--format" && i + 1 < args.size() && args[i + 1] == "json") {
      json = true;
      ++i;
    } else if (args[i] == "-Z" && i + 1 < args.size() && args[i + 1] == "unstable-options") {
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  const std::string mode = rest.empty() ? "" : rest[0];
  const bool unstable = platform::valid_text(platform::get_env("PROBE_ENABLE_UNSTABLE")) == "1";
  if (mode == "refuse" || !json || !unstable) {
    std::fputs("error: Unrecognized option: 'refused'\n", stderr);
    return 101;
  }
  if (mode == "silent") return 0;
  if (listing) {
    write_out(std::string("{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"") +
              test_name + "\" }\n");
    write_out(
        "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 0, "
        "\"total\": 1, \"ignored\": 0 }\n");
    return 0;
  }
  if (mode == "ok") return pass();
  if (mode == "fail" && rest.size() > 1) return fail({rest.begin() + 1, rest.end()});
  if (mode == "env" && rest.size() > 1) {
    return fail({platform::valid_text(platform::get_env(rest[1])).value_or("")});
  }
  if (mode == "crash") {
    started();
    std::abort();
  }
  if (mode == "hang" && rest.size() > 1) return hang(platform::path_from_utf8(rest[1]));
  if (mode == "wait" && rest.size() > 1) {
    const fs::path dir = platform::path_from_utf8(rest[1]);
    platform::write_file_atomically(
        dir / ("started-" + std::to_string(platform::current_process_id())), "started");
    wait_for(dir / "release");
    return pass();
  }
  if (mode == "sequence" && rest.size() > 2) {
    return sequence(platform::path_from_utf8(rest[1]), {rest.begin() + 2, rest.end()});
  }
  if (mode == "steps" && rest.size() > 1) return steps(platform::path_from_utf8(rest[1]));
  if (mode == "sleep" && rest.size() > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest[1])));
    return 0;
  }
  std::fputs("fake_probe: unknown mode\n", stderr);
  return 100;
}

}  // namespace

int main() {
  platform::init_standard_streams();
  std::vector<std::string> args = platform::argument_texts(platform::process_arguments());
  args.erase(args.begin());
  return run(std::move(args));
}
