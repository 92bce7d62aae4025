// Owned handles as the descriptors POSIX calls take.
#pragma once

#include "platform/platform.hpp"

namespace platform::posix {

inline int native(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

}  // namespace platform::posix
