// The calling thread's stack, as text lines, for panic reports.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One line per frame, innermost first; empty where the platform cannot walk the stack.
std::vector<std::string> stack_trace();

}  // namespace platform
