// The command line: scanning, validation order, messages and environment defaults.
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace {

using runner::ColorMode;
using EnvEntry = platform::EnvValue;
using runner::IgnoredMode;
using runner::ReportFormat;
using runner::TestOptions;
namespace env_names = runner::env_names;
using namespace std::chrono_literals;

using Env = std::map<std::string, EnvEntry>;
using Args = std::vector<std::string>;

// The largest seed or thread count the option accepts: 18446744073709551615 parses, while
// 18446744073709551616 is reported as too large.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Stands in for the process environment. The map is moved into the returned callable, so the
// lookup stays valid after the caller's temporary is gone. A missing name gives nullopt, which
// differs from an entry holding empty text: several switches count an empty value as set, so the
// two cases must not be merged.
runner::EnvLookup lookup_in(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<EnvEntry> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// A value the system could not hand over as text.
const EnvEntry not_text{"\xEF\xBF\xBD", false};

// Adds the gate variable to the given entries. Since emplace keeps an existing key, an entry for
// the gate already in the map wins over the "1" added here. The gate alone enables nothing; rows
// that want unstable options must pass -Z as well.
Env with_unstable(Env env = {}) {
  env.emplace(env_names::unstable_gate, EnvEntry{"1"});
  return env;
}

// Puts a program name in front, because parse treats the first argument as the program and not as
// a filter. Rows therefore list just what a user would type after it.
runner::ParseResult parse_with(const Args& rest, const Env& env) {
  Args args{"duplex_probe"};
  args.insert(args.end(), rest.begin(), rest.end());
  return runner::parse(args, lookup_in(env));
}

// Quotes each item so that lists with different boundaries look different: {"a b"} gives ["a b" ]
// while {"a", "b"} gives ["a" "b" ]. An empty list gives [], and a list holding one empty string
// gives ["" ].
std::string joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += "\"" + item + "\" ";
  return text + "]";
}

// Uses the raw tick counts of the duration type, without rounding to a coarser unit, so thresholds
// that differ by a single tick compare as different.
std::string describe(const runner::TimeThreshold& t) {
  return std::to_string(t.warn.count()) + "/" + std::to_string(t.critical.count());
}

// Every field, so that comparing two descriptions compares the whole record.
std::string describe(const TestOptions& o) {
  // The tests compare these texts instead of the records, so a field added to TestOptions must be
  // added here too, or a wrong value in it goes unnoticed. Unset optionals print as "-", flags as
  // 0 or 1 and enums as their numbers, which is what to look for when a failure shows two long
  // lines.
  std::ostringstream s;
  s << "filters=" << joined(o.filters) << " exact=" << o.exact << " skip=" << joined(o.skip)
    << " list=" << o.list << " ignored_mode=" << static_cast<int>(o.ignored_mode)
    << " exclude_should_panic=" << o.exclude_should_panic << " bench=" << o.bench
    << " tests_enabled=" << o.tests_enabled << " force_run_in_process=" << o.force_run_in_process
    << " fail_fast=" << o.fail_fast << " no_capture=" << o.no_capture
    << " show_output=" << o.show_output << " color=" << static_cast<int>(o.color)
    << " format=" << static_cast<int>(o.format)
    << " test_threads=" << (o.test_threads ? std::to_string(*o.test_threads) : "-")
    << " shuffle=" << o.shuffle
    << " shuffle_seed=" << (o.shuffle_seed ? std::to_string(*o.shuffle_seed) : "-")
    << " logfile=" << o.logfile.value_or("-") << " time_thresholds=";
  // Timing that was not asked for prints "-", while default thresholds print in full, so a parse
  // that switches timing on without changing a limit still differs from one that leaves it off.
  if (o.time_thresholds) {
    s << "fail_on_excess:" << o.time_thresholds->fail_on_excess
      << " unit:" << describe(o.time_thresholds->unit)
      << " integration:" << describe(o.time_thresholds->integration)
      << " doc:" << describe(o.time_thresholds->documentation);
  } else {
    s << "-";
  }
  return s.str();
}

// Turns the three possible outcomes into texts that cannot be confused: options start with
// "filters=", errors with "error: ", and what remains is the help case. check_rejected builds its
// expected text with the same "error: " prefix, so the two must change together.
std::string describe(const runner::ParseResult& result) {
  if (const auto* options = std::get_if<TestOptions>(&result)) return describe(*options);
  if (const auto* error = std::get_if<runner::ParseError>(&result))
    return "error: " + error->message;
  return "help shown";
}

// One command line that must parse. The expect function starts from a default TestOptions and sets
// just the fields that should differ, so a row also checks that the other fields kept their
// defaults. A row with an empty function body states that the arguments change nothing.
struct AcceptCase {
  Args args;
  Env env;
  std::function<void(TestOptions&)> expect;  // applied to the defaults
};

// Builds a fresh expected record per row, so no row inherits another's changes. A mismatch is
// reported with EXPECT and the loop goes on; the trace shows the arguments but not the
// environment, which has to be looked up in the table.
void check_accepted(const std::vector<AcceptCase>& cases) {
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    TestOptions expected;
    c.expect(expected);
    EXPECT_EQ(describe(parse_with(c.args, c.env)), describe(expected));
  }
}

