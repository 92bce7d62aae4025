// The error of a failed write, flush or colour change of a report or the log file.
#pragma once

#include <stdexcept>
#include <system_error>

#include "platform/platform.hpp"

namespace runner {

// Where an output error comes from: the operating system, or the runner itself (a colour that
// cannot be expanded).
enum class OutputErrorOrigin { os, other };

// what() is the error's diagnostic form.
class OutputError : public std::runtime_error {
 public:
  // An error of origin other; the text is its diagnostic form.
  using std::runtime_error::runtime_error;
  // An error of the operating system.
  explicit OutputError(const std::system_error& error)
      : std::runtime_error(platform::describe(error)),
        origin_(OutputErrorOrigin::os),
        code_(error.code()) {}

  OutputErrorOrigin origin() const { return origin_; }
  // The operating system's error; empty for origin other.
  std::error_code code() const { return code_; }

 private:
  OutputErrorOrigin origin_ = OutputErrorOrigin::other;
  std::error_code code_;
};

}  // namespace runner
