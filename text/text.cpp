/*
 * Converts between UTF-8 and UTF-16, checks and measures encoded text, and renders byte strings
 * for display or XML. Nearly everything rests on two decoders that read one character at a given
 * position and return a step: how many units it took, whether they were valid, and the code point,
 * which is the replacement character on failure. Callers loop, advancing by the step's length, and
 * differ mainly in what they do with an invalid step: stop, replace, escape or count it. No state
 * is kept between calls, so text split into pieces has to be passed together to be joined
 * correctly.
 */
#include "text/text.hpp"

#include <algorithm>

namespace text {

// Requires `at` to be inside `bytes`. A failed step covers the lead and the continuation bytes
// accepted so far, but not the byte that broke the sequence, which is decoded afresh as the next
// step. The length is at least 1 in every case, which is what lets the calling loops end.
DecodeStep decode_utf8(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t continuation = 0;
  // The range of the first continuation byte excludes overlong forms, surrogates and values
  // above U+10FFFF; later continuation bytes are always 0x80..0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  // Leads 0xC0 and 0xC1 could only start overlong forms of values below 0x80, and 0xF5 and up
  // would exceed U+10FFFF. They fall through to the last branch with stray continuation bytes, as
  // one-byte errors.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, replacement_character};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuation; ++i) {
    // Running out of input gives a length that reaches exactly the end of `bytes`;
    // append_utf8_lossy and utf8_whole_length rely on that to notice a cut sequence.
    if (at + length >= bytes.size()) return {length, false, replacement_character};
    const auto byte = static_cast<unsigned char>(bytes[at + length]);
    if (byte < low || byte > high) return {length, false, replacement_character};
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (byte & 0x3Fu);
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {length, true, value};
}

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Requires `at` to be inside `units`. An unpaired surrogate is an error of one unit, so the unit
// after it is still decoded on its own.
DecodeStep decode_utf16(std::u16string_view units, std::size_t at) {
  const char16_t unit = units[at];
  if (is_high_surrogate(unit) && at + 1 < units.size() && is_low_surrogate(units[at + 1])) {
    // Each surrogate carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600.
    const char32_t value = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (units[at + 1] - 0xDC00u);
    return {2, true, value};
  }
  if (is_high_surrogate(unit) || is_low_surrogate(unit)) return {1, false, replacement_character};
  return {1, true, unit};
}

std::size_t valid_utf8_length(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const DecodeStep step = decode_utf8(bytes, at);
    if (!step.valid) break;
    at += step.length;
  }
  return at;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_length(bytes) == bytes.size(); }

// Does not check its argument: the caller must pass a value up to 0x10FFFF that is not a
// surrogate, or the output is not valid UTF-8. The decoders' valid steps meet this.
void append_utf8(std::string& out, char32_t code_point) {
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const DecodeStep step = decode_utf8(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      append_utf8(out, replacement_character);
    }
    at += step.length;
  }
  return out;
}

// Gives the result of utf8_lossy on the joined pieces without joining them. Valid bytes are
// gathered into runs and appended in one go; only a sequence at a piece's end needs copying into a
// small window.
void append_utf8_lossy(std::string& out, std::span<const std::string_view> pieces) {
  // A sequence needs at most this many bytes; one cut by the end of its piece is decoded again
  // from a window that holds its start and the bytes that follow it.
  constexpr std::size_t max_sequence = 4;
  std::size_t skip = 0;  // bytes at the start of the next pieces that were decoded already
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // One sequence can span several short pieces, so a piece may be skipped whole and the rest of
    // `skip` carried on. With F0, 9F, 98 and 80 in four pieces, the first sets `skip` to 3 and
    // each later one uses up 1.
    std::size_t at = std::min(skip, piece.size());
    skip -= at;
    std::size_t run = at;  // start of the valid bytes not yet appended
    while (at < piece.size()) {
      DecodeStep step = decode_utf8(piece, at);
      // An invalid step that touches the end of the piece may just lack bytes, so it is judged
      // again with what follows. In the last piece nothing follows, and the error stands.
      const bool cut = !step.valid && at + step.length == piece.size() && i + 1 < pieces.size();
      if (cut) {
        std::string window(piece.substr(at));
        for (std::size_t j = i + 1; j < pieces.size() && window.size() < max_sequence; ++j) {
          window.append(pieces[j].substr(0, max_sequence - window.size()));
        }
        step = decode_utf8(window, 0);
        // The pending run comes before the cut sequence in the text, so it has to be appended
        // first.
        out.append(piece.substr(run, at - run));
        if (step.valid) {
          out.append(window, 0, step.length);
        } else {
          append_utf8(out, replacement_character);
        }
        // A step never ends inside the bytes it was cut after (they could all still have been
        // valid), so it ends at or after this piece's end.
        skip = step.length - (piece.size() - at);
        // Leaves `run` at the end so that the append after the loop adds nothing for this piece.
        run = at = piece.size();
        break;
      }
      if (!step.valid) {
        out.append(piece.substr(run, at - run));
        append_utf8(out, replacement_character);
        run = at + step.length;
      }
      at += step.length;
    }
    out.append(piece.substr(run, at - run));
  }
}

// An invalid sequence counts as one character, matching the single replacement that utf8_lossy
// writes for it.
std::size_t char_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < utf8.size(); at += decode_utf8(utf8, at).length) ++count;
  return count;
}

// Cuts only between decoding steps, so a character that would cross `max_bytes` is dropped whole.
// For a one-byte character followed by two three-byte ones, a limit of 4 keeps 4 bytes and a limit
// of 3 keeps 1.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  std::size_t end = 0;
  while (end < utf8.size()) {
    const std::size_t next = end + decode_utf8(utf8, end).length;
    if (next > max_bytes) break;
    end = next;
  }
  return utf8.substr(0, end);
}

