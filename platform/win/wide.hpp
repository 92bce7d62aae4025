// UTF-8 <-> UTF-16 for the Win32 API, whose wchar_t is a UTF-16 code unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace platform::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Win32 API's wchar_t is UTF-16");

// nullopt when `utf8` is not valid UTF-8.
inline std::optional<std::wstring> wide_from_utf8(std::string_view utf8) {
  const std::optional<std::u16string> units = text::utf16_from_utf8(utf8);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

// A copy rather than a cast: wchar_t and char16_t are distinct types that must not alias.
inline std::u16string as_utf16(std::wstring_view wide) {
  return std::u16string(wide.begin(), wide.end());
}

// Unpaired surrogates become U+FFFD.
inline std::string utf8_from_wide(std::wstring_view wide) {
  return text::utf8_from_utf16(as_utf16(wide));
}

inline bool is_valid_wide(std::wstring_view wide) { return text::is_valid_utf16(as_utf16(wide)); }

}  // namespace platform::win
