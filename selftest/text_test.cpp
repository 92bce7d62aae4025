// Text handling: UTF-8 validation and replacement, UTF-16 conversion, and the helpers built on
// them.
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the text functions against fixed inputs and expected results, with malformed input
// getting most of the attention. Replacement is first pinned on whole strings; the test of split
// input then takes the whole-string result as its reference, so it proves agreement and relies on
// the table for correctness. Most tests walk a table and attach the row's label to a failure. They
// share no state beyond this constant, the UTF-8 bytes of U+FFFD, and can run in any order.
const std::string fffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* label;
  // A std::string, so that a row can hold a NUL: its explicit length of 3 keeps the bytes after
  // the NUL, which a plain literal would lose.
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidatesAndReplacesEachMaximalInvalidSequenceOnce) {
  // The number of marks depends on how far the bytes could still be a valid start. F0 9F 98 is one
  // unfinished character, so it gives one mark. After ED only 80 to 9F may follow, so in ED A0 80
  // the sequence breaks at once and each of the three bytes gets its own.
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "plain text", true, "plain text"},
      {"two to four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"stray continuation", "a\x80z", false, "a" + fffd + "z"},
      {"truncated four-byte sequence", "\xF0\x9F\x98", false, fffd},
      {"truncated sequence before ascii", "\xE2\x82x", false, fffd + "x"},
      {"overlong two-byte", "\xC0\xAF", false, fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", false, fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"invalid lead byte", "\xFF", false, fffd},
      {"NUL is text", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.label;
    EXPECT_EQ(text::utf8_lossy(c.bytes), c.lossy) << c.label;
  }
}

// Bytes in pieces read as the same text as the bytes in one piece, wherever the cuts fall:
// inside characters, inside invalid sequences, between them, with empty and one-byte pieces.
TEST(Utf8, LossyTextOfPiecesIsTheLossyTextOfTheirConcatenation) {
  // Ends in an unfinished four-byte sequence, so the end of input is compared as well as the
  // joins.
  const std::string bytes =
      "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\x80z\xF0\x9F\x98\xE2\x82x\xC0\xAF\xE0\x80\xAF"
      "\xED\xA0\x80\xF4\x90\x80\x80\xFF\xF4\x8F\xBF\xBF\xF0\x9F\x98";
  const std::string expected = text::utf8_lossy(bytes);
  const auto lossy = [](std::vector<std::string_view> pieces) {
    // The prefix shows that the call appends: were the output overwritten, substr(5) would cut
    // into the result or throw.
    std::string out = "kept:";
    text::append_utf8_lossy(out, pieces);
    return out.substr(5);
  };
  const std::string_view all = bytes;
  // Both bounds include the full size, so first, middle and last piece each become empty at some
  // point. The 38 bytes give 780 pairs of cuts, and ASSERT stops at the first mismatch.
  for (std::size_t first = 0; first <= all.size(); ++first) {
    for (std::size_t second = first; second <= all.size(); ++second) {
      const std::vector<std::string_view> pieces = {
          all.substr(0, first), all.substr(first, second - first), all.substr(second)};
      ASSERT_EQ(lossy(pieces), expected) << "cut after " << first << " and " << second;
    }
  }
  std::vector<std::string_view> single_bytes;
  for (std::size_t i = 0; i < all.size(); ++i) {
    single_bytes.push_back(all.substr(i, 1));
    // An empty view after each byte must not end a sequence that is still open.
    single_bytes.push_back({});
  }
  EXPECT_EQ(lossy(single_bytes), expected);
  EXPECT_EQ(lossy({}), "");
  // A sequence cut by the end of the last piece stays one invalid sequence.
  EXPECT_EQ(lossy({"x\xE2", "\x82"}), "x\xEF\xBF\xBD");
}

TEST(Utf16, ConvertsBothWaysAndMarksUnpairedSurrogates) {
  const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Four characters but five units, since the last one needs a surrogate pair.
  const std::u16string units = u"a\u00E4\u20AC\U0001F600";
  EXPECT_EQ(text::utf16_from_utf8(text), units);
  EXPECT_EQ(text::utf8_from_utf16(units), text);
  EXPECT_TRUE(text::is_valid_utf16(units));

  // The strict conversion gives no partial result: the valid "ok" is dropped too.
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
  // Bytes wait only if more input could complete them. E6 97 could become a character, so "ab"
  // alone counts, giving 2; E0 80 never can, so all 3 bytes count. The last row's literal is split
  // because "\x97a" would be read as a single escape.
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
  // With a limit of 3, "ab" plus a pair would be cut between its halves, so the piece shrinks to
  // 2. A low surrogate with no high one before it has no partner to keep, so the piece stays at 3.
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
  // Invalid bytes count as the marks that would replace them.
  EXPECT_EQ(text::char_count("\xFF\xFF"), 2u);
  // The limit is in bytes: the last character ends at byte 5, so a limit of 4 leaves it out whole.
  EXPECT_EQ(text::utf8_prefix("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(text::utf8_prefix("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(text::lower_hex(0), "0");
  EXPECT_EQ(text::lower_hex(0x10FFFF), "10ffff");
  EXPECT_EQ(text::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(text::trim(" \n "), "");
}

}  // namespace
