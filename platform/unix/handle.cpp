// Closing an owned descriptor.
#include "handle.hpp"

#include <unistd.h>

namespace platform {

void OwnedHandle::reset(Native native) noexcept {
  if (native_ != none) ::close(posix::native(*this));
  native_ = native;
}

}  // namespace platform
