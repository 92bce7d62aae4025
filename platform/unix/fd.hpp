// An owned handle as the descriptor POSIX calls take.
#pragma once

#include "platform/platform.hpp"

namespace platform {

inline int fd_of(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

}  // namespace platform
