#include "probe_run.hpp"

#include <utility>

#include "runner/protocol.hpp"
#include "timeline.hpp"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// What a reader thread has read so far; guarded by the RunSignal's mutex.
struct Collected {
  std::string text;
  bool done = false;
};

// Held by shared_ptr in run_once and in the reader threads, so a detached reader can go on
// appending after run_once has returned.
struct RunState {
  std::shared_ptr<RunSignal> signal;
  Collected out;
  Collected err;
};

void read_to_end(platform::PipeReader& pipe, RunState& state, Collected& collected) {
  char buffer[16384];
  for (;;) {
    // The read blocks outside the lock, so a silent probe does not keep other runs from the shared
    // mutex.
    std::size_t got = 0;
    try {
      got = pipe.read(buffer, sizeof buffer);
    } catch (const std::system_error&) {
      got = 0;  // a pipe that fails is at its end for the soak
    }
    const std::lock_guard<std::mutex> lock(state.signal->mutex);
    if (got == 0) {
      collected.done = true;
      // Runs going at the same time may wait on this one condition variable, so all are woken and
      // each checks its own outputs.
      state.signal->changed.notify_all();
      return;
    }
    collected.text.append(buffer, got);
  }
}

std::optional<platform::NativeThread> start_reader(std::optional<platform::PipeReader> pipe,
                                                   const std::shared_ptr<RunState>& state,
                                                   Collected RunState::*which) {
  // Without a pipe there is nothing to wait for: the output counts as ended, or run_once would
  // wait out its whole limit.
  if (!pipe) {
    const std::lock_guard<std::mutex> lock(state->signal->mutex);
    (state.get()->*which).done = true;
    return std::nullopt;
  }
  // The thread's function owns the pipe through this pointer, which keeps it open for as long as
  // the reader runs.
  auto shared_pipe = std::make_shared<platform::PipeReader>(std::move(*pipe));
  auto thread = platform::start_thread(
      [shared_pipe, state, which] { read_to_end(*shared_pipe, *state, state.get()->*which); }, 0,
      "soak-reader");
  if (!thread) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "start a thread to read the probe's output");
  }
  return thread;
}

// The soak's own arguments first, then the user's.
platform::Command probe_command(const Probe& probe, bool listing) {
  namespace protocol = runner::protocol;
  platform::Command command;
  command.program = probe.program;
  command.args.assign(protocol::json_events_args.begin(), protocol::json_events_args.end());
  if (listing) command.args.emplace_back(protocol::list_arg);
  command.args.insert(command.args.end(), probe.args.begin(), probe.args.end());
  command.env = {{protocol::unstable_gate, "1"}};
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  command.own_group = true;
  command.end_request_variable = protocol::end_request_variable;
  return command;
}

// Asks the probe to end, so that it takes along what it started and its home, then kills its
// group, which holds whatever did not end within `grace`.
void end_group(platform::Child& child, std::chrono::milliseconds grace) {
  try {
    child.ask_to_end();
    (void)child.wait_for(grace);
  } catch (const std::system_error&) {
    // Killed all the same.
  }
  child.kill_group();
}

}  // namespace

// A probe takes a fraction of a second to end when asked, even under a busy Wine.
std::chrono::milliseconds end_grace(bool console_closing) {
  return console_closing ? std::chrono::seconds(1) : std::chrono::seconds(5);
}

platform::Command run_command(const Probe& probe) { return probe_command(probe, false); }

platform::Command listing_command(const Probe& probe) { return probe_command(probe, true); }

RunOutput run_once(const platform::Command& command, std::chrono::milliseconds limit,
                   const std::shared_ptr<RunSignal>& signal) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  platform::Child child = platform::Child::spawn(command);
  const auto state = std::make_shared<RunState>();
  state->signal = signal;
  std::optional<platform::NativeThread> out_reader;
  std::optional<platform::NativeThread> err_reader;
  try {
    out_reader = start_reader(child.take_stdout(), state, &RunState::out);
    err_reader = start_reader(child.take_stderr(), state, &RunState::err);
  } catch (...) {
    child.kill_group();
    throw;
  }

  RunOutput result;
  const auto outputs_ended = [&] { return state->out.done && state->err.done; };
  bool in_time = false;
  std::chrono::milliseconds grace{};
  {
    std::unique_lock<std::mutex> lock(signal->mutex);
    in_time = signal->changed.wait_until(lock, deadline,
                                         [&] { return outputs_ended() || signal->end_runs; });
    result.ended_by_soak = signal->end_runs && !outputs_ended();
    in_time = in_time && !result.ended_by_soak;
    grace = signal->grace;
  }
  if (in_time) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    result.end.exit_code = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    result.end.signal = child.end_signal();
  }
  if (!result.end.exit_code) {
    end_group(child, grace);
    result.end.timed_out = !result.ended_by_soak;
    std::unique_lock<std::mutex> lock(signal->mutex);
    signal->changed.wait_for(lock, std::chrono::seconds(10), outputs_ended);
  }
  result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  bool readers_done = false;
  {
    const std::lock_guard<std::mutex> lock(signal->mutex);
    readers_done = outputs_ended();
    result.out = state->out.text;
    result.err = state->err.text;
  }
  // A reader still waiting on a pipe held open outside the group keeps what it needs alive.
  for (auto* reader : {&out_reader, &err_reader}) {
    if (!*reader) continue;
    if (readers_done) {
      (*reader)->join();
    } else {
      (*reader)->detach();
    }
  }
  result.timeline = take_run_timeline(command);
  return result;
}

}  // namespace soak
