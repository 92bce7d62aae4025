// The quoted form of a text, as failure messages show texts whose exact content matters.
#include "runner/runner.hpp"
#include "text/text.hpp"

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

}  // namespace

std::string quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  // An invalid sequence becomes U+FFFD, which is printable and written as it is.
  for (std::size_t pos = 0; pos < utf8.size();) {
    const text::DecodeStep step = text::decode_utf8(utf8, pos);
    pos += step.length;
    const char32_t code_point = step.code_point;
    switch (code_point) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_code_point_escape(code_point)) {
          out += "\\u{" + text::lower_hex(code_point) + "}";
        } else {
          text::append_utf8(out, code_point);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace runner
