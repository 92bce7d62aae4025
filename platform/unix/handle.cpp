// Closing an owned descriptor.
#include <unistd.h>

#include "platform/platform.hpp"

namespace platform {

void OwnedHandle::reset(Native native) noexcept {
  if (native_ != none) ::close(static_cast<int>(native_));
  native_ = native;
}

}  // namespace platform
