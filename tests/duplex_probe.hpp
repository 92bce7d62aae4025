// The race test: quill must deliver a message sent to a listening agent exactly once, although
// the listener's stream and hook-check race for it.
#pragma once

#include <span>

#include "runner/records.hpp"

namespace duplex_probe {

// The program's static test table.
std::span<const runner::TestDescriptor> tests();

}  // namespace duplex_probe
