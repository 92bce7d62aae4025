#include "capture.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <utility>

#include "abnormal_end.hpp"
#include "text/text.hpp"

namespace runner {
namespace {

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
  std::lock_guard lock(buffer.mutex);
  buffer.output.append(bytes);
}

CapturedOutput take_captured(CaptureBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return std::exchange(buffer.output, CapturedOutput());
}

}  // namespace runner
