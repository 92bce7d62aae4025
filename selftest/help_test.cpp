// The help text: its exact layout, and when the command line shows it.
#include "help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

// Reads the bytes unchanged, line endings included, as the byte comparison needs. A file that
// can't be opened records a failure without stopping the test; the caller then goes on with an
// empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// getline drops the newline, so "a\n" and "a" both give one line. The final newline is therefore
// invisible here and has to be checked on the whole text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The newline put in front lets the first line match too. The argument may itself hold newlines,
// so an entry of two lines matches as one consecutive block.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The lookup answers "not set" for every name, so variables of the machine running the tests can't
// change the result.
runner::ParseResult parse_empty_env(const std::vector<std::string>& args) {
  return runner::parse(args,
                       [](const std::string&) { return std::optional<platform::EnvValue>(); });
}

TEST(HelpText, MatchesTheReferenceText) {
  // The two literals join at compile time, so SELFTEST_SOURCE_DIR has to be a string literal.
  const std::string expected = read_file(SELFTEST_SOURCE_DIR "/selftest/data/help.txt");
  const std::string actual = runner::help_text("duplex_probe");
  // Line by line first, so that a difference shows where it is.
  const auto expected_lines = lines_of(expected);
  const auto actual_lines = lines_of(actual);
  // Stops at the shorter text to stay in range; the size check below reports missing or extra
  // lines.
  for (std::size_t i = 0; i < std::min(expected_lines.size(), actual_lines.size()); ++i)
    EXPECT_EQ(actual_lines[i], expected_lines[i]) << "line " << i + 1;
  EXPECT_EQ(actual_lines.size(), expected_lines.size());
  // Also catches a difference in the final newline, which lines_of loses.
  EXPECT_EQ(actual, expected);
}

TEST(HelpText, ExampleEntries) {
  const std::string text = runner::help_text("x");
  // Descriptions start at column 24. "    -Z unstable-options" is 23 wide and leaves room for one
  // space; "        --include-ignored" is 25 wide, so its description moves to the next line and
  // the label keeps one trailing space.
  const std::string indent(24, ' ');
  const std::vector<std::string> entries = {
      "    -h, --help          Display this message",
      "        --ignored       Run only ignored tests",
      "    -Z unstable-options Enable nightly-only flags:\n" + indent +
          "unstable-options = Allow use of experimental features",
      "        --include-ignored \n" + indent + "Run ignored and not ignored tests",
      "        --no-capture    don't capture stdout/stderr of each task, allow\n" + indent +
          "printing directly",
  };
  for (const std::string& entry : entries) {
    EXPECT_TRUE(has_line(text, entry)) << entry;
  }
}

TEST(HelpText, FrameAroundTheEntries) {
  // Backslashes and the space must appear in the usage line as given, without quoting.
  const std::string text = runner::help_text("C:\\probe dir\\duplex_probe.exe");
  EXPECT_TRUE(
      text.starts_with("Usage: C:\\probe dir\\duplex_probe.exe [OPTIONS] [FILTERS...]\n\nOptions:\n"
                       "        --include-ignored \n"));
  // Three newlines in a row are two blank lines between the last option and the filter paragraph.
  EXPECT_NE(text.find("generator with SEED\n\n\nThe FILTER string"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" will run these tests.\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  // The hidden spelling is accepted but never shown.
  EXPECT_EQ(text.find("--nocapture"), std::string::npos);
  // Keeps the check above from passing on a text that lacks the option altogether.
  EXPECT_NE(text.find("--no-capture"), std::string::npos);
}

TEST(HelpText, DescriptionsLoseBlankLinesAndIndentation) {
  const std::string text = runner::help_text("x");
  const std::string indent(24, ' ');
  EXPECT_NE(text.find("        --report-time   Show execution time of each test.\n" + indent +
                      "Threshold values for colorized output can be\n"),
            std::string::npos);
  // The last description line ends in spaces, which trimming removes.
  EXPECT_NE(text.find(indent + "be exceeded by test.\n        --shuffle  "), std::string::npos);
  // A line of exactly 24 spaces would be an empty description line, and 25 or more spaces would be
  // leftover indentation. Truly empty lines pass, since the frame has some.
  for (const std::string& line : lines_of(text)) {
    EXPECT_NE(line, indent) << "a blank description line survived";
    EXPECT_EQ(line.find(indent + " "), std::string::npos) << "indentation survived: " << line;
  }
}

TEST(HelpRequest, PrintsHelpAfterASuccessfulScan) {
  // The spellings include the short name behind two dashes and a bundle with another flag. What
  // follows "--" is not scanned as an option, so "--bogus" there causes no error.
  const std::vector<std::vector<std::string>> requests = {
      {"probe", "--help"},
      {"probe", "-h"},
      {"probe", "--h"},
      {"probe", "-qh"},
      {"probe", "filter", "-h", "--", "--bogus"},
      // Validation never runs once help is asked for.
      {"probe", "--help", "--test-threads=abc"},
      {"probe", "--format=json", "-h"},
      {"probe", "-h", "--ignored", "--include-ignored", "-Z", "unstable-options"},
  };
  for (const auto& args : requests) {
    SCOPED_TRACE(args.back());
    // The capture ends before the checks run, so their failure messages still reach the real
    // stdout.
    testing::internal::CaptureStdout();
    const runner::ParseResult result = parse_empty_env(args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::holds_alternative<runner::HelpShown>(result));
    EXPECT_EQ(out, runner::help_text("probe"));
  }
}

TEST(HelpRequest, ScanErrorsWinOverHelp) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"probe", "--help", "--bogus"}, "Unrecognized option: 'bogus'"},
      {{"probe", "-h", "--help"}, "Option 'help' given more than once"},
      {{"probe", "--help=yes"}, "Option 'help' does not take an argument"},
      {{"probe", "-h", "--logfile"}, "Argument to option 'logfile' missing"},
  };
  // The position of the help flag doesn't matter: the scan goes through the whole command line
  // first, and an error found after the flag still wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStdout();
    const runner::ParseResult result = parse_empty_env(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto* error = std::get_if<runner::ParseError>(&result);
    // Must be an ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
