#include "platform/backtrace.hpp"

#include <windows.h>

#include <cstdio>

namespace platform {

// Addresses only: symbol names would need dbghelp and debug information.
std::vector<std::string> stack_trace() {
  void* frames[62];
  const USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::vector<std::string> lines;
  for (USHORT i = 0; i < count; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", frames[i]);
    lines.emplace_back(text);
  }
  return lines;
}

}  // namespace platform
