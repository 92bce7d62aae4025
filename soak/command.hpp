// What every command of duplex_soak shares: its exit statuses, how bad input stops it before
// anything runs, and its outputs. A command declares each output it may write in one list (the
// option, the path asked for, a file or a directory, and for a file how to render it); the list
// is checked as a whole before the command's first run or read, and its files are written from
// it at the end, each atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/protocol.hpp"
#include "summary.hpp"

namespace soak {

// Every run passed; for compare: the comparison was made.
inline constexpr int exit_success = 0;
// The status of a probe whose run did not pass: a run of the soak or of a merged summary did
// not pass, compare --fail-if-worse found the failure share worse, or an output could not be
// written.
inline constexpr int exit_failure = runner::protocol::failure_exit_status;
// Bad input: nothing ran, nothing was written.
inline constexpr int exit_bad_input = 2;
// The soak was interrupted (Ctrl-C, SIGHUP, SIGTERM, a closed console) before its plan was done:
// what finished is shown and written, whatever it came to. The status shells give a program that
// Ctrl-C ended, so that a script takes it for an interruption.
inline constexpr int exit_interrupted = 130;

// A problem with a command's input that ends it before anything runs; run_checked shows it as
// one "error: " line and ends with exit_bad_input. Thrown only while a command checks and reads
// its input, never after its first run or output.
struct BadInput {
  std::string message;
};

// Writes to standard output; a failed write is ignored (the output may be a closed pipe, and
// the exit status tells the rest).
void write_out(const std::string& text);

// "error: " and `message` as one line on standard error.
void error_line(const std::string& message);

// A path as messages show it.
std::string path_text(const std::filesystem::path& path);

// Runs a command in two steps: `read_input` checks and reads everything the command needs,
// throwing BadInput for what is wrong with it, and `act` then does the work with what it
// returned. Bad input ends the command with one "error: " line and exit_bad_input before `act`.
template <class ReadInput, class Act>
int run_checked(ReadInput read_input, Act act) {
  std::optional<decltype(read_input())> input;
  try {
    input.emplace(read_input());
  } catch (const BadInput& bad) {
    error_line(bad.message);
    return exit_bad_input;
  }
  return act(std::move(*input));
}

// Reads the summary a command was given (read_summary); what is wrong with it is BadInput.
Summary read_input_summary(const std::filesystem::path& path);

class SoakModel;

// The status of a command that reports runs (a soak, a merge): exit_interrupted when an
// interrupt cut the runs short; otherwise exit_success when there were runs and every one
// passed, and every output was written; exit_failure otherwise.
int runs_exit_status(const SoakModel& model, bool outputs_written, bool interrupted = false);

// The status of a soak that decided between two rates (--decide): exit_success when it decided
// "at most P0" and every output was written; exit_interrupted when an interrupt cut the runs
// short before a decision fell (one that fell stands: the runs after it do not change it);
// exit_failure otherwise.
int decided_exit_status(const DecideRecord& decide, bool outputs_written, bool interrupted);

enum class OutputType { file, directory };

// An output a command may write, rendered from the command's `Result` at the end (a file), or
// made before the first run and filled as the runs go (a directory, render null).
template <class Result>
struct Output {
  std::string_view option;  // "--summary"
  std::string_view noun;    // "summary": a written file is announced as "summary: FILE"
  OutputType type = OutputType::file;
  std::optional<std::filesystem::path> path;  // nullopt when the command line asks for none
  std::string (*render)(const Result&) = nullptr;
  // A directory: the longest name of a file written into it.
  std::size_t longest_file_name = 0;
};

// What check_outputs needs to know of an output.
struct OutputTarget {
  std::string_view option;
  OutputType type;
  std::filesystem::path path;
  std::size_t longest_file_name = 0;  // a directory's
};

// The bytes each output is proven to take before anything runs: a file system with less room
// than one block is full.
inline constexpr std::size_t output_room = 4096;

// Proves before anything runs that each output asked for can be written at the end, and refuses
// what cannot: an empty path; for a file, a directory that does not exist, a path that names
// anything but a regular file (a directory, a symbolic link, a FIFO, a device, a socket), a
// directory that refuses a file of its temporary name (platform::prove_writable: a name too long,
// a read-only or full file system, no permission); for a directory, a path that names something
// else, or one that cannot be made or refuses a file of its longest name; two outputs that name
// one file, and an output that names one of `inputs` (by the system's rule for names,
// platform::same_file). Each directory is made, last. Throws BadInput naming the option and the
// path.
void check_output_targets(const std::vector<OutputTarget>& targets,
                          const std::vector<std::filesystem::path>& inputs);

// check_output_targets for every output a command declares that the command line asks for.
template <class Result>
void check_outputs(const std::vector<Output<Result>>& outputs,
                   const std::vector<std::filesystem::path>& inputs = {}) {
  std::vector<OutputTarget> targets;
  for (const Output<Result>& output : outputs) {
    if (output.path) {
      targets.push_back({output.option, output.type, *output.path, output.longest_file_name});
    }
  }
  check_output_targets(targets, inputs);
}

// Writes `content` into the file output `option` asked for at `path`, whole or not at all, and
// says so ("`noun`: FILE"). False when it could not be written (reported as an "error: " line).
[[nodiscard]] bool write_output_file(std::string_view option, std::string_view noun,
                                     const std::filesystem::path& path, const std::string& content);

// Writes each file output asked for, in the order of the list, rendered from `result`. False
// when one could not be written (each reported; the others are written all the same).
template <class Result>
[[nodiscard]] bool write_outputs(const std::vector<Output<Result>>& outputs, const Result& result) {
  bool all_written = true;
  for (const Output<Result>& output : outputs) {
    if (!output.path || output.type != OutputType::file) continue;
    all_written &=
        write_output_file(output.option, output.noun, *output.path, output.render(result));
  }
  return all_written;
}

}  // namespace soak
