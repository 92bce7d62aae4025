// Fuzzes the compiled terminal-description parser, then expands every string capability of a
// description that parsed, with one and with two parameters, the way the colour back-end does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto description = runner::parse_terminfo(bytes);
  if (!description) return 0;
  runner::ExpansionState state;
  const runner::CapabilityParam one[] = {std::int32_t{3}};
  const runner::CapabilityParam two[] = {std::int32_t{12}, std::int32_t{40}};
  for (const auto& [name, value] : description->strings) {
    try {
      (void)runner::expand_capability(value, one, state);
      (void)runner::expand_capability(value, two, state);
    } catch (const runner::ExpansionError&) {
    }
  }
  return 0;
}
