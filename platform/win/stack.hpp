// The part of a thread's stack that the stack overflow report keeps in reserve for itself
// (SetThreadStackGuarantee), and the smallest stack this layer starts a thread with, so that the
// reserve always fits: the system refuses a reserve that leaves the thread too little.
#pragma once

#include <cstddef>

namespace platform::win {

inline constexpr std::size_t overflow_reserve = 64 * 1024;
inline constexpr std::size_t min_thread_stack = 4 * overflow_reserve;

}  // namespace platform::win