// One command line that must be refused, with the complete message and without the "error: "
// prefix that describe adds.
struct RejectCase {
  Args args;
  Env env;
  std::string message;
};

// Compares the whole message, not a part of it, so wording, quotes and punctuation are all fixed
// by the tables. A row that unexpectedly parses shows the full option record in the failure.
void check_rejected(const std::vector<RejectCase>& cases) {
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(describe(parse_with(c.args, c.env)), "error: " + c.message);
  }
}

// Runs the parse expecting a fatal stop, and gives its message.
std::string panic_message(const Args& args, const Env& env) {
  // Bad environment values end the parse with a thrown Panic, whereas bad arguments come back as a
  // ParseError inside the result. If nothing is thrown, the returned text starts with "no panic"
  // and includes what parse gave, so the caller's comparison fails with a useful explanation.
  // Exceptions of another type pass through to the test framework.
  try {
    const runner::ParseResult result = parse_with(args, env);
    return "no panic, parse gave " + describe(result);
  } catch (const runner::Panic& panic) {
    return panic.message;
  }
}

// An entirely empty argument vector, without even a program name, must parse like a bare program
// name.
TEST(OptionsScanning, DefaultsWithoutArguments) {
  TestOptions defaults;
  EXPECT_EQ(describe(runner::parse({}, lookup_in({}))), describe(defaults));
  EXPECT_EQ(describe(parse_with({}, {})), describe(defaults));
  // Comparing with a default record would pass for whatever defaults the type has, so these two
  // lines fix actual values: pretty format, and tests enabled.
  EXPECT_EQ(defaults.format, ReportFormat::pretty);
  EXPECT_TRUE(defaults.tests_enabled);
}

// The first "--" ends option scanning and is dropped; what follows is a filter, even another "--".
// So --exact -- --list -- -q sets exact and leaves the filters --list, -- and -q. Options may also
// follow free arguments, and a lone "-" or an empty argument is a free argument.
TEST(OptionsScanning, FreeArgumentsAndOptionsMix) {
  check_accepted({
      {{"--", "--exact"}, {}, [](TestOptions& o) { o.filters = {"--exact"}; }},
      {{"--exact", "--", "--list", "--", "-q"},
       {},
       [](TestOptions& o) {
         o.exact = true;
         o.filters = {"--list", "--", "-q"};
       }},
      {{"-", ""},
       {},
       [](TestOptions& o) {
         o.filters = {"-", ""};
       }},
      {{"b", "--exact", "a"},
       {},
       [](TestOptions& o) {
         // Filters keep their command-line order and are not sorted, even with an option between
         // them.
         o.filters = {"b", "a"};
         o.exact = true;
       }},
      {{"--skip", "a", "--skip=b", "--skip", "a"},
       {},
       [](TestOptions& o) {
         // Unlike a flag, --skip may be repeated; its values accumulate in order and duplicates
         // stay.
         o.skip = {"a", "b", "a"};
       }},
      // A value is taken whatever it looks like, "--" included.
      {{"--skip", "--", "--exact"},
       {},
       [](TestOptions& o) {
         // Here "--" is consumed as the value of --skip, so it does not end scanning and the
         // following --exact is still read as an option. In the rows below, the value after the
         // first "=" is taken whole, which is why --skip=a=b gives a=b.
         o.skip = {"--"};
         o.exact = true;
       }},
      {{"--skip", "-q"}, {}, [](TestOptions& o) { o.skip = {"-q"}; }},
      {{"--skip="}, {}, [](TestOptions& o) { o.skip = {""}; }},
      {{"--skip=a=b"}, {}, [](TestOptions& o) { o.skip = {"a=b"}; }},
      {{"--list", "--show-output", "--no-capture"},
       {},
       [](TestOptions& o) {
         o.list = true;
         o.show_output = true;
         o.no_capture = true;
       }},
  });
}

