// The stand-in quill, run as a real process in a throw-away home: its contract with the race
// test, its refusal of everything else, the exactly-once guarantee under contention, and what
// each fault mode visibly does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "platform/platform.hpp"
#include "process_watch.hpp"
#include "standin_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::EnvOverride;
using selftest::eventually;
using selftest::on_windows;

// Counts matches that do not overlap, since each search resumes after the last match: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would stay in one place for
// ever.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// A throw-away home for the stand-in, removed with everything in it when the test ends.
class TempHome {
 public:
  const fs::path& dir() const { return dir_.path(); }
  fs::path agent_dir(const std::string& label) const {
    return dir_ / ".nib" / "inkwell" / platform::path_from_utf8(label);
  }
  fs::path info_path(const std::string& label) const { return agent_dir(label) / "info.json"; }

  // Counts the .msg files in the agent's inbox, that is, the messages nobody has claimed. A
  // missing inbox counts as 0, so a 0 alone does not prove that the agent exists.
  std::size_t pending_count(const std::string& label) const {
    std::size_t count = 0;
    std::error_code error;
    // The forms with an error code are used for opening and for stepping, because running
    // processes may remove entries during the walk. An error ends the count instead of throwing.
    for (fs::directory_iterator entry(agent_dir(label) / "inbox", error), end;
         !error && entry != end; entry.increment(error)) {
      if (entry->path().extension() == ".msg") ++count;
    }
    return count;
  }

 private:
  selftest::TempDir dir_{"standin-test-"};
};

// A command for the stand-in with the home variables the race test sets. The stand-in's own
// variables are cleared first so the environment the tests run in cannot leak into them.
platform::Command tool_command(const TempHome& home, std::vector<std::string> args,
                               const std::vector<EnvOverride>& extra) {
  const std::string home_text = platform::utf8_from_path(home.dir());
  platform::Command command;
  command.program = SELFTEST_STANDIN;
  command.args = std::move(args);
  command.env = standin_variables_unset();
  command.env.insert(command.env.end(),
                     {{"HOME", home_text},
                      {"USERPROFILE", home_text},
                      {"NIB_HOME", platform::utf8_from_path(home.dir() / ".nib")}});
  // Comes last so that a test can replace what was set before, for instance point HOME elsewhere
  // or unset it.
  command.env.insert(command.env.end(), extra.begin(), extra.end());
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  return command;
}

// Runs one command to its end: starts it, writes the whole input, closes the pipe and then gathers
// both outputs and the exit code. It blocks until the process has ended, so a listener started
// this way needs a short lifetime.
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
    // The command checks that its input is exactly what it expects, for which it has to see the
    // end of the input. With the pipe left open it would go on waiting.
    in->close();
  }
  return child.wait_with_output();
}

// The override for one fault, to be handed to a listener, a send or a hook-check. Each command
// reads its own environment, so a fault given to the listener does not reach the others.
std::vector<EnvOverride> fault(const char* name) { return {{"QUILL_STANDIN_FAULT", name}}; }

std::vector<std::string> listen_args(const std::string& label) {
  return {"poll", label, "listen", "--setup", "--pulse-interval", "10"};
}

// A missing file and a file that does not parse both give nullopt, so a caller can poll this
// function until the listener has finished writing.
std::optional<nlohmann::json> read_info(const TempHome& home, const std::string& label) {
  std::ifstream in(home.info_path(label), std::ios::binary);
  if (!in) return std::nullopt;
  // The false switches exceptions off: bad text yields a discarded value, which the next line
  // turns into nullopt.
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (info.is_discarded()) return std::nullopt;
  return info;
}

// Reads info.json once and does not wait, so call it when the file is known to be there. Every
// step is checked before the id is read. A problem is recorded as a failure and an empty string
// returned, because an ASSERT cannot be used in a function that returns a value.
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
  // Added after the caller's overrides so that the zero lifetime holds. run_tool then returns as
  // soon as the set-up is done, and info.json stays behind.
  extra.push_back({"QUILL_STANDIN_LIFETIME_MS", "0"});
  const auto result = run_tool(home, listen_args(label), {}, extra);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// An agent without a running listener; its session id.
std::string idle_agent(const TempHome& home, const std::string& label) {
  // The order matters: the set-up writes the info.json from which the id is read. A message sent
  // afterwards stays pending until a hook-check takes it, because no listener competes for it.
  set_up_agent(home, label);
  return session_of(home, label);
}

