// The --logfile of a run or a listing: created (emptied) when opened, written a line at a time.
#pragma once

#include <string>
#include <string_view>

#include "output_error.hpp"
#include "platform/platform.hpp"

namespace runner {

// Both throw OutputError.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  void write_line(std::string_view line);

 private:
  std::string path_;
  platform::FileWriter file_;
};

}  // namespace runner
