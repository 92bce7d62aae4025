// The probe a command runs, checked before its first run: a program that is there, lists its
// tests in the JSON format with the user's arguments, and selects one at least.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "probe_run.hpp"

namespace soak {

// The probe at `program` (as the command line gave it; nullopt: the duplex_probe beside
// duplex_soak) with `args`, its path made absolute, once its listing has shown that it runs as
// a probe. The listing may take `run_limit`, and a minute at least. Throws BadInput (command.hpp)
// naming what is wrong: no such file, a directory, no program, a program that does not list
// tests, refuses the arguments or selects none of its tests.
Probe checked_probe(const std::optional<std::string>& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds run_limit);

}  // namespace soak
