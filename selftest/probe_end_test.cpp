// A probe ended from outside leaves nothing behind: ended by a signal, asked to end by the soak
// (a second Ctrl-C, --timeout), or going with a soak that is itself killed. The runs face the
// stand-in's ignore_stop, whose race lasts 15 s and more (stop waits 3 s for a listener that
// never ends, and the probe then gives it 12 s), so that every end comes while the race runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/summary.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "process_watch.hpp"
#include "runner/protocol.hpp"
#include "standin_env.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
using platform::EnvOverride;
using selftest::TempDir;

// What a race against the stand-in shows of itself in the temporary directory once its listener
// has set up: the home, the probe's id (in the listener's label, "duplex_probe_<id>_<ns>") and
// the listener's (in its info.json).
struct RaceTraces {
  fs::path home;
  std::uint32_t probe = 0;
  std::uint32_t listener = 0;
};

std::optional<RaceTraces> traces_in(const fs::path& temp) {
  std::error_code error;
  for (const fs::directory_entry& home : fs::directory_iterator(temp, error)) {
    for (const fs::directory_entry& agent :
         fs::directory_iterator(home.path() / ".nib" / "inkwell", error)) {
      const std::string label = platform::utf8_from_path(agent.path().filename());
      const std::string prefix = "duplex_probe_";
      if (!label.starts_with(prefix)) continue;
      try {
        const nlohmann::json info =
            nlohmann::json::parse(platform::read_file(agent.path() / "info.json"));
        return RaceTraces{home.path(),
                          static_cast<std::uint32_t>(std::stoul(label.substr(prefix.size()))),
                          info.at("pid").get<std::uint32_t>()};
      } catch (const std::exception&) {
        // Not written yet, or written but not whole yet.
      }
    }
  }
  return std::nullopt;
}

std::optional<RaceTraces> await_traces(const fs::path& temp) {
  std::optional<RaceTraces> traces;
  (void)selftest::eventually([&] { return (traces = traces_in(temp)).has_value(); });
  return traces;
}

// The variables of a run against the stand-in's ignore_stop, its temporary directory `temp`,
// its events in `events`.
std::vector<EnvOverride> race_environment(const fs::path& temp, const fs::path& events) {
  std::vector<EnvOverride> env = standin_variables_unset();
  const std::string temp_text = platform::utf8_from_path(temp);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.push_back({name, temp_text});
  env.push_back({"QUILL_STANDIN_FAULT", "ignore_stop"});
  env.push_back({"QUILL_STANDIN_EVENTS", platform::utf8_from_path(events)});
  env.push_back({"PROBE_NOCAPTURE", std::nullopt});
  env.push_back({"PROBE_TEST_THREADS", std::nullopt});
  return env;
}

platform::Command quiet_command(std::string program, std::vector<std::string> args,
                                std::vector<EnvOverride> env) {
  platform::Command command{std::move(program), std::move(args), std::move(env)};
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::null;
  command.stderr_mode = platform::Stdio::null;
  return command;
}

// A run's temporary directory and the stand-in's record of it, each its own.
struct RunPlace {
  TempDir temp{"probe-end-test-"};
  TempDir events_dir{"probe-end-events-"};
  fs::path events() const { return events_dir / "events"; }
  std::vector<EnvOverride> environment() const { return race_environment(temp, events()); }
};

#ifndef _WIN32

