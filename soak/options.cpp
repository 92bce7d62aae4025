/*
 * Turns the command line into the options of one command, an error text or the wish for help, and
 * writes the help itself. parse picks a parser by the first argument; that parser has split sort
 * the arguments by a grammar of option names, then checks the values and fills the command's
 * options. Each step returns at its first error, so a bad command line yields one message. An
 * option not given leaves the default in place, apart from the cap on runs under --decide. The
 * help takes its limits from the same constants as the checks.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "command.hpp"
#include "compare.hpp"
#include "homogeneity.hpp"
#include "runner/protocol.hpp"
#include "stats.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using std::chrono::milliseconds;

// Every seed of the pairs' order (ab --seed) that a 64-bit number holds.
constexpr std::uint64_t highest_seed = std::numeric_limits<std::uint64_t>::max();

// Reads the whole text as a decimal number from low to high. from_chars takes no sign and no
// leading space for an unsigned value, so "+5", "-5" and " 5" are refused. A number too large for
// 64 bits comes back as an error, and the comparison of end refuses "12x". Leading zeros pass:
// "007" is 7.
std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t low,
                                         std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (value < low || value > high) return {};
  return value;
}

// The options of a command: those that take a value, and the flags, which take none.
struct Grammar {
  // A name in here takes the text after "=" or else the next argument as its value; a name in
  // flags followed by "=" is an error. split looks through the flags first.
  std::span<const std::string_view> valued;
  std::span<const std::string_view> flags;
};

// The soak's options; merge knows them too, to name those it does not take.
constexpr std::string_view soak_options[] = {
    option_name::runs,    option_name::for_duration, option_name::jobs,    option_name::timeout,
    option_name::summary, option_name::keep,         option_name::svg,     option_name::decide,
    option_name::alpha,   option_name::beta,         option_name::timeline};
// Each name here has to stand in soak_options as well: split refuses a name outside that list
// before this one is looked at.
constexpr std::string_view merge_options[] = {option_name::summary, option_name::svg};
// compare and sweep split by their own lists alone, so another command's option, such as --runs
// for compare, is "unknown" to them rather than one they do not take.
constexpr std::string_view compare_options[] = {option_name::json, option_name::svg};
// ab takes the same flag, so its parser passes this list too.
constexpr std::string_view compare_flags[] = {option_name::fail_if_worse};
// A name added here must be added to valued_options below too, or split calls it unknown.
constexpr std::string_view ab_options[] = {option_name::runs,          option_name::for_duration,
                                           option_name::jobs,          option_name::timeout,
                                           option_name::seed,          option_name::summary_before,
                                           option_name::summary_after, option_name::json};
// Every option that takes a value: ab knows them all, to name those it does not take.
constexpr std::string_view valued_options[] = {option_name::runs,
                                               option_name::for_duration,
                                               option_name::jobs,
                                               option_name::timeout,
                                               option_name::summary,
                                               option_name::keep,
                                               option_name::svg,
                                               option_name::decide,
                                               option_name::alpha,
                                               option_name::beta,
                                               option_name::json,
                                               option_name::seed,
                                               option_name::summary_before,
                                               option_name::summary_after,
                                               option_name::timeline,
                                               option_name::pause};
// It has no --for, so the clash of --runs and --for that read_numbers looks for cannot come up in
// a sweep.
constexpr std::string_view sweep_options[] = {
    option_name::pause, option_name::runs, option_name::jobs, option_name::timeout,
    option_name::keep,  option_name::json, option_name::svg};

bool is_one_of(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The options given, each with its value, and the arguments that are not options.
struct Split {
  // By option name, each at most once; std::less<> lets a string_view find an entry without
  // building a string.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> positional;
  // Taken over as they stand, even where they look like options, since they belong to the probe.
  std::vector<std::string> after_dashes;
  std::set<std::string, std::less<>> flags;
  // The parsers look at this before their own checks, so "merge --help" needs no summary file.
  bool help = false;
};

// Sorts the arguments from index `from` on, which is 1 behind a command's name and 0 for a plain
// soak. Each argument is tried in turn as the dashes, a call for help, a positional argument, a
// flag and an option with a value; one that is none of these is an error. The first error ends the
// work, so a --help behind a bad option is not reached.
std::variant<Split, ParseError> split(const std::vector<std::string>& args, std::size_t from,
                                      const Grammar& grammar, bool dashes_allowed) {
  Split result;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Where dashes are not allowed, "--" falls through to the option tests and is refused as
    // unknown.
    if (arg == "--" && dashes_allowed) {
      result.after_dashes.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      continue;
    }
    // An empty argument and a lone "-" count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      result.positional.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without "=" equals is npos, and substr then takes the whole argument as the name.
    const std::string name = arg.substr(0, equals);
    if (is_one_of(grammar.flags, name)) {
      if (equals != std::string::npos) return ParseError{name + " takes no value"};
      if (!result.flags.insert(name).second) return ParseError{name + " given twice"};
      continue;
    }
    if (!is_one_of(grammar.valued, name)) return ParseError{"unknown option '" + name + "'"};
    std::string value;
    if (equals != std::string::npos) {
      // "--runs=5" and "--runs 5" come to the same. "--summary=" gives an empty value, which still
      // counts as given.
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Steps past the value, so that the loop does not read it as an argument of its own. What it
      // looks like does not matter: in "--summary --help" the value is "--help", and no help is
      // shown.
      value = args[++i];
    } else {
      return ParseError{name + " needs a value"};
    }
    // emplace keeps the first value and tells that the name was there already, so a repeated
    // option is an error and not a silent override.
    if (!result.values.emplace(name, value).second) return ParseError{name + " given twice"};
  }
  return result;
}

// The value given to option `name`; nullptr when it was not given.
const std::string* value_of(const Split& given, std::string_view name) {
  const auto found = given.values.find(name);
  return found == given.values.end() ? nullptr : &found->second;
}

std::optional<std::filesystem::path> path_option(const Split& given, std::string_view name) {
  const std::string* value = value_of(given, name);
  if (value == nullptr) return std::nullopt;
  // The std::u8string has path read the bytes as UTF-8; from a plain std::string Windows would
  // read them in its active code page. An option given with an empty value yields an empty path
  // and not nullopt, so a caller can tell it from one not given.
  return std::filesystem::path(std::u8string(value->begin(), value->end()));
}

// Splits by the soak's grammar and then refuses what merge does not take, so "merge --runs 5
// a.json" is told that merge takes no --runs, while --json, which is no soak option either, is
// unknown. The inputs keep the order in which they were given.
ParseResult parse_merge(const std::vector<std::string>& args) {
  auto parsed = split(args, 1, {soak_options, {}}, false);
  if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpShown{};
  for (const auto& [name, value] : given.values) {
    if (!is_one_of(merge_options, name)) return ParseError{"merge takes no " + name};
  }
  if (given.positional.empty()) return ParseError{"merge needs at least one summary file"};
  MergeOptions options;
  for (const std::string& input : given.positional) {
    options.inputs.emplace_back(std::u8string(input.begin(), input.end()));
  }
  options.summary = path_option(given, option_name::summary);
  options.svg = path_option(given, option_name::svg);
  return options;
}

// Takes exactly two positional arguments, and their order counts: the first is before, the second
// after. Too few and too many have messages of their own, the latter naming the first argument
// that is too many.
ParseResult parse_compare(const std::vector<std::string>& args) {
  auto parsed = split(args, 1, {compare_options, compare_flags}, false);
  if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpShown{};
  if (given.positional.size() < 2)
    return ParseError{"compare needs two summaries, BEFORE and AFTER"};
  if (given.positional.size() > 2) {
    return ParseError{"unexpected argument '" + given.positional[2] +
                      "' (compare takes two summaries, BEFORE and AFTER)"};
  }
  CompareOptions options;
  options.before = std::u8string(given.positional[0].begin(), given.positional[0].end());
  options.after = std::u8string(given.positional[1].begin(), given.positional[1].end());
  options.json = path_option(given, option_name::json);
  options.svg = path_option(given, option_name::svg);
  options.fail_if_worse = given.flags.contains(option_name::fail_if_worse);
  return options;
}

// --runs, --for, --jobs and --timeout, into the options of a command that runs the probe.
template <class Options>
std::optional<ParseError> read_numbers(const Split& given, Options& options) {
  const auto value = [&](std::string_view name) { return value_of(given, name); };
  // Each of the two says when to stop starting runs, so both at once are an error rather than a
  // silent choice of one.
  if (value(option_name::runs) && value(option_name::for_duration)) {
    return ParseError{std::string(option_name::runs) + " and " +
                      std::string(option_name::for_duration) + " exclude each other"};
  }
  // std::uint64_t{max_jobs} gives both pairs one type, without which the type of the braced list
  // could not be deduced. Both counts start at 1, so "--jobs 0" is refused.
  for (const auto& [name, high] : {std::pair{option_name::runs, max_runs},
                                   std::pair{option_name::jobs, std::uint64_t{max_jobs}}}) {
    const std::string* text = value(name);
    if (!text) continue;
    const auto count = parse_whole(*text, 1, high);
    if (!count) {
      return ParseError{std::string(name) + " must be a whole number from 1 to " +
                        std::to_string(high) + ", not '" + *text + "'"};
    }
    if (name == option_name::runs) {
      options.runs = *count;
    } else {
      // The bound max_jobs was applied above, before this narrowing.
      options.jobs = static_cast<unsigned>(*count);
    }
  }
  for (const std::string_view name : {option_name::for_duration, option_name::timeout}) {
    const std::string* text = value(name);
    if (!text) continue;
    // parse_duration gives nothing for a time of zero, so "--timeout 0s" ends in the message
    // below, while a sum past the longest duration is cut to it without a word.
    const auto duration = parse_duration(*text);
    if (!duration) {
      return ParseError{std::string(name) + " must be a duration such as 90s, 10m or 1h30m, not '" +
                        *text + "'"};
    }
    if (name == option_name::for_duration) {
      options.duration = *duration;
    } else {
      options.timeout = *duration;
    }
  }
  return std::nullopt;
}

// --decide P0,P1 with --alpha and --beta; --runs is then the cap, by default a high one.
std::optional<ParseError> read_decide(const Split& given, SoakOptions& options) {
  const std::string* decide = value_of(given, option_name::decide);
  const std::string decide_name(option_name::decide);
  if (decide == nullptr) {
    // Without the test these two rates would have no effect, so they are refused rather than
    // ignored.
    for (const std::string_view name : {option_name::alpha, option_name::beta}) {
      if (value_of(given, name)) return ParseError{std::string(name) + " needs " + decide_name};
    }
    return std::nullopt;
  }
  if (value_of(given, option_name::for_duration)) {
    return ParseError{decide_name + " and " + std::string(option_name::for_duration) +
                      " exclude each other"};
  }
  const std::size_t comma = decide->find(',');
  // Without a comma both rates stay empty, so that the one message below covers this case too. The
  // text is cut at the first comma only: of "0.1,0.2,0.3" the second part is "0.2,0.3", which is
  // no rate, so a third value is refused. Each rate may have its own notation, as in "0.001,1%".
  const auto p0 = comma == std::string::npos ? std::nullopt : parse_rate(decide->substr(0, comma));
  const auto p1 = comma == std::string::npos ? std::nullopt : parse_rate(decide->substr(comma + 1));
  if (!p0 || !p1) {
    return ParseError{decide_name +
                      " must be two rates P0,P1 such as 0.001,0.01 or 0.1%,1%, not '" + *decide +
                      "'"};
  }
  for (const double rate : {*p0, *p1}) {
    // parse_rate lets 0 and values above 1 through, such as 2.5 for "250%", so the range is
    // checked here. Both ends are left out because a log-likelihood ratio between the two rates is
    // not finite when one of them is 0 or 1.
    if (rate <= 0 || rate >= 1) {
      return ParseError{decide_name +
                        ": each rate must lie between 0 and 1 (0 % and 100 %), not '" + *decide +
                        "'"};
    }
  }
  // With equal rates each run would have a likelihood ratio of 1, and no number of runs could tell
  // the two apart.
  if (*p0 >= *p1) return ParseError{decide_name + ": P0 must be below P1, not '" + *decide + "'"};
  RateTest test{*p0, *p1, default_error_rate, default_error_rate};
  // The pairs hold pointers into test, so that one loop writes whichever of the two is given and
  // the other keeps default_error_rate.
  for (const auto& [name, rate] :
       {std::pair{option_name::alpha, &test.alpha}, std::pair{option_name::beta, &test.beta}}) {
    const std::string* text = value_of(given, name);
    if (text == nullptr) continue;
    const auto value = parse_rate(*text);
    // Unlike P0 and P1 above, these may lie on either end of their range.
    if (!value || *value < lowest_error_rate || *value > highest_error_rate) {
      return ParseError{std::string(name) + " must be a rate from " +
                        rate_percent_text(lowest_error_rate) + " to " +
                        rate_percent_text(highest_error_rate) + ", not '" + *text + "'"};
    }
    *rate = *value;
  }
  options.decide = test;
  // Replaces the plain soak's default only where --runs is absent. read_numbers writes runs only
  // where it is given, so neither of the two overwrites the other.
  if (value_of(given, option_name::runs) == nullptr) options.runs = default_decide_runs;
  return std::nullopt;
}

ParseResult parse_ab(const std::vector<std::string>& args) {
  // Dashes are allowed here, as what follows them goes to both probes. Splitting by every
  // command's options means that "ab --pause 5" is told that ab takes no --pause.
  auto parsed = split(args, 1, {valued_options, compare_flags}, true);
  if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpShown{};
  for (const auto& [name, value] : given.values) {
    if (!is_one_of(ab_options, name)) return ParseError{"ab takes no " + name};
  }
  if (given.positional.size() < 2) return ParseError{"ab needs two probes, BEFORE and AFTER"};
  if (given.positional.size() > 2) {
    return ParseError{"unexpected argument '" + given.positional[2] +
                      "' (ab takes two probes, BEFORE and AFTER; arguments for both go after --)"};
  }
  AbOptions options;
  if (auto error = read_numbers(given, options)) return *error;
  if (const std::string* seed = value_of(given, option_name::seed)) {
    // Left unset without --seed. The test below asks whether there is a number, not whether it is
    // zero, since 0 is a seed that may be given.
    options.seed = parse_whole(*seed, 0, highest_seed);
    if (!options.seed) {
      return ParseError{std::string(option_name::seed) + " must be a whole number from 0 to " +
                        std::to_string(highest_seed) + ", not '" + *seed + "'"};
    }
  }
  options.before = given.positional[0];
  options.after = given.positional[1];
  options.probe_args = given.after_dashes;
  options.summary_before = path_option(given, option_name::summary_before);
  options.summary_after = path_option(given, option_name::summary_after);
  options.json = path_option(given, option_name::json);
  options.fail_if_worse = given.flags.contains(option_name::fail_if_worse);
  return options;
}

// The probe, when one is named, and the arguments after "--", which are its.
std::optional<ParseError> read_probe(const Split& given, SoakOptions& options) {
  // Serves the soak and the sweep. A second positional argument is refused with a hint at the
  // dashes, since "probe x" without them would otherwise lose x. Without a probe options.probe
  // keeps the value it had.
  if (given.positional.size() > 1) {
    return ParseError{"unexpected argument '" + given.positional[1] +
                      "' (arguments for the probe go after --)"};
  }
  if (!given.positional.empty()) options.probe = given.positional.front();
  options.probe_args = given.after_dashes;
  return std::nullopt;
}

ParseResult parse_soak(const std::vector<std::string>& args) {
  // Starts at index 0, as a plain soak has no command name in front.
  auto parsed = split(args, 0, {soak_options, {}}, true);
  if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpShown{};
  SoakOptions options;
  if (auto error = read_numbers(given, options)) return *error;
  // Comes after read_numbers, so with --runs, --for and --decide all given the message is about
  // --runs and --for.
  if (auto error = read_decide(given, options)) return *error;
  if (auto error = read_probe(given, options)) return *error;
  options.summary = path_option(given, option_name::summary);
  options.keep = path_option(given, option_name::keep);
  options.svg = path_option(given, option_name::svg);
  options.timeline = path_option(given, option_name::timeline);
  return options;
}

// "0,10,25,50,100": the pauses, each a whole number of milliseconds the probe takes.
std::variant<std::vector<std::uint32_t>, ParseError> parse_pauses(std::string_view text) {
  std::vector<std::uint32_t> pauses;
  // Built before the loop, which takes text away from the front, so that the message can quote the
  // whole list.
  const ParseError bad{std::string(option_name::pause) +
                       " must be whole numbers of milliseconds from 0 to " +
                       std::to_string(runner::protocol::max_hook_check_pause_ms) +
                       " separated by commas, not '" + std::string(text) + "'"};
  while (true) {
    // Without a comma find gives npos and the item is all the text left, which ends the loop
    // below. "0,10" gives the items "0" and "10". A comma at the end, as in "0,10,", leaves an
    // empty last item, which parse_whole refuses, as it does the middle one of "0,,10".
    const std::string_view item = text.substr(0, text.find(','));
    const auto pause = parse_whole(item, 0, runner::protocol::max_hook_check_pause_ms);
    if (!pause) return bad;
    pauses.push_back(static_cast<std::uint32_t>(*pause));
    if (item.size() == text.size()) break;
    text.remove_prefix(item.size() + 1);
  }
  // Sorting puts equal pauses side by side, which adjacent_find needs, and hands them on in rising
  // order however they were given. The numbers are compared and not their text: "50,0,050" becomes
  // 0, 50, 50 and is refused.
  std::sort(pauses.begin(), pauses.end());
  if (std::adjacent_find(pauses.begin(), pauses.end()) != pauses.end()) {
    return ParseError{std::string(option_name::pause) + " names a pause twice"};
  }
  return pauses;
}

ParseResult parse_sweep(const std::vector<std::string>& args) {
  auto parsed = split(args, 1, {sweep_options, {}}, true);
  if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpShown{};
  // The settings of the runs go into its soak member, so that read_numbers and read_probe work on
  // it as they do for a plain soak; the pauses and the JSON file are the sweep's own.
  SweepOptions options;
  const auto pause = given.values.find(option_name::pause);
  // There is no default list of pauses, so this option has to be given.
  if (pause == given.values.end()) {
    return ParseError{"sweep needs " + std::string(option_name::pause) + ", e.g. 0,10,25,50,100"};
  }
  auto pauses = parse_pauses(pause->second);
  if (auto* error = std::get_if<ParseError>(&pauses)) return *error;
  options.pauses_ms = std::get<std::vector<std::uint32_t>>(pauses);
  if (auto error = read_numbers(given, options.soak)) return *error;
  if (auto error = read_probe(given, options.soak)) return *error;
  options.soak.keep = path_option(given, option_name::keep);
  options.soak.svg = path_option(given, option_name::svg);
  options.json = path_option(given, option_name::json);
  return options;
}

}  // namespace

// Only the first argument is compared with the commands' names, so args must not begin with the
// program's own name. "--runs 5 merge" is therefore a soak of a probe called merge, and a probe
// with such a name in first place has to be written with a path, as in "./merge". No arguments at
// all make a soak with its defaults.
ParseResult parse(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "merge") return parse_merge(args);
  if (!args.empty() && args.front() == "sweep") return parse_sweep(args);
  if (!args.empty() && args.front() == "compare") return parse_compare(args);
  if (!args.empty() && args.front() == "ab") return parse_ab(args);
  return parse_soak(args);
}

// Reads "0.001" or "0.1%" as a share of 1. It takes digits with at most one point, which needs
// digits on both sides, so ".5", "1." and "1e-3" are refused. There is no upper limit here; the
// callers check the range.
std::optional<double> parse_rate(std::string_view text) {
  const bool percentage = text.ends_with('%');
  if (percentage) text.remove_suffix(1);
  const std::size_t point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string fraction(point == std::string_view::npos ? "" : text.substr(point + 1));
  const auto digits = [](const std::string& part) {
    return std::all_of(part.begin(), part.end(), is_digit);
  };
  // The digits are checked before from_chars sees them, as it would also read a sign or an
  // exponent, such as "-1" or "0.1e5". A second point lands in the fraction and fails there.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) || !digits(whole) ||
      !digits(fraction)) {
    return std::nullopt;
  }
  if (percentage) {
    // The point two places to the left, in the text: no division rounds the fraction.
    if (whole.size() < 3) whole.insert(0, 3 - whole.size(), '0');
    // For "12.5%" whole was padded to "012"; the fraction becomes "125" and whole is cut to "0",
    // which gives 0.125. "0.1%" gives 0.001 in the same way. Padding to three digits leaves at
    // least one in front of the point.
    fraction.insert(0, whole.substr(whole.size() - 2));
    whole.resize(whole.size() - 2);
  }
  const std::string decimal = whole + "." + (fraction.empty() ? "0" : fraction);
  double value = 0;
  // from_chars reads the point as a point whatever the locale. A number too large for a double
  // comes back as an error and so as no rate.
  const auto [end, error] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  if (error != std::errc() || end != decimal.data() + decimal.size()) return std::nullopt;
  return value;
}

// Adds up numbers with their units, written without spaces: "1h30m" is 3,600,000 + 1,800,000 =
// 5,400,000 ms. The order is free and a unit may come again, so "30m1h" is the same time and
// "1m1m" is two minutes.
std::optional<milliseconds> parse_duration(std::string_view text) {
  constexpr milliseconds longest = longest_duration;
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Without digits in front the text passed is empty and is refused, which covers "m" and "-5m".
    // A single number above the bound is refused outright, whereas too large a sum is only cut.
    const auto number = parse_whole(text.substr(0, digits), 0, max_duration_number);
    if (!number) return std::nullopt;
    text.remove_prefix(digits);
    std::uint64_t unit = 0;
    // A unit counts only when the end or a digit follows. In "5ms" this keeps "m" from matching
    // with an "s" left over, so the result does not hang on "ms" standing first in the list.
    for (const auto& [name, ms] : {std::pair<std::string_view, std::uint64_t>{"ms", 1},
                                   {"s", 1'000},
                                   {"m", 60'000},
                                   {"h", 3'600'000}}) {
      if (text.starts_with(name) &&
          (text.size() == name.size() || (text[name.size()] >= '0' && text[name.size()] <= '9'))) {
        unit = ms;
        text.remove_prefix(name.size());
        break;
      }
    }
    // Zero stands for no unit found, as in "90", "5x" or "1h 30m", where the space follows the
    // "h".
    if (unit == 0) return std::nullopt;
    // Each part is below 2^52 ms; the sum stops growing past the longest duration.
    total = std::min<std::uint64_t>(total + *number * unit, longest.count());
  }
  // A zero part is allowed but a zero total is not: "0h5s" is five seconds, "0s" is refused.
  if (total == 0) return std::nullopt;
  return milliseconds(total);
}

// The help with its figures in: each "{name}" of `text` replaced by its value.
std::string help_text() {
  // A name in braces is replaced only if figures below has an entry for it; without one it is
  // shown with its braces. A new figure in the text therefore needs an entry there.
  std::string text =
      R"help(Runs the probe many times and tells how often exactly-once held: each failure kind with
its count, its share and the {conf} interval of that share, and the wall times of the passing
runs.

usage: duplex_soak [OPTIONS] [PROBE [-- PROBE-ARGS...]]
       duplex_soak ab BEFORE AFTER [OPTIONS] [-- PROBE-ARGS...]
       duplex_soak merge [--summary FILE] [--svg FILE] SUMMARY...
       duplex_soak compare BEFORE AFTER [--json FILE] [--svg FILE] [--fail-if-worse]
       duplex_soak sweep --pause MS,MS,... [--runs N] [--jobs J] [--timeout DURATION]
                         [--keep DIR] [--json FILE] [--svg FILE] [PROBE [-- PROBE-ARGS...]]

PROBE is the probe to run, by default the duplex_probe beside duplex_soak. Each run starts it
with its JSON event lines (-Z unstable-options --format json) followed by PROBE-ARGS.

Options:
  --runs N            runs to make (default {runs})
  --for DURATION      start runs until DURATION has passed instead, e.g. 90s, 10m, 1h30m
  --jobs J            runs at once, 1 to {jobs} (default 1); the race has fixed pauses, so more
                      runs than processors can fail a correct quill
  --timeout DURATION  a run still going after this is ended with everything it started and
                      counts as "timed out" (default {timeout})
  --summary FILE      also write the results as JSON (what merge reads)
  --keep DIR          write the whole output of the first run of each kind into DIR, one file
                      per kind, named after the kind, with the command that runs it again
  --svg FILE          draw the runs' wall times as a histogram, each bar split by kind and cut
                      at the 99th percentile (the runs beyond it counted in a note), and the
                      failure share over the course of the soak with its {conf} interval
  --decide P0,P1      decide in as few runs as the evidence allows whether exactly-once fails
                      at most P0 of runs or at least P1 (0 < P0 < P1 < 1, written 0.001 or
                      0.1%), by Wald's sequential probability ratio test on the runs' outcomes
                      in the order the runs started (a failure of any kind, no result and timed
                      out count as failed); --runs is then the cap (default {decide_runs})
  --alpha A           with --decide: the chance of deciding "at least P1" when the rate is P0,
                      {lowest} to {highest} (default {error})
  --beta B            with --decide: the chance of deciding "at most P0" when the rate is P1,
                      {lowest} to {highest} (default {error})
  --timeline FILE     draw the timelines of the first run of each kind and of up to five more
                      failing runs: the stream's lines, send, hook-check, stop, the settle pause
                      and the delivery window on one time axis
  -h, --help          show this text

With --decide the soak says before its first run how many runs it expects at either rate,
shows the test's log-likelihood ratio between its two bounds while it runs, and stops starting
runs once the ratio reaches a bound (the running ones finish and are shown, but do not change
the decision); at the end one line tells "at most P0", "at least P1" or no decision, with the
run at which it fell. Its summary records the test: a soak stopped by its own results is no
fixed sample, so merge and compare note that its intervals are approximate.

ab runs two probes in pairs on one machine: BEFORE and AFTER, built against the quill before and
after a change. Each pair is one run of each, in an order drawn pair by pair from a seed it
shows, so that both meet the same load at the same time; --runs N pairs (default {runs}) or
--for, and --jobs and --timeout as for a soak; PROBE-ARGS go to both. It shows what compare
shows for the two sides, then the pairs in which only before failed, only after, both and
neither, and McNemar's exact test on those in which one run failed (two-sided, the binomial at
one half): "better", "worse" or "no change shown" at {alpha}. BEFORE and AFTER may be one probe,
with a note: the soak then measures its own noise.
  --seed S            the seed of the pairs' order, 0 to {seed_max} (default: drawn)
  --summary-before FILE, --summary-after FILE
                      also write each side's runs as a summary (what merge and compare read)
  --json FILE         also write the comparison, with the pairs, as JSON
  --fail-if-worse     exit status 101 when the pairs show the after probe worse

merge adds summaries written by --summary (from several machines, say) into one table, and
with --summary FILE into one summary; it never writes over its inputs. It also tells whether
the summaries share one failure rate (Pearson's chi-square test; where an expected count is
below 5, {tables} random tables of the same margins, seed {seed}) and, when they do not at {alpha},
names each summary by its file whose share stands apart (a standardized residual beyond {residual}
either way), with its share and interval against the others' share. The merged summary
records the test.

compare tells whether a change helped: BEFORE and AFTER are summaries (merge those of several
machines first). It shows the failure share of each, the change in percentage points with its
{conf} interval and a verdict: "better" when the whole interval lies below zero, "worse" when it
lies above, "no change shown" otherwise; then the same for each kind ("ok" is better when it
grew). The passing runs' wall times: the shift after minus before (the median of every
difference, Hodges-Lehmann) with its {conf} interval, "faster" or "slower" only when the whole
interval lies beyond {matters} % of the before median and the rank-sum test agrees
(Mann-Whitney, two-sided, {alpha}), "no change that matters" otherwise. When no change is shown it
tells about how many runs each side would need to show a change to half the before share, and
it notes where the soaks are not alike (platforms, probe arguments, more runs at once than
processors, load).
  --json FILE         also write the comparison as JSON
  --svg FILE          draw the failure share of each kind and of all before and after with
                      their intervals, then both soaks' wall times as histograms on one axis
  --fail-if-worse     exit status 101 when the failure share is worse

sweep maps the race window: it runs the probe --runs times at each pause between send and
hook-check (PROBE_HOOK_CHECK_PAUSE_MS), the pauses taking turns run by run, and shows for each
pause the runs, the failed runs, the failure share with its {conf} interval and the share of
each failure kind. A race that fails rarely at the race's own 50 ms may fail often at another
pause, where it can be studied and where a fix shows in far fewer runs.
  --pause MS,MS,...   the pauses, whole milliseconds from 0 to {pause}
  --json FILE         also write the rows as JSON
  --svg FILE          draw the failure share against the pause, with its intervals

Kinds: "ok"; a failure, named by the first line of its message with what differs from run to
run (ids, tokens, paths, times) taken out; "no result (...)" when the probe ended without a
result (a crash; its exit status or the signal that ended it is shown); "timed out".

Every output is proven writable before the first run (or read): an empty path, a missing
directory, a path naming anything but a regular file (a directory for --keep), a name too long
for the file system, a full or read-only file system, two outputs naming one file and an output
naming an input are refused then.

On a terminal one line shows the progress; otherwise one line is written per finished run.
Ctrl-C (on Windows Ctrl-Break too, which never reaches the probes either), SIGTERM and SIGHUP
stop starting runs, let the running ones finish and report them; a second one ends the running
ones too, and so does closing the console on Windows, within the seconds the system gives. A
probe that ends abnormally (status 3 on Windows) counts as "no result". Exit status: 0 when
every run passed, 101 when one did not or an output could not be written, {interrupted} when an
interrupt cut the soak short (whatever its finished runs came to; with --decide, before it
decided), 2 for a bad command line, probe or summary (merge also refuses a soak given twice);
with --decide 0 when it decided "at most P0" and every output was written, 101 otherwise.
compare's is 0, and 101 when an output could not be written or, with --fail-if-worse, when the
failure share is worse; ab's likewise, judged by the pairs, and {interrupted} when interrupted.
)help";
  // The braces belong to the names, so "{seed}" is not found inside "{seed_max}". The limits on
  // jobs, seeds, error rates and pauses are the constants the parsers check against, so a change
  // to one of them reaches both the check and the help.
  const std::pair<std::string_view, std::string> figures[] = {
      {"{conf}", confidence_text()},
      {"{alpha}", test_level_text()},
      {"{runs}", std::to_string(default_runs)},
      {"{decide_runs}", std::to_string(default_decide_runs)},
      {"{seed_max}", std::to_string(highest_seed)},
      {"{lowest}", rate_percent_text(lowest_error_rate)},
      {"{highest}", rate_percent_text(highest_error_rate)},
      {"{error}", rate_percent_text(default_error_rate)},
      {"{jobs}", std::to_string(max_jobs)},
      {"{timeout}", std::to_string(default_timeout.count()) + "m"},
      {"{tables}", std::to_string(monte_carlo_tables)},
      {"{seed}", std::to_string(monte_carlo_seed)},
      {"{residual}", plain_number_text(residual_apart)},
      {"{matters}", plain_number_text(wall_share_that_matters * 100)},
      {"{interrupted}", std::to_string(exit_interrupted)},
      {"{pause}", std::to_string(runner::protocol::max_hook_check_pause_ms)}};
  for (const auto& [name, value] : figures) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Goes on behind the inserted value, so that a value holding its own name could not keep the
      // loop going for ever.
      at += value.size();
    }
  }
  return text;
}

}  // namespace soak
