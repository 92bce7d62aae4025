// Text handling: UTF-8 validation and replacement, UTF-16 conversion, and the helpers built on
// them.
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the text functions by running literal inputs through them and comparing the results with
// literal expectations, mainly in tables whose rows are looped over. The tests share no mutable
// state and can run in any order; the only common value is this constant, the three UTF-8 bytes of
// U+FFFD, from which expected replacement text is built. The piecewise test takes its expectation
// from utf8_lossy itself, so it shows agreement between two functions and relies on the table
// before it for correctness.
const std::string fffd = "\xEF\xBF\xBD";

// One input checked against three functions, whose answers must agree: a valid row has lossy equal
// to bytes and valid_length equal to the full size.
struct Utf8Case {
  const char* label;
  std::string bytes;
  bool valid;
  std::string lossy;
  std::size_t valid_length;  // of the longest valid prefix
};

// A replacement covers the longest run of bytes that could still begin a character. F0 9F 98 is
// such a run, so it yields one U+FFFD. In E0 80 AF the 80 can't follow E0, so E0 stands alone and
// the two leftover continuation bytes add one each, three in all.
TEST(Utf8, ValidatesAndReplacesEachMaximalInvalidSequenceOnce) {
  // The NUL row passes an explicit length because a string built from a plain literal would stop
  // at the NUL.
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, "", 0},
      {"ascii", "plain text", true, "plain text", 10},
      {"two to four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation", "a\x80z", false, "a" + fffd + "z", 1},
      {"truncated four-byte sequence", "\xF0\x9F\x98", false, fffd, 0},
      {"truncated sequence before ascii", "\xE2\x82x", false, fffd + "x", 0},
      {"overlong two-byte", "\xC0\xAF", false, fffd + fffd, 0},
      {"overlong three-byte", "\xE0\x80\xAF", false, fffd + fffd + fffd, 0},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd, 0},
      {"invalid lead byte", "\xFF", false, fffd, 0},
      {"NUL is text", std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.label;
    EXPECT_EQ(text::utf8_lossy(c.bytes), c.lossy) << c.label;
    EXPECT_EQ(text::valid_utf8_length(c.bytes), c.valid_length) << c.label;
  }
}

// Bytes in pieces read as the same text as the bytes in one piece, wherever the cuts fall:
// inside characters, inside invalid sequences, between them, with empty and one-byte pieces.
TEST(Utf8, LossyTextOfPiecesIsTheLossyTextOfTheirConcatenation) {
  // Valid characters of each length are mixed with invalid sequences, some touching: F0 9F 98
  // directly before E2 82 must give two replacements, not one. The text also ends in a truncated
  // character.
  const std::string bytes =
      "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\x80z\xF0\x9F\x98\xE2\x82x\xC0\xAF\xE0\x80\xAF"
      "\xED\xA0\x80\xF4\x90\x80\x80\xFF\xF4\x8F\xBF\xBF\xF0\x9F\x98";
  const std::string expected = text::utf8_lossy(bytes);
  const auto lossy = [](std::vector<std::string_view> pieces) {
    // Starting with five bytes already in the output tests that the function appends. If it
    // overwrote them, substr(5) would cut into the converted text and the comparison would fail.
    std::string out = "kept:";
    text::append_utf8_lossy(out, pieces);
    return out.substr(5);
  };
  const std::string_view all = bytes;
  for (std::size_t first = 0; first <= all.size(); ++first) {
    // Starting at first lets the middle piece be empty, and the outer pieces are empty when a cut
    // lies at either end. The 38 bytes give 780 pairs of cuts.
    for (std::size_t second = first; second <= all.size(); ++second) {
      const std::vector<std::string_view> pieces = {
          all.substr(0, first), all.substr(first, second - first), all.substr(second)};
      // ASSERT stops at the first mismatch, so one defect doesn't report hundreds of cuts.
      ASSERT_EQ(lossy(pieces), expected) << "cut after " << first << " and " << second;
    }
  }
  std::vector<std::string_view> single_bytes;
  for (std::size_t i = 0; i < all.size(); ++i) {
    single_bytes.push_back(all.substr(i, 1));
    // An empty piece after each byte must not end a character that is still pending.
    single_bytes.push_back({});
  }
  EXPECT_EQ(lossy(single_bytes), expected);
  EXPECT_EQ(lossy({}), "");
  // A sequence cut by the end of the last piece stays one invalid sequence.
  EXPECT_EQ(lossy({"x\xE2", "\x82"}), "x\xEF\xBF\xBD");
}

