// duplex_soak and the probes that stand in for duplex_probe, as the tests of the soak's commands
// start them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "platform/platform.hpp"
#include "standin_env.hpp"

namespace selftest {

// duplex_soak with `args` and then `env`; the variables that steer the stand-in and the probe
// are cleared first, so that the environment the tests run in cannot leak into the runs.
inline platform::Command soak_command(std::vector<std::string> args,
                                      const std::vector<platform::EnvOverride>& env = {}) {
  platform::Command command;
  command.program = SELFTEST_SOAK;
  command.args = std::move(args);
  command.env = standin_variables_unset();
  for (const char* name :
       {"PROBE_NOCAPTURE", "PROBE_TEST_THREADS", "PROBE_TIMELINE", "PROBE_HOOK_CHECK_PAUSE_MS"}) {
    command.env.push_back({name, std::nullopt});
  }
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  return command;
}

inline platform::Output run_soak(std::vector<std::string> args,
                                 const std::vector<platform::EnvOverride>& env = {}) {
  return platform::Child::spawn(soak_command(std::move(args), env)).wait_with_output();
}

// The probe of selftest/programs/fake_probe.cpp.
inline std::string fake_probe() { return program_path("fake_probe"); }

// A copy of the fake probe named `name` in `dir` (a program of its own to the soak), whose runs
// do the steps of `steps` (one a line) when it runs in the mode "steps DIR".
inline std::string fake_probe_with_steps(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& steps) {
  const std::filesystem::path copy = dir / platform::path_from_utf8(name + SELFTEST_EXE_SUFFIX);
  std::filesystem::copy_file(platform::path_from_utf8(fake_probe()), copy,
                             std::filesystem::copy_options::overwrite_existing);
  platform::write_file(dir / platform::path_from_utf8(name + ".steps"), steps);
  return platform::utf8_from_path(copy);
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace selftest
