// Owned handles as the HANDLEs Win32 calls take and give.
#pragma once

#include <windows.h>

#include "platform/platform.hpp"

namespace platform::win {

// A HANDLE is kept as its bits (OwnedHandle::Native); this is where they become one again.
inline HANDLE native(const OwnedHandle& handle) {
  return reinterpret_cast<HANDLE>(handle.get());  // NOLINT(performance-no-int-to-ptr)
}

// Takes ownership of `handle`; a null HANDLE, which some calls give for none, is none too.
inline OwnedHandle owned(HANDLE handle) {
  return handle == nullptr ? OwnedHandle()
                           : OwnedHandle(reinterpret_cast<OwnedHandle::Native>(handle));
}

}  // namespace platform::win
