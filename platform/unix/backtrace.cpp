/*
 * Turns the calling thread's stack, at most 64 frames, into one text line per frame.
 */
#include "platform/backtrace.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::vector<std::string> stack_trace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // One malloc block holds both the array and its strings, so a single free releases everything.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    lines.emplace_back(symbols ? symbols.get()[i] : "?");
  }
  return lines;
}

}  // namespace platform