// In a cluster, a letter without a value hands over to the next letter, while one that needs a
// value takes the rest of the argument. So -qZunstable-options is -q plus Z with the value
// unstable-options, and -qZ, with nothing left, takes the next argument. The cluster rows also
// show that an explicit --format wins over -q.
TEST(OptionsScanning, ShortNamesAndClusters) {
  check_accepted({
      {{"-q"}, {}, [](TestOptions& o) { o.format = ReportFormat::terse; }},
      {{"--quiet"}, {}, [](TestOptions& o) { o.format = ReportFormat::terse; }},
      // One-letter names after two dashes are short names.
      {{"--q"}, {}, [](TestOptions& o) { o.format = ReportFormat::terse; }},
      {{"-qZunstable-options", "--format", "json"},
       with_unstable(),
       [](TestOptions& o) { o.format = ReportFormat::json; }},
      {{"-qZ", "unstable-options", "--format=junit"},
       with_unstable(),
       [](TestOptions& o) { o.format = ReportFormat::junit; }},
      {{"--Z=unstable-options", "--shuffle"},
       with_unstable(),
       [](TestOptions& o) { o.shuffle = true; }},
      {{"--Z", "unstable-options", "--fail-fast"},
       with_unstable(),
       [](TestOptions& o) { o.fail_fast = true; }},
  });
}

