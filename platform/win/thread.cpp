// Win32 threads with a chosen stack size and a name.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "../detail.hpp"
#include "handle.hpp"
#include "platform/platform.hpp"
#include "stack.hpp"
#include "text/text.hpp"
#include "wide.hpp"

#if defined(__MINGW32__) && defined(__GLIBCXX__)
// GCC on MinGW emulates thread_local: libgcc keeps a thread's variables in blocks that it frees
// from a winpthreads key destructor, and libstdc++ runs the C++ destructors of thread_local
// objects from the destructor of a key of its own. winpthreads calls key destructors in the
// order the keys were created, and each key is created on first use, which would free every
// thread_local object before its destructor runs (on all threads, std::thread included).
// Registering a no-op thread-exit destructor before anything uses a thread_local creates
// libstdc++'s key first, so destructors run while their objects and the thread's other
// thread_local variables still exist.
// The C++ runtime's own function, declared by no header.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso_handle);

namespace {

void no_thread_exit_work(void* /*object*/) {}

struct ThreadExitOrder {
  ThreadExitOrder() { __cxa_thread_atexit(no_thread_exit_work, nullptr, nullptr); }
};

[[gnu::init_priority(101)]] const ThreadExitOrder thread_exit_order;

}  // namespace
#endif

namespace platform {

struct NativeThread::State {
  OwnedHandle handle;
};

void NativeThread::Detach::operator()(State* state) const noexcept { delete state; }

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on, there in KernelBase only; kernel32 has it
// from 1703. Older systems simply keep threads unnamed.
SetThreadDescriptionFunction set_thread_description() {
  static const SetThreadDescriptionFunction function = [] {
    FARPROC address = nullptr;
    for (const wchar_t* module : {L"kernel32.dll", L"KernelBase.dll"}) {
      const HMODULE loaded = GetModuleHandleW(module);
      if (loaded != nullptr) address = GetProcAddress(loaded, "SetThreadDescription");
      if (address != nullptr) break;
    }
    return reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(address));
  }();
  return function;
}

DWORD WINAPI run_thread(LPVOID raw) {
  detail::run_thread_start(raw);
  return 0;
}

// The errors by which Windows says it has no memory or room for one more thread.
bool is_resource_refusal(DWORD error) {
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_MAX_THRDS_REACHED: return true;
    default: return false;
  }
}

}  // namespace

namespace detail {

void set_current_thread_name(const std::string& name) noexcept {
  const SetThreadDescriptionFunction set_name = set_thread_description();
  if (set_name == nullptr) return;
  if (const auto wide = win::wide_from_utf8(text::utf8_lossy(name))) {
    set_name(GetCurrentThread(), wide->c_str());
  }
}

}  // namespace detail

std::optional<NativeThread> start_thread(std::function<void()> body, std::size_t stack_size,
                                         const std::string& name) {
  auto state = std::make_unique<NativeThread::State>();
  auto start = std::make_unique<detail::ThreadStart>(detail::ThreadStart{std::move(body), name});
  // Without the flag the size would be committed up front rather than reserved. A reservation is
  // address space, not memory, so a small one costs nothing to round up.
  const std::size_t reserved = stack_size == 0 ? 0 : std::max(stack_size, win::min_thread_stack);
  state->handle = win::owned(CreateThread(nullptr, reserved, run_thread, start.get(),
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!state->handle) {
    const DWORD error = GetLastError();
    if (is_resource_refusal(error)) return std::nullopt;
    throw os_error(static_cast<int>(error), "create thread");
  }
  (void)start.release();  // the thread owns it now
  return NativeThread(state.release());
}

void NativeThread::join() {
  if (!state_) throw os_error(ERROR_INVALID_HANDLE, "join thread");
  if (WaitForSingleObject(win::native(state_->handle), INFINITE) == WAIT_FAILED) {
    throw last_os_error("join thread");
  }
  delete state_.release();
}

}  // namespace platform
