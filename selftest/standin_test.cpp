// The stand-in quill, run as a real process in a throw-away home: its contract with the race
// test, the exactly-once guarantee under contention, and what each fault mode visibly does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::EnvOverride;

// How long a test waits for something the tool must do by itself. Running out is a failure
// (the tool hung or never did it), never a measurement of speed.
constexpr auto patience = 10s;

template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

class TempHome {
 public:
  TempHome() : dir_(platform::make_temp_dir("standin-test-")) {}
  ~TempHome() { platform::remove_tree(dir_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path agent_dir(const std::string& label) const {
    return dir_ / ".nib" / "inkwell" / platform::path_from_utf8(label);
  }
  fs::path info_path(const std::string& label) const { return agent_dir(label) / "info.json"; }

  std::size_t pending_count(const std::string& label) const {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry(agent_dir(label) / "inbox", error), end;
         !error && entry != end; entry.increment(error)) {
      if (entry->path().extension() == ".msg") ++count;
    }
    return count;
  }

 private:
  fs::path dir_;
};

// A command for the stand-in with the home variables the race test sets. The stand-in's own
// variables are cleared first so the environment the tests run in cannot leak into them.
platform::Command tool_command(const TempHome& home, std::vector<std::string> args,
                               const std::vector<EnvOverride>& extra) {
  const std::string home_text = platform::utf8_from_path(home.dir());
  platform::Command command;
  command.program = SELFTEST_STANDIN;
  command.args = std::move(args);
  command.env = {{"HOME", home_text},
                 {"USERPROFILE", home_text},
                 {"NIB_HOME", platform::utf8_from_path(home.dir() / ".nib")},
                 {"QUILL_SESSION_ID", std::nullopt},
                 {"QUILL_STANDIN_FAULT", std::nullopt},
                 {"QUILL_STANDIN_LIFETIME_MS", std::nullopt},
                 {"QUILL_STANDIN_EVENTS", std::nullopt}};
  command.env.insert(command.env.end(), extra.begin(), extra.end());
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  return command;
}

platform::Output run_tool(const TempHome& home, std::vector<std::string> args,
                          std::string_view input = {}, const std::vector<EnvOverride>& extra = {}) {
  platform::Child child = platform::Child::spawn(tool_command(home, std::move(args), extra));
  if (auto in = child.take_stdin()) {
    try {
      in->write_all(input);
    } catch (const std::system_error&) {
      // A command that refuses its command line ends without reading its input; its exit
      // status and message tell what happened.
    }
    in->close();
  }
  return child.wait_with_output();
}

std::vector<EnvOverride> fault(const char* name) { return {{"QUILL_STANDIN_FAULT", name}}; }

std::vector<std::string> listen_args(const std::string& label, bool setup = true,
                                     const std::string& pulse = "10") {
  std::vector<std::string> args{"poll", label, "listen"};
  if (setup) args.push_back("--setup");
  args.insert(args.end(), {"--pulse-interval", pulse});
  return args;
}

std::optional<nlohmann::json> read_info(const TempHome& home, const std::string& label) {
  std::ifstream in(home.info_path(label), std::ios::binary);
  if (!in) return std::nullopt;
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (info.is_discarded()) return std::nullopt;
  return info;
}

std::string session_of(const TempHome& home, const std::string& label) {
  const auto info = read_info(home, label);
  if (!info || !info->is_object() || !info->contains("session_id") ||
      !(*info)["session_id"].is_string()) {
    ADD_FAILURE() << "no string session_id in info.json of " << label;
    return {};
  }
  return (*info)["session_id"].get<std::string>();
}

// Sets up an agent with a listener that ends at once, so its messages stay pending.
void set_up_agent(const TempHome& home, const std::string& label,
                  std::vector<EnvOverride> extra = {}) {
  extra.push_back({"QUILL_STANDIN_LIFETIME_MS", "0"});
  const auto result = run_tool(home, listen_args(label), {}, extra);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// An agent without a running listener; its session id.
std::string idle_agent(const TempHome& home, const std::string& label) {
  set_up_agent(home, label);
  return session_of(home, label);
}

void send(const TempHome& home, const std::string& label, const std::string& body) {
  const auto result = run_tool(home, {"send", label, "tester"}, body + "\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

std::string session_payload(const std::string& session) {
  return "{\"session_id\":\"" + session + "\"}";
}

// hook-check as the race test runs it: the id verbatim in the payload and in the variable.
platform::Output hook_check(const TempHome& home, const std::string& session,
                            std::vector<EnvOverride> extra = {}) {
  extra.push_back({"QUILL_SESSION_ID", session});
  return run_tool(home, {"hook-check"}, session_payload(session), extra);
}

platform::Output stop(const TempHome& home, const std::string& label) {
  return run_tool(home, {"stop", label});
}

// A running listener whose standard output and standard error are gathered by two threads.
class Listener {
 public:
  Listener(const TempHome& home, const std::string& label, std::vector<EnvOverride> extra = {},
           bool setup = true, const std::string& pulse = "10")
      : home_(home), label_(label), child_(spawn(home, listen_args(label, setup, pulse), extra)) {
    if (auto out = child_.take_stdout()) out_reader_ = collect(std::move(*out), out_);
    if (auto err = child_.take_stderr()) err_reader_ = collect(std::move(*err), err_);
  }
  ~Listener() {
    if (!ended_) {
      try {
        child_.kill();
        child_.wait();
      } catch (const std::system_error&) {
      }
    }
    join_readers();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string out() const { return out_.copy(); }
  std::string err() const { return err_.copy(); }

  bool shows(std::string_view text) const {
    return eventually([&] { return out().find(text) != std::string::npos; });
  }

  // The session id, once info.json holds one.
  std::string session() const {
    EXPECT_TRUE(eventually([&] { return read_info(home_, label_).has_value(); }))
        << "no info.json for " << label_;
    return session_of(home_, label_);
  }

  bool running() { return !child_.try_wait().has_value(); }

  // Waits for the listener to end by itself and for its output to close; its exit code, or
  // nullopt (and a failure) if it is still running after the test's patience.
  std::optional<int> finish() {
    std::optional<int> code;
    if (!eventually([&] { return (code = child_.try_wait()).has_value(); })) {
      ADD_FAILURE() << "listener " << label_ << " did not end";
      return std::nullopt;
    }
    ended_ = true;
    join_readers();
    return code;
  }

  void kill() {
    child_.kill();
    child_.wait();
    ended_ = true;
    join_readers();
  }

 private:
  struct Buffer {
    mutable std::mutex lock;
    std::string text;
    std::string copy() const {
      std::lock_guard guard(lock);
      return text;
    }
  };

  static platform::Child spawn(const TempHome& home, std::vector<std::string> args,
                               const std::vector<EnvOverride>& extra) {
    platform::Command command = tool_command(home, std::move(args), extra);
    command.stdin_mode = platform::Stdio::null;
    return platform::Child::spawn(command);
  }

  static std::thread collect(platform::PipeReader pipe, Buffer& buffer) {
    return std::thread([pipe = std::move(pipe), &buffer]() mutable {
      char chunk[4096];
      try {
        while (const std::size_t count = pipe.read(chunk, sizeof chunk)) {
          std::lock_guard guard(buffer.lock);
          buffer.text.append(chunk, count);
        }
      } catch (const std::system_error&) {
      }
    });
  }

  void join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  const TempHome& home_;
  std::string label_;
  platform::Child child_;
  Buffer out_;
  Buffer err_;
  std::thread out_reader_;
  std::thread err_reader_;
  bool ended_ = false;
};

// Names the instances of a parameterised test after the `name` of their row.
struct CaseName {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// ---- the contract -------------------------------------------------------------------------

TEST(StandinContract, EverySetupWritesAnInfoJsonWithAFreshStringSessionId) {
  TempHome home;
  Listener alpha(home, "alpha");
  Listener beta(home, "beta");
  const std::string alpha_session = alpha.session();
  const std::string beta_session = beta.session();
  EXPECT_FALSE(alpha_session.empty());
  EXPECT_NE(alpha_session, beta_session);
  EXPECT_TRUE(read_info(home, "alpha")->is_object());

  EXPECT_EQ(stop(home, "alpha").exit_code, 0);
  EXPECT_EQ(stop(home, "beta").exit_code, 0);
  EXPECT_EQ(alpha.finish(), 0);
  EXPECT_EQ(beta.finish(), 0);
  EXPECT_EQ(alpha.out(), "");
  EXPECT_EQ(alpha.err(), "");

  const std::string again = idle_agent(home, "alpha");
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, alpha_session);
}

TEST(StandinContract, ListenerPrintsEachSentBodyOnceAsOneLine) {
  TempHome home;
  Listener listener(home, "agent");
  listener.session();
  send(home, "agent", "first body");
  ASSERT_TRUE(listener.shows("first body\n")) << listener.out();
  send(home, "agent", "second body");
  ASSERT_TRUE(listener.shows("second body\n")) << listener.out();

  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), "first body\nsecond body\n");
  EXPECT_EQ(listener.err(), "");
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

TEST(StandinContract, ListenerWithoutSetupResumesTheSessionAndItsPendingMessages) {
  TempHome home;
  const std::string session = idle_agent(home, "agent");
  send(home, "agent", "sent while nobody listened");

  Listener listener(home, "agent", {}, /*setup=*/false);
  ASSERT_TRUE(listener.shows("sent while nobody listened\n")) << listener.out();
  EXPECT_EQ(session_of(home, "agent"), session);
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);

  const auto unknown = run_tool(home, listen_args("stranger", false));
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("stranger"), std::string::npos) << unknown.err;
  EXPECT_FALSE(fs::exists(home.agent_dir("stranger")));
}

TEST(StandinContract, SendToAnUnknownAgentFailsWithAMessage) {
  TempHome home;
  idle_agent(home, "known");
  const auto result = run_tool(home, {"send", "unknown", "tester"}, "lost body\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("unknown"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(home.agent_dir("unknown")));
}

// The race test gives hook-check the session in both places; each alone must do as well, and
// when the two name different agents the payload decides.
enum class Names { nobody, agent, other };

struct SessionSource {
  const char* name;
  Names payload;
  Names variable;
};
std::ostream& operator<<(std::ostream& os, const SessionSource& s) { return os << s.name; }

class StandinHookCheckSession : public testing::TestWithParam<SessionSource> {};

TEST_P(StandinHookCheckSession, DeliversThePendingMessageOnceWithoutAListener) {
  TempHome home;
  const std::string session = idle_agent(home, "agent");
  const std::string other_session = idle_agent(home, "other");
  send(home, "agent", "hooked body");
  send(home, "other", "not for this session");

  const auto session_of_named = [&](Names names) {
    return names == Names::agent ? session : other_session;
  };
  std::vector<EnvOverride> env;
  if (GetParam().variable != Names::nobody) {
    env.push_back({"QUILL_SESSION_ID", session_of_named(GetParam().variable)});
  }
  const std::string payload = GetParam().payload == Names::nobody
                                  ? "not json"
                                  : session_payload(session_of_named(GetParam().payload));
  const auto first = run_tool(home, {"hook-check"}, payload, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "hooked body\n");

  const auto second = run_tool(home, {"hook-check"}, payload, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(home.pending_count("other"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, StandinHookCheckSession,
    testing::Values(SessionSource{"payload_and_environment", Names::agent, Names::agent},
                    SessionSource{"payload_only", Names::agent, Names::nobody},
                    SessionSource{"environment_only", Names::nobody, Names::agent},
                    SessionSource{"payload_before_environment", Names::agent, Names::other}),
    CaseName());

TEST(StandinContract, HookCheckExitsZeroWhenItHasNothingToDeliver) {
  TempHome home;
  idle_agent(home, "agent");
  send(home, "agent", "kept body");

  const auto unknown_session = hook_check(home, "sess-nobody");
  EXPECT_EQ(unknown_session.exit_code, 0);
  EXPECT_EQ(unknown_session.out, "");

  const auto no_session = run_tool(home, {"hook-check"});
  EXPECT_EQ(no_session.exit_code, 0);
  EXPECT_EQ(no_session.out, "");

  const auto no_data_home = run_tool(home, {"hook-check"}, session_payload("sess-x"),
                                     {{"NIB_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(no_data_home.exit_code, 0);
  EXPECT_EQ(no_data_home.out, "");

  EXPECT_EQ(home.pending_count("agent"), 1u);
}

TEST(StandinContract, StopEndsTheListenerAndReturnsOnceItHasEnded) {
  TempHome home;
  Listener listener(home, "agent");
  listener.session();
  const auto stopped = stop(home, "agent");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(fs::exists(home.agent_dir("agent") / "ended"));
  EXPECT_EQ(listener.finish(), 0);

  const auto again = stop(home, "agent");
  EXPECT_EQ(again.exit_code, 0) << again.err;

  const auto unknown = stop(home, "unknown");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("unknown"), std::string::npos) << unknown.err;
}

TEST(StandinContract, ListenerNobodyStopsEndsAfterItsLifetime) {
  TempHome home;
  Listener listener(home, "agent", {{"QUILL_STANDIN_LIFETIME_MS", "200"}});
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_FALSE(listener.session().empty());
  EXPECT_TRUE(fs::exists(home.agent_dir("agent") / "ended"));
}

TEST(StandinContract, ListenerSetUpNeedsAnExistingHomeAndCreatesNoHome) {
  TempHome home;
  const fs::path gone = home.dir() / "gone";
  // A zero lifetime stops a listener that wrongly sets up from listening for a minute.
  const std::vector<EnvOverride> through_nib_home{
      {"QUILL_STANDIN_LIFETIME_MS", "0"}, {"NIB_HOME", platform::utf8_from_path(gone / ".nib")}};
  const std::vector<EnvOverride> through_home{{"QUILL_STANDIN_LIFETIME_MS", "0"},
                                              {"NIB_HOME", std::nullopt},
                                              {"HOME", platform::utf8_from_path(gone)}};
  for (const auto& env : {through_nib_home, through_home}) {
    SCOPED_TRACE(env.back().name);
    const auto result = run_tool(home, listen_args("agent"), {}, env);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("does not exist"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(gone));
  }
}

// A failed race test removes its home while the listener it started runs on; the listener must
// not bring the home back, wherever it is in its life.
struct HomeRemoval {
  const char* name;
  const char* fault;
  bool after_setup;  // else while info.json is still due
};
std::ostream& operator<<(std::ostream& os, const HomeRemoval& c) { return os << c.name; }

class StandinHomeRemoved : public testing::TestWithParam<HomeRemoval> {};

TEST_P(StandinHomeRemoved, ListenerEndsQuietlyAndCreatesNothing) {
  TempHome home;
  Listener listener(home, "agent", fault(GetParam().fault));
  if (GetParam().after_setup) {
    listener.session();
  } else {
    ASSERT_TRUE(eventually([&] { return fs::exists(home.agent_dir("agent")); }));
  }
  platform::remove_tree(home.dir());
  ASSERT_FALSE(fs::exists(home.dir()));
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.err(), "");
  EXPECT_FALSE(fs::exists(home.dir()));
}

INSTANTIATE_TEST_SUITE_P(Moments, StandinHomeRemoved,
                         testing::Values(HomeRemoval{"while_starting", "info_late", false},
                                         HomeRemoval{"while_listening", "", true}),
                         CaseName());

long long wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The race's timing is judged by these lines, across processes: each names its moment, in
// the order the race makes them, on the wall clock that this process reads too.
TEST(StandinContract, EventsFileGetsOneLinePerTimedMomentOnTheWallClock) {
  TempHome home;
  const fs::path events = home.dir() / "events.log";
  const std::vector<EnvOverride> env{{"QUILL_STANDIN_EVENTS", platform::utf8_from_path(events)}};
  const long long before = wall_clock_ms();
  Listener listener(home, "agent", env);
  const std::string session = listener.session();
  EXPECT_EQ(hook_check(home, session, env).exit_code, 0);
  EXPECT_EQ(run_tool(home, {"stop", "agent"}, {}, env).exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  const long long after = wall_clock_ms();

  std::ifstream in(events, std::ios::binary);
  std::vector<std::pair<std::string, long long>> lines;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    lines.emplace_back(line.substr(0, space), std::stoll(line.substr(space + 1)));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "hook-check ended");
  EXPECT_EQ(lines[1].first, "stop started");
  EXPECT_EQ(lines[2].first, "listener ended");
  EXPECT_LE(before, lines[0].second);
  EXPECT_LE(lines[0].second, lines[1].second);
  EXPECT_LE(lines[1].second, lines[2].second);
  EXPECT_LE(lines[2].second, after);
}

struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;
  std::vector<EnvOverride> env;
};
std::ostream& operator<<(std::ostream& os, const BadCommandLine& c) { return os << c.name; }

class StandinBadCommandLine : public testing::TestWithParam<BadCommandLine> {};

TEST_P(StandinBadCommandLine, ExitsTwoWithAMessageAndTouchesNothing) {
  TempHome home;
  const auto result = run_tool(home, GetParam().args, "body\n", GetParam().env);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("usage:"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(home.dir() / ".nib"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandinBadCommandLine,
    testing::Values(
        BadCommandLine{"no_command", {}, {}}, BadCommandLine{"unknown_command", {"frobnicate"}, {}},
        BadCommandLine{"poll_without_listen", {"poll", "agent"}, {}},
        BadCommandLine{"poll_other_mode", {"poll", "agent", "watch", "--setup"}, {}},
        BadCommandLine{
            "pulse_zero", {"poll", "agent", "listen", "--setup", "--pulse-interval", "0"}, {}},
        BadCommandLine{
            "pulse_not_a_number", {"poll", "agent", "listen", "--pulse-interval", "10ms"}, {}},
        BadCommandLine{"pulse_missing_value", {"poll", "agent", "listen", "--pulse-interval"}, {}},
        BadCommandLine{"unknown_poll_option", {"poll", "agent", "listen", "--fast"}, {}},
        BadCommandLine{"label_leaving_the_inbox", {"poll", "../escape", "listen", "--setup"}, {}},
        BadCommandLine{"send_without_sender", {"send", "agent"}, {}},
        BadCommandLine{"stop_without_label", {"stop"}, {}},
        BadCommandLine{"unknown_fault", {"hook-check"}, {{"QUILL_STANDIN_FAULT", "bogus"}}},
        BadCommandLine{"lifetime_not_a_number",
                       {"poll", "agent", "listen", "--setup"},
                       {{"QUILL_STANDIN_LIFETIME_MS", "soon"}}}),
    CaseName());

// ---- exactly once under contention --------------------------------------------------------

// Sends `message_count` bodies in a row while a fast-pulsing listener and two hook-check loops
// race to claim them; each body must surface exactly once across every output.
void expect_each_body_exactly_once(int message_count) {
  TempHome home;
  Listener listener(home, "agent", {}, true, /*pulse=*/"1");
  const std::string session = listener.session();

  std::atomic<bool> sending{true};
  std::mutex hook_lock;
  std::string hook_output;
  std::string failures;
  const auto hook_loop = [&] {
    bool last_round = false;
    while (!last_round) {
      last_round = !sending.load();
      try {
        const auto result = hook_check(home, session);
        std::lock_guard guard(hook_lock);
        hook_output += result.out;
        if (result.exit_code != 0) {
          failures += "hook-check exit " + std::to_string(result.exit_code) + "\n";
        }
      } catch (const std::system_error& error) {
        std::lock_guard guard(hook_lock);
        failures += std::string(error.what()) + "\n";
      }
    }
  };
  {
    // Declared after the threads, so on every way out of this block (a throwing send
    // included) the loops learn that sending is over before the threads are joined.
    struct EndOfSending {
      std::atomic<bool>& flag;
      ~EndOfSending() { flag = false; }
    };
    std::jthread hook_a(hook_loop);
    std::jthread hook_b(hook_loop);
    const EndOfSending end_of_sending{sending};
    for (int i = 0; i < message_count; ++i) {
      send(home, "agent", "race-body-" + std::to_string(i) + "-end");
    }
  }
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  ASSERT_EQ(listener.finish(), 0);
  EXPECT_EQ(failures, "");

  const std::string all = listener.out() + hook_output;
  for (int i = 0; i < message_count; ++i) {
    const std::string body = "race-body-" + std::to_string(i) + "-end\n";
    EXPECT_EQ(count_of(all, body), 1u)
        << body << "stream: " << listener.out() << "hook: " << hook_output;
  }
  EXPECT_EQ(count_of(all, "\n"), static_cast<std::size_t>(message_count));
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

TEST(StandinRace, EveryBodyIsDeliveredExactlyOnceAcrossAllPaths) {
  expect_each_body_exactly_once(6);
}

TEST(StandinRace, SlowManyBodiesAreDeliveredExactlyOnceAcrossAllPaths) {
  expect_each_body_exactly_once(60);
}

// ---- fault modes --------------------------------------------------------------------------

// One message to a running listener under a fault, then hook-check under the same fault, then
// the listener is stopped: which path delivered what, and what was left.
struct Delivery {
  const char* name;  // the fault
  const char* body;
  const char* shown;         // awaited on the stream before hook-check; "" for nothing
  const char* hooked;        // hook-check's standard output
  std::size_t hook_err_min;  // bytes hook-check writes to standard error at least
  std::size_t left_pending;  // after hook-check
  const char* stream;        // the listener's whole output once stopped
  const char* left;          // what a hook-check without fault gets after the stop
};
std::ostream& operator<<(std::ostream& os, const Delivery& c) { return os << c.name; }

class StandinDelivery : public testing::TestWithParam<Delivery> {};

TEST_P(StandinDelivery, EachPathDeliversWhatTheFaultSays) {
  const Delivery& c = GetParam();
  TempHome home;
  Listener listener(home, "agent", fault(c.name));
  const std::string session = listener.session();
  send(home, "agent", c.body);
  if (*c.shown != '\0') {
    ASSERT_TRUE(listener.shows(c.shown)) << listener.out();
  }
  const auto hooked = hook_check(home, session, fault(c.name));
  EXPECT_EQ(hooked.exit_code, 0);
  EXPECT_EQ(hooked.out, c.hooked);
  EXPECT_GE(hooked.err.size(), c.hook_err_min);
  if (*c.shown == '\0') {
    // Many pulses pass here; a listener that delivered on a pulse would have shown the body.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.out(), "");
  }
  EXPECT_EQ(home.pending_count("agent"), c.left_pending);

  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), c.stream);
  EXPECT_EQ(hook_check(home, session).out, c.left);
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

constexpr std::size_t mebibyte = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Faults, StandinDelivery,
    testing::Values(
        // The listener shows the body without claiming it, so hook-check delivers it too.
        Delivery{"both", "doubled body", "doubled body\n", "doubled body\n", 0, 0, "doubled body\n",
                 ""},
        // Nobody delivers, and the message waits for a deliverer that works.
        Delivery{"none", "undelivered body", "", "", 0, 1, "", "undelivered body\n"},
        Delivery{"twice", "echoed body", "echoed body\nechoed body\n", "", 0, 0,
                 "echoed body\nechoed body\n", ""},
        // The first line is not UTF-8.
        Delivery{"invalid_utf8", "hidden body", "hidden body\n", "", 0, 0,
                 "not text: \xff\xfe\nhidden body\n", ""},
        Delivery{"crlf", "framed body", "framed body\r\n\r\n", "", 0, 0, "\r\nframed body\r\n\r\n",
                 ""},
        // The listener delivers when stopped, hook-check never.
        Delivery{"hold_until_stop", "held body", "", "", 0, 1, "held body\n", ""},
        // Only hook-check delivers; the listener, holding back until stopped, finds nothing.
        Delivery{"hook_only", "hooked body", "", "hooked body\n", 0, 0, "", ""},
        Delivery{"hook_stderr_flood", "flooded body", "", "flooded body\n", mebibyte, 0, "", ""}),
    CaseName());

TEST(StandinFault, SendFailsComplainsInUtf8ExitsOneAndStoresNothing) {
  TempHome home;
  const std::string session = idle_agent(home, "agent");
  const auto result =
      run_tool(home, {"send", "agent", "tester"}, "refused body\n", fault("send_fails"));
  EXPECT_EQ(result.exit_code, 1);
  // Spelt in bytes: the text must reach the pipe as UTF-8 on every platform.
  EXPECT_EQ(result.err,
            "quill: send refused (fault send_fails): "
            "\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac\n");
  EXPECT_EQ(home.pending_count("agent"), 0u);
  EXPECT_EQ(hook_check(home, session).out, "");
}

struct WithholdingHook {
  const char* name;  // the fault
  int exit_code;
};
std::ostream& operator<<(std::ostream& os, const WithholdingHook& c) { return os << c.name; }

class StandinWithholdingHook : public testing::TestWithParam<WithholdingHook> {};

TEST_P(StandinWithholdingHook, LeavesThePendingMessageAlone) {
  TempHome home;
  const std::string session = idle_agent(home, "agent");
  send(home, "agent", "withheld body");
  const auto withheld = hook_check(home, session, fault(GetParam().name));
  EXPECT_EQ(withheld.exit_code, GetParam().exit_code);
  EXPECT_EQ(withheld.out, "");
  EXPECT_EQ(hook_check(home, session).out, "withheld body\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, StandinWithholdingHook,
                         testing::Values(WithholdingHook{"none", 0},
                                         WithholdingHook{"hook_exit3", 3},
                                         WithholdingHook{"invalid_utf8", 0},
                                         WithholdingHook{"hold_until_stop", 0}),
                         CaseName());

TEST(StandinFault, InfoLateWritesInfoJsonNoSoonerThan600Ms) {
  TempHome home;
  const auto started = std::chrono::steady_clock::now();
  Listener listener(home, "agent", fault("info_late"));
  ASSERT_TRUE(eventually([&] { return fs::exists(home.info_path("agent")); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_FALSE(listener.session().empty());
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// info.json as a set-up under the fault leaves it, checked on its bytes.
struct InfoShape {
  const char* name;  // the fault
  void (*expect)(const std::string& text);
};
std::ostream& operator<<(std::ostream& os, const InfoShape& c) { return os << c.name; }

class StandinInfoShape : public testing::TestWithParam<InfoShape> {};

TEST_P(StandinInfoShape, SetUpWritesIt) {
  TempHome home;
  set_up_agent(home, "agent", fault(GetParam().name));
  const auto text = read_text(home.info_path("agent"));
  ASSERT_TRUE(text.has_value());
  GetParam().expect(*text);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StandinInfoShape,
    testing::Values(InfoShape{"session_not_string",
                              [](const std::string& text) {
                                const auto value = parsed(text);
                                ASSERT_TRUE(value.is_object()) << text;
                                EXPECT_TRUE(value["session_id"].is_number()) << text;
                              }},
                    InfoShape{"info_not_object",
                              [](const std::string& text) {
                                EXPECT_TRUE(parsed(text).is_array()) << text;
                              }},
                    InfoShape{"info_not_json",
                              [](const std::string& text) {
                                EXPECT_FALSE(nlohmann::json::accept(text)) << text;
                                EXPECT_NE(text.find("sess-"), std::string::npos) << text;
                              }},
                    // A whole object with a string session id, and then a word.
                    InfoShape{"info_trailing_text",
                              [](const std::string& text) {
                                constexpr std::string_view tail = " trailing";
                                EXPECT_FALSE(nlohmann::json::accept(text)) << text;
                                ASSERT_TRUE(text.ends_with(tail)) << text;
                                const auto value =
                                    parsed(text.substr(0, text.size() - tail.size()));
                                ASSERT_TRUE(value.is_object()) << text;
                                EXPECT_TRUE(value["session_id"].is_string()) << text;
                              }}),
    CaseName());

TEST(StandinFault, InfoDirPutsADirectoryWhereInfoJsonBelongsAndListensOn) {
  TempHome home;
  Listener listener(home, "agent", fault("info_dir"));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(home.info_path("agent")); }));
  send(home, "agent", "listened body");
  ASSERT_TRUE(listener.shows("listened body\n")) << listener.out();
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), "listened body\n");
  EXPECT_TRUE(fs::is_directory(home.info_path("agent")));
}

TEST(StandinFault, IgnoreStopDeliversButOutlivesStopWhichReturnsAnyway) {
  TempHome home;
  Listener listener(home, "agent", fault("ignore_stop"));
  listener.session();
  send(home, "agent", "delivered body");
  ASSERT_TRUE(listener.shows("delivered body\n"));
  const auto stopped = stop(home, "agent");
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err, "");
  EXPECT_TRUE(listener.running());
  listener.kill();
  EXPECT_EQ(listener.out(), "delivered body\n");
}

TEST(StandinFault, QuotedSessionDeliversOnlyForTheVerbatimIdInPayloadAndVariable) {
  TempHome home;
  Listener listener(home, "agent", fault("quoted_session"));
  const std::string session = listener.session();
  ASSERT_NE(session.find('"'), std::string::npos) << session;
  ASSERT_NE(session.find('\\'), std::string::npos) << session;
  send(home, "agent", "quoted body");

  const std::string escaped = nlohmann::json(session).dump();
  const std::string verbatim = session_payload(session);
  struct Attempt {
    const char* name;
    std::string payload;
    std::optional<std::string> variable;
  };
  const Attempt refused[] = {
      {"escaped_payload", "{\"session_id\":" + escaped + "}", session},
      {"no_variable", verbatim, std::nullopt},
      {"escaped_variable", verbatim, escaped},
  };
  for (const Attempt& attempt : refused) {
    const auto result = run_tool(
        home, {"hook-check"}, attempt.payload,
        {{"QUILL_STANDIN_FAULT", "quoted_session"}, {"QUILL_SESSION_ID", attempt.variable}});
    EXPECT_EQ(result.exit_code, 0) << attempt.name;
    EXPECT_EQ(result.out, "") << attempt.name;
  }
  EXPECT_EQ(hook_check(home, session, fault("quoted_session")).out, "quoted body\n");

  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), "");
}

}  // namespace
