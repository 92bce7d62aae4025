#include "help.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <system_error>
#include <vector>

#include "option_table.hpp"
#include "platform/console.hpp"
#include "text/text.hpp"

namespace runner {
namespace {

// Descriptions start in this column and wrap at this many characters.
constexpr std::size_t description_column = 24;
// Together with the 24 columns before it, a full row ends at column 78, so it fits a terminal of
// 80.
constexpr std::size_t description_width = 54;

constexpr std::string_view explanation =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    `.test = fn`      - marks an entry of a static `runner::TestDescriptor`\n"
    "                        table as a test to be run. The function takes no\n"
    "                        arguments.\n"
    "    `.bench = fn`     - marks the entry as a benchmark to be run. The function\n"
    "                        takes one argument, the `runner::Bencher&` through\n"
    "                        which it runs the code it measures.\n"
    "    `.should_panic`   - set to `runner::ShouldPanic::yes()` on a test entry, the\n"
    "                        test passes only if it panics (a failed check or a\n"
    "                        call to `runner::panic`). A message may be given with\n"
    "                        `runner::ShouldPanic::with_message(\"text\")`; the\n"
    "                        failure text must then contain it.\n"
    "    `.ignore = true`  - the test runner skips the test during normal runs;\n"
    "                        `.ignore_message` may say why. Running with --ignored\n"
    "                        or --include-ignored will run these tests.\n";

// The set is spelled out, so the result does not depend on the locale, and bytes of multi-byte
// UTF-8 characters, negative where char is signed, simply match nothing.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The words are views into `line`, so they are usable only as long as the text behind it lives.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    // Trailing whitespace brings the outer loop round once more with no word left: after "ab" in
    // "ab ", the space is skipped, start and at are both 3, and nothing is added.
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Each line of the description is re-flowed on its own, so its own line breaks stay while
// its indentation and blank lines go.
std::vector<std::string> description_rows(std::string_view description) {
  std::vector<std::string> rows;
  std::string_view rest = text::trim(description);
  while (!rest.empty()) {
    // On the last line find returns npos, which min turns into the length of the rest.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::vector<std::string_view> words = words_of(rest.substr(0, end));
    // Takes the line break away with the line. The last line has none, and removing more than the
    // view holds would be undefined, hence the min.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::string row;
    for (std::string_view word : words) {
      // The 1 is the joining space: a row of 50 characters still takes a word of 3 (54 in all) but
      // not one of 4. A word longer than the width is not split; it gets a row of its own that
      // runs over.
      if (!row.empty() && text::char_count(row) + 1 + text::char_count(word) > description_width) {
        rows.push_back(std::move(row));
        // A moved-from string has an unspecified value, so it is emptied before the next row is
        // built in it.
        row.clear();
      }
      if (!row.empty()) row += ' ';
      row += word;
    }
    // A blank line has no words and leaves the row empty, so it adds nothing.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::string help_entry(const OptionEntry& option) {
  std::string entry = "    ";
  // Takes the place of a one-letter short name with its comma and space ("-x, "), so that long
  // names line up.
  if (option.short_name.empty()) {
    entry += "    ";
  } else {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict, a compiler fault inside
    // std::string) about "literal" + std::string.
    entry.append("-").append(option.short_name).append(option.long_name.empty() ? " " : ", ");
  }
  if (!option.long_name.empty()) entry.append("--").append(option.long_name).append(" ");
  entry += option.hint;

  const std::string indent(description_column, ' ');
  // Widths count characters, not the bytes of their UTF-8 form.
  const std::size_t width = text::char_count(entry);
  // An entry of exactly 24 characters moves its description down too, since no padding would be
  // left to part them; one of 23 still gets a single space.
  if (width >= description_column) {
    entry += "\n" + indent;
  } else {
    entry.append(description_column - width, ' ');
  }
  const std::vector<std::string> rows = description_rows(option.description);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) entry += "\n" + indent;
    entry += rows[i];
  }
  return entry;
}

}  // namespace

std::string help_text(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  bool first = true;
  for (const OptionEntry& option : option_table()) {
    if (option.hidden) continue;
    // The break goes before each entry but the first, because help_entry returns its text without
    // one at the end.
    if (!first) text += '\n';
    text += help_entry(option);
    first = false;
  }
  // The first break ends the last option's row; the other two leave two blank lines.
  text += "\n\n\n";
  text += explanation;
  return text;
}

void write_help(std::string_view program) {
  // Help is written whole or not at all; a failure leaves nothing else to do.
  try {
    platform::write_stream(stdout, help_text(program));
    // Inside the try as well, so a system_error raised only when buffered bytes go out is dropped
    // like one from the write.
    platform::flush_stream(stdout);
  } catch (const std::system_error&) {
  }
}

}  // namespace runner