// Keeps a surrogate pair from being split by moving a cut that falls after a high surrogate back
// by one. `limit` must be at least 1 when `units` is not empty; a limit of 1 before a pair gives
// 0.
std::size_t utf16_piece_length(std::u16string_view units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  const char16_t last = units[limit - 1];
  return last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit;
}

// Length without a sequence left unfinished at the end, so those bytes can be held back until more
// arrive. Invalid sequences elsewhere are stepped over and counted.
std::size_t utf8_whole_length(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const DecodeStep step = decode_utf8(bytes, at);
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // Only running out of bytes makes a step with a proper lead end exactly at the end.
    const bool cut_short =
        !step.valid && at + step.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
    if (cut_short) return at;
    at += step.length;
  }
  return at;
}

namespace {

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point >= 0x10000) {
    const char32_t offset = code_point - 0x10000;
    out += static_cast<char16_t>(0xD800 + (offset >> 10));
    out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
  } else {
    out += static_cast<char16_t>(code_point);
  }
}

}  // namespace

std::optional<std::u16string> utf16_from_utf8(std::string_view utf8) {
  std::u16string out;
  // One to three bytes become one unit and four bytes become two, so the byte count is enough room
  // for valid input.
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const DecodeStep step = decode_utf8(utf8, at);
    if (!step.valid) return std::nullopt;
    append_utf16(out, step.code_point);
    at += step.length;
  }
  return out;
}

std::u16string utf16_lossy(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const DecodeStep step = decode_utf8(bytes, at);
    // No branch on validity is needed, as a failed step already carries the replacement character.
    append_utf16(out, step.code_point);
    at += step.length;
  }
  return out;
}

bool is_valid_utf16(std::u16string_view units) {
  for (std::size_t at = 0; at < units.size();) {
    const DecodeStep step = decode_utf16(units, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string utf8_from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t at = 0; at < units.size();) {
    const DecodeStep step = decode_utf16(units, at);
    append_utf8(out, step.code_point);
    at += step.length;
  }
  return out;
}

std::string lower_hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t length = 0;
  // Digits come out lowest first and are reversed below, so 0x1F is stored as 'f', '1' and
  // returned as "1f". Testing after the body makes zero give "0", and eight digits hold any 32-bit
  // value.
  do {
    buffer[length++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string text;
  while (length > 0) text.push_back(buffer[--length]);
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  // Text of nothing but white space returns here; past this point the search from the end is sure
  // to find a character.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) + 1 - first);
}

namespace {

// Calls `visit` with each step of decoding `bytes` and the bytes it took.
template <class Visit>
void for_each_step(std::string_view bytes, Visit visit) {
  for (std::size_t at = 0; at < bytes.size();) {
    const DecodeStep step = decode_utf8(bytes, at);
    visit(bytes.substr(at, step.length), step);
    at += step.length;
  }
}

// The visible escape of a character (`step` valid) or of each byte of an invalid sequence.
void append_shown_escape(std::string& out, std::string_view piece, const DecodeStep& step) {
  if (step.valid) {
    out += "\\u{" + lower_hex(step.code_point) + "}";
    return;
  }
  for (const char byte : piece) {
    // Without the cast, a signed char of 0x80 or more would be sign-extended when widened to 32
    // bits and print as eight digits.
    const auto value = static_cast<unsigned char>(byte);
    // Pads to two digits, as lower_hex writes no leading zero: 0x0A becomes \x0a.
    out += value < 0x10 ? "\\x0" : "\\x";
    out += lower_hex(value);
  }
}

}  // namespace

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

std::string shown_escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_step(bytes, [&](std::string_view piece, const DecodeStep& step) {
    if (!step.valid || is_control(step.code_point)) {
      append_shown_escape(out, piece, step);
    } else {
      out += piece;
    }
  });
  return out;
}

bool xml_can_hold(char32_t code_point) {
  // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0 allows.
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
  return code_point != 0xFFFE && code_point != 0xFFFF && code_point <= 0x10FFFF;
}

namespace {

std::string_view xml_reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    // A parser turns a literal newline in an attribute value into a space; the reference preserves
    // it.
    case '\n': return "&#xA;";
    default: return {};
  }
}

// What stands for a character a document cannot hold (`step` valid) or for an invalid sequence.
void append_xml_unfit(std::string& out, std::string_view piece, const DecodeStep& step,
                      XmlUnfit unfit) {
  if (unfit == XmlUnfit::replaced) {
    append_utf8(out, replacement_character);
  } else {
    append_shown_escape(out, piece, step);
  }
}

}  // namespace

std::string xml_escaped(std::string_view bytes, const XmlEscaping& escaping) {
  std::string out;
  out.reserve(bytes.size());
  for_each_step(bytes, [&](std::string_view piece, const DecodeStep& step) {
    // Validity is tested first because a failed step's code point is the replacement character,
    // which says nothing about the bytes themselves.
    if (!step.valid || !xml_can_hold(step.code_point)) {
      // A reference is used only if the character has one and the caller listed it in
      // `escaping.references`; otherwise it is copied as it is. Looking at the first byte is
      // enough, since a multi-byte character starts at 0xC2 or above and matches no case in
      // xml_reference.
      append_xml_unfit(out, piece, step, escaping.unfit);
    } else if (const std::string_view reference = xml_reference(piece.front());
               !reference.empty() &&
               escaping.references.find(piece.front()) != std::string_view::npos) {
      out += reference;
    } else {
      out += piece;
    }
  });
  return out;
}

}  // namespace text