// Names must match exactly: there is no abbreviation, and case counts. An unknown short option is
// reported as a whole UTF-8 character, not as its first byte. Inside a cluster "=" is just another
// letter, so -q=1 complains about '=' where --quiet=yes complains about an unwanted argument. Even
// an empty value, as in --exact=, counts as an argument.
TEST(OptionsScanning, RejectsMalformedOptions) {
  check_rejected({
      {{"--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"-x"}, {}, "Unrecognized option: 'x'"},
      {{"-qx"}, {}, "Unrecognized option: 'x'"},
      {{"--Exact"}, {}, "Unrecognized option: 'Exact'"},
      {{"--exa"}, {}, "Unrecognized option: 'exa'"},
      {{"--nocapture=", "--x"}, {}, "Option 'nocapture' does not take an argument"},
      {{"--=x"}, {}, "Unrecognized option: ''"},
      {{"---"}, {}, "Unrecognized option: '-'"},
      {{"-\xC3\xA9"}, {}, "Unrecognized option: '\xC3\xA9'"},
      {{"-q\xE2\x82\xAC"}, {}, "Unrecognized option: '\xE2\x82\xAC'"},
      {{"-q=1"}, {}, "Unrecognized option: '='"},
      // Scanning stops at the first problem, before repeats are looked at.
      {{"--exact", "--exact", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--exact=1"}, {}, "Option 'exact' does not take an argument"},
      {{"--exact="}, {}, "Option 'exact' does not take an argument"},
      {{"--h=1"}, {}, "Option 'h' does not take an argument"},
      {{"--quiet=yes"}, {}, "Option 'quiet' does not take an argument"},
      {{"--logfile"}, {}, "Argument to option 'logfile' missing"},
      {{"--list", "--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {{"-Z"}, {}, "Argument to option 'Z' missing"},
      {{"-qZ"}, {}, "Argument to option 'Z' missing"},
      {{"--Z"}, {}, "Argument to option 'Z' missing"},
  });
}

// Repeats are looked for after scanning, in the order of the option table and not of the command
// line: --list --list --ignored --ignored names ignored. The short and long forms count as one
// option, so -q with --quiet is a repeat and is reported under the long name.
TEST(OptionsScanning, RejectsRepeatsInTableOrder) {
  check_rejected({
      {{"--exact", "--exact"}, {}, "Option 'exact' given more than once"},
      {{"-q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {{"-qq"}, {}, "Option 'quiet' given more than once"},
      {{"-h", "--help"}, {}, "Option 'help' given more than once"},
      {{"-Zunstable-options", "-Z", "unstable-options"},
       with_unstable(),
       "Option 'Z' given more than once"},
      {{"--nocapture", "--nocapture"}, {}, "Option 'nocapture' given more than once"},
      {{"--list", "--list", "--ignored", "--ignored"}, {}, "Option 'ignored' given more than once"},
      {{"--format=x", "--format=y", "--color=a", "--color=b"},
       {},
       "Option 'color' given more than once"},
      {{"--shuffle", "--shuffle", "--test", "--test"}, {}, "Option 'test' given more than once"},
  });
  // The two spellings are separate options that set the same field, so using both is not a repeat,
  // although using one of them twice is.
  check_accepted({
      {{"--nocapture", "--no-capture"}, {}, [](TestOptions& o) { o.no_capture = true; }},
  });
}

// The gate variable is checked before the value of -Z. Without it, -Z nightly gets the nightly
// message; with it, the same arguments get "Unrecognized option to `Z`". A gate variable that is
// not valid text counts as absent.
TEST(OptionsValidation, UnstableGate) {
  check_rejected({
      {{"-Z", "unstable-options"}, {}, "the option `Z` is only accepted on the nightly compiler"},
      {{"-Zunstable-options"},
       {{env_names::unstable_gate, not_text}},
       "the option `Z` is only accepted on the nightly compiler"},
      {{"-Z", "nightly"}, {}, "the option `Z` is only accepted on the nightly compiler"},
      {{"-Z", "nightly"}, with_unstable(), "Unrecognized option to `Z`"},
      {{"--Z="}, {{env_names::unstable_gate, EnvEntry{""}}}, "Unrecognized option to `Z`"},
      {{"-Z", "Unstable-Options"}, with_unstable(), "Unrecognized option to `Z`"},
      // The value check comes before the unstable flags are looked at.
      {{"--fail-fast", "-Z", "x"}, with_unstable(), "Unrecognized option to `Z`"},
  });
  // The gate is opened by the variable being present as text, not by what it says, so both "" and
  // "0" unlock the options.
  check_accepted({
      {{"-Zunstable-options"}, {{env_names::unstable_gate, EnvEntry{""}}}, [](TestOptions&) {}},
      {{"-Zunstable-options", "--exclude-should-panic", "--force-run-in-process"},
       {{env_names::unstable_gate, EnvEntry{"0"}}},
       [](TestOptions& o) {
         // Both options are accepted here because the gate variable and -Z are given together;
         // either one alone is not enough.
         o.exclude_should_panic = true;
         o.force_run_in_process = true;
       }},
      // Without -Z the gate variable alone unlocks nothing, and is not needed for stable options.
      {{"--exact"}, with_unstable(), [](TestOptions& o) { o.exact = true; }},
  });
}

// These rows leave out -Z, so each unstable option must be refused with its own wording. The junit
// row has the gate variable set and is still refused. A later check must not show through:
// --shuffle-seed=x with --shuffle reports the shuffle flag and not the malformed seed.
TEST(OptionsValidation, UnstableOptionsNeedTheGate) {
  // The tail shared by the flag, option and format messages; it differs from the refusal of -Z
  // itself, which does not end in "with -Z unstable-options".
  const std::string nightly = " is only accepted on the nightly compiler with -Z unstable-options";
  check_rejected({
      {{"--force-run-in-process"}, {}, "The \"force-run-in-process\" flag" + nightly},
      {{"--exclude-should-panic"}, {}, "The \"exclude-should-panic\" flag" + nightly},
      {{"--fail-fast"}, {}, "The \"fail-fast\" flag" + nightly},
      {{"--report-time"}, {}, "The \"report-time\" flag" + nightly},
      {{"--ensure-time"}, {}, "The \"ensure-time\" flag" + nightly},
      {{"--shuffle"}, {}, "The \"shuffle\" flag" + nightly},
      {{"--shuffle"}, {{env_names::shuffle, EnvEntry{"1"}}}, "The \"shuffle\" flag" + nightly},
      {{"--shuffle-seed", "1"}, {}, "The \"shuffle-seed\" option" + nightly},
      {{"--format", "json"}, {}, "The \"json\" format" + nightly},
      {{"-q", "--format=json"}, {}, "The \"json\" format" + nightly},
      {{"--format", "junit"}, with_unstable(), "The \"junit\" format" + nightly},
      // The flags are checked in a fixed order, whatever the command-line order.
      {{"--ensure-time", "--fail-fast", "--exclude-should-panic"},
       {},
       "The \"exclude-should-panic\" flag" + nightly},
      {{"--ensure-time", "--report-time"}, {}, "The \"report-time\" flag" + nightly},
      {{"--shuffle-seed=x", "--shuffle", "--ensure-time"},
       {},
       "The \"ensure-time\" flag" + nightly},
      {{"--shuffle-seed=x", "--shuffle"}, {}, "The \"shuffle\" flag" + nightly},
  });
}

// Each combined row holds two mistakes and expects the message of the earlier check. Read together
// they fix this order: shuffle seed, the two ignored flags against each other, thread count,
// colour, format. Moving a check changes which message a user sees and fails a row here. Colour
// and format names are case-sensitive, so AUTO and Pretty are refused.
TEST(OptionsValidation, LaterChecksInOrder) {
  check_rejected({
      {{"--ignored", "--include-ignored"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--shuffle-seed=x", "--ignored", "--include-ignored"},
       {},
       "The \"shuffle-seed\" option is only accepted on the nightly compiler with -Z "
       "unstable-options"},
      {{"--test-threads=0", "--ignored", "--include-ignored"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--color=x", "--test-threads=0"}, {}, "argument for --test-threads must not be 0"},
      {{"--format=x", "--color=x"},
       {},
       "argument for --color must be auto, always, or never (was x)"},
      {{"--color", "AUTO"}, {}, "argument for --color must be auto, always, or never (was AUTO)"},
      {{"--color="}, {}, "argument for --color must be auto, always, or never (was )"},
      {{"--format", "Pretty"},
       {},
       "argument for --format must be pretty, terse, json or junit (was Pretty)"},
      {{"--format", "-q"},
       {},
       "argument for --format must be pretty, terse, json or junit (was -q)"},
      {{"--format=x", "--logfile=log"},
       {},
       "argument for --format must be pretty, terse, json or junit (was x)"},
  });
  // Accepted values of the same options. An explicit --format pretty overrides -q, so that row
  // ends up with the defaults.
  check_accepted({
      {{"--ignored"}, {}, [](TestOptions& o) { o.ignored_mode = IgnoredMode::only_ignored; }},
      {{"--include-ignored"},
       {},
       [](TestOptions& o) { o.ignored_mode = IgnoredMode::include_ignored; }},
      {{"--color", "always"}, {}, [](TestOptions& o) { o.color = ColorMode::always; }},
      {{"--color=never"}, {}, [](TestOptions& o) { o.color = ColorMode::never; }},
      {{"--color=auto"}, {}, [](TestOptions&) {}},
      {{"-q", "--format", "pretty"}, {}, [](TestOptions&) {}},
      {{"--format=terse"}, {}, [](TestOptions& o) { o.format = ReportFormat::terse; }},
      {{"--bench"},
       {},
       [](TestOptions& o) {
         // --bench alone turns ordinary tests off. Adding --test keeps them on, and --test by
         // itself matches the default, as the next two rows show.
         o.bench = true;
         o.tests_enabled = false;
       }},
      {{"--test", "--bench"}, {}, [](TestOptions& o) { o.bench = true; }},
      {{"--test"}, {}, [](TestOptions&) {}},
  });
}

// The text is parsed as a number first and compared with zero afterwards, so 0, 00 and +0 all
// reach the "must not be 0" message, while an empty value or a sign without digits fails in
// parsing and carries the parser's reason in brackets.
TEST(OptionsValidation, ThreadCount) {
  const std::string prefix = "argument for --test-threads must be a number > 0 (error: ";
  check_rejected({
      {{"--test-threads="}, {}, prefix + "cannot parse integer from empty string)"},
      {{"--test-threads", ""}, {}, prefix + "cannot parse integer from empty string)"},
      {{"--test-threads", "-1"}, {}, prefix + "invalid digit found in string)"},
      {{"--test-threads", "+"}, {}, prefix + "invalid digit found in string)"},
      {{"--test-threads", " 4"}, {}, prefix + "invalid digit found in string)"},
      {{"--test-threads", "4x"}, {}, prefix + "invalid digit found in string)"},
      {{"--test-threads", "18446744073709551616"},
       {},
       prefix + "number too large to fit in target type)"},
      {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "00"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "+0"}, {}, "argument for --test-threads must not be 0"},
  });
  // One leading plus and leading zeros are allowed: +4 is 4 and 007 is 7, read as decimal and not
  // as octal.
  check_accepted({
      {{"--test-threads", "+4"}, {}, [](TestOptions& o) { o.test_threads = 4; }},
      {{"--test-threads=007"}, {}, [](TestOptions& o) { o.test_threads = 7; }},
      {{"--test-threads", "18446744073709551615"},
       {},
       [](TestOptions& o) { o.test_threads = u64_max; }},
  });
}

// Uses the same number rules as the thread count. -Z and the gate are present in these rows, since
// otherwise the option would be refused before its value is parsed.
TEST(OptionsValidation, ShuffleSeed) {
  const std::string prefix = "argument for --shuffle-seed must be a number (error: ";
  check_rejected({
      {{"-Zunstable-options", "--shuffle-seed="},
       with_unstable(),
       prefix + "cannot parse integer from empty string)"},
      {{"-Zunstable-options", "--shuffle-seed", "-5"},
       with_unstable(),
       prefix + "invalid digit found in string)"},
      {{"-Zunstable-options", "--shuffle-seed", "18446744073709551616"},
       with_unstable(),
       prefix + "number too large to fit in target type)"},
  });
  // Zero is a valid seed, unlike a thread count of zero, and must stay distinct from no seed: the
  // field is optional and describe prints "0" for one and "-" for the other.
  check_accepted({
      {{"-Zunstable-options", "--shuffle-seed", "18446744073709551615"},
       with_unstable(),
       [](TestOptions& o) { o.shuffle_seed = u64_max; }},
      {{"-Zunstable-options", "--shuffle-seed", "+0"},
       with_unstable(),
       [](TestOptions& o) { o.shuffle_seed = 0; }},
      // The option wins over the variable, which is then not even looked at.
      {{"-Zunstable-options", "--shuffle-seed=3"},
       with_unstable({{env_names::shuffle_seed, EnvEntry{"junk"}}}),
       [](TestOptions& o) { o.shuffle_seed = 3; }},
  });
}

// Any text except exactly "0" switches a variable on, so "" and even "false" mean yes, while a
// value that is not valid text is treated as unset. A variable can add no-capture but cannot
// cancel it: --nocapture with the variable at "0" still sets the field. A junk seed without -Z
// causes no error because it is not read.
TEST(OptionsEnvironment, SwitchVariables) {
  check_accepted({
      {{}, {{env_names::no_capture, EnvEntry{"1"}}}, [](TestOptions& o) { o.no_capture = true; }},
      {{}, {{env_names::no_capture, EnvEntry{""}}}, [](TestOptions& o) { o.no_capture = true; }},
      {{},
       {{env_names::no_capture, EnvEntry{"false"}}},
       [](TestOptions& o) { o.no_capture = true; }},
      {{}, {{env_names::no_capture, EnvEntry{"0"}}}, [](TestOptions&) {}},
      {{}, {{env_names::no_capture, not_text}}, [](TestOptions&) {}},
      {{"--nocapture"},
       {{env_names::no_capture, EnvEntry{"0"}}},
       [](TestOptions& o) { o.no_capture = true; }},
      // The shuffle variables count only once unstable options are enabled.
      {{},
       {{env_names::shuffle, EnvEntry{"1"}}, {env_names::shuffle_seed, EnvEntry{"x"}}},
       [](TestOptions&) {}},
      {{"-Zunstable-options"},
       with_unstable({{env_names::shuffle, EnvEntry{""}}}),
       [](TestOptions& o) { o.shuffle = true; }},
      {{"-Zunstable-options"},
       with_unstable({{env_names::shuffle, EnvEntry{"0"}}}),
       [](TestOptions&) {}},
      {{"-Zunstable-options"},
       with_unstable({{env_names::shuffle, not_text}}),
       [](TestOptions&) {}},
      {{"-Zunstable-options"},
       with_unstable({{env_names::shuffle_seed, EnvEntry{"0"}}}),
       [](TestOptions& o) { o.shuffle_seed = 0; }},
      {{"-Zunstable-options"},
       with_unstable({{env_names::shuffle_seed, EnvEntry{"+18446744073709551615"}}}),
       [](TestOptions& o) { o.shuffle_seed = u64_max; }},
  });
}

// A bad seed in the variable stops the parse with a Panic, whereas the same text given to
// --shuffle-seed returns an ordinary error. The literals holding the replacement character are
// split before the 2 because a hex escape would otherwise take that digit as part of itself.
TEST(OptionsEnvironment, BadShuffleSeedVariableIsFatal) {
  const struct {
    std::string value;
    std::string message;
  } cases[] = {
      {"abc", "PROBE_SHUFFLE_SEED is `abc`, should be a number."},
      {"", "PROBE_SHUFFLE_SEED is ``, should be a number."},
      {"-1", "PROBE_SHUFFLE_SEED is `-1`, should be a number."},
      {"18446744073709551616", "PROBE_SHUFFLE_SEED is `18446744073709551616`, should be a number."},
  };
  // A value that is not valid text is as bad, shown in its lossy form.
  EXPECT_EQ(panic_message({"-Zunstable-options"},
                          with_unstable({{env_names::shuffle_seed, EnvEntry{"4\xEF\xBF\xBD"
                                                                            "2",
                                                                            false}}})),
            "PROBE_SHUFFLE_SEED is `4\xEF\xBF\xBD"
            "2`, should be a number.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The seed comes before the later validations, so their errors never surface.
    EXPECT_EQ(panic_message({"-Zunstable-options", "--ignored", "--include-ignored"},
                            with_unstable({{env_names::shuffle_seed, EnvEntry{c.value}}})),
              c.message);
  }
}

// --report-time switches thresholds on, and --ensure-time also makes exceeding them a failure;
// with both, the stricter meaning stays. A variable holds the warn and critical limits in
// milliseconds, separated by a comma.
TEST(OptionsEnvironment, TimeThresholds) {
  const runner::TimeThresholds defaults;
  check_accepted({
      {{"-Zunstable-options", "--report-time"},
       with_unstable(),
       [](TestOptions& o) { o.time_thresholds = runner::TimeThresholds{}; }},
      {{"-Zunstable-options", "--ensure-time"},
       with_unstable(),
       [](TestOptions& o) {
         o.time_thresholds = runner::TimeThresholds{};
         o.time_thresholds->fail_on_excess = true;
       }},
      {{"-Zunstable-options", "--report-time", "--ensure-time"},
       with_unstable({{env_names::time_unit, EnvEntry{"500,2000"}},
                      {env_names::time_integration, EnvEntry{"+7,7"}}}),
       [](TestOptions& o) {
         o.time_thresholds = runner::TimeThresholds{};
         o.time_thresholds->fail_on_excess = true;
         // Only unit and integration have variables in this row, so the documentation limits must
         // keep their defaults.
         o.time_thresholds->unit = {500ms, 2000ms};
         // Equal limits are allowed, since warn must not exceed critical but may match it; the
         // plus sign in "+7,7" is accepted as in other numbers.
         o.time_thresholds->integration = {7ms, 7ms};
       }},
      // The variables are read only when timing was asked for.
      {{"-Zunstable-options"},
       with_unstable({{env_names::time_unit, EnvEntry{"junk"}}}),
       [](TestOptions&) {}},
  });
  // Counts beyond what a duration holds mean no limit at all, not a wrapped-around one.
  const runner::TimeThresholds huge = runner::time_thresholds_from_env(
      lookup_in({{env_names::time_doc, EnvEntry{"9223372036854776,18446744073709551615"}}}), false);
  // Both counts are too large for the duration type and become its maximum. A plain conversion
  // could overflow and turn a huge limit into a small or negative one.
  EXPECT_EQ(huge.documentation.warn, runner::Duration::max());
  EXPECT_EQ(huge.documentation.critical, runner::Duration::max());
  // A variable that is not set leaves its own thresholds at the defaults, whatever the other
  // variables hold.
  EXPECT_EQ(describe(huge.unit), describe(defaults.unit));
  const runner::TimeThresholds largest_exact = runner::time_thresholds_from_env(
      lookup_in({{env_names::time_unit, EnvEntry{"9223372036854,9223372036854"}}}), false);
  // This count still fits and must be kept exactly, so the clamp may not start too early.
  EXPECT_EQ(largest_exact.unit.warn, 9223372036854ms);
}

// The value is split at the first comma, so "1,2,3" becomes 1 and "2,3", and the second part is
// reported as no number. With "a,b" the first part is named. The pair
// 18446744073709551615,9223372036854776 must fail as warn above critical although both would clamp
// to the same maximum: the order is checked on the parsed counts, before conversion.
TEST(OptionsEnvironment, BadTimeThresholdVariablesAreFatal) {
  const std::string unit = env_names::time_unit;
  const std::string integration = env_names::time_integration;
  const std::string doc = env_names::time_doc;
  const struct {
    Env env;
    std::string message;
  } cases[] = {
      {{{unit, EnvEntry{"500"}}},
       "Duration variable PROBE_TIME_UNIT expected to have 2 numbers separated by comma, but got "
       "500"},
      {{{unit, EnvEntry{""}}},
       "Duration variable PROBE_TIME_UNIT expected to have 2 numbers separated by comma, but got "},
      {{{integration, EnvEntry{"a,b"}}},
       "Duration value in variable PROBE_TIME_INTEGRATION is expected to be a number, but got a"},
      {{{doc, EnvEntry{"5,b"}}},
       "Duration value in variable PROBE_TIME_DOC is expected to be a number, but got b"},
      {{{doc, EnvEntry{"1,2,3"}}},
       "Duration value in variable PROBE_TIME_DOC is expected to be a number, but got 2,3"},
      {{{doc, EnvEntry{" 1,2"}}},
       "Duration value in variable PROBE_TIME_DOC is expected to be a number, but got  1"},
      {{{unit, EnvEntry{","}}},
       "Duration value in variable PROBE_TIME_UNIT is expected to be a number, but got "},
      {{{unit, EnvEntry{"2,1"}}},
       "Test execution warn time should be less or equal to the critical time"},
      {{{unit, EnvEntry{"18446744073709551615,9223372036854776"}}},
       "Test execution warn time should be less or equal to the critical time"},
      // Unit first, then integration, then documentation.
      {{{doc, EnvEntry{"x"}}, {integration, EnvEntry{"y"}}, {unit, EnvEntry{"z"}}},
       "Duration variable PROBE_TIME_UNIT expected to have 2 numbers separated by comma, but got "
       "z"},
      {{{doc, EnvEntry{"x"}}, {integration, EnvEntry{"2,1"}}},
       "Test execution warn time should be less or equal to the critical time"},
      // A value that is not valid text is as bad, shown in its lossy form.
      {{{doc, not_text}},
       "Duration variable PROBE_TIME_DOC expected to have 2 numbers separated by comma, but got "
       "\xEF\xBF\xBD"},
      {{{doc, EnvEntry{"1,\xEF\xBF\xBD", false}}},
       "Duration value in variable PROBE_TIME_DOC is expected to be a number, but got "
       "\xEF\xBF\xBD"},
  };
  // The arguments also contain a bad colour. Getting the threshold message shows that these
  // variables are read before --color is validated.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(
        panic_message({"-Zunstable-options", "--ensure-time", "--color=bad"}, with_unstable(c.env)),
        c.message);
  }
  // Without unstable options the flag is refused before any variable is read.
  check_rejected({{{"--report-time"},
                   {{unit, EnvEntry{"500"}}},
                   "The \"report-time\" flag is only accepted on the nightly compiler with -Z "
                   "unstable-options"}});
}

// The grammar is an optional single plus followed by one or more ASCII digits; spaces,
// underscores, a minus and a hex prefix are invalid digits. Overflow depends on the value and not
// on the length, so 00018446744073709551615 is accepted. Near the limit the last digit decides:
// 1844674407370955161 times 10 plus 0 or 5 fits, plus 6 does not.
TEST(OptionsNumbers, DecimalParser) {
  const std::string empty = "cannot parse integer from empty string";
  const std::string invalid = "invalid digit found in string";
  const std::string too_large = "number too large to fit in target type";
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
    std::string error;
  } cases[] = {
      {"", std::nullopt, empty},
      {"+", std::nullopt, invalid},
      {"-", std::nullopt, invalid},
      {"-0", std::nullopt, invalid},
      {"++1", std::nullopt, invalid},
      {"1 ", std::nullopt, invalid},
      {"1_000", std::nullopt, invalid},
      {"0x10", std::nullopt, invalid},
      {"\xD9\xA1", std::nullopt, invalid},  // a digit, but not a decimal ASCII one
      {"18446744073709551616", std::nullopt, too_large},
      {"99999999999999999999999", std::nullopt, too_large},
      {"0", 0, ""},
      {"+0", 0, ""},
      {"+42", 42, ""},
      {"18446744073709551615", u64_max, ""},
      {"00018446744073709551615", u64_max, ""},
      {"18446744073709551610", 18446744073709551610ULL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const runner::DecimalNumber parsed = runner::parse_decimal(c.text);
    // On success the error is empty, and on failure the value is nullopt, so zero is never mixed
    // up with a failed parse.
    EXPECT_EQ(parsed.value, c.value);
    EXPECT_EQ(std::string(parsed.error), c.error);
  }
}

// Both streams are captured around the parse alone and released before the first check, so failure
// output from the checks is not swallowed. The warning must go to standard error, leaving standard
// output free for the report, and the exact comparison also rules out a trailing line break.
TEST(OptionsLogfile, WarnsOnStandardErrorWithoutLineBreak) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const runner::ParseResult result = parse_with({"--logfile", "out.log", "--list"}, {});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  TestOptions expected;
  expected.logfile = "out.log";
  expected.list = true;
  EXPECT_EQ(describe(result), describe(expected));
  EXPECT_EQ(err, "warning: `--logfile` is deprecated");
  EXPECT_EQ(out, "");
}

// The logfile option is scanned before the bad colour, yet no warning may appear: it is held back
// until validation has succeeded, so a failed parse yields just its error.
TEST(OptionsLogfile, NoWarningWhenParsingFails) {
  testing::internal::CaptureStderr();
  const runner::ParseResult result = parse_with({"--logfile=out.log", "--color=x"}, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(describe(result), "error: argument for --color must be auto, always, or never (was x)");
  EXPECT_EQ(err, "");
}

// Covers the parse overload without a lookup, which reads the real process environment that the
// other tests replace with a map.
TEST(OptionsEnvironment, ProcessEnvironmentIsRead) {
  const std::string name = env_names::no_capture;
  const std::optional<std::string> saved = platform::valid_text(platform::get_env(name));
  platform::set_env(name, "1");
  const runner::ParseResult on = runner::parse({"duplex_probe"});
  platform::set_env(name, "0");
  const runner::ParseResult off = runner::parse({"duplex_probe"});
  // The environment is shared by the whole process, so the saved value is put back before the
  // assertions: a failing ASSERT leaves the test at once and would skip a later restore.
  platform::set_env(name, saved);
  ASSERT_TRUE(std::holds_alternative<TestOptions>(on));
  ASSERT_TRUE(std::holds_alternative<TestOptions>(off));
  EXPECT_TRUE(std::get<TestOptions>(on).no_capture);
  EXPECT_FALSE(std::get<TestOptions>(off).no_capture);
}

}  // namespace
