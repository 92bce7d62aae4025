/*
 * Turns the command line and environment variables into a TestOptions, a HelpShown or a
 * ParseError. parse drives two passes: a Scanner files each occurrence of an option under its
 * table index and collects the free arguments, then validate reads that Scan together with the
 * environment. The help check sits between the two. Bad command-line input leaves either pass
 * through fail, whose exception parse catches, while malformed numbers in environment variables go
 * to panic. parse_decimal serves option values and variables alike.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "help.hpp"
#include "option_table.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"
#include "text/text.hpp"

namespace runner {
namespace {

const OptionEntry& entry_of(OptionId id) { return option_entries[index_of(id)]; }

[[noreturn]] void fail(std::string message) { throw ParseError{std::move(message)}; }

// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict, a compiler fault inside
// std::string) about "literal" + std::string.
std::string quoted_name(std::string_view name) {
  std::string quoted = "'";
  quoted.append(name).append("'");
  return quoted;
}

// Byte length of the UTF-8 character that starts `text`, so that a short option cluster is
// split into characters rather than bytes.
std::size_t first_char_length(std::string_view text) { return text::decode_utf8(text, 0).length; }

// A one-character name, whether written after one dash or two, names a short option.
const OptionEntry& find_option(std::string_view name) {
  // Length is counted in characters, so `--h` finds help just as `-h` does, and a two-byte
  // character still counts as a short name.
  const bool is_short = !name.empty() && first_char_length(name) == name.size();
  for (const OptionEntry& option : option_entries) {
    const std::string_view candidate = is_short ? option.short_name : option.long_name;
    // `--=x` yields an empty name; without the empty check it would match the unstable entry,
    // which has no long name.
    if (!candidate.empty() && candidate == name) return option;
  }
  fail("Unrecognized option: " + quoted_name(name));
}

// What the scan found: every occurrence of an option (flags with an empty value) and the free
// arguments, both in command-line order.
struct Scan {
  // One list per table entry, at the option's index. A flag adds an empty string, so the list's
  // size is the number of times it was given.
  std::array<std::vector<std::string>, option_entries.size()> occurrences;
  std::vector<std::string> free;

  bool has(OptionId id) const { return !occurrences[index_of(id)].empty(); }
  // nullopt means not given, while `--logfile=` gives an empty string. Later occurrences are not
  // looked at, so a repeatable option has to be read from its list.
  std::optional<std::string> value(OptionId id) const {
    const auto& values = occurrences[index_of(id)];
    if (values.empty()) return std::nullopt;
    return values.front();
  }
};

// Views the caller's arguments, which have to outlive it, and serves one run, since run moves the
// result out.
class Scanner {
 public:
  explicit Scanner(std::span<const std::string> args) : args_(args) {}

  // For `--skip net -q foo` the loop files "net" under skip, an empty value under quiet, and "foo"
  // as free. next_ moves past an argument before it is handled, so take finds a detached value at
  // next_.
  Scan run() {
    while (next_ < args_.size()) {
      const std::string_view arg = args_[next_++];
      if (arg == "--") {
        // Everything after the separator is free, even text with dashes: `-- --list` makes
        // "--list" a filter. A `--` that an option has taken as its value does not get here.
        scan_.free.insert(scan_.free.end(), args_.begin() + static_cast<std::ptrdiff_t>(next_),
                          args_.end());
        break;
      }
      // An empty argument and a lone `-` count as free arguments.
      if (arg.size() < 2 || arg.front() != '-') {
        scan_.free.emplace_back(arg);
      } else if (arg.starts_with("--")) {
        long_option(arg.substr(2));
      } else {
        short_cluster(arg.substr(1));
      }
    }
    // Waits for the whole scan, so an unknown option or a missing value anywhere is reported ahead
    // of a repeat.
    reject_repeats();
    return std::move(scan_);
  }

 private:
  void long_option(std::string_view body) {
    // Splits at the first equals sign, so `--logfile=a=b` has the value "a=b". With none, npos
    // makes the name the whole body.
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    take(find_option(name), name, attached);
  }

  // A character naming an option with a value takes the rest of the cluster as that value.
  void short_cluster(std::string_view letters) {
    // `-qh` is quiet then help, `-Zunstable-options` gives Z the rest, and in `-qZ` nothing is
    // left for Z, so take reads the next argument.
    while (!letters.empty()) {
      const std::string_view name = letters.substr(0, first_char_length(letters));
      letters.remove_prefix(name.size());
      const OptionEntry& option = find_option(name);
      if (option.takes_value() && !letters.empty()) {
        take(option, name, letters);
        return;
      }
      take(option, name, std::nullopt);
    }
  }

  // An option with a value and nothing attached consumes the next argument, whatever it is.
  void take(const OptionEntry& option, std::string_view written,
            std::optional<std::string_view> attached) {
    std::string value;
    if (!option.takes_value()) {
      // Tests presence, not content, so `--list=` is refused as well as `--list=yes`.
      if (attached) fail("Option " + quoted_name(written) + " does not take an argument");
    } else if (attached) {
      value = *attached;
    } else if (next_ < args_.size()) {
      // Advancing next_ keeps run from seeing the value as an option: `--skip --list` skips by
      // "--list" and does not set list.
      value = args_[next_++];
    } else {
      fail("Argument to option " + quoted_name(written) + " missing");
    }
    scan_.occurrences[index_of(option.id)].push_back(std::move(value));
  }

  void reject_repeats() const {
    // Table order picks the option named, so `-q -q --list --list` complains about 'list', which
    // stands before quiet.
    for (const OptionEntry& option : option_entries) {
      if (!option.repeatable && scan_.occurrences[index_of(option.id)].size() > 1)
        fail("Option " + quoted_name(option.display_name()) + " given more than once");
    }
  }

  std::span<const std::string> args_;
  std::size_t next_ = 0;
  Scan scan_;
};

// `what` is "flag", "option" or "format".
std::string nightly_only(std::string_view name, std::string_view what) {
  return "The \"" + std::string(name) + "\" " + std::string(what) +
         " is only accepted on the nightly compiler with -Z unstable-options";
}

// A switch variable is on when set to anything but "0", the empty text included.
bool env_switch(const EnvLookup& env, const std::string& name) {
  const auto text = platform::valid_text(env(name));
  // No text means off; "false" or "no" means on.
  return text && *text != "0";
}

bool unstable_options_enabled(const Scan& scan, const EnvLookup& env) {
  const auto value = scan.value(OptionId::unstable);
  if (!value) return false;
  // The gate variable is checked before the value, and only its presence as valid text counts.
  if (!platform::valid_text(env(env_names::unstable_gate)))
    fail("the option `Z` is only accepted on the nightly compiler");
  if (*value != "unstable-options") fail("Unrecognized option to `Z`");
  return true;
}

void reject_unstable_flags(const Scan& scan) {
  // The list's order decides which flag is named when several are given. The shuffle options and
  // the format carry their own checks, as they also depend on the environment or on the value.
  for (OptionId id : {OptionId::force_run_in_process, OptionId::exclude_should_panic,
                      OptionId::fail_fast, OptionId::report_time, OptionId::ensure_time}) {
    if (scan.has(id)) fail(nightly_only(entry_of(id).long_name, "flag"));
  }
}

std::optional<TimeThresholds> time_thresholds_from(const Scan& scan, const EnvLookup& env) {
  const bool ensure = scan.has(OptionId::ensure_time);
  // Without either flag the variables are not read, so a malformed one cannot stop the parse.
  if (!ensure && !scan.has(OptionId::report_time)) return std::nullopt;
  return time_thresholds_from_env(env, ensure);
}

bool shuffle_from(const Scan& scan, const EnvLookup& env, bool unstable) {
  const bool given = scan.has(OptionId::shuffle);
  if (!unstable) {
    if (given) fail(nightly_only("shuffle", "flag"));
    return false;
  }
  // The variable counts only with unstable options on; otherwise it is ignored without an error.
  return given || env_switch(env, env_names::shuffle);
}

std::optional<std::uint64_t> shuffle_seed_from(const Scan& scan, const EnvLookup& env,
                                               bool unstable) {
  const auto given = scan.value(OptionId::shuffle_seed);
  if (!unstable) {
    if (given) fail(nightly_only("shuffle-seed", "option"));
    return std::nullopt;
  }
  // The command line wins, and the variable is then not even read. A bad option value goes to
  // fail, a bad variable to panic.
  if (given) {
    const DecimalNumber seed = parse_decimal(*given);
    if (!seed.value)
      fail("argument for --shuffle-seed must be a number (error: " + std::string(seed.error) + ")");
    return seed.value;
  }
  // A value that is not valid text is a bad value like any other: its lossy form is no number.
  const auto variable = env(env_names::shuffle_seed);
  if (!variable) return std::nullopt;
  const DecimalNumber seed = parse_decimal(variable->text);
  if (!seed.value) {
    panic(std::string(env_names::shuffle_seed) + " is `" + variable->text +
          "`, should be a number.");
  }
  return seed.value;
}

IgnoredMode ignored_mode_from(const Scan& scan) {
  const bool include = scan.has(OptionId::include_ignored);
  const bool only = scan.has(OptionId::ignored);
  if (include && only) fail("the options --include-ignored and --ignored are mutually exclusive");
  if (include) return IgnoredMode::include_ignored;
  return only ? IgnoredMode::only_ignored : IgnoredMode::exclude_ignored;
}

// On a 32-bit size_t, 4294967296 would pass the zero check and then be cast to 0.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "thread counts parse as 64 bits");

std::optional<std::size_t> test_threads_from(const Scan& scan) {
  const auto given = scan.value(OptionId::test_threads);
  if (!given) return std::nullopt;
  const DecimalNumber count = parse_decimal(*given);
  if (!count.value) {
    fail("argument for --test-threads must be a number > 0 (error: " + std::string(count.error) +
         ")");
  }
  if (*count.value == 0) fail("argument for --test-threads must not be 0");
  return static_cast<std::size_t>(*count.value);
}

ColorMode color_from(const Scan& scan) {
  const auto given = scan.value(OptionId::color);
  if (!given || *given == "auto") return ColorMode::auto_;
  if (*given == "always") return ColorMode::always;
  if (*given == "never") return ColorMode::never;
  fail("argument for --color must be auto, always, or never (was " + *given + ")");
}

ReportFormat format_from(const Scan& scan, bool unstable) {
  const auto given = scan.value(OptionId::format);
  if (!given) return scan.has(OptionId::quiet) ? ReportFormat::terse : ReportFormat::pretty;
  if (*given == "pretty") return ReportFormat::pretty;
  if (*given == "terse") return ReportFormat::terse;
  if (*given == "json" || *given == "junit") {
    if (!unstable) fail(nightly_only(*given, "format"));
    return *given == "json" ? ReportFormat::json : ReportFormat::junit;
  }
  fail("argument for --format must be pretty, terse, json or junit (was " + *given + ")");
}

// The checks run in a fixed order and the first failure is the result.
TestOptions validate(Scan scan, const EnvLookup& env) {
  TestOptions options;
  // Comes first because the flag checks, shuffle and format need it. reject_unstable_flags has to
  // run before time_thresholds_from, which does no such check itself.
  const bool unstable = unstable_options_enabled(scan, env);
  if (!unstable) reject_unstable_flags(scan);
  options.time_thresholds = time_thresholds_from(scan, env);
  options.shuffle = shuffle_from(scan, env, unstable);
  options.shuffle_seed = shuffle_seed_from(scan, env, unstable);
  options.ignored_mode = ignored_mode_from(scan);
  options.test_threads = test_threads_from(scan);
  options.color = color_from(scan);
  options.format = format_from(scan, unstable);

  options.filters = std::move(scan.free);
  options.skip = std::move(scan.occurrences[index_of(OptionId::skip)]);
  options.exact = scan.has(OptionId::exact);
  options.list = scan.has(OptionId::list);
  options.exclude_should_panic = scan.has(OptionId::exclude_should_panic);
  options.bench = scan.has(OptionId::bench);
  options.tests_enabled = !options.bench || scan.has(OptionId::test);
  options.force_run_in_process = scan.has(OptionId::force_run_in_process);
  options.fail_fast = scan.has(OptionId::fail_fast);
  options.show_output = scan.has(OptionId::show_output);
  options.no_capture = scan.has(OptionId::no_capture) || scan.has(OptionId::nocapture) ||
                       env_switch(env, env_names::no_capture);
  options.logfile = scan.value(OptionId::logfile);
  // Reached only once the checks above have passed, so a rejected command line shows no
  // deprecation warning.
  if (options.logfile) platform::write_stderr("warning: `--logfile` is deprecated");
  return options;
}

// Durations beyond what a Duration holds (about 292 years) are as good as unlimited.
Duration saturating_millis(std::uint64_t millis) {
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  if (millis > limit) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
}

std::uint64_t duration_part(const std::string& variable, std::string_view part) {
  // Spaces are not trimmed: "500, 2000" panics on " 2000".
  const DecimalNumber millis = parse_decimal(part);
  if (!millis.value) {
    panic("Duration value in variable " + variable + " is expected to be a number, but got " +
          std::string(part));
  }
  return *millis.value;
}

void read_threshold(const EnvLookup& env, const std::string& variable, TimeThreshold& into) {
  // A value that is not valid text is a bad value like any other: its lossy form holds no
  // number where the invalid bytes were.
  const auto set = env(variable);
  // An unset variable leaves the threshold as the caller had it.
  if (!set) return;
  const std::string_view value = set->text;
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    panic("Duration variable " + variable +
          " expected to have 2 numbers separated by comma, but got " + set->text);
  }
  const std::uint64_t warn = duration_part(variable, value.substr(0, comma));
  // Takes all that follows the first comma, so "1,2,3" panics on "2,3".
  const std::uint64_t critical = duration_part(variable, value.substr(comma + 1));
  // Compared before saturating, so that two huge but different counts still count as unequal.
  if (warn > critical)
    panic("Test execution warn time should be less or equal to the critical time");
  into = {saturating_millis(warn), saturating_millis(critical)};
}

}  // namespace

// Digits are taken left to right and the first problem met is the one reported.
DecimalNumber parse_decimal(std::string_view text) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  constexpr std::string_view invalid_digit = "invalid digit found in string";
  std::string_view digits = text;
  // One leading plus is allowed; "-5" and "++5" fail as invalid digits.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {std::nullopt, invalid_digit};
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, invalid_digit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 passes because (max - 5) / 10 is that same number and the
    // result is exactly max, while digit 6 lowers the quotient by one and is rejected.
    if (value > (max - digit) / 10) return {std::nullopt, "number too large to fit in target type"};
    value = value * 10 + digit;
  }
  return {value, {}};
}

TimeThresholds time_thresholds_from_env(const EnvLookup& env, bool fail_on_excess) {
  TimeThresholds thresholds;
  thresholds.fail_on_excess = fail_on_excess;
  read_threshold(env, env_names::time_unit, thresholds.unit);
  read_threshold(env, env_names::time_integration, thresholds.integration);
  read_threshold(env, env_names::time_doc, thresholds.documentation);
  return thresholds;
}

ParseResult parse(const std::vector<std::string>& args, const EnvLookup& env) {
  const std::string_view program = args.empty() ? std::string_view("...") : args.front();
  // subspan(1) needs at least the program name, hence the branch for empty args.
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  try {
    Scan scan = Scanner(rest).run();
    // Help is decided after the scan and before validation: `--help --format=bogus` shows the
    // help, while `--help --bogus` is an error.
    if (scan.has(OptionId::help)) {
      write_help(program);
      return HelpShown{};
    }
    return validate(std::move(scan), env);
  } catch (ParseError& error) {
    return std::move(error);
  }
}

}  // namespace runner
