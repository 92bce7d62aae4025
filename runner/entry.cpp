// The runner's entry: the whole life of a test program, from its arguments to its exit status.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "abnormal_end.hpp"
#include "capture.hpp"
#include "execution.hpp"
#include "options.hpp"
#include "panic.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/signal_end.hpp"
#include "runner/protocol.hpp"
#include "runner/runner.hpp"
#include "selection.hpp"
#include "terminal.hpp"
#include "writers.hpp"

namespace runner {
namespace {

constexpr int success_exit = 0;

// Tables are registered in any order; every list the runner shows is in name order. The table
// is read-only: one in name order already is used as it is, any other through a sorted copy
// kept in `sorted`.
std::span<const TestDescriptor> in_name_order(std::span<const TestDescriptor> table,
                                              std::vector<TestDescriptor>& sorted) {
  const auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  if (std::is_sorted(table.begin(), table.end(), by_name)) return table;
  sorted.assign(table.begin(), table.end());
  std::stable_sort(sorted.begin(), sorted.end(), by_name);
  return sorted;
}

int fail_with_error_line(const std::string& line) {
  platform::write_stderr(line + "\n");
  return failure_exit_status;
}

// How the program ends: its exit status, and whether it must end at once.
struct ProgramExit {
  int status = failure_exit_status;
  // A run left tests running that nobody waits for (see RunResult::left_tests_running).
  bool tests_left_running = false;
};

int list(std::span<const TestDescriptor> tests, const TestOptions& options) {
  try {
    list_selected(tests, options);
  } catch (const OutputError& error) {
    return fail_with_error_line(std::string("error: io error when listing tests: ") + error.what());
  }
  return success_exit;
}

// How a run ends the program: an output error is told on standard error.
ProgramExit exit_of(const RunResult& result) {
  if (result.output_error) {
    return {fail_with_error_line(std::string("error: ") + result.output_error->what()),
            result.left_tests_running};
  }
  return {result.passed ? success_exit : failure_exit_status, result.left_tests_running};
}

// The program's flow: parse the command line, then list, or select the tests, build the writer
// of the chosen format and run them; the end says the exit status. A bad variable of the runner
// or of the program panics on the way, before anything is reported.
ProgramExit parse_and_run(const std::vector<std::string>& args,
                          std::span<const TestDescriptor> tests,
                          EnvironmentCheck check_environment) {
  const EnvLookup env = process_env();
  const ParseResult parsed = parse(args, env);
  if (std::holds_alternative<HelpShown>(parsed)) return {success_exit};
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    return {fail_with_error_line("error: " + error->message)};
  }
  const auto& options = std::get<TestOptions>(parsed);
  if (options.list) return {list(tests, options)};
  if (check_environment != nullptr) check_environment();

  if (!options.no_capture) install_capture_hooks();
  const RunSelection selected = select_run(tests, options);
  const RunSettings settings{.threads = test_thread_count(options, env)};
  const bool colour = report_colours(options, platform::stdout_is_terminal());
  const auto out = make_console_output(colour, env);
  const auto writer = make_report_writer(
      options.format, *out, run_writer_settings(options, tests, colour, settings.threads));
  return exit_of(run_tests(options, selected, *writer, settings));
}

// The program's life on its main thread: set up for every way it may end, then its flow.
ProgramExit run_program(const std::vector<std::string>& args, std::span<const TestDescriptor> table,
                        EnvironmentCheck check_environment) {
  mark_main_thread();
  const OverflowWatch overflow_watch("main");
  const AbortPathScope abort_path;
  platform::init_standard_streams();
  platform::end_on_signal(protocol::end_request_variable);
  std::vector<TestDescriptor> sorted;
  try {
    return parse_and_run(args, in_name_order(table, sorted), check_environment);
  } catch (const Panic&) {
    // A panic of the main thread: its report is on standard error already.
    return {failure_exit_status};
  }
}

// The exit status for main to return. Tests that a run left running still use the process's
// static objects, which returning from main would destroy under them; the process then ends
// here, with its output flushed and without waiting for them.
int finish(const ProgramExit& program_exit) {
  if (program_exit.tests_left_running) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(program_exit.status);
  }
  return program_exit.status;
}

}  // namespace

int test_main(const std::vector<std::string>& args, std::span<const TestDescriptor> table,
              EnvironmentCheck check_environment) {
  return finish(run_program(args, table, check_environment));
}

int test_main_static(std::span<const TestDescriptor> table, EnvironmentCheck check_environment) {
  platform::init_standard_streams();
  std::vector<platform::Argument> arguments = platform::process_arguments();
  if (const auto error = platform::invalid_argument_message(arguments)) {
    return fail_with_error_line("error: " + *error);
  }
  return test_main(platform::argument_texts(std::move(arguments)), table, check_environment);
}

}  // namespace runner