// Whether the stand-in recorded `event` (its "<event> <ms>" line) within the patience.
bool await_event(const fs::path& events, const std::string& event) {
  const auto deadline = std::chrono::steady_clock::now() + process_watch::patience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (fs::exists(events, error) &&
        ("\n" + platform::read_file(events)).find("\n" + event + " ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The probe, leading a process group of its own: whatever it started and left behind is a
// member of that group still.
platform::Child start_probe(const RunPlace& place) {
  platform::Command command = quiet_command(SELFTEST_PROBE, {}, place.environment());
  command.own_group = true;
  return platform::Child::spawn(command);
}

// Ends the probe's group, should a failed test leave it.
struct GroupEnd {
  platform::Child& probe;
  ~GroupEnd() { probe.kill_group(); }
};

struct SignalCase {
  const char* name;
  int signal;
  const char* after_event;  // of the stand-in's: when the signal comes
};
std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }

class ProbeEndedBySignal : public testing::TestWithParam<SignalCase> {};

// The signal goes to the probe alone, as `kill` sends it: its listener and its run of stop hear
// nothing of it, so only the probe can end them. It ends by that signal, as a process at the
// signal's default action does.
TEST_P(ProbeEndedBySignal, EndsWhatItStartedRemovesItsHomeAndEndsByTheSignal) {
  const SignalCase& c = GetParam();
  const RunPlace place;
  platform::Child probe = start_probe(place);
  const GroupEnd group_end{probe};
  const std::optional<RaceTraces> traces = await_traces(place.temp);
  ASSERT_TRUE(traces) << "the listener did not set up";
  ASSERT_TRUE(await_event(place.events(), c.after_event));
  ASSERT_EQ(::kill(static_cast<pid_t>(probe.id()), c.signal), 0);
  EXPECT_EQ(process_watch::ending_signal(probe.id()), c.signal);
  (void)probe.wait();
  // The probe waited for the end of each before its own.
  EXPECT_EQ(process_watch::running_in_group(probe.id()), std::vector<std::uint32_t>{});
  EXPECT_FALSE(process_watch::is_running(traces->listener));
  EXPECT_TRUE(fs::is_empty(place.temp)) << "the home is left";
}

INSTANTIATE_TEST_SUITE_P(Signals, ProbeEndedBySignal,
                         testing::Values(
                             // stop waits 3 s for the listener: the signal comes while both run.
                             SignalCase{"sigterm_while_stop_runs", SIGTERM, "stop started"},
                             // The listener alone, in the 12 s the probe gives it after stop.
                             SignalCase{"sigint_in_the_stop_grace", SIGINT, "stop ended"},
                             SignalCase{"sighup_in_the_stop_grace", SIGHUP, "stop ended"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Ten probes at once, each sent SIGTERM at another moment of its race (from its set-up through
// the send, hook-check and the delivery window to stop): none leaves a home or a process.
TEST(ProbesEndedBySigterm, TenLeaveNoHomeAndNoProcess) {
  constexpr int probes = 10;
  struct Outcome {
    int signal = -2;
    std::vector<std::uint32_t> left_running;
    bool home_left = true;
  };
  std::vector<Outcome> outcomes(probes);
  std::vector<std::thread> threads;
  threads.reserve(probes);
  for (int i = 0; i < probes; ++i) {
    threads.emplace_back([i, &outcome = outcomes[static_cast<std::size_t>(i)]] {
      const RunPlace place;
      platform::Child probe = start_probe(place);
      const GroupEnd group_end{probe};
      if (!selftest::eventually([&] { return !fs::is_empty(place.temp); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
      ::kill(static_cast<pid_t>(probe.id()), SIGTERM);
      outcome.signal = process_watch::ending_signal(probe.id());
      (void)probe.wait();
      outcome.left_running = process_watch::running_in_group(probe.id());
      outcome.home_left = !fs::is_empty(place.temp);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < probes; ++i) {
    const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(outcome.signal, SIGTERM) << "probe " << i;
    EXPECT_EQ(outcome.left_running, std::vector<std::uint32_t>{}) << "probe " << i;
    EXPECT_FALSE(outcome.home_left) << "probe " << i;
  }
}

#endif

// ---- ended by the soak ---------------------------------------------------------------------

// The soak, its standard output read to its end on a thread of its own.
class WatchedSoak {
 public:
  WatchedSoak(const RunPlace& place, std::vector<std::string> args)
      : child_(start(place, std::move(args))),
        reader_([this, pipe = child_.take_stdout()]() mutable { gather(*pipe); }) {}
  ~WatchedSoak() {
    child_.kill();
    reader_.join();
  }
  WatchedSoak(const WatchedSoak&) = delete;
  WatchedSoak& operator=(const WatchedSoak&) = delete;

  platform::Child& child() { return child_; }
  bool await_output(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, process_watch::patience,
                             [&] { return out_.find(text) != std::string::npos; });
  }

 private:
  static platform::Child start(const RunPlace& place, std::vector<std::string> args) {
    platform::Command command = quiet_command(SELFTEST_SOAK, std::move(args), place.environment());
    command.stdout_mode = platform::Stdio::pipe;
    return platform::Child::spawn(command);
  }
  void gather(platform::PipeReader& pipe) {
    char buffer[4096];
    try {
      while (const std::size_t got = pipe.read(buffer, sizeof buffer)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        out_.append(buffer, got);
        changed_.notify_all();
      }
    } catch (const std::system_error&) {
      // The output ends here.
    }
  }

  platform::Child child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::thread reader_;  // last: it starts once the rest is there
};

// Ends the probe and the listener a failed test would leave behind.
struct TracesEnd {
  const std::optional<RaceTraces>& traces;
  ~TracesEnd() {
    if (!traces) return;
    process_watch::end_process(traces->probe);
    process_watch::end_process(traces->listener);
  }
};

struct SoakEndCase {
  const char* name;
  std::vector<std::string> args;
  bool presses_ctrl_c_twice;
  // The run in the summary: a run that timed out counts, one a second Ctrl-C ended does not.
  std::vector<std::pair<std::string, std::uint64_t>> counted;
};
std::ostream& operator<<(std::ostream& os, const SoakEndCase& c) { return os << c.name; }

class RunEndedBySoak : public testing::TestWithParam<SoakEndCase> {};

// The soak asks the probe to end before it kills its group: the probe then ends its listener and
// its run of stop and removes its home, which a kill would have left.
TEST_P(RunEndedBySoak, LeavesNoHomeAndNoProcess) {
  const SoakEndCase& c = GetParam();
  const RunPlace place;
  std::optional<RaceTraces> traces;
  const TracesEnd traces_end{traces};
  const fs::path summary = place.events_dir / "summary.json";
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--summary", platform::utf8_from_path(summary)});
  WatchedSoak soak(place, args);
  traces = await_traces(place.temp);
  ASSERT_TRUE(traces) << "the listener did not set up";
#ifndef _WIN32
  if (c.presses_ctrl_c_twice) {
    const auto press_ctrl_c = [&] { return ::kill(static_cast<pid_t>(soak.child().id()), SIGINT); };
    ASSERT_EQ(press_ctrl_c(), 0);
    // Two signals sent at once may arrive as one.
    ASSERT_TRUE(soak.await_output("Ctrl-C: no more runs start"));
    ASSERT_EQ(press_ctrl_c(), 0);
  }
#endif
  (void)soak.child().wait();  // its status is the soak tests' to judge
  EXPECT_TRUE(process_watch::await_end(traces->probe));
  EXPECT_TRUE(process_watch::await_end(traces->listener));
  EXPECT_TRUE(fs::is_empty(place.temp)) << "the home is left";
  // Ended, not finished: the race itself takes 15 s and more.
  const soak::Summary read = soak::read_summary(summary);
  std::vector<std::pair<std::string, std::uint64_t>> counted;
  for (const soak::Row& row : read.rows()) {
    counted.emplace_back(row.kind.text, row.count());
  }
  EXPECT_EQ(counted, c.counted);
}

std::vector<SoakEndCase> soak_ends() {
  // Long after the listener set up, long before the race ends.
  std::vector<SoakEndCase> ends = {
      {"timeout", {"--runs", "1", "--timeout", "8s"}, false, {{"timed out", 1}}}};
  // Ctrl-C reaches a soak on Windows only through its console, which the test does not share.
  if constexpr (!selftest::on_windows) {
    ends.push_back({"second_ctrl_c", {"--runs", "1"}, true, {}});
  }
  return ends;
}

INSTANTIATE_TEST_SUITE_P(Ends, RunEndedBySoak, testing::ValuesIn(soak_ends()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Windows ends every process a program started with it, however the program ends: a soak ended
// as Task Manager ends it (TerminateProcess) leaves no probe and no quill running hidden.
TEST(KilledSoak, LeavesNoProbeRunning) {
#ifdef _WIN32
  const RunPlace place;
  std::optional<RaceTraces> traces;
  const TracesEnd traces_end{traces};
  WatchedSoak soak(place, {"--runs", "1"});
  traces = await_traces(place.temp);
  ASSERT_TRUE(traces) << "the listener did not set up";
  soak.child().kill();
  // Its race has 15 s and more to go: a probe that ends within 10 s was ended.
  constexpr std::chrono::seconds ended_within{10};
  EXPECT_TRUE(process_watch::await_end(traces->probe, ended_within)) << "the probe runs on";
  EXPECT_TRUE(process_watch::await_end(traces->listener, ended_within)) << "the listener runs on";
#else
  GTEST_SKIP() << "POSIX keeps no bond between a process and what it started";
#endif
}

}  // namespace
