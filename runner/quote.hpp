// The quoted form of a text, as failure messages show texts whose exact content matters.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// A double quote, each character of `utf8` in escaped form, and a closing double quote.
// Backslash, double quote, tab, carriage return, line feed and NUL become \\, \", \t, \r, \n
// and \0; characters that are not printable, or that only combine with the character before
// them, become \u{h} (h: the code point in lowercase hexadecimal, no leading zeros); every
// other character, the single quote included, is written unchanged. Bytes that are not valid
// UTF-8 are first replaced by U+FFFD, one per invalid sequence, which is then written as is.
std::string quoted(std::string_view utf8);

}  // namespace runner
