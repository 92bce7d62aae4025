// Windows: a Ctrl-C, a Ctrl-Break, a closed console window and a request of the program that
// started this one end the process after what it registered is gone. The system calls console
// handlers on a thread of its own, and the request has one of this layer's, so the end runs as
// ordinary code.
#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "../detail.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/signal_end.hpp"
#include "platform/windows_rules.hpp"
#include "wide.hpp"

namespace platform {
namespace {

static_assert(console_event::ctrl_c == CTRL_C_EVENT);
static_assert(console_event::ctrl_break == CTRL_BREAK_EVENT);
static_assert(console_event::close == CTRL_CLOSE_EVENT);
static_assert(console_event::logoff == CTRL_LOGOFF_EVENT);
static_assert(console_event::shutdown == CTRL_SHUTDOWN_EVENT);

const int interrupted = static_cast<int>(interrupted_exit_status);

// For a closed window the system ends the process a few seconds after the handler was called,
// whatever it does; the end takes far less.
BOOL WINAPI end_on_event(DWORD event) {
  if (!console_event_ends_run(event)) return FALSE;
  detail::end_by_signal(interrupted);
}

// The event the starter sets to ask for the end. A name that names no event (the starter has
// gone, or it was never one of its events) leaves the process to the console's signals.
void await_end_request(std::string_view variable) {
  if (variable.empty()) return;
  const std::string name_variable(variable);
  const std::optional<std::string> name = valid_text(get_env(name_variable));
  if (!name) return;
  const std::optional<std::wstring> wide_variable = win::wide_from_utf8(name_variable);
  if (!wide_variable || !SetEnvironmentVariableW(wide_variable->c_str(), nullptr)) return;
  const std::optional<std::wstring> wide_name = win::wide_from_utf8(*name);
  if (!wide_name) return;
  const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, wide_name->c_str());
  if (event == nullptr) return;
  const auto await_end = [event] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) detail::end_by_signal(interrupted);
  };
  std::optional<NativeThread> waiter;
  try {
    waiter = start_thread(await_end, 0, "end request");
  } catch (const std::system_error&) {
    // As when the system has no thread to give.
  }
  if (waiter) {
    waiter->detach();
  } else {
    CloseHandle(event);
  }
}

}  // namespace

void end_on_signal(std::string_view end_request_variable) {
  static std::once_flag once;
  std::call_once(once, [end_request_variable] {
    // Refused only for a handler the system cannot call; the system's default then stays.
    (void)SetConsoleCtrlHandler(end_on_event, TRUE);
    await_end_request(end_request_variable);
  });
}

void detail::end_process_by(int how) noexcept {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(how));
  _exit(how);  // not reached: the process ends where it stands
}

}  // namespace platform
