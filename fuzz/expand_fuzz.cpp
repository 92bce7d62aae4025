// Fuzzes the parameterized capability-string expander. The input starts with the parameters:
// a count byte (0 to 9 used), then per parameter a tag byte, even for a number (four bytes,
// little-endian, follow) and odd for a string (a length byte and that many bytes follow). The
// rest is the capability string, expanded twice with the same state so the static variables
// carry over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto byte = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  std::vector<runner::CapabilityParam> params;
  const std::size_t count = byte() % 10;
  for (std::size_t i = 0; i < count; ++i) {
    if ((byte() & 1) == 0) {
      std::uint32_t value = 0;
      for (int b = 0; b < 4; ++b) value |= static_cast<std::uint32_t>(byte()) << (8 * b);
      params.emplace_back(static_cast<std::int32_t>(value));
    } else {
      const std::size_t length = byte();
      std::string text;
      for (std::size_t b = 0; b < length && pos < size; ++b) text += static_cast<char>(byte());
      params.emplace_back(std::move(text));
    }
  }
  const std::string_view capability(reinterpret_cast<const char*>(data) + pos, size - pos);
  runner::ExpansionState state;
  for (int round = 0; round < 2; ++round) {
    try {
      (void)runner::expand_capability(capability, params, state);
    } catch (const runner::ExpansionError&) {
    }
  }
  return 0;
}