TEST(Utf16, ConvertsBothWaysAndMarksUnpairedSurrogates) {
  const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Five units: the last character lies above U+FFFF and takes the pair D83D DE00.
  const std::u16string units = u"a\u00E4\u20AC\U0001F600";
  EXPECT_EQ(text::utf16_from_utf8(text), units);
  EXPECT_EQ(text::utf8_from_utf16(units), text);
  EXPECT_TRUE(text::is_valid_utf16(units));

  // The strict conversion returns no value for invalid input, where utf16_lossy replaces it.
  EXPECT_EQ(text::utf16_from_utf8("ok\xC0\xAF"), std::nullopt);
  const std::u16string lone_high{u'x', char16_t(0xD800), u'y'};
  const std::u16string lone_low{char16_t(0xDC00)};
  EXPECT_FALSE(text::is_valid_utf16(lone_high));
  EXPECT_FALSE(text::is_valid_utf16(lone_low));
  EXPECT_EQ(text::utf8_from_utf16(lone_high), "x\xEF\xBF\xBDy");
  EXPECT_EQ(text::utf8_from_utf16(lone_low), "\xEF\xBF\xBD");
}

// Text written in pieces: a character cut short at the end of a piece waits for the rest;
// anything else, invalid bytes included, can go at once.
TEST(Utf8, WholeLengthLeavesOnlyACharacterCutShortAtTheEnd) {
  struct Case {
    const char* label;
    std::string bytes;
    std::size_t whole;
  };
  // For "ab" with E6 97 the result is 2, so two bytes wait. E0 80 doesn't wait, since no further
  // byte could make it valid. The last input is split into two literals because \x97a would be
  // read as a single escape.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"complete", "a\xC3\xA4", 3},
      {"two-byte lead alone", "a\xC3", 1},
      {"three-byte sequence less one", "ab\xE6\x97", 2},
      {"four-byte sequence less one", "\xF0\x9F\x98", 0},
      {"invalid lead at the end goes now", "a\xFF", 2},
      {"stray continuation at the end goes now", "a\x80", 2},
      {"broken sequence at the end goes now", "a\xE0\x80", 3},
      {"cut short before a complete character is invalid",
       "\xE6\x97"
       "a",
       3},
  };
  for (const Case& c : cases) EXPECT_EQ(text::utf8_whole_length(c.bytes), c.whole) << c.label;
}