// Adds the one line feed the contract asks for, so body must not contain any itself. A failed
// ASSERT leaves only this function; the test is marked as failed but runs on.
void send(const TempHome& home, const std::string& label, const std::string& body) {
  const auto result = run_tool(home, {"send", label, "racesender"}, body + "\n");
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

// Returns the output unjudged, because some tests expect stop to fail.
platform::Output stop(const TempHome& home, const std::string& label) {
  return run_tool(home, {"stop", label});
}

// A running listener whose standard output and standard error are gathered by two threads.
class Listener {
 public:
  Listener(const TempHome& home, const std::string& label,
           const std::vector<EnvOverride>& extra = {})
      : home_(home), label_(label), child_(spawn(home, listen_args(label), extra)) {
    if (auto out = child_.take_stdout()) out_reader_ = collect(std::move(*out), out_);
    if (auto err = child_.take_stderr()) err_reader_ = collect(std::move(*err), err_);
  }
  ~Listener() {
    if (!ended_) {
      try {
        child_.kill();
        (void)child_.wait();  // killed: its status says nothing
      } catch (const std::system_error&) {
      }
    }
    join_readers();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Gives a copy of what has arrived so far. The text is complete only after finish() or kill().
  std::string out() const { return out_.copy(); }
  std::string err() const { return err_.copy(); }

  // Waits until the text has appeared somewhere in the output. It returns false after the patience
  // has run out and records no failure, so the caller has to assert the result.
  bool shows(std::string_view text) const {
    return eventually([&] { return out().find(text) != std::string::npos; });
  }

  // The session id, once info.json holds one.
  std::string session() const {
    // Waits for an info.json that parses, then reads the id in a second step. It works after the
    // listener has ended too, since the file stays.
    EXPECT_TRUE(eventually([&] { return read_info(home_, label_).has_value(); }))
        << "no info.json for " << label_;
    return session_of(home_, label_);
  }

  // Asks without waiting, so the answer holds for this moment only.
  bool running() { return !child_.try_wait().has_value(); }

  // Waits for the listener to end by itself and for its output to close; its exit code, or
  // nullopt (and a failure) if it is still running after the test's patience.
  std::optional<int> finish() {
    // Compared with a number in the tests, as in finish() == 0; nullopt is unequal to any number,
    // so a listener that hangs fails that check too.
    std::optional<int> code;
    // The predicate stores the exit code while it tests for it, so code is set once eventually
    // returns true.
    if (!eventually([&] { return (code = child_.try_wait()).has_value(); })) {
      ADD_FAILURE() << "listener " << label_ << " did not end";
      // ended_ stays false here, which leaves the kill to the destructor.
      return std::nullopt;
    }
    // Tells the destructor that the process has already been waited for and must not be killed
    // again.
    ended_ = true;
    // The process may be gone while its last output is still in the pipes. After the join, out()
    // and err() return everything it wrote.
    join_readers();
    return code;
  }

  // For a listener that will not end by itself. Like finish(), it joins the readers so that the
  // output can be compared as a whole.
  void kill() {
    child_.kill();
    (void)child_.wait();  // killed: its status says nothing
    ended_ = true;
    join_readers();
  }

 private:
  // Text shared by one reader thread and the test. The lock is mutable so that copy() can be
  // const, and copy() returns by value because a reference would be used after the lock is
  // released.
  struct Buffer {
    mutable std::mutex lock;
    std::string text;
    std::string copy() const {
      std::lock_guard guard(lock);
      return text;
    }
  };

  // Static because it runs in the constructor's initialiser list, before the buffers and threads
  // exist.
  static platform::Child spawn(const TempHome& home, std::vector<std::string> args,
                               const std::vector<EnvOverride>& extra) {
    platform::Command command = tool_command(home, std::move(args), extra);
    // Replaces the pipe that tool_command sets up: these tests write nothing to a listener, so it
    // gets an empty input.
    command.stdin_mode = platform::Stdio::null;
    return platform::Child::spawn(command);
  }

  // Moves the pipe into the thread and keeps only a reference to the buffer, so the buffer has to
  // outlive the thread. The joins in finish(), kill() and the destructor see to that.
  static std::thread collect(platform::PipeReader pipe, Buffer& buffer) {
    return std::thread([pipe = std::move(pipe), &buffer]() mutable {
      char chunk[4096];
      try {
        // A count of 0 means the stream has closed and ends the loop. The lock is taken only for
        // the append and not during the read, which may block for long; otherwise out() would have
        // to wait for the listener's next output.
        while (const std::size_t count = pipe.read(chunk, sizeof chunk)) {
          std::lock_guard guard(buffer.lock);
          buffer.text.append(chunk, count);
        }
      } catch (const std::system_error&) {
      }
    });
  }

  // May be called twice, first by finish() or kill() and then by the destructor: after a join the
  // thread is no longer joinable and is skipped.
  void join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Only a reference, so the TempHome has to outlive the listener.
  const TempHome& home_;
  std::string label_;
  platform::Child child_;
  // The buffers stand before the threads, so they already exist when the constructor starts the
  // readers and are destroyed after them.
  Buffer out_;
  Buffer err_;
  std::thread out_reader_;
  std::thread err_reader_;
  bool ended_ = false;
};

// Names the instances of a parameterised test after the `name` of their row.
struct CaseName {
  // Works for any row type with a name member. GoogleTest accepts only letters, digits and
  // underscores here and wants the names of one suite to be unique, so the name of a row has to
  // follow that.
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// ---- the contract -------------------------------------------------------------------------

TEST(StandinContract, EverySetupWritesAnInfoJsonWithAFreshStringSessionId) {
  // Two agents are alive at once, which shows that ids differ between agents. Setting alpha up
  // again at the end shows that they differ between set-ups of one label as well.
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
  // Nothing was sent, so the listener must have stayed silent on both streams from start to end.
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
  // Waiting for the first body before sending the second fixes the order of the two lines, which
  // the comparison below relies on.
  ASSERT_TRUE(listener.shows("first body\n")) << listener.out();
  send(home, "agent", "second body");
  ASSERT_TRUE(listener.shows("second body\n")) << listener.out();

  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  // Compared as a whole after the end, so a body printed twice or a stray line would show. shows()
  // alone would miss both.
  EXPECT_EQ(listener.out(), "first body\nsecond body\n");
  EXPECT_EQ(listener.err(), "");
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

TEST(StandinContract, SendToAnUnknownAgentFailsWithAMessage) {
  TempHome home;
  // A known agent exists, so the refusal must come from the label and not from a home where
  // nothing has been set up.
  idle_agent(home, "known");
  const auto result = run_tool(home, {"send", "unknown", "racesender"}, "lost body\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("unknown"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  // A failed send must not leave a directory behind, or the label would look known to the next
  // command.
  EXPECT_FALSE(fs::exists(home.agent_dir("unknown")));
}

TEST(StandinContract, HookCheckDeliversThePendingMessagesOfItsSessionOnceWithoutAListener) {
  // Both agents are idle, so the messages can leave their inboxes only through hook-check.
  TempHome home;
  const std::string session = idle_agent(home, "agent");
  const std::string other_session = idle_agent(home, "other");
  send(home, "agent", "hooked body");
  send(home, "agent", "second hooked body");
  send(home, "other", "not for this session");

  const auto first = hook_check(home, session);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // All pending bodies come out in one call, in the order they were sent, each with its line feed.
  EXPECT_EQ(first.out, "hooked body\nsecond hooked body\n");
  EXPECT_EQ(first.err, "");

  const auto second = hook_check(home, session);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The first call claimed the messages, so a second one finds none. That is still success, not an
  // error.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(home.pending_count("other"), 1u);

  // A session nobody has is no error either: hook-check stays silent, exits 0 and leaves the
  // messages of the others alone.
  const auto unknown_session = hook_check(home, "sess-nobody");
  EXPECT_EQ(unknown_session.exit_code, 0) << unknown_session.err;
  EXPECT_EQ(unknown_session.out, "");
  EXPECT_EQ(home.pending_count("other"), 1u);
}

TEST(StandinContract, StopEndsTheListenerAndReturnsOnceItHasEnded) {
  TempHome home;
  Listener listener(home, "agent");
  listener.session();
  const auto stopped = stop(home, "agent");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  // Checked before finish() waits for anything: the marker has to be there as soon as stop has
  // returned, which shows that stop itself waited for the listener.
  EXPECT_TRUE(fs::exists(home.agent_dir("agent") / "ended"));
  EXPECT_EQ(listener.finish(), 0);

  // Stopping an agent whose listener has already ended succeeds, while a label that was never set
  // up, as below, gives status 1.
  const auto again = stop(home, "agent");
  EXPECT_EQ(again.exit_code, 0) << again.err;

  const auto unknown = stop(home, "unknown");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("unknown"), std::string::npos) << unknown.err;
}

// An earlier listener of the same agent may have been asked to stop and been killed before it
// saw it: its markers must not end the next listener, nor answer the next stop.
TEST(StandinContract, ListenerIsNotStoppedByTheMarkersOfAnEarlierOne) {
  TempHome home;
  // Made by hand because no listener has run yet. The two markers below look like those of an
  // earlier listener.
  fs::create_directories(home.agent_dir("agent"));
  platform::write_file(home.agent_dir("agent") / "stop", "1");
  platform::write_file(home.agent_dir("agent") / "ended", "1");
  Listener listener(home, "agent");
  listener.session();
  send(home, "agent", "still listening");
  // The body can appear only if the listener got past its set-up and kept polling, so the old stop
  // marker was not obeyed.
  ASSERT_TRUE(listener.shows("still listening\n")) << listener.out();
  EXPECT_TRUE(listener.running());
  // The old "ended" marker must not answer this stop, and the new stop still has to work.
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
}

TEST(StandinContract, ListenerNobodyStopsEndsAfterItsLifetime) {
  TempHome home;
  // 200 ms without any stop; the listener has to end by itself, with status 0 and with the same
  // "ended" marker as after a stop.
  Listener listener(home, "agent", {{"QUILL_STANDIN_LIFETIME_MS", "200"}});
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_FALSE(listener.session().empty());
  EXPECT_TRUE(fs::exists(home.agent_dir("agent") / "ended"));
}

// The longest lifetime is taken, and the listener listens on until stopped; one more is refused
// (StandinRefusal). A zero lifetime ends it once set up.
TEST(StandinContract, ListenerTakesTheLongestLifetimeAndZero) {
  TempHome home;
  Listener longest(home, "longest", {{"QUILL_STANDIN_LIFETIME_MS", "86400000"}});
  longest.session();
  send(home, "longest", "still there");
  ASSERT_TRUE(longest.shows("still there\n")) << longest.out() << longest.err();
  EXPECT_TRUE(longest.running());
  EXPECT_EQ(stop(home, "longest").exit_code, 0);
  EXPECT_EQ(longest.finish(), 0);

  Listener at_once(home, "at_once", {{"QUILL_STANDIN_LIFETIME_MS", "0"}});
  EXPECT_EQ(at_once.finish(), 0);
  EXPECT_FALSE(at_once.session().empty());
}

TEST(StandinContract, ListenerSetUpNeedsAnExistingHomeAndCreatesNoHome) {
  TempHome home;
  const fs::path gone = home.dir() / "gone";
  const std::string gone_text = platform::utf8_from_path(gone);
  // A zero lifetime stops a listener that wrongly sets up from listening for a minute.
  const auto result = run_tool(home, listen_args("agent"), {},
                               {{"QUILL_STANDIN_LIFETIME_MS", "0"},
                                {"HOME", gone_text},
                                {"USERPROFILE", gone_text},
                                {"NIB_HOME", platform::utf8_from_path(gone / ".nib")}});
  // Status 1, not 2: the command line is acceptable, it is the surroundings that do not allow the
  // work.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "quill: the home " + gone_text + " does not exist\n");
  EXPECT_FALSE(fs::exists(gone));
}

// A failed race test removes its home while the listener it started runs on; the listener must
// not bring the home back, wherever it is in its life.
struct HomeRemoval {
  const char* name;
  const char* fault;
  // Selects what the test waits for before it removes the home.
  bool after_setup;  // else while info.json is still due
};
// GoogleTest prints the parameter of a failed case through this operator; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const HomeRemoval& c) { return os << c.name; }

class StandinHomeRemoved : public testing::TestWithParam<HomeRemoval> {};

TEST_P(StandinHomeRemoved, ListenerEndsQuietlyAndCreatesNothing) {
  TempHome home;
  Listener listener(home, "agent", fault(GetParam().fault));
  if (GetParam().after_setup) {
    // Returns once info.json can be read, so the set-up is over and the listener is in its
    // polling.
    listener.session();
  } else {
    // Waits only for the agent's directory. The info_late fault holds info.json back for at least
    // 600 ms, which leaves time to remove the home in between.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.agent_dir("agent")); }));
  }
  platform::remove_tree(home.dir());
  ASSERT_FALSE(fs::exists(home.dir()));
  // Losing its home is a normal end for a listener: status 0 and no complaint. The directory is
  // looked for once more afterwards, because a last write could have brought it back.
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.err(), "");
  EXPECT_FALSE(fs::exists(home.dir()));
}

INSTANTIATE_TEST_SUITE_P(Moments, StandinHomeRemoved,
                         testing::Values(HomeRemoval{"while_starting", "info_late", false},
                                         HomeRemoval{"while_listening", "", true}),
                         CaseName());

// Milliseconds since the epoch on the system clock. A steady clock would not do here, because its
// zero point need not mean the same to another process.
long long wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The race's timing is judged by these lines, across processes: each names its moment, in
// the order the race makes them, on the wall clock that this process reads too.
// A listener slow to end after its last event (slow_end) shows the order of that event and
// stop's end on every run, not only when the two happen to come close.
TEST(StandinContract, EventsFileGetsOneLinePerTimedMomentOnTheWallClock) {
  TempHome home;
  const fs::path events = home.dir() / "events.log";
  const std::vector<EnvOverride> env{{"QUILL_STANDIN_EVENTS", platform::utf8_from_path(events)},
                                     {"QUILL_STANDIN_FAULT", "slow_end"}};
  const long long before = wall_clock_ms();
  Listener listener(home, "agent", env);
  const std::string session = listener.session();
  EXPECT_EQ(run_tool(home, {"send", "agent", "racesender"}, "body\n", env).exit_code, 0);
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
  // The listener ends before stop, which waits for that end.
  const std::vector<std::string> expected = {"send ended",       "hook-check started",
                                             "hook-check ended", "stop started",
                                             "listener ended",   "stop ended"};
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].first, expected[i]) << i;
  EXPECT_LE(before, lines.front().second);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].second, lines[i].second);
  EXPECT_LE(lines.back().second, after);
}

