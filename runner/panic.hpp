// Panics and their reports: the names threads are known by, the standard panic report and how a
// caught exception reads as a panic. Where a report goes: capture.hpp; how a panic that cannot
// unwind ends the process: abnormal_end.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runner {

struct SourcePosition {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A source file as panic reports show it: relative to the project's root `root`, with forward
// slashes, whatever form the compiler gave (GCC and Clang write it relative already; MSVC gives
// an absolute path with backslashes, its letters' case as the compiler saw them, so a Windows
// root matches without regard to case). A file outside the root keeps its path.
std::string shown_source_file(std::string_view file, std::string_view root);

// Where panics not raised through panic() are placed when nothing better is known.
inline const SourcePosition unknown_position{"<unknown>", 0, 0};

// How a caught exception reads as a panic payload.
struct PanicPayload {
  bool is_text = true;
  std::string text;       // the message, when is_text
  std::string type_name;  // the payload's type, otherwise
};

// Shown for a payload that is not text.
inline constexpr std::string_view non_text_payload = "<non-text panic payload>";

// The calling thread is the program's main thread; its panic reports name it "main".
void mark_main_thread();

// Gives the calling thread the name its panic reports show until the scope ends, then the name it
// had before. The thread keeps a view of `name`, whose storage must outlive the scope, so that
// the thread's end has nothing to destroy.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(std::string_view name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::string_view previous_;
};

// The name the calling thread's reports show: its own, "main", or a placeholder.
std::string current_thread_name();

// Writes the standard panic report of `message`, raised at `where`, where the calling thread's
// reports go (capture.hpp: write_report).
void write_panic_report(std::string_view message, const SourcePosition& where);

// Classifies the exception being handled. A panic raised through panic() has reported itself
// already; anything else thrown is reported here, at `where`.
[[nodiscard]] PanicPayload classify_current_exception(const SourcePosition& where);

}  // namespace runner
