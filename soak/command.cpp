#include "command.hpp"

#include "model.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  const fs::path left = fs::weakly_canonical(a, error);
  const fs::path right = fs::weakly_canonical(b, error);
  return !error && left == right;
}

std::string named(const OutputTarget& target) {
  return std::string(target.option) + " " + path_text(target.path);
}

// A file goes into an existing directory, and is no directory itself.
void check_file(const OutputTarget& target) {
  std::error_code error;
  const fs::path parent =
      target.path.parent_path().empty() ? fs::path(".") : target.path.parent_path();
  if (!fs::is_directory(parent, error)) {
    throw BadInput{"cannot write " + named(target) + ": " + path_text(parent) +
                   " is not a directory"};
  }
  if (fs::is_directory(target.path, error)) {
    throw BadInput{"cannot write " + named(target) + ": it is a directory"};
  }
}

void make_directory(const OutputTarget& target) {
  try {
    platform::create_directories(target.path);
  } catch (const std::system_error& error) {
    throw BadInput{"cannot create " + named(target) + ": " + platform::describe(error)};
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

int runs_exit_status(const SoakModel& model, bool outputs_written) {
  return model.all_passed() && outputs_written ? exit_success : exit_failure;
}

int decided_exit_status(const DecideRecord& decide, bool outputs_written) {
  return decide.decision == Decision::at_most_p0 && outputs_written ? exit_success : exit_failure;
}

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
  for (const OutputTarget& target : targets) {
    if (target.type == OutputType::file) check_file(target);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (std::size_t j = i + 1; j < targets.size(); ++j) {
      if (same_file(targets[i].path, targets[j].path)) {
        throw BadInput{std::string(targets[i].option) + " and " + std::string(targets[j].option) +
                       " name the same file"};
      }
    }
  }
  for (const fs::path& input : inputs) {
    for (const OutputTarget& target : targets) {
      if (same_file(target.path, input)) {
        throw BadInput{named(target) + " would write over the input " + path_text(input)};
      }
    }
  }
  for (const OutputTarget& target : targets) {
    if (target.type == OutputType::directory) make_directory(target);
  }
}

bool write_output_file(std::string_view option, std::string_view noun, const fs::path& path,
                       const std::string& content) {
  try {
    platform::write_file_atomically(path, content);
    write_out(std::string(noun) + ": " + path_text(path) + "\n");
    return true;
  } catch (const std::system_error& error) {
    error_line("cannot write " + std::string(option) + " " + path_text(path) + ": " +
               platform::describe(error));
    return false;
  }
}

}  // namespace soak
