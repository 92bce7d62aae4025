// The option table: every option of the command line, in the order of the help text. The parser
// (options.cpp) and the help text (help.cpp) both read it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "env.hpp"

namespace runner {

// The options in the order of the help text; `nocapture` is the hidden entry, appended last.
enum class OptionId {
  // Values count up from zero and double as positions in option_entries, so include_ignored is 0
  // and nocapture is 23. Inserting an enumerator shifts the ones after it, and its table entry has
  // to go in at the same place.
  include_ignored,
  ignored,
  force_run_in_process,
  exclude_should_panic,
  // On its own this changes nothing, since tests are enabled unless bench is given; with bench it
  // keeps tests enabled beside the benchmarks.
  test,
  bench,
  list,
  fail_fast,
  help,
  logfile,
  no_capture,
  test_threads,
  skip,
  // Read only when format is absent, so `--quiet --format=pretty` gives the pretty format.
  quiet,
  exact,
  color,
  format,
  show_output,
  unstable,
  report_time,
  // Asks for the time thresholds by itself, without report_time, and sets fail_on_excess in them.
  ensure_time,
  shuffle,
  // Parsed on its own: giving a seed does not set TestOptions::shuffle.
  shuffle_seed,
  // Has its own slot apart from no_capture, so giving both spellings once is accepted, while
  // giving either one twice is a repeat error.
  nocapture,
};

// One entry of the option table, which both the parser and the help text read.
struct OptionEntry {
  // Has to equal the entry's position in the table, as entries and occurrences are looked up by it
  // without a search.
  OptionId id{};
  std::string_view short_name = {};   // empty or one character
  std::string_view long_name = {};    // empty or at least two characters, never both empty
  // Also decides parsing: a non-empty hint is what makes the option take a value, so `n_threads`
  // lets `--test-threads 4` consume the 4. Adding a hint to a flag would make it swallow the next
  // argument.
  std::string_view hint = {};         // what the value looks like; empty for a flag
  // Continuation lines bring their own indentation, twelve spaces in the entries below.
  std::string_view description = {};  // may hold line breaks
  // When false, a second occurrence ends the parse with an error, which is what lets single-value
  // options be read from their first occurrence alone.
  bool repeatable = false;
  bool hidden = false;  // accepted, never shown in the help text

