// The quoted form: which characters are escaped, how, and what happens to invalid UTF-8.
#include "runner/runner.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// Printed with the case's name so a failing row says which one it is.
std::ostream& operator<<(std::ostream& os, const QuoteCase& c) { return os << c.name; }

// Inputs and expectations are spelled as bytes so the table itself does not depend on how the
// compiler or the console treat non-ASCII characters.
const QuoteCase quote_cases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain_ascii", "Hello, world 123 ~!@#$%^&*[]{}<>|=+-_"sv,
     R"("Hello, world 123 ~!@#$%^&*[]{}<>|=+-_")"sv},
    {"line_feeds", "a\nb\n\n"sv, R"("a\nb\n\n")"sv},
    {"double_quotes", "say \"hi\""sv, R"("say \"hi\"")"sv},
    {"backslash", "C:\\dir\\"sv, R"("C:\\dir\\")"sv},
    {"tab", "a\tb"sv, R"("a\tb")"sv},
    {"carriage_return", "line\r\n"sv, R"("line\r\n")"sv},
    {"nul", "a\0b"sv, R"("a\0b")"sv},
    {"nul_before_digit",
     "\0"
     "1"sv,
     R"("\01")"sv},
    {"single_quote_unchanged", "it's"sv, R"("it's")"sv},
    {"space_unchanged", " "sv, R"(" ")"sv},
    {"control_u0001", "\x01"sv, R"("\u{1}")"sv},
    {"control_u001f", "\x1f"sv, R"("\u{1f}")"sv},
    {"delete_u007f", "\x7f"sv, R"("\u{7f}")"sv},
    {"next_line_u0085", "\xc2\x85"sv, R"("\u{85}")"sv},
    {"no_break_space_u00a0", "\xc2\xa0"sv, R"("\u{a0}")"sv},
    {"soft_hyphen_u00ad", "\xc2\xad"sv, R"("\u{ad}")"sv},
    {"latin_printable_u00e9", "\xc3\xa9"sv, "\"\xc3\xa9\""sv},
    {"combining_acute_after_letter", "e\xcc\x81"sv, R"("e\u{301}")"sv},
    {"combining_at_start", "\xcc\x81x"sv, R"("\u{301}x")"sv},
    {"zero_width_joiner_u200d",
     "a\xe2\x80\x8d"
     "b"sv,
     R"("a\u{200d}b")"sv},
    {"byte_order_mark_ufeff", "\xef\xbb\xbf"sv, R"("\u{feff}")"sv},
    {"line_separator_u2028", "\xe2\x80\xa8"sv, R"("\u{2028}")"sv},
    {"ideographic_space_u3000", "\xe3\x80\x80"sv, R"("\u{3000}")"sv},
    {"private_use_ue000", "\xee\x80\x80"sv, R"("\u{e000}")"sv},
    {"cjk_printable_u4e2d", "\xe4\xb8\xad"sv, "\"\xe4\xb8\xad\""sv},
    {"emoji_u1f600_unchanged", "\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},
    {"tag_u_e0001", "\xf3\xa0\x80\x81"sv, R"("\u{e0001}")"sv},
    {"emoji_modifier_tag_u_e0067", "\xf3\xa0\x81\xa7"sv, R"("\u{e0067}")"sv},
    {"unassigned_u0378", "\xcd\xb8"sv, R"("\u{378}")"sv},
    {"unassigned_u_2fffd", "\xf0\xaf\xbf\xbd"sv, R"("\u{2fffd}")"sv},
    {"highest_code_point_u10ffff", "\xf4\x8f\xbf\xbf"sv, R"("\u{10ffff}")"sv},
    {"replacement_character_unchanged", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
    // Invalid UTF-8: one U+FFFD per invalid sequence, and the byte that broke a sequence
    // starts the next one.
    {"invalid_lone_continuation", "a\x80z"sv, "\"a\xef\xbf\xbdz\""sv},
    {"invalid_byte_ff", "\xff"sv, "\"\xef\xbf\xbd\""sv},
    {"invalid_truncated_at_end", "a\xf0\x9f\x98"sv, "\"a\xef\xbf\xbd\""sv},
    {"invalid_truncated_before_ascii",
     "\xe2\x82"
     "A"sv,
     "\"\xef\xbf\xbd"
     "A\""sv},
    {"invalid_truncated_before_quote", "\xe2\""sv, "\"\xef\xbf\xbd\\\"\""sv},
    {"invalid_overlong_nul", "\xc0\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"invalid_overlong_three_bytes", "\xe0\x80\xaf"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"invalid_encoded_surrogate", "\xed\xa0\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"invalid_above_u10ffff", "\xf4\x90\x80\x80"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"invalid_then_valid_multibyte", "\xe2\xf0\x9f\x98\x80"sv,
     "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""sv},
    {"mixed", "tab\there \"q\" \xcc\x81\n"sv, R"("tab\there \"q\" \u{301}\n")"sv},
};

class QuotedTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedTest, WritesTheExpectedBytes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(runner::quoted(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, QuotedTest, ::testing::ValuesIn(quote_cases),
                         [](const ::testing::TestParamInfo<QuoteCase>& row) {
                           return std::string(row.param.name);
                         });

// Every character the decoder can produce, encoded here independently: it must come out either
// as its own bytes or as the \u{h} escape of its own code point, never as something else. This
// catches decoding or re-encoding slips in any of the four sequence lengths.
std::string utf8_of(char32_t c) {
  std::string out;
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return out;
}

std::string hex_escape_of(char32_t c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[c % 16]);
    c /= 16;
  } while (c != 0);
  return "\\u{" + hex + "}";
}

// `text` in double quotes, built by appending: "literal" + std::string makes g++ 12 at -O3
// warn falsely (-Wrestrict, a compiler fault inside std::string).
std::string in_quotes(const std::string& text) {
  std::string quoted = "\"";
  quoted.append(text).append("\"");
  return quoted;
}

TEST(QuotedSweep, EveryScalarValueIsWrittenAsItselfOrAsItsOwnEscape) {
  int escaped = 0;
  int unchanged = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    if (c == '\\' || c == '"' || c == '\t' || c == '\r' || c == '\n' || c == 0) continue;
    const std::string got = runner::quoted(utf8_of(c));
    if (got == in_quotes(hex_escape_of(c))) {
      ++escaped;
    } else {
      ASSERT_EQ(got, in_quotes(utf8_of(c))) << "code point " << static_cast<unsigned long>(c);
      ++unchanged;
    }
  }
  // Most of the code space is unassigned or private use, hence escaped; but the assigned
  // printable characters number well over a hundred thousand.
  EXPECT_GT(escaped, 800000);
  EXPECT_GT(unchanged, 100000);
}

}  // namespace
