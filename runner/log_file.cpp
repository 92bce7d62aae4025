/*
 * Creates the log file and appends lines to it. A std::system_error from the platform's file calls
 * leaves here as an OutputError that names the operation and the path.
 */
#include "log_file.hpp"

#include <system_error>

namespace runner {
namespace {

// The system's error of a log file operation, named as the log file's.
[[noreturn]] void fail(const std::system_error& error, const std::string& operation,
                       const std::string& path) {
  throw OutputError(platform::os_error(error.code().value(), operation + " " + path, path));
}

platform::FileWriter create(const std::string& path) {
  try {
    return platform::FileWriter(platform::path_from_utf8(path));
  } catch (const std::system_error& error) {
    fail(error, "create log file", path);
  }
}

}  // namespace

LogFile::LogFile(const std::string& path) : path_(path), file_(create(path)) {}

void LogFile::write_line(std::string_view line) {
  std::string text(line);
  // Line and break are joined first, so both go out in a single write_all call.
  text += '\n';
  try {
    file_.write_all(text);
  } catch (const std::system_error& error) {
    fail(error, "write log file", path_);
  }
}

}  // namespace runner