TEST(Utf16, PiecesNeverEndInsideASurrogatePair) {
  struct Case {
    const char* label;
    std::u16string units;
    std::size_t piece;
  };
  // The limit is 3 units. In "ab" plus a pair, a cut at 3 would separate the halves, so the piece
  // shrinks to 2. A low surrogate without a high one before it has no partner to protect and stays
  // in the piece.
  const Case cases[] = {
      {"shorter than the limit", u"ab", 2},
      {"a pair that ends at the limit", u"a\U0001F600b", 3},
      {"the limit between the halves of a pair", u"ab\U0001F600", 2},
      {"a low surrogate alone at the limit", std::u16string{u'a', u'b', 0xDE00, u'c'}, 3},
      {"plain units beyond the limit", u"abcd", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(text::utf16_piece_length(c.units, 3), c.piece) << c.label;
}

TEST(Utf16, LossyConversionReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(text::utf16_lossy("a\xC3\xA4\xF0\x9F\x98\x80"), u"a\u00E4\U0001F600");
  EXPECT_EQ(text::utf16_lossy("x\xFF\xE2\x82y"), u"x\uFFFD\uFFFDy");
  EXPECT_EQ(text::utf16_lossy(""), u"");
}

TEST(TextHelpers, CountPrefixHexAndTrim) {
  EXPECT_EQ(text::char_count("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  // Each invalid sequence counts as one character, as it would after replacement.
  EXPECT_EQ(text::char_count("\xFF\xFF"), 2u);
  // The limit is in bytes: the euro sign fills bytes 2 to 4, so a limit of 4 drops it whole and a
  // limit of 5 keeps it.
  EXPECT_EQ(text::utf8_prefix("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(text::utf8_prefix("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(text::lower_hex(0), "0");
  EXPECT_EQ(text::lower_hex(0x10FFFF), "10ffff");
  EXPECT_EQ(text::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(text::trim(" \n "), "");
}

// XML 1.0's Char production, on both sides of each of its limits.
// Unicode's control characters, on both sides of each of their limits.
TEST(Shown, ControlCharactersAreExactlyUnicodesCc) {
  const std::pair<char32_t, bool> cases[] = {
      {0x00, true}, {0x09, true}, {0x1B, true}, {0x1F, true},  {0x20, false},   {0x7E, false},
      {0x7F, true}, {0x80, true}, {0x9F, true}, {0xA0, false}, {0xFFFD, false}, {0xFFFE, false},
  };
  for (const auto& [code_point, control] : cases) {
    EXPECT_EQ(text::is_control(code_point), control) << text::lower_hex(code_point);
  }
}

// What a table or a progress line shows of a text another program wrote: each control character
// and each byte of an invalid sequence as a visible escape, the rest as it is.
TEST(Shown, ControlCharactersAndInvalidBytesAreShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, caf\xC3\xA9 \xE2\x9C\x93", "plain text, caf\xC3\xA9 \xE2\x9C\x93"},
      {"\x1B[31mred\x1B[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"tab\t cr\r lf\n", "tab\\u{9} cr\\u{d} lf\\u{a}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7F c1\xC2\x85\xC2\x9B nbsp\xC2\xA0", "del\\u{7f} c1\\u{85}\\u{9b} nbsp\xC2\xA0"},
      {"bad \xFF\xE2\x82 end", "bad \\xff\\xe2\\x82 end"},
      {"a \\u{1b} of its own", "a \\u{1b} of its own"},
      {"noncharacter \xEF\xBF\xBE", "noncharacter \xEF\xBF\xBE"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(text::shown_escaped(bytes), shown) << bytes;
}

TEST(Xml, CanHoldExactlyTheCharactersOfXml) {
  // 7F and 9F are control characters to is_control, yet XML holds them. The two predicates
  // therefore can't stand in for each other.
  const std::pair<char32_t, bool> cases[] = {
      {0x00, false},    {0x08, false},     {0x09, true},    {0x0A, true},    {0x0B, false},
      {0x0C, false},    {0x0D, true},      {0x0E, false},   {0x1F, false},   {0x20, true},
      {0x7F, true},     {0x9F, true},      {0xD7FF, true},  {0xD800, false}, {0xDFFF, false},
      {0xE000, true},   {0xFFFD, true},    {0xFFFE, false}, {0xFFFF, false}, {0x10000, true},
      {0x10FFFF, true}, {0x110000, false},
  };
  for (const auto& [code_point, held] : cases) {
    EXPECT_EQ(text::xml_can_hold(code_point), held) << text::lower_hex(code_point);
  }
}

TEST(Xml, EscapedWritesTheListedReferencesAndNothingXmlCannotHold) {
  using text::XmlUnfit;
  struct Case {
    const char* label;
    std::string bytes;
    // Names the characters to write as references, then what becomes of content XML can't hold.
    text::XmlEscaping escaping;
    std::string expected;
  };
  // Replacement turns FF and the cut-short E2 82 into one U+FFFD each, while escaping shows all
  // three bytes.
  const std::string unfit = "\x1B[0m\x01 \xFF\xE2\x82 \xEF\xBF\xBE\xEF\xBF\xBF end";
  // A character is changed only if it is listed and has a reference, so an unlisted & stays bare.
  // After the lone C3, the < must still be seen as markup and not be swallowed as part of the
  // broken sequence.
  const Case cases[] = {
      {"only the listed references",
       "a&b<c>d\"e\nf",
       {"&<", XmlUnfit::replaced},
       "a&amp;b&lt;c>d\"e\nf"},
      {"every reference",
       "a&b<c>d\"e\nf",
       {"&<>\"\n", XmlUnfit::replaced},
       "a&amp;b&lt;c&gt;d&quot;e&#xA;f"},
      {"no references", "<&>", {"", XmlUnfit::replaced}, "<&>"},
      {"a listed character without a reference stays",
       "a;b",
       {";", XmlUnfit::shown_escaped},
       "a;b"},
      {"replaced: controls, each invalid sequence, U+FFFE and U+FFFF",
       unfit,
       {"", XmlUnfit::replaced},
       fffd + "[0m" + fffd + " " + fffd + fffd + " " + fffd + fffd + " end"},
      {"shown escaped: the same",
       unfit,
       {"", XmlUnfit::shown_escaped},
       "\\u{1b}[0m\\u{1} \\xff\\xe2\\x82 \\u{fffe}\\u{ffff} end"},
      {"NUL shown escaped", std::string("a\0b", 3), {"", XmlUnfit::shown_escaped}, "a\\u{0}b"},
      {"markup right after an invalid byte", "\xC3<", {"<", XmlUnfit::shown_escaped}, "\\xc3&lt;"},
      {"what XML holds stays, DEL and C1 controls too",
       "tab\t cr\r del\x7F c1\xC2\x85 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
       {"&", XmlUnfit::shown_escaped},
       "tab\t cr\r del\x7F c1\xC2\x85 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::xml_escaped(c.bytes, c.escaping), c.expected) << c.label;
}

}  // namespace
