#include "quote.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace runner {
namespace {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Which characters count as printable is fixed by a table generated from the Unicode data, not
// asked of the C library, so that every build escapes exactly the same characters.
#include "unicode_tables.inc"

constexpr bool ranges_sorted_and_disjoint() {
  for (std::size_t i = 0; i < std::size(escaped_code_points); ++i) {
    if (escaped_code_points[i].first > escaped_code_points[i].last) return false;
    if (i > 0 && escaped_code_points[i - 1].last >= escaped_code_points[i].first) return false;
  }
  return true;
}
// The lookup below is a binary search; a table out of order would silently give wrong answers.
static_assert(ranges_sorted_and_disjoint());

bool needs_code_point_escape(std::uint32_t code_point) {
  // The first range whose end is not below the code point is the only one that can hold it.
  const auto* const end = std::end(escaped_code_points);
  const auto* const it = std::lower_bound(
      std::begin(escaped_code_points), end, code_point,
      [](const CodePointRange& range, std::uint32_t value) { return range.last < value; });
  return it != end && it->first <= code_point;
}

constexpr std::uint32_t replacement_character = 0xFFFD;

// Decodes one character starting at text[pos] and advances pos past it. An invalid sequence
// yields U+FFFD and consumes its longest prefix that could still have begun a valid encoding
// (at least one byte), so the byte that breaks a sequence starts the next one.
std::uint32_t decode_one(std::string_view text, std::size_t& pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte_at(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t continuation = 0;
  std::uint32_t code_point = 0;
  // Bounds of the byte after the lead; they exclude overlong forms, surrogates and values
  // above U+10FFFF. Later continuation bytes are always 0x80..0xBF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return replacement_character;
  }
  for (std::size_t k = 1; k <= continuation; ++k) {
    if (pos + k >= text.size()) {
      pos += k;
      return replacement_character;
    }
    const unsigned next = byte_at(pos + k);
    if (next < low || next > high) {
      pos += k;
      return replacement_character;
    }
    code_point = (code_point << 6) | (next & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  pos += continuation + 1;
  return code_point;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  const auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t length = 0;
  do {
    buffer[length++] = digits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (length > 0) out.push_back(buffer[--length]);
  out.push_back('}');
}

}  // namespace

std::string quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::uint32_t code_point = decode_one(utf8, pos);
    switch (code_point) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_code_point_escape(code_point)) {
          append_hex_escape(out, code_point);
        } else {
          append_utf8(out, code_point);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace runner
