// Helpers shared by the portable and the OS-specific parts of the platform layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace platform::detail {

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence, so a shortened name stays valid text.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

// A name that an environment block can hold: non-empty, no '=' and no NUL.
bool is_env_name(std::string_view name);

// Whether every override can be written into an environment block unchanged (a usable name,
// a value without NUL). Anything else would reach the child as a different variable.
bool are_env_overrides_valid(const std::vector<EnvOverride>& overrides);

// The operation text of every error of a spawn.
std::string spawn_operation(std::string_view program);

}  // namespace platform::detail
