#include "keep.hpp"

#include "classify.hpp"
#include "platform/platform.hpp"
#include "texts.hpp"
#include "timeline.hpp"

namespace soak {

std::string kept_text(const Kind& kind, std::uint64_t number, const RunOutput& output,
                      const std::string& command_line) {
  std::string end = "timed out, ended by the soak";
  if (output.end.exit_code) end = exit_status_text(*output.end.exit_code);
  std::string text = "run " + std::to_string(number) + ": " + kind.text + "\n" + "end: " + end +
                     ", after " + whole_ms_text(output.wall_ms) + "\n" +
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
      if (!text.ends_with('\n')) text += '\n';
      text += "\n---- the listener's standard error (quill poll ... listen) ----\n" + *said;
    }
  }
  return text;
}

KeptOutputs::KeptOutputs(std::filesystem::path dir, std::string command_line)
    : dir_(std::move(dir)), command_line_(std::move(command_line)) {}

std::optional<std::filesystem::path> KeptOutputs::keep(const Kind& kind, std::uint64_t number,
                                                       const RunOutput& output) {
  if (kept_.contains(kind)) return std::nullopt;
  const std::string stem = file_stem(kind.text);
  std::string name = stem + ".txt";
  for (int n = 2; names_.contains(name); ++n) name = stem + "-" + std::to_string(n) + ".txt";
  const std::filesystem::path file = dir_ / platform::path_from_utf8(name);
  // Taken before the write: a kind whose file cannot be written is reported once, not with
  // every later run of it.
  names_.insert(name);
  kept_.emplace(kind, file);
  platform::write_file_atomically(file, kept_text(kind, number, output, command_line_));
  if (!output.timeline.empty()) {
    platform::write_file_atomically(
        dir_ / platform::path_from_utf8(name.substr(0, name.size() - 4) + ".timeline.jsonl"),
        output.timeline);
  }
  return file;
}

}  // namespace soak
