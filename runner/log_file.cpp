#include "log_file.hpp"

#include "platform/platform.hpp"

namespace runner {

LogFile::LogFile(const std::string& path) : path_(path) {
  file_.open(platform::path_from_utf8(path), std::ios::binary | std::ios::trunc);
  if (!file_) fail("create log file");
}

void LogFile::write_line(std::string_view line) {
  file_ << line << '\n';
  file_.flush();
  if (!file_) fail("write log file");
}

// Read right after the failing call, before anything else can overwrite the system's error.
void LogFile::fail(const std::string& operation) const {
  throw OutputError(platform::last_os_error(operation + " " + path_));
}

}  // namespace runner
