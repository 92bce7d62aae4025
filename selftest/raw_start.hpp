// Starting a child with a command line of the test's own making (Windows), as the platform layer
// starts one: ERROR_INTERNAL_ERROR, which Wine gives now and then for a start that succeeds when
// tried again, is tried twice more, 50 ms apart.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace raw_start {

// CreateProcessW with every handle inherited and no creation flags; 0 when the child started,
// else the system's error of the last try.
inline DWORD create_process(const std::wstring& program, const std::wstring& line,
                            STARTUPINFOW& startup, PROCESS_INFORMATION& process) {
  DWORD error = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::wstring writable = line;
    if (CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
      return 0;
    }
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
    Sleep(50);
  }
  return error;
}

}  // namespace raw_start
#endif
