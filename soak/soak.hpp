// The whole life of duplex_soak, from its arguments to its exit status: the command line picks
// a command (commands.hpp), which checks its input and outputs, does its work and returns its
// status (command.hpp).
#pragma once

#include <string>
#include <vector>

namespace soak {

// Runs duplex_soak with `args` (after the program's name) and returns its exit status.
int soak_main(const std::vector<std::string>& args);

}  // namespace soak