// ---- refusals ---------------------------------------------------------------------------------

// Everything the contract does not give a command is refused, before the command does anything:
// exit status 2 and one line naming the difference. In env values and messages "<home>" stands
// for the home and "<nib>" for the home joined with .nib.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<EnvOverride> env;
  // Written exactly as it stands. No line feed is added, because several rows test just that byte.
  std::string input;
  std::string message;           // without "quill: " and the line feed
  const char* launch = nullptr;  // POSIX: how launch_with starts the stand-in
};
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

// Puts the real paths in for the placeholders, so "<home>/counter" becomes a file in this test's
// home. The rows are made before any home exists and cannot hold the path themselves.
std::string with_home(std::string text, const TempHome& home) {
  const std::pair<std::string, std::string> places[] = {
      {"<home>", platform::utf8_from_path(home.dir())},
      {"<nib>", platform::utf8_from_path(home.dir() / ".nib")}};
  for (const auto& [place, value] : places) {
    for (auto at = text.find(place); at != std::string::npos; at = text.find(place, at)) {
      text.replace(at, place.size(), value);
      // Steps over the text just inserted, so the search goes on behind it and cannot match inside
      // the inserted path.
      at += value.size();
    }
  }
  return text;
}

class StandinRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(StandinRefusal, ExitsTwoWithOneLineNamingTheDifferenceAndTouchesNothing) {
  const RefusalCase& c = GetParam();
  TempHome home;
  // Should a listener take what it must refuse, it ends at once instead of listening on.
  std::vector<EnvOverride> env{{"QUILL_STANDIN_LIFETIME_MS", "0"}};
  for (const EnvOverride& change : c.env) {
    env.push_back(
        {change.name, change.value ? std::optional(with_home(*change.value, home)) : std::nullopt});
  }
  platform::Command command = tool_command(home, c.args, env);
  if (c.launch != nullptr) {
    if constexpr (on_windows) {
      GTEST_SKIP() << "a start state of POSIX";
    } else {
      command.args.insert(command.args.begin(), {c.launch, command.program});
      command.program = selftest::program_path("launch_with");
    }
  }
  platform::Child child = platform::Child::spawn(command);
  // A command that takes what it must refuse may run on (a lifetime beyond the largest one
  // lives long).
  const process_watch::EndAfterPatience end_after_patience(child.id());
  try {
    child.take_stdin()->write_all(c.input);
  } catch (const std::system_error&) {
    // Refused before its input was read: what follows tells.
  }
  const platform::Output result = child.wait_with_output();
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "quill: " + with_home(c.message, home) + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(home.dir() / ".nib"));
}

