// Windows: a stack overflow raises EXCEPTION_STACK_OVERFLOW on the thread itself. A vectored
// handler sees it first; SetThreadStackGuarantee keeps enough of the stack in reserve for the
// handler to write its report.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "stack.hpp"
#include "text/text.hpp"

namespace platform {
namespace {

// What the handler needs of the thread it runs on, ready made: the report as bytes for a pipe or
// a file, and as UTF-16 for a console.
struct Watch {
  const char* message;
  DWORD message_size;
  const wchar_t* wide_message;
  DWORD wide_size;
  StackOverflowWatch::End end;
};

thread_local Watch t_watch;

LONG CALLBACK on_exception(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const Watch& watch = t_watch;
  if (watch.message == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(error, &mode)) {
    WriteConsoleW(error, watch.wide_message, watch.wide_size, &written, nullptr);
  } else {
    WriteFile(error, watch.message, watch.message_size, &written, nullptr);
  }
  watch.end();
  std::abort();  // not reached: end() ends the process
}

}  // namespace

struct StackOverflowWatch::State {
  std::string message;
  std::wstring wide_message;
  bool armed = false;
};

StackOverflowWatch::StackOverflowWatch(std::string last_words, End end, std::size_t reserve)
    : state_(std::make_unique<State>()) {
  static std::once_flag installed;
  std::call_once(installed, [] { AddVectoredExceptionHandler(1, on_exception); });
  state_->message = std::move(last_words);
  const std::u16string units = text::utf16_lossy(state_->message);
  state_->wide_message.assign(units.begin(), units.end());
  // Room for the handler once the stack has overflowed. The system refuses a reserve the stack
  // cannot spare; threads this layer starts always can (stack.hpp), and so can the main thread
  // (1 MiB or more). On any other thread the handler would have only the few pages the system
  // keeps, which may not hold the report, and could overflow again while writing it: nothing
  // done here can make the stack larger. The report is then left unarmed, and an overflow of
  // this thread ends the process as the system ends it (STATUS_STACK_OVERFLOW).
  ULONG guarantee = static_cast<ULONG>(reserve == 0 ? win::overflow_reserve : reserve);
  if (!SetThreadStackGuarantee(&guarantee)) return;
  state_->armed = true;
  t_watch = {state_->message.data(), static_cast<DWORD>(state_->message.size()),
             state_->wide_message.data(), static_cast<DWORD>(state_->wide_message.size()), end};
}

StackOverflowWatch::~StackOverflowWatch() {
  if (state_->armed) t_watch = {};
}

bool StackOverflowWatch::armed() const { return state_->armed; }

}  // namespace platform
