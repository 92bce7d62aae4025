// (in progress)
#include "platform/platform.hpp"
