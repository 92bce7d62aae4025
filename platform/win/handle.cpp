// Closing an owned handle.
#include "handle.hpp"

namespace platform {

void OwnedHandle::reset(Native native) noexcept {
  if (native_ != none) CloseHandle(win::native(*this));
  native_ = native;
}

}  // namespace platform
