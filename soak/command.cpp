/*
 * Holds the steps that commands share around their work: refusing unusable outputs early, reading
 * a summary, writing results and choosing the exit status. Problems found before the work are
 * thrown as BadInput with a message that names the option or the input. Afterwards nothing is
 * thrown for a failed write: write_output_file reports it and returns false, and the exit status
 * functions take that as a flag. Output targets pass through three stages, from looking at each
 * place, through comparing the paths with each other and with the inputs, to actually writing
 * there.
 */
#include "command.hpp"

#include "model.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

std::string named(const OutputTarget& target) {
  return std::string(target.option) + " " + path_text(target.path);
}

// What stands at `path` ("a symbolic link"), when an output of `type` may neither replace it (a
// file only replaces a regular file) nor fill it (a directory); nullopt when nothing stands there
// or what may.
std::optional<std::string> unfit_thing(const fs::path& path, OutputType type) {
  if (platform::names_device(path)) return "a device";
  std::error_code error;
  // Does not follow links, so a file output refuses a symbolic link even when it leads to a
  // regular file. A directory output is looked up again with fs::status, which follows links, so a
  // link to a directory will do.
  const fs::file_status status = fs::symlink_status(path, error);
  // A failed lookup counts as nothing there as well; the error is dropped here, and the attempt to
  // write in prove_writable comes later.
  if (!fs::exists(status)) return std::nullopt;
  const bool fits = type == OutputType::file ? fs::is_regular_file(status)
                                             : fs::is_directory(fs::status(path, error));
  if (fits) return std::nullopt;
  switch (status.type()) {
    case fs::file_type::regular: return "a file";
    case fs::file_type::directory: return "a directory";
    case fs::file_type::symlink: return "a symbolic link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    case fs::file_type::socket: return "a socket";
    default: return "something of another kind";
  }
}

// The path names something the output may take, and a file's directory exists.
void check_place(const OutputTarget& target) {
  const bool file = target.type == OutputType::file;
  if (target.path.empty()) {
    throw BadInput{"cannot write " + std::string(target.option) + ": the path is empty"};
  }
  if (const auto unfit = unfit_thing(target.path, target.type)) {
    throw BadInput{"cannot write " + named(target) + ": it is " + *unfit + ", not " +
                   (file ? "a regular file" : "a directory")};
  }
  // A directory output needs no existing parent, since prove_writable creates the directories on
  // the way.
  if (!file) return;
  std::error_code error;
  // A bare name such as "run.json" has an empty parent, which is no directory to the file system;
  // "." stands for it.
  const fs::path parent =
      target.path.parent_path().empty() ? fs::path(".") : target.path.parent_path();
  if (!fs::is_directory(parent, error)) {
    throw BadInput{"cannot write " + named(target) + ": " + path_text(parent) +
                   " is not a directory"};
  }
}

// A file of the output's final size class goes there now: the file itself, or for a directory
// (made first) the longest name written into it.
void prove_writable(const OutputTarget& target) {
  fs::path file = target.path;
  if (target.type == OutputType::directory) {
    try {
      platform::create_directories(target.path);
    } catch (const std::system_error& error) {
      throw BadInput{"cannot create " + named(target) + ": " + platform::describe(error)};
    }
    // The directory must exist by now, as the trial file goes inside it. Using the longest name
    // makes a path that is too long fail here and not after the runs.
    file /= std::string(target.longest_file_name, 'k');
  }
  try {
    platform::prove_writable(file, output_room);
  } catch (const std::system_error& error) {
    throw BadInput{"cannot write " + named(target) + ": " + platform::describe(error)};
  }
}

}  // namespace

Summary read_input_summary(const fs::path& path) {
  try {
    return read_summary(path);
  } catch (const SummaryError& error) {
    throw BadInput{error.what()};
  }
}

int runs_exit_status(const SoakModel& model, bool outputs_written, bool interrupted) {
  // An interruption comes first, whatever the finished runs showed. Otherwise success needs both a
  // model in which all passed and every output written.
  if (interrupted) return exit_interrupted;
  return model.all_passed() && outputs_written ? exit_success : exit_failure;
}

int decided_exit_status(const DecideRecord& decide, bool outputs_written, bool interrupted) {
  // Here an interruption counts only while nothing is decided. Once there is a decision it stands,
  // and only at_most_p0 with the outputs written is a success.
  if (interrupted && decide.decision == Decision::none) return exit_interrupted;
  return decide.decision == Decision::at_most_p0 && outputs_written ? exit_success : exit_failure;
}

// Failures of standard output are dropped, so a reader that closes its pipe does not end the
// command before its files are written. The flush brings each text out at once, even when the
// output is buffered.
void write_out(const std::string& text) {
  try {
    platform::write_stream(stdout, text);
    platform::flush_stream(stdout);
  } catch (const std::system_error&) {
  }
}

void error_line(const std::string& message) { platform::write_stderr("error: " + message + "\n"); }

std::string path_text(const fs::path& path) { return platform::utf8_from_path(path); }

void check_output_targets(const std::vector<OutputTarget>& targets,
                          const std::vector<fs::path>& inputs) {
  // The stages that only look run over all targets before the one that writes. A clash between the
  // last two outputs is thus refused before any trial file or directory is made.
  for (const OutputTarget& target : targets) check_place(target);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Starting at i + 1 compares each pair once and no target with itself: three targets take
    // three comparisons.
    for (std::size_t j = i + 1; j < targets.size(); ++j) {
      if (platform::same_file(targets[i].path, targets[j].path)) {
        throw BadInput{std::string(targets[i].option) + " and " + std::string(targets[j].option) +
                       " name the same file"};
      }
    }
  }
  // Must come before the writing stage, which would otherwise touch an input named as an output.
  for (const fs::path& input : inputs) {
    for (const OutputTarget& target : targets) {
      if (platform::same_file(target.path, input)) {
        throw BadInput{named(target) + " would write over the input " + path_text(input)};
      }
    }
  }
  // Files first: a directory made stays, even when a later output is refused.
  for (const OutputType type : {OutputType::file, OutputType::directory}) {
    for (const OutputTarget& target : targets) {
      if (target.type == type) prove_writable(target);
    }
  }
}

bool write_output_file(std::string_view option, std::string_view noun, const fs::path& path,
                       const std::string& content) {
  try {
    platform::write_file_atomically(path, content);
    // Reached only when the file is in place. write_out swallows its own stream errors, so a
    // closed standard output is not reported as a failed write of this file.
    write_out(std::string(noun) + ": " + path_text(path) + "\n");
    return true;
  } catch (const std::system_error& error) {
    error_line("cannot write " + std::string(option) + " " + path_text(path) + ": " +
               platform::describe(error));
    // Returning instead of throwing lets the caller go on to its other outputs and still fail at
    // the end.
    return false;
  }
}

}  // namespace soak