// The start shared by the messages about hook-check's payload; each row adds the difference it
// expects. The dots between the quotes are one character of the message itself.
const std::string hook_check_input_head =
    R"(hook-check: standard input is not exactly {"session_id":"…"}: )";
const std::string send_input_head =
    "send: standard input is not exactly the body and one line feed: ";
const std::vector<std::string> listen_agent = {
    "poll", "agent", "listen", "--setup", "--pulse-interval", "10"};
const std::vector<std::string> send_agent = {"send", "agent", "racesender"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StandinRefusal,
    testing::Values(
        // The command line.
        RefusalCase{"no_command", {}, {}, "", "no command given: poll, send, hook-check or stop"},
        RefusalCase{"unknown_command",
                    {"frobnicate"},
                    {},
                    "",
                    "unknown command 'frobnicate': poll, send, hook-check or stop"},
        RefusalCase{"listen_without_setup",
                    {"poll", "agent", "listen", "--pulse-interval", "10"},
                    {},
                    "",
                    "poll: the arguments are not exactly poll <label> listen --setup "
                    "--pulse-interval 10: there are 5, not 6"},
        RefusalCase{"listen_with_another_pulse",
                    {"poll", "agent", "listen", "--setup", "--pulse-interval", "20"},
                    {},
                    "",
                    "poll: the arguments are not exactly poll <label> listen --setup "
                    "--pulse-interval 10: argument 6 is '20', not '10'"},
        RefusalCase{"send_from_another_sender",
                    {"send", "agent", "tester"},
                    {},
                    "body\n",
                    "send: the arguments are not exactly send <label> racesender: argument 3 is "
                    "'tester', not 'racesender'"},
        RefusalCase{"hook_check_with_an_argument",
                    {"hook-check", "agent"},
                    {{"QUILL_SESSION_ID", "sess-1"}},
                    R"({"session_id":"sess-1"})",
                    "hook-check: the arguments are not exactly hook-check: there are 2, not 1"},
        RefusalCase{"stop_without_label",
                    {"stop"},
                    {},
                    "",
                    "stop: the arguments are not exactly stop <label>: there are 1, not 2"},
        // Labels that are no name of their own below the agents' directory.
        RefusalCase{"label_dot",
                    {"poll", ".", "listen", "--setup", "--pulse-interval", "10"},
                    {},
                    "",
                    "poll: the label '.' is refused: it is a path step of its own"},
        RefusalCase{"label_dot_dot",
                    {"stop", ".."},
                    {},
                    "",
                    "stop: the label '..' is refused: it is a path step of its own"},
        RefusalCase{"label_hidden",
                    {"send", ".agent", "racesender"},
                    {},
                    "body\n",
                    "send: the label '.agent' is refused: it starts with '.'"},
        RefusalCase{"label_with_a_slash",
                    {"poll", "in/out", "listen", "--setup", "--pulse-interval", "10"},
                    {},
                    "",
                    "poll: the label 'in/out' is refused: it holds '/': a label is letters, "
                    "digits, '_', '-' and '.'"},
        RefusalCase{
            "label_empty", {"stop", ""}, {}, "", "stop: the label '' is refused: it is empty"},
        // The home.
        RefusalCase{"home_unset",
                    {"stop", "agent"},
                    {{"HOME", std::nullopt}},
                    "",
                    "stop: HOME does not name the home: it is not set"},
        RefusalCase{"user_profile_unset",
                    listen_agent,
                    {{"USERPROFILE", std::nullopt}},
                    "",
                    "poll: USERPROFILE is not exactly HOME, '<home>': it is not set"},
        RefusalCase{"user_profile_elsewhere",
                    listen_agent,
                    {{"USERPROFILE", "<home>/profile"}},
                    "",
                    "poll: USERPROFILE is not exactly HOME, '<home>': it is '<home>/profile'"},
        RefusalCase{"nib_home_unset",
                    send_agent,
                    {{"NIB_HOME", std::nullopt}},
                    "body\n",
                    "send: NIB_HOME is not exactly the home joined with .nib, '<nib>': it is not "
                    "set"},
        RefusalCase{"nib_home_elsewhere",
                    listen_agent,
                    {{"NIB_HOME", "<home>/nib"}},
                    "",
                    "poll: NIB_HOME is not exactly the home joined with .nib, '<nib>': it is "
                    "'<home>/nib'"},
        // hook-check's session.
        RefusalCase{"session_variable_unset",
                    {"hook-check"},
                    {},
                    R"({"session_id":"sess-1"})",
                    "hook-check: QUILL_SESSION_ID is not set"},
        RefusalCase{"payload_ends_with_a_line_feed",
                    {"hook-check"},
                    {{"QUILL_SESSION_ID", "sess-1"}},
                    "{\"session_id\":\"sess-1\"}\n",
                    hook_check_input_head + "it ends with a line feed"},
        RefusalCase{"payload_names_another_session",
                    {"hook-check"},
                    {{"QUILL_SESSION_ID", "sess-1"}},
                    R"({"session_id":"sess-2"})",
                    hook_check_input_head + "its id 'sess-2' is not QUILL_SESSION_ID 'sess-1'"},
        RefusalCase{"payload_with_the_id_escaped",
                    {"hook-check"},
                    {{"QUILL_SESSION_ID", R"(se"ss)"}},
                    R"({"session_id":"se\"ss"})",
                    hook_check_input_head + R"(its id 'se\"ss' is not QUILL_SESSION_ID 'se"ss')"},
        RefusalCase{"payload_spaced",
                    {"hook-check"},
                    {{"QUILL_SESSION_ID", "sess-1"}},
                    R"({ "session_id": "sess-1" })",
                    hook_check_input_head + R"(it is '{ "session_id": "sess-1" }')"},
        RefusalCase{"payload_empty",
                    {"hook-check"},
                    {{"QUILL_SESSION_ID", "sess-1"}},
                    "",
                    hook_check_input_head + "it is empty"},
        // send's body.
        RefusalCase{"body_without_a_line_feed",
                    send_agent,
                    {},
                    "body",
                    send_input_head + "it does not end with a line feed"},
        RefusalCase{"body_ended_by_cr_lf",
                    send_agent,
                    {},
                    "body\r\n",
                    send_input_head + "it ends with a carriage return and a line feed"},
        RefusalCase{"body_only_cr_lf",
                    send_agent,
                    {},
                    "\r\n",
                    send_input_head + "it ends with a carriage return and a line feed"},
        RefusalCase{"body_of_two_lines",
                    send_agent,
                    {},
                    "one\ntwo\n",
                    send_input_head + "it holds 2 line feeds"},
        RefusalCase{"body_missing", send_agent, {}, "", send_input_head + "it is empty"},
        RefusalCase{"stop_with_input",
                    {"stop", "agent"},
                    {},
                    "x\n",
                    R"(stop: standard input is not empty: it is 'x\n')"},
        // The stand-in's own variables.
        RefusalCase{"unknown_fault",
                    {"stop", "agent"},
                    {{"QUILL_STANDIN_FAULT", "bogus"}},
                    "",
                    "unknown QUILL_STANDIN_FAULT value 'bogus'"},
        // The racy fault's delay and gap, read by the commands that use them.
        RefusalCase{"race_delay_beyond_the_largest",
                    listen_agent,
                    {{"QUILL_STANDIN_FAULT", "racy"}, {"QUILL_STANDIN_RACE_MS", "60001"}},
                    "",
                    "QUILL_STANDIN_RACE_MS must be a count of milliseconds from 0 to 60000"},
        RefusalCase{"race_gap_not_a_number",
                    {"hook-check"},
                    {{"QUILL_SESSION_ID", "sess-1"},
                     {"QUILL_STANDIN_FAULT", "racy"},
                     {"QUILL_STANDIN_RACE_GAP_MS", "-1"}},
                    R"({"session_id":"sess-1"})",
                    "QUILL_STANDIN_RACE_GAP_MS must be a count of milliseconds from 0 to 60000"},
        RefusalCase{"lifetime_not_a_number",
                    listen_agent,
                    {{"QUILL_STANDIN_LIFETIME_MS", "soon"}},
                    "",
                    "QUILL_STANDIN_LIFETIME_MS must be a count of milliseconds from 0 to "
                    "86400000"},
        RefusalCase{"lifetime_negative",
                    listen_agent,
                    {{"QUILL_STANDIN_LIFETIME_MS", "-1"}},
                    "",
                    "QUILL_STANDIN_LIFETIME_MS must be a count of milliseconds from 0 to "
                    "86400000"},
        // One more than the longest: a listener that took it would live a day, until the
        // test's patience ends it (one whose count wrapped round would end at once).
        RefusalCase{"lifetime_beyond_a_day",
                    listen_agent,
                    {{"QUILL_STANDIN_LIFETIME_MS", "86400001"}},
                    "",
                    "QUILL_STANDIN_LIFETIME_MS must be a count of milliseconds from 0 to "
                    "86400000"},
        RefusalCase{"share_of_an_unknown_fault",
                    listen_agent,
                    {{"QUILL_STANDIN_FAULT_SHARE", "both:2,bogus:3"},
                     {"QUILL_STANDIN_FAULT_COUNTER", "<home>/counter"}},
                    "",
                    "QUILL_STANDIN_FAULT_SHARE: 'bogus:3' is not FAULT:EVERY with a known fault "
                    "and a count from 1"},
        RefusalCase{"share_every_zero",
                    listen_agent,
                    {{"QUILL_STANDIN_FAULT_SHARE", "both:0"},
                     {"QUILL_STANDIN_FAULT_COUNTER", "<home>/counter"}},
                    "",
                    "QUILL_STANDIN_FAULT_SHARE: 'both:0' is not FAULT:EVERY with a known fault "
                    "and a count from 1"},
        RefusalCase{"share_every_beyond_a_count",
                    listen_agent,
                    {{"QUILL_STANDIN_FAULT_SHARE", "both:18446744073709551616"},
                     {"QUILL_STANDIN_FAULT_COUNTER", "<home>/counter"}},
                    "",
                    "QUILL_STANDIN_FAULT_SHARE: 'both:18446744073709551616' is not FAULT:EVERY "
                    "with a known fault and a count from 1"},
        RefusalCase{"share_without_counter",
                    listen_agent,
                    {{"QUILL_STANDIN_FAULT_SHARE", "both:2"}},
                    "",
                    "QUILL_STANDIN_FAULT_SHARE needs QUILL_STANDIN_FAULT_COUNTER"},
        RefusalCase{"share_and_fixed_fault",
                    send_agent,
                    {{"QUILL_STANDIN_FAULT_SHARE", "both:2"},
                     {"QUILL_STANDIN_FAULT_COUNTER", "<home>/counter"},
                     {"QUILL_STANDIN_FAULT", "nobody_delivers"}},
                    "body\n",
                    "QUILL_STANDIN_FAULT and QUILL_STANDIN_FAULT_SHARE exclude each other"},
        // What a child starts with on POSIX.
        RefusalCase{"started_with_sigint_ignored",
                    listen_agent,
                    {},
                    "",
                    "started with SIGINT ignored: a child starts with every signal at its default "
                    "action",
                    "ignore-SIGINT"},
        RefusalCase{"started_with_sigusr1_blocked",
                    listen_agent,
                    {},
                    "",
                    "started with SIGUSR1 blocked: a child starts with an empty signal mask",
                    "block-SIGUSR1"},
        RefusalCase{"started_with_a_descriptor_open",
                    listen_agent,
                    {},
                    "",
                    "started with descriptor 3 open (/dev/null): a child starts with descriptors "
                    "0, 1 and 2 only",
                    "open-fd"}),
    CaseName());

