// Where a thread's printed output goes while tests run. Each thread may have a capture target
// (CaptureScope); everything it writes through std::cout, std::cerr and std::clog then goes
// there instead of to the process's standard streams, and so does its panic report
// (write_report). The abort path (abnormal_end.hpp) takes the target out of use and finds the
// report in it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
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

// ---- what a thread carries ----------------------------------------------------------------------

// The calling thread's capture target; nullptr when it has none.
std::shared_ptr<CaptureBuffer> capture_target();

// The same as a plain pointer, for the routing stream buffer's every write.
CaptureBuffer* capture_target_pointer() noexcept;

// Makes `target` the calling thread's capture target until the scope ends, then restores the
// target the thread had before.
class CaptureScope {
 public:
  explicit CaptureScope(std::shared_ptr<CaptureBuffer> target);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::shared_ptr<CaptureBuffer> target_;
  CaptureBuffer* previous_;
};

// Takes the calling thread's capture target out of use, so that everything it writes from now
// on goes to the process's streams, and returns it.
std::shared_ptr<CaptureBuffer> take_capture_target();

// Writes a panic report where the calling thread's reports go: into its capture target, else to
// standard error.
void write_report(std::string_view text);

// A report write_report put into a capture target, and where it stands there.
struct CapturedReport {
  const CaptureBuffer* buffer = nullptr;
  std::size_t offset = 0;
  std::string text;
};

// The report the calling thread last wrote into `buffer`; nullptr when its last report went
// elsewhere or it wrote none.
const CapturedReport* report_captured_in(const CaptureBuffer* buffer);

}  // namespace runner
