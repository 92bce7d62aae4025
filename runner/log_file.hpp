// The --logfile of a run or a listing: created (emptied) when opened, written a line at a time.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "output_error.hpp"

namespace runner {

// Both throw OutputError.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  void write_line(std::string_view line);

 private:
  [[noreturn]] void fail(const std::string& operation) const;
  std::string path_;
  std::ofstream file_;
};

}  // namespace runner