  bool takes_value() const { return !hint.empty(); }
  // The name the program uses for the option in its messages.
  std::string_view display_name() const { return long_name.empty() ? short_name : long_name; }
};

namespace option_descriptions {

// The help text names the time-threshold variables literally.
static_assert(std::string_view(env_names::time_unit) == "PROBE_TIME_UNIT");
// Wrapping in a string_view makes this a comparison of characters. A renamed variable stops the
// build until the literal spelling in both descriptions below is changed too.
static_assert(std::string_view(env_names::time_integration) == "PROBE_TIME_INTEGRATION");
static_assert(std::string_view(env_names::time_doc) == "PROBE_TIME_DOC");

// A variable is split at its first comma, so the `500,2000` of the text becomes a warn time of 500
// ms and a critical time of 2000 ms. The warn time may equal the critical time, but a larger one
// makes the parser panic.
inline constexpr std::string_view report_time =
    "Show execution time of each test.\n"
    "\n"
    "            Threshold values for colorized output can be configured via\n"
    "            `PROBE_TIME_UNIT`, `PROBE_TIME_INTEGRATION` and\n"
    "            `PROBE_TIME_DOC` environment variables.\n"
    "\n"
    "            Expected format of environment variable is "
    "`VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "            Durations must be specified in milliseconds, e.g. `500,2000` means that the "
    "warn time\n"
    "            is 0.5 seconds, and the critical time is 2 seconds.\n"
    "\n"
    "            Not available for --format=terse";

// The text ends in a line break and twelve spaces, so whatever is printed straight after it starts
// on an indented new line.
inline constexpr std::string_view ensure_time =
    "Treat excess of the test execution time limit as error.\n"
    "\n"
    "            Threshold values for this option can be configured via\n"
    "            `PROBE_TIME_UNIT`, `PROBE_TIME_INTEGRATION` and\n"
    "            `PROBE_TIME_DOC` environment variables.\n"
    "\n"
    "            Expected format of environment variable is "
    "`VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "\n"
    "            `CRITICAL_TIME` here means the limit that should not be exceeded by test.\n"
    "            ";

}  // namespace option_descriptions

// The order is the help text's and the order of the repeated-option check.
inline constexpr std::array option_entries{
    OptionEntry{.id = OptionId::include_ignored,
                .long_name = "include-ignored",
                .description = "Run ignored and not ignored tests"},
    OptionEntry{
        .id = OptionId::ignored, .long_name = "ignored", .description = "Run only ignored tests"},
    OptionEntry{.id = OptionId::force_run_in_process,
                .long_name = "force-run-in-process",
                .description = "Force tests to run in-process when the program is built to "
                               "abort on a panic instead of unwinding"},
    OptionEntry{.id = OptionId::exclude_should_panic,
                .long_name = "exclude-should-panic",
                .description = "Excludes tests marked as should_panic"},
    OptionEntry{
        .id = OptionId::test, .long_name = "test", .description = "Run tests and not benchmarks"},
    OptionEntry{.id = OptionId::bench,
                .long_name = "bench",
                .description = "Run benchmarks instead of tests"},
    OptionEntry{
        .id = OptionId::list, .long_name = "list", .description = "List all tests and benchmarks"},
    OptionEntry{.id = OptionId::fail_fast,
                .long_name = "fail-fast",
                .description = "Don't start new tests after the first failure"},
    OptionEntry{.id = OptionId::help,
                .short_name = "h",
                .long_name = "help",
                .description = "Display this message"},
    OptionEntry{.id = OptionId::logfile,
                .long_name = "logfile",
                .hint = "PATH",
                .description = "Write logs to the specified file (deprecated)"},
    OptionEntry{.id = OptionId::no_capture,
                .long_name = "no-capture",
                .description = "don't capture stdout/stderr of each task, allow printing directly"},
    OptionEntry{.id = OptionId::test_threads,
                .long_name = "test-threads",
                .hint = "n_threads",
                .description = "Number of threads used for running tests in parallel"},
    OptionEntry{.id = OptionId::skip,
                .long_name = "skip",
                .hint = "FILTER",
                .description = "Skip tests whose names contain FILTER (this flag can be used "
                               "multiple times)",
                .repeatable = true},
    OptionEntry{.id = OptionId::quiet,
                .short_name = "q",
                .long_name = "quiet",
                .description = "Display one character per test instead of one line. Alias to "
                               "--format=terse"},
    OptionEntry{.id = OptionId::exact,
                .long_name = "exact",
                .description = "Exactly match filters rather than by substring"},
    OptionEntry{.id = OptionId::color,
                .long_name = "color",
                .hint = "auto|always|never",
                .description = "Configure coloring of output:\n"
                               "            auto   = colorize if stdout is a tty and tests are "
                               "run on serially (default);\n"
                               "            always = always colorize output;\n"
                               "            never  = never colorize output;"},
    OptionEntry{.id = OptionId::format,
                .long_name = "format",
                .hint = "pretty|terse|json|junit",
                .description = "Configure formatting of output:\n"
                               "            pretty = Print verbose output;\n"
                               "            terse  = Display one character per test;\n"
                               "            json   = Output a json document;\n"
                               "            junit  = Output a JUnit document"},
    OptionEntry{.id = OptionId::show_output,
                .long_name = "show-output",
                .description = "Show captured stdout of successful tests"},
    OptionEntry{.id = OptionId::unstable,
                .short_name = "Z",
                .hint = "unstable-options",
                .description = "Enable nightly-only flags:\n"
                               "            unstable-options = Allow use of experimental "
                               "features"},
    OptionEntry{.id = OptionId::report_time,
                .long_name = "report-time",
                .description = option_descriptions::report_time},
    OptionEntry{.id = OptionId::ensure_time,
                .long_name = "ensure-time",
                .description = option_descriptions::ensure_time},
    OptionEntry{.id = OptionId::shuffle,
                .long_name = "shuffle",
                .description = "Run tests in random order"},
    OptionEntry{
        .id = OptionId::shuffle_seed,
        .long_name = "shuffle-seed",
        .hint = "SEED",
        .description = "Run tests in random order; seed the random number generator with SEED"},
    OptionEntry{.id = OptionId::nocapture,
                .long_name = "nocapture",
                .description = "Deprecated, use `--no-capture`",
                .hidden = true},
};

// The place of an option in the table.
constexpr std::size_t index_of(OptionId id) { return static_cast<std::size_t>(id); }

// Runs at compile time and compares each entry's id with its position. If the first two entries
// were swapped, position 0 would hold ignored, whose index is 1, and the result would be false.
constexpr bool ids_follow_table_order() {
  // The walk is bounded by the table and not by the enum, so a new last enumerator needs its entry
  // in the same change; without one its index would be 24, one past the final element.
  for (std::size_t i = 0; i < option_entries.size(); ++i)
    if (index_of(option_entries[i].id) != i) return false;
  return true;
}
// Table lookups and the parser's array of occurrences use index_of unchecked, so a mismatch would
// silently read another option's entry or values. Failing the build here keeps that from reaching
// run time.
static_assert(ids_follow_table_order(), "OptionId values index the option table");

// Every option in table order, the hidden entry last.
inline std::span<const OptionEntry> option_table() { return option_entries; }

}  // namespace runner
