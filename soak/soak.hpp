// The whole life of duplex_soak, from its arguments to its exit status.
#pragma once

#include <string>
#include <vector>

#include "runner/runner.hpp"

namespace soak {

inline constexpr int exit_all_passed = 0;
// A run did not pass, or an output failed: the status of a probe whose run did not pass.
inline constexpr int exit_not_all_passed = runner::failure_exit_status;
inline constexpr int exit_bad_input = 2;  // nothing ran

// Runs duplex_soak with `args` (after the program's name) and returns its exit status.
int soak_main(const std::vector<std::string>& args);

}  // namespace soak
