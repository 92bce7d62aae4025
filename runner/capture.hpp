// Where a thread's printed output goes while tests run. Each thread may have a capture target
// (abnormal_end.hpp, which keeps what a thread carries); everything it writes through std::cout,
// std::cerr and std::clog then goes there instead of to the process's standard streams.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "runner/records.hpp"

namespace runner {

// The blocks of a CapturedOutput start small and double up to the largest size, which every
// later block has; a test that prints a line holds a small block only.
inline constexpr std::size_t capture_first_block_bytes = 256;
inline constexpr std::size_t capture_block_bytes = 64 * 1024;

// What a thread's capture receives. Shared by a test's worker and the threads it starts.
struct CaptureBuffer : std::enable_shared_from_this<CaptureBuffer> {
  std::mutex mutex;
  CapturedOutput output;
};

std::shared_ptr<CaptureBuffer> make_capture_buffer();

// Puts the routing stream buffer in front of std::cout, std::cerr and std::clog; installed once
// per process, for good.
void install_capture_hooks();

void append_capture(CaptureBuffer& buffer, std::string_view bytes);

// Takes what the buffer holds, without copying it. What threads write into the buffer
// afterwards stays there, out of the taken output (only an abort report still shows it).
CapturedOutput take_captured(CaptureBuffer& buffer);

}  // namespace runner
