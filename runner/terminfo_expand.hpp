// Expansion of a terminal's parameterized capability strings (the terminfo language of %p1,
// %d, %? ... %;).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace runner {

using CapabilityParam = std::variant<std::int32_t, std::string>;

// A capability string that cannot be expanded; what() says why.
class ExpansionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The static variables (%PA .. %PZ) of one terminal, kept from one expansion to the next.
struct ExpansionState {
  std::array<CapabilityParam, 26> static_variables{};
};

// Expands a capability string with up to nine parameters (missing ones are 0). Throws
// ExpansionError.
std::string expand_capability(std::string_view capability, std::span<const CapabilityParam> params,
                              ExpansionState& state);

}  // namespace runner