// ---- exactly once under contention --------------------------------------------------------

// Sends `message_count` bodies in a row while the listener and two hook-check loops race to
// claim them; each body must surface exactly once across every output.
void expect_each_body_exactly_once(int message_count) {
  TempHome home;
  Listener listener(home, "agent");
  const std::string session = listener.session();

  std::atomic<bool> sending{true};
  // Guards both hook_output and failures, which the two loops share.
  std::mutex hook_lock;
  std::string hook_output;
  std::string failures;
  const auto hook_loop = [&] {
    bool last_round = false;
    while (!last_round) {
      // The flag is read before the hook-check, not after it. A loop that sees the end of sending
      // therefore makes one more full round, which can still pick up the last body.
      last_round = !sending.load();
      try {
        const auto result = hook_check(home, session);
        // Taken only after the command has finished, so the two loops really run their hook-checks
        // at the same time. Holding it longer would remove the contention this test is about.
        std::lock_guard guard(hook_lock);
        hook_output += result.out;
        if (result.exit_code != 0) {
          failures += "hook-check exit " + std::to_string(result.exit_code) + "\n";
        }
      } catch (const std::system_error& error) {
        std::lock_guard guard(hook_lock);
        // The exception is turned into text because one that left a thread would terminate the
        // whole test program.
        failures += std::string(error.what()) + "\n";
      }
    }
  };
  {
    // Declared after the threads, so on every way out of this block (a throwing send
    // included) the loops learn that sending is over before the threads are joined.
    struct EndOfSending {
      // Refers to the shared flag; its destructor clears it and so lets both loops finish.
      std::atomic<bool>& flag;
      ~EndOfSending() { flag = false; }
    };
    std::jthread hook_a(hook_loop);
    std::jthread hook_b(hook_loop);
    const EndOfSending end_of_sending{sending};
    for (int i = 0; i < message_count; ++i) {
      // The "-end" keeps the bodies apart in the count: without it, "race-body-1" would also be
      // found in "race-body-10".
      send(home, "agent", "race-body-" + std::to_string(i) + "-end");
    }
  }
  // The hook loops are joined by now, so the listener is the last one that can deliver. The stop
  // lets it finish before the outputs are compared.
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  ASSERT_EQ(listener.finish(), 0);
  EXPECT_EQ(failures, "");

  // Read without the lock, as the threads that wrote to it have ended. Which path delivered a body
  // does not matter, so the outputs are simply joined.
  const std::string all = listener.out() + hook_output;
  for (int i = 0; i < message_count; ++i) {
    const std::string body = "race-body-" + std::to_string(i) + "-end\n";
    EXPECT_EQ(count_of(all, body), 1u)
        << body << "stream: " << listener.out() << "hook: " << hook_output;
  }
  // As many lines as messages: this catches an extra or broken line that holds none of the known
  // bodies.
  EXPECT_EQ(count_of(all, "\n"), static_cast<std::size_t>(message_count));
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

TEST(StandinRace, EveryBodyIsDeliveredExactlyOnceAcrossAllPaths) {
  // 6 messages for a quick run; the test below sends 60 and so gives the three claimants ten times
  // as many chances to collide.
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

// The checks follow the life of one message: what the stream shows, what hook-check gets, what is
// left, what the stop brings out, and what a working hook-check finds at the very end.
TEST_P(StandinDelivery, EachPathDeliversWhatTheFaultSays) {
  const Delivery& c = GetParam();
  TempHome home;
  Listener listener(home, "agent", fault(c.name));
  const std::string session = listener.session();
  // send runs without the fault, so the message is stored in each case and the differences come
  // from the listener and hook-check.
  send(home, "agent", c.body);
  // Waiting here puts the listener ahead of hook-check. Without it the two would race and the
  // expected output could not be fixed.
  if (*c.shown != '\0') {
    ASSERT_TRUE(listener.shows(c.shown)) << listener.out();
  }
  const auto hooked = hook_check(home, session, fault(c.name));
  EXPECT_EQ(hooked.exit_code, 0);
  EXPECT_EQ(hooked.out, c.hooked);
  // A lower bound, because only the amount matters. For most rows it is 0 and does not restrict
  // anything.
  EXPECT_GE(hooked.err.size(), c.hook_err_min);
  if (*c.shown == '\0') {
    // Many pulses pass here; a listener that delivered on a pulse would have shown the body.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.out(), "");
  }
  // Counted before the stop, because the stop can still deliver: under hold_until_stop one message
  // is pending here and none afterwards.
  EXPECT_EQ(home.pending_count("agent"), c.left_pending);

  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), c.stream);
  // Runs without the fault to fetch what was left. For "none" it brings out the body, which proves
  // that the message was kept and not lost.
  EXPECT_EQ(hook_check(home, session).out, c.left);
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

// 1,048,576 bytes, more than a pipe usually holds. hook-check can finish such a write only while
// somebody reads its standard error.
constexpr std::size_t mebibyte = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Faults, StandinDelivery,
    testing::Values(
        // The listener shows the body without claiming it, so hook-check delivers it too.
        Delivery{"both", "doubled body", "doubled body\n", "doubled body\n", 0, 0, "doubled body\n",
                 ""},
        // Nobody delivers, and the message waits for a deliverer that works.
        Delivery{"nobody_delivers", "undelivered body", "", "", 0, 1, "", "undelivered body\n"},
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

// ---- the racy fault ---------------------------------------------------------------------------

// The listener delivers a message its delay after send stored it; hook-check prints what is
// pending and takes it only after its gap. Each case is timed with margins of a second or more
// so that its outcome is certain, however slowly the commands start: the listener's delivery
// falls into hook-check's gap (both paths print the body), after hook-check took the message
// (only hook-check prints it), or before hook-check reads (only the listener prints it).
struct RacyCase {
  const char* name;
  const char* delay_ms;
  const char* gap_ms;
  std::chrono::milliseconds before_hook_check;  // after send returned
  bool stream_delivers;
  bool hook_delivers;
};
std::ostream& operator<<(std::ostream& os, const RacyCase& c) { return os << c.name; }

class StandinRacy : public testing::TestWithParam<RacyCase> {};

TEST_P(StandinRacy, DeliversTwiceOnlyWhenTheListenerFallsIntoHookChecksGap) {
  const RacyCase& c = GetParam();
  TempHome home;
  const std::vector<EnvOverride> racy = {{"QUILL_STANDIN_FAULT", "racy"},
                                         {"QUILL_STANDIN_RACE_MS", c.delay_ms},
                                         {"QUILL_STANDIN_RACE_GAP_MS", c.gap_ms}};
  Listener listener(home, "agent", racy);
  const std::string session = listener.session();
  const auto sent_at = std::chrono::steady_clock::now();
  send(home, "agent", "raced body");
  std::this_thread::sleep_for(c.before_hook_check);
  const auto hooked = hook_check(home, session, racy);
  EXPECT_EQ(hooked.exit_code, 0) << hooked.err;
  EXPECT_EQ(hooked.out, c.hook_delivers ? "raced body\n" : "");
  // Past the listener's delay with room to spare, so that a delivery it was to make is made.
  std::this_thread::sleep_until(sent_at + std::chrono::milliseconds(std::stoi(c.delay_ms)) + 1s);
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), c.stream_delivers ? "raced body\n" : "");
  EXPECT_EQ(home.pending_count("agent"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Timings, StandinRacy,
                         testing::Values(RacyCase{"listener_within_the_gap_doubles", "1000", "3000",
                                                  0ms, true, true},
                                         RacyCase{"delay_far_beyond_the_gap_never_doubles", "2500",
                                                  "0", 0ms, false, true},
                                         RacyCase{"listener_before_hook_check_delivers_alone", "0",
                                                  "3000", 1500ms, true, false}),
                         CaseName());

TEST(StandinFault, SendFailsComplainsInUtf8ExitsOneAndStoresNothing) {
  TempHome home;
  // No listener is running, so a message stored by mistake would still be pending and would show
  // in both checks at the end.
  const std::string session = idle_agent(home, "agent");
  const auto result =
      run_tool(home, {"send", "agent", "racesender"}, "refused body\n", fault("send_fails"));
  EXPECT_EQ(result.exit_code, 1);
  // Spelt in bytes: the text must reach the pipe as UTF-8 on every platform.
  EXPECT_EQ(result.err,
            "quill: send refused (fault send_fails): "
            "\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac\n");
  EXPECT_EQ(home.pending_count("agent"), 0u);
  // Asked a second way: a working hook-check has nothing to deliver either.
  EXPECT_EQ(hook_check(home, session).out, "");
}

// Faults under which hook-check delivers nothing, with the exit status it gives while doing so.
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
  // The fault applies to this one call; the set-up and the send before it ran without one.
  const auto withheld = hook_check(home, session, fault(GetParam().name));
  EXPECT_EQ(withheld.exit_code, GetParam().exit_code);
  EXPECT_EQ(withheld.out, "");
  // The same message now comes out, so the faulty call neither delivered nor claimed it.
  EXPECT_EQ(hook_check(home, session).out, "withheld body\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, StandinWithholdingHook,
                         testing::Values(WithholdingHook{"nobody_delivers", 0},
                                         WithholdingHook{"hook_exit3", 3},
                                         WithholdingHook{"invalid_utf8", 0},
                                         WithholdingHook{"hold_until_stop", 0}),
                         CaseName());

TEST(StandinFault, InfoLateWritesInfoJsonNoSoonerThan600Ms) {
  TempHome home;
  // Taken before the process starts, so the time the start needs can only lengthen the measured
  // span. A slow machine cannot make the 600 ms check fail by mistake.
  const auto started = std::chrono::steady_clock::now();
  Listener listener(home, "agent", fault("info_late"));
  ASSERT_TRUE(eventually([&] { return fs::exists(home.info_path("agent")); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_FALSE(listener.session().empty());
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
}

// Counted from the listener's creation, which comes after the moment taken here: whatever the
// start takes, info.json comes no sooner. (The race test shows it comes in time.)
TEST(StandinFault, Info400msWritesInfoJsonNoSoonerThan400MsAfterTheStart) {
  TempHome home;
  const auto started = std::chrono::steady_clock::now();
  Listener listener(home, "agent", fault("info_400ms"));
  ASSERT_TRUE(eventually([&] { return fs::exists(home.info_path("agent")); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_FALSE(listener.session().empty());
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
}

// Opened in binary mode so that the bytes arrive unchanged on Windows too. A missing file gives
// nullopt, an empty one an empty string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text that is not JSON gives a discarded value instead of an exception. It is neither object nor
// array, so the checks on it fail in the normal way.
nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// info.json as a set-up under the fault leaves it, checked on its bytes.
struct InfoShape {
  const char* name;  // the fault
  // A plain function pointer, which the lambdas below can fill because they capture nothing. An
  // ASSERT inside such a check leaves only the check, not the test.
  void (*expect)(const std::string& text);
};
std::ostream& operator<<(std::ostream& os, const InfoShape& c) { return os << c.name; }

class StandinInfoShape : public testing::TestWithParam<InfoShape> {};

TEST_P(StandinInfoShape, SetUpWritesIt) {
  TempHome home;
  // The listener ends at once, so the file is in its final state when it is read.
  set_up_agent(home, "agent", fault(GetParam().name));
  const auto text = read_text(home.info_path("agent"));
  // Without the file there is nothing to check, and the next line would read an empty optional.
  ASSERT_TRUE(text.has_value());
  GetParam().expect(*text);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StandinInfoShape,
    testing::Values(InfoShape{"session_not_string",
                              [](const std::string& text) {
                                const auto value = parsed(text);
                                // Comes before the look-up, because indexing a value that is no
                                // object would throw.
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
                                // The id can still be found in the text. A reader that searches
                                // for it instead of parsing would be fooled, and the fault is
                                // there to show that.
                                EXPECT_NE(text.find("sess-"), std::string::npos) << text;
                              }},
                    // A whole object with a string session id, and then a word.
                    InfoShape{"info_trailing_text",
                              [](const std::string& text) {
                                constexpr std::string_view tail = " trailing";
                                EXPECT_FALSE(nlohmann::json::accept(text)) << text;
                                ASSERT_TRUE(text.ends_with(tail)) << text;
                                // Without the 9 characters of the tail, the rest has to parse as
                                // an ordinary info.json. So the text behind the object is the one
                                // thing wrong with the file.
                                const auto value =
                                    parsed(text.substr(0, text.size() - tail.size()));
                                ASSERT_TRUE(value.is_object()) << text;
                                EXPECT_TRUE(value["session_id"].is_string()) << text;
                              }}),
    CaseName());

TEST(StandinFault, InfoDirPutsADirectoryWhereInfoJsonBelongsAndListensOn) {
  TempHome home;
  Listener listener(home, "agent", fault("info_dir"));
  // Listener::session() cannot be used here: it waits for an info.json that parses, and a
  // directory does not.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(home.info_path("agent")); }));
  // send finds the agent by its label, so delivery works although no session id can be read.
  send(home, "agent", "listened body");
  ASSERT_TRUE(listener.shows("listened body\n")) << listener.out();
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), "listened body\n");
  // Still a directory after the listener has ended, so it was not replaced along the way.
  EXPECT_TRUE(fs::is_directory(home.info_path("agent")));
}

// The listener writes 32 KiB to standard error first, then listens as usual.
TEST(StandinFault, ListenStderr32kWritesThatMuchToStandardErrorAndListens) {
  TempHome home;
  Listener listener(home, "agent", fault("listen_stderr_32k"));
  // The output is read by a thread of its own from the start, so the listener can get through its
  // 32 KiB and go on to write info.json.
  listener.session();
  send(home, "agent", "served body");
  ASSERT_TRUE(listener.shows("served body\n")) << listener.out();
  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(listener.out(), "served body\n");
  const std::string err = listener.err();
  // Exactly 32,768 bytes, made of nothing but E and line feeds, so no other message is mixed in.
  EXPECT_EQ(err.size(), 32u * 1024u);
  EXPECT_EQ(err.find_first_not_of("E\n"), std::string::npos);
}

// stop returns as soon as it has asked; the listener goes on for 3 s, then ends by itself.
TEST(StandinFault, SlowStopEndsTheListenerThreeSecondsAfterStopReturned) {
  TempHome home;
  const fs::path events = home.dir() / "events.log";
  std::vector<EnvOverride> env = fault("slow_stop");
  // The times come from the events file, where each process notes its own end; watching from
  // outside would add the delay of the polling.
  env.push_back({"QUILL_STANDIN_EVENTS", platform::utf8_from_path(events)});
  Listener listener(home, "agent", env);
  listener.session();
  // stop gets the same environment as the listener, both for the fault and for its line in the
  // events file.
  EXPECT_EQ(run_tool(home, {"stop", "agent"}, {}, env).exit_code, 0);
  // The patience of 10 s leaves enough room for the 3 s the listener goes on.
  EXPECT_EQ(listener.finish(), 0);
  std::ifstream in(events, std::ios::binary);
  std::map<std::string, long long> moments;
  for (std::string line; std::getline(in, line);) {
    // Each line is a name and a time, parted at the last blank. The map keeps the last time seen
    // for a name.
    const auto space = line.rfind(' ');
    moments[line.substr(0, space)] = std::stoll(line.substr(space + 1));
  }
  // Needed before the subtraction: looking up a missing name in the map would quietly give 0.
  ASSERT_TRUE(moments.count("stop ended") == 1 && moments.count("listener ended") == 1);
  // Timed on a monotonic clock, recorded on the wall clock: the two may part a little.
  EXPECT_GE(moments["listener ended"] - moments["stop ended"], 3000 - 100);
}

TEST(StandinFault, IgnoreStopDeliversButOutlivesStopWhichReturnsAnyway) {
  TempHome home;
  Listener listener(home, "agent", fault("ignore_stop"));
  listener.session();
  send(home, "agent", "delivered body");
  ASSERT_TRUE(listener.shows("delivered body\n"));
  // This stop runs without the fault in its environment; it is the listener alone that does not
  // react.
  const auto stopped = stop(home, "agent");
  // stop does not wait for ever: it gives up, says so on standard error and returns 1.
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err, "");
  EXPECT_TRUE(listener.running());
  // finish() would use up its patience here and record a failure. The kill also joins the readers,
  // so the comparison below sees the whole output.
  listener.kill();
  EXPECT_EQ(listener.out(), "delivered body\n");
}

// The id goes verbatim into both places; the same id JSON-escaped in the input is refused.
TEST(StandinFault, QuotedSessionDeliversForTheVerbatimIdInPayloadAndVariable) {
  TempHome home;
  Listener listener(home, "agent", fault("quoted_session"));
  const std::string session = listener.session();
  // The id must hold a quote and a backslash, the two characters JSON has to escape. Without them
  // the escaped and the verbatim form would be the same and the test would prove nothing.
  ASSERT_NE(session.find('"'), std::string::npos) << session;
  ASSERT_NE(session.find('\\'), std::string::npos) << session;
  send(home, "agent", "quoted body");

  // dump() adds the quotes and the escapes, which gives the payload a correct JSON writer would
  // produce.
  const std::string escaped = "{\"session_id\":" + nlohmann::json(session).dump() + "}";
  const auto refused =
      run_tool(home, {"hook-check"}, escaped,
               {{"QUILL_STANDIN_FAULT", "quoted_session"}, {"QUILL_SESSION_ID", session}});
  // Refused with status 2 like any payload outside the contract, and the message stays pending, as
  // the next hook-check shows.
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(hook_check(home, session, fault("quoted_session")).out, "quoted body\n");

  EXPECT_EQ(stop(home, "agent").exit_code, 0);
  EXPECT_EQ(listener.finish(), 0);
  // Under this fault the listener leaves the message alone, so hook-check was the one path that
  // delivered it.
  EXPECT_EQ(listener.out(), "");
}

// ---- faults in a share of runs -------------------------------------------------------------

// Six runs under one share: each listener draws its fault in turn, the first named rule wins
// where two apply, and send and hook-check of an agent follow the fault its listener drew.
TEST(StandinFaultShare, ListenersDrawInTurnAndTheAgentsCommandsFollow) {
  TempHome home;
  // Turns out to be a directory that holds one entry per draw; it is listed at the end.
  const fs::path counter = home.dir() / "counter";
  const std::vector<EnvOverride> share = {
      {"QUILL_STANDIN_FAULT_SHARE", "send_fails:2,hook_exit3:3"},
      {"QUILL_STANDIN_FAULT_COUNTER", platform::utf8_from_path(counter)}};
  struct Expected {
    int send_exit;
    int hook_exit;
  };
  // send_fails applies to every 2nd draw and hook_exit3 to every 3rd. Draws 1 and 5 match neither,
  // 2 and 4 give send_fails, and 3 gives hook_exit3. Draw 6 matches both, and send_fails wins
  // because it is named first.
  const Expected runs[] = {{0, 0}, {1, 0}, {0, 3}, {1, 0}, {0, 0}, {1, 0}};
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    // A new label for each run, so that each agent keeps the fault its own listener drew.
    const std::string label = "agent" + std::to_string(i + 1);
    // The set-up is the step that draws. It has to come first, since send and hook-check look up
    // what this agent got.
    set_up_agent(home, label, share);
    const auto sent = run_tool(home, {"send", label, "racesender"}, "body\n", share);
    EXPECT_EQ(sent.exit_code, runs[i].send_exit) << label << ": " << sent.err;
    const auto hook = hook_check(home, session_of(home, label), share);
    EXPECT_EQ(hook.exit_code, runs[i].hook_exit) << label;
    // The body comes out only if it was stored and hook-check is not the failing part. In run 2
    // the send fails, so hook-check succeeds with nothing to print.
    EXPECT_EQ(hook.out, runs[i].send_exit == 0 && runs[i].hook_exit == 0 ? "body\n" : "") << label;
  }
  std::vector<std::string> taken;
  for (const auto& entry : fs::directory_iterator(counter)) {
    taken.push_back(platform::utf8_from_path(entry.path().filename()));
  }
  // The order of a directory listing is not specified. Sorting as text is enough, as the names are
  // single digits.
  std::sort(taken.begin(), taken.end());
  // Six entries after eighteen commands: the sends and hook-checks did not draw, and no number was
  // skipped or used twice.
  EXPECT_EQ(taken, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// The period of a share from 1, every listener, to the largest count, none of the first ones;
// 0 and one more than the largest are refused (StandinRefusal).
TEST(StandinFaultShare, EveryRunsFromOneToTheLargestCount) {
  TempHome home;
  const std::pair<const char*, int> cases[] = {{"send_fails:1", 1},
                                               {"send_fails:18446744073709551615", 0}};
  int agent = 0;
  for (const auto& [share_text, send_exit] : cases) {
    const std::vector<EnvOverride> share = {
        {"QUILL_STANDIN_FAULT_SHARE", share_text},
        {"QUILL_STANDIN_FAULT_COUNTER",
         platform::utf8_from_path(home.dir() / ("counter" + std::to_string(agent)))}};
    const std::string label = "agent" + std::to_string(++agent);
    set_up_agent(home, label, share);
    const auto sent = run_tool(home, {"send", label, "racesender"}, "body\n", share);
    EXPECT_EQ(sent.exit_code, send_exit) << share_text << ": " << sent.err;
  }
}

}  // namespace
