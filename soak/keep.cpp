/*
 * Writes the first run of a kind to a text file that opens with a command line to paste into a
 * shell, and puts the run's timeline beside it. KeptOutputs::keep turns away a kind it has seen,
 * claims a file name, then has command_line_text and kept_text build the content. The two sets of
 * claims, kinds and lower-case names, last as long as the object, so one object has to serve all
 * runs that write to a directory.
 */
#include "keep.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "classify.hpp"
#include "platform/platform.hpp"
#include "runner/protocol.hpp"
#include "texts.hpp"
#include "timeline.hpp"

namespace soak {

namespace {

// Letters in lower case, for names that must differ in more than their case.
std::string lower_case(std::string text) {
  // Folds ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through unchanged
  // whatever the locale.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

}  // namespace

std::string command_line_text(const platform::Command& command) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const std::string_view prefix : reproduced_variable_prefixes) {
    for (auto& variable : platform::env_with_prefix(prefix))
      variables.push_back(std::move(variable));
  }
  // The inherited entry goes before the command's own is added, so a name appears once: PROBE_A=1
  // inherited and PROBE_A=2 set leaves PROBE_A=2. An override without a value just removes the
  // name.
  for (const platform::EnvOverride& set : command.env) {
    std::erase_if(variables, [&](const auto& variable) { return variable.first == set.name; });
    if (set.value && set.name != runner::protocol::timeline_variable) {
      variables.emplace_back(set.name, *set.value);
    }
  }
  // Sorting makes the text independent of the order in which the environment lists its variables.
  std::sort(variables.begin(), variables.end());
  std::string text;
  for (const auto& [name, value] : variables) text += name + "=" + shell_quoted(value) + " ";
  text += shell_quoted(command.program);
  for (const std::string& arg : command.args) text += " " + shell_quoted(arg);
  return text;
}

std::string kept_text(const Kind& kind, std::uint64_t number, const RunOutput& output,
                      const std::string& command_line) {
  // This stands when the run has no exit code.
  std::string end = "timed out, ended by the soak";
  if (output.end.exit_code) end = exit_status_text(*output.end.exit_code, output.end.signal);
  std::string text = "run " + std::to_string(number) + ": " + shown_text(kind) + "\n" +
                     "end: " + end + ", after " + whole_ms_text(output.wall_ms) + "\n" +
                     "command: " + command_line + "\n";
  if (const std::string captured = failed_test_output(output.out); !captured.empty()) {
    text += "\n---- the failed test's captured output ----\n" + captured;
    if (!captured.ends_with('\n')) text += '\n';
  }
  text += "\n---- standard output ----\n" + output.out;
  if (!output.out.empty() && !output.out.ends_with('\n')) text += '\n';
  text += "\n---- standard error ----\n" + output.err;
  // Only the timeline holds what the listener said: the race never reads it otherwise.
  if (const auto timeline = parse_timeline(output.timeline)) {
    if (const auto said = timeline->listener_stderr()) {
      // Checks the whole text, not output.err: with an empty standard error the text already ends
      // in the heading's line break.
      if (!text.ends_with('\n')) text += '\n';
      text += "\n---- the listener's standard error (quill poll ... listen) ----\n" + *said;
    }
  }
  return text;
}

KeptOutputs::KeptOutputs(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::optional<std::filesystem::path> KeptOutputs::keep(const Kind& kind, std::uint64_t number,
                                                       const RunOutput& output,
                                                       const platform::Command& command) {
  if (kept_.contains(kind)) return std::nullopt;
  const std::string stem = file_stem(shown_text(kind));
  std::string name = stem + ".txt";
  // Compares in lower case but keeps the stem's own case in the name: "Foo" after "foo.txt"
  // becomes "Foo-2.txt".
  for (int n = 2; names_.contains(lower_case(name)); ++n) {
    name = stem + "-" + std::to_string(n) + ".txt";
  }
  const std::filesystem::path file = dir_ / platform::path_from_utf8(name);
  // Taken before the write: a kind whose file cannot be written is reported once, not with
  // every later run of it.
  names_.insert(lower_case(name));
  kept_.emplace(kind, file);
  platform::write_file_atomically(file,
                                  kept_text(kind, number, output, command_line_text(command)));
  if (!output.timeline.empty()) {
    // Dropping the four bytes of ".txt" carries the number over, so "foo-2.txt" gets
    // "foo-2.timeline.jsonl". The text file is already written if this one throws.
    platform::write_file_atomically(
        dir_ / platform::path_from_utf8(name.substr(0, name.size() - 4) + ".timeline.jsonl"),
        output.timeline);
  }
  return file;
}

}  // namespace soak
