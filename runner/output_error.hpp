// The error of a failed write, flush or colour change of a report or the log file.
#pragma once

#include <stdexcept>
#include <system_error>

#include "platform/platform.hpp"

namespace runner {

enum class OutputErrorKind { os, other };

// what() is the error's diagnostic form.
class OutputError : public std::runtime_error {
 public:
  // An error of kind other; the text is its diagnostic form.
  using std::runtime_error::runtime_error;
  // An error of the operating system.
  explicit OutputError(const std::system_error& error)
      : std::runtime_error(platform::describe(error)),
        kind_(OutputErrorKind::os),
        code_(error.code()) {}

  OutputErrorKind kind() const { return kind_; }
  // The operating system's error; empty for kind other.
  std::error_code code() const { return code_; }

 private:
  OutputErrorKind kind_ = OutputErrorKind::other;
  std::error_code code_;
};

}  // namespace runner
