// Text as the program handles it: UTF-8 bytes, decoded one character at a time; UTF-16 for the
// Win32 interface; text inside XML documents; and the few small text helpers several places
// need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t replacement_character = 0xFFFD;

// One step of decoding: the bytes (or UTF-16 units) consumed and whether they formed a
// character. An invalid step covers the longest prefix of a sequence that could still have been
// valid (at least one unit), so each maximal invalid sequence becomes exactly one U+FFFD.
struct DecodeStep {
  std::size_t length;
  bool valid;
  char32_t code_point;  // U+FFFD when not valid
};

// Decodes the character starting at bytes[at] (at < bytes.size()).
DecodeStep decode_utf8(std::string_view bytes, std::size_t at);

// Decodes the character starting at units[at]; an unpaired surrogate is one invalid unit.
DecodeStep decode_utf16(std::u16string_view units, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is valid UTF-8: where the first invalid
// sequence starts, or bytes.size() when there is none.
std::size_t valid_utf8_length(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// Replaces every maximal invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends to `out` what utf8_lossy gives for the concatenation of `pieces`, without joining them
// first: a character, or an invalid sequence, may begin in one piece and end in a later one.
void append_utf8_lossy(std::string& out, std::span<const std::string_view> pieces);

// Characters in `utf8`; each invalid sequence counts as one.
std::size_t char_count(std::string_view utf8);

// The longest prefix of `utf8` of at most `max_bytes` bytes that does not end inside a
// character.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// The length of `bytes` less a final character cut short: a sequence that is valid so far but
// whose last bytes are missing, as when text arrives in pieces.
std::size_t utf8_whole_length(std::string_view bytes);

// How many of `units` (at most `limit`, which is at least 2) make one piece of a write that never
// ends between the two halves of a surrogate pair: a high surrogate at the limit waits for the
// next piece.
std::size_t utf16_piece_length(std::u16string_view units, std::size_t limit);

// nullopt when `utf8` is not valid UTF-8.
std::optional<std::u16string> utf16_from_utf8(std::string_view utf8);
// Replaces every maximal invalid UTF-8 sequence by U+FFFD.
std::u16string utf16_lossy(std::string_view bytes);
bool is_valid_utf16(std::u16string_view units);
// Replaces every unpaired surrogate by U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// `value` in lower-case hexadecimal without leading zeros ("0" for zero).
std::string lower_hex(std::uint32_t value);

// `text` without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// ---- text shown to people -------------------------------------------------------------------

// Whether a character is a control character (Unicode's class Cc: U+0000 to U+001F and U+007F to
// U+009F): what a terminal takes for a command (ESC starts a colour, CR moves back to the start of
// the line) rather than a character to show.
bool is_control(char32_t code_point);

// `bytes` as a text another program wrote is shown to people (in a table, a progress line, a
// file name, a picture): each control character and each byte of an invalid UTF-8 sequence as a
// visible escape, \u{1b} for a character (its code point in lowercase hexadecimal, as failure
// messages write one) and \xff for a byte, everything else as it is. A backslash of the text
// itself stays as it is: these are for people.
std::string shown_escaped(std::string_view bytes);

// ---- text inside XML ------------------------------------------------------------------------

// Whether an XML 1.0 document can hold the character at all: tab, line feed, carriage return,
// and U+0020 up, less the surrogates, U+FFFE and U+FFFF. Any other character makes the document
// ill-formed wherever it stands, even written as a character reference or inside CDATA.
bool xml_can_hold(char32_t code_point);

// What is written in place of a character XML cannot hold and of each invalid UTF-8 sequence.
enum class XmlUnfit {
  // Replaced by U+FFFD, as invalid UTF-8 is shown everywhere else.
  replaced,
  // Visible escapes, so a reader still sees what was there, as shown_escaped writes them: \u{1b}
  // for a character, \xff for each byte of an invalid sequence.
  shown_escaped,
};

// How text goes into an XML document. `references` lists which of the characters & < > " and
// line feed are written as references (&amp; &lt; &gt; &quot; &#xA;); others in it are ignored.
// Every other character XML can hold is written as it is.
struct XmlEscaping {
  std::string_view references;
  XmlUnfit unfit;
};

// `bytes` as text for an XML document: never ill-formed, whatever the bytes.
std::string xml_escaped(std::string_view bytes, const XmlEscaping& escaping);

}  // namespace text
