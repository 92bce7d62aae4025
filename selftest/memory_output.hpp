// Console outputs for tests: they keep what a report writes, make colour changes visible as
// markers ("<fg 2>", "<reset>") and can fail on purpose to exercise error paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal.hpp"

namespace selftest {

// Records every write and flush, on top of plain output or of a terminal.
template <class Output>
class Recorder : public Output {
 public:
  std::string text;                 // all bytes written, with any colour markers
  std::vector<std::string> writes;  // each write call on its own
  std::size_t flushes = 0;

  void write(std::string_view bytes) override {
    if (writes_left_) {
      if (*writes_left_ == 0) throw runner::OutputError("write failed: broken pipe");
      --*writes_left_;
    }
    text.append(bytes);
    writes.emplace_back(bytes);
  }

  void flush() override {
    ++flushes;
    flushed_size_ = text.size();
  }

  // Every write after the next `count` ones throws OutputError.
  void fail_after_writes(std::size_t count) { writes_left_ = count; }

  // Whether the last byte written has been flushed.
  bool all_flushed() const { return flushed_size_ == text.size(); }

  void clear() {
    text.clear();
    writes.clear();
    flushes = 0;
    flushed_size_ = 0;
  }

 protected:
  void mark(std::string_view marker) { text.append(marker); }

 private:
  std::optional<std::size_t> writes_left_;
  std::size_t flushed_size_ = 0;
};

// Plain output: terminal() is nullptr, so nothing is ever coloured.
using MemoryOutput = Recorder<runner::ConsoleOutput>;

// A terminal that writes its colour changes into the text as markers.
class FakeTerminal : public Recorder<runner::ConsoleTerminal> {
 public:
  bool set_foreground(int colour) override {
    mark("<fg " + std::to_string(colour) + ">");
    return true;
  }
  bool reset_colours() override {
    mark("<reset>");
    return true;
  }
};

// Plain output whose every write fails.
class FailingOutput : public MemoryOutput {
 public:
  FailingOutput() { fail_after_writes(0); }
};

}  // namespace selftest
