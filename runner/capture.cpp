#include "capture.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <utility>

#include "platform/console.hpp"
#include "text/text.hpp"

namespace runner {
namespace {

// What a thread carries. The capture target is a plain pointer, so that a thread's end has
// nothing to destroy: the CaptureScope that set it keeps the buffer alive meanwhile.
thread_local CaptureBuffer* t_capture = nullptr;
// What write_report last wrote into this thread's capture target. Set under the buffer's lock
// together with the write; read only by the abort path, which moves this report from the
// captured output to standard error.
thread_local CapturedReport t_captured_report;

// Sits in front of the original buffer of std::cout, std::cerr and std::clog. It keeps no
// buffer of its own, so every write is routed by the thread that makes it.
class RoutingStreamBuf : public std::streambuf {
 public:
  explicit RoutingStreamBuf(std::streambuf* original) : original_(original) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (CaptureBuffer* const target = capture_target_pointer()) {
      append_capture(*target, std::string_view(text, static_cast<std::size_t>(count)));
      return count;
    }
    return original_->sputn(text, count);
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  int sync() override { return capture_target_pointer() != nullptr ? 0 : original_->pubsync(); }

 private:
  std::streambuf* original_;
};

}  // namespace

// ---- captured output ------------------------------------------------------------------------

void CapturedOutput::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      // Capacities run 256, 512, 1024 and so on up to 65536. A first append of 1000 bytes fills
      // the first two blocks and leaves 232 bytes in the third.
      const std::size_t capacity = blocks_.empty()
                                       ? capture_first_block_bytes
                                       : std::min(2 * blocks_.back().capacity, capture_block_bytes);
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    }
    Block& block = blocks_.back();
    const std::size_t count = std::min(bytes.size(), block.capacity - block.used);
    std::memcpy(block.data.get() + block.used, bytes.data(), count);
    block.used += count;
    size_ += count;
    bytes.remove_prefix(count);
  }
}

// The views point into the blocks, so they must not be used once this output is gone.
std::vector<std::string_view> CapturedOutput::pieces() const {
  std::vector<std::string_view> views;
  views.reserve(blocks_.size());
  for_each_piece([&](std::string_view piece) { views.push_back(piece); });
  return views;
}

std::string CapturedOutput::bytes() const {
  std::string joined;
  joined.reserve(size_);
  for_each_piece([&](std::string_view piece) { joined.append(piece); });
  return joined;
}

void CapturedOutput::append_text_to(std::string& out) const {
  out.reserve(out.size() + size_);
  // append cuts at any byte, so a UTF-8 character may lie across two blocks. The pieces therefore
  // go over in one call; converted one by one, both halves would count as invalid.
  text::append_utf8_lossy(out, pieces());
}

std::string CapturedOutput::text() const {
  std::string utf8;
  append_text_to(utf8);
  return utf8;
}

// ---- capture targets ------------------------------------------------------------------------

std::shared_ptr<CaptureBuffer> make_capture_buffer() { return std::make_shared<CaptureBuffer>(); }

void install_capture_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) {
      // Owned for the rest of the process: the streams outlive every static destructor.
      stream->rdbuf(new RoutingStreamBuf(stream->rdbuf()));
    }
  });
}

void append_capture(CaptureBuffer& buffer, std::string_view bytes) {
  // The lock keeps one call's bytes together; a line printed with several << may still mix with
  // other threads' output.
  std::lock_guard lock(buffer.mutex);
  buffer.output.append(bytes);
}

CapturedOutput take_captured(CaptureBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return std::exchange(buffer.output, CapturedOutput());
}

// ---- what a thread carries ----------------------------------------------------------------------

std::shared_ptr<CaptureBuffer> capture_target() {
  return t_capture != nullptr ? t_capture->shared_from_this() : nullptr;
}

CaptureBuffer* capture_target_pointer() noexcept { return t_capture; }

// target_ is declared before previous_, so it is already set when previous_ is initialised from
// it. A null target turns capture off for the scope. Nested scopes must end in reverse order, on
// the thread that made them.
CaptureScope::CaptureScope(std::shared_ptr<CaptureBuffer> target)
    : target_(std::move(target)), previous_(std::exchange(t_capture, target_.get())) {}

CaptureScope::~CaptureScope() { t_capture = previous_; }

std::shared_ptr<CaptureBuffer> take_capture_target() {
  std::shared_ptr<CaptureBuffer> target = capture_target();
  t_capture = nullptr;
  return target;
}

void write_report(std::string_view text) {
  if (const auto target = capture_target()) {
    const std::lock_guard lock(target->mutex);
    t_captured_report = {target.get(), target->output.size(), std::string(text)};
    target->output.append(text);
  } else {
    platform::write_stderr(text);
  }
}

const CapturedReport* report_captured_in(const CaptureBuffer* buffer) {
  if (buffer == nullptr || t_captured_report.buffer != buffer) return nullptr;
  return &t_captured_report;
}

}  // namespace runner
