#include "duplex_probe.hpp"

namespace duplex_probe {
std::span<const runner::TestDescriptor> tests() { return {}; }
}  // namespace duplex_probe
