// Writes "hello\n" to standard output through the reports' plain output, after breaking
// standard output as the argument says:
//   closed  its descriptor is closed
//   full    it is the device that is always full (Linux)
//   intact  left as it is
// An output error is printed to standard error as "output error: <origin>: <text>"; exit
// status 3 then, 0 otherwise, 2 for a bad argument.
#include <cstdio>
#include <iostream>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "invalid_parameter.hpp"
#include "platform/platform.hpp"
#include "terminal.hpp"

namespace {

bool break_stdout(std::string_view how) {
  if (how == "intact") return true;
  if (how == "closed") {
#ifdef _WIN32
    return _close(1) == 0;
#else
    return ::close(STDOUT_FILENO) == 0;
#endif
  }
  if (how == "full") return std::freopen("/dev/full", "w", stdout) != nullptr;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Else Microsoft's C runtimes end the process at the closed descriptor.
  const selftest::InvalidParameterReturns closed_descriptors_fail;
  platform::init_standard_streams();
  if (argc != 2 || !break_stdout(argv[1])) {
    std::cerr << "usage: stdout_sink_probe closed|full|intact\n";
    return 2;
  }
  try {
    const auto out = runner::make_stdout_output();
    out->write("hello\n");
    out->flush();
  } catch (const runner::OutputError& error) {
    const bool is_os = error.origin() == runner::OutputErrorOrigin::os;
    std::cerr << "output error: " << (is_os ? "os" : "other") << ": " << error.what() << "\n";
    return 3;
  }
  return 0;
}
