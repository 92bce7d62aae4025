#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <span>

#include "compare.hpp"
#include "homogeneity.hpp"
#include "runner/protocol.hpp"
#include "stats.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using std::chrono::milliseconds;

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
  std::span<const std::string_view> valued;
  std::span<const std::string_view> flags;
};

// The soak's options; merge knows them too, to name those it does not take.
constexpr std::string_view soak_options[] = {
    option_name::runs,    option_name::for_duration, option_name::jobs, option_name::timeout,
    option_name::summary, option_name::keep,         option_name::svg,  option_name::timeline};
constexpr std::string_view merge_options[] = {option_name::summary, option_name::svg};
constexpr std::string_view compare_options[] = {option_name::json, option_name::svg};
constexpr std::string_view compare_flags[] = {option_name::fail_if_worse};
constexpr std::string_view sweep_options[] = {
    option_name::pause, option_name::runs, option_name::jobs, option_name::timeout,
    option_name::keep,  option_name::json, option_name::svg};

bool is_one_of(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The options given, each with its value, and the arguments that are not options.
struct Split {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> positional;
  std::vector<std::string> after_dashes;
  std::set<std::string, std::less<>> flags;
  bool help = false;
};

std::variant<Split, ParseError> split(const std::vector<std::string>& args, std::size_t from,
                                      const Grammar& grammar, bool dashes_allowed) {
  Split result;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" && dashes_allowed) {
      result.after_dashes.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      result.positional.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (is_one_of(grammar.flags, name)) {
      if (equals != std::string::npos) return ParseError{name + " takes no value"};
      if (!result.flags.insert(name).second) return ParseError{name + " given twice"};
      continue;
    }
    if (!is_one_of(grammar.valued, name)) return ParseError{"unknown option '" + name + "'"};
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return ParseError{name + " needs a value"};
    }
    if (!result.values.emplace(name, value).second) return ParseError{name + " given twice"};
  }
  return result;
}

std::optional<std::filesystem::path> path_option(const Split& given, std::string_view name) {
  const auto found = given.values.find(name);
  if (found == given.values.end()) return std::nullopt;
  return std::filesystem::path(std::u8string(found->second.begin(), found->second.end()));
}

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

std::optional<ParseError> read_numbers(const Split& given, SoakOptions& options) {
  const auto value = [&](std::string_view name) -> const std::string* {
    const auto found = given.values.find(name);
    return found == given.values.end() ? nullptr : &found->second;
  };
  if (value(option_name::runs) && value(option_name::for_duration)) {
    return ParseError{std::string(option_name::runs) + " and " +
                      std::string(option_name::for_duration) + " exclude each other"};
  }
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
      options.jobs = static_cast<unsigned>(*count);
    }
  }
  for (const std::string_view name : {option_name::for_duration, option_name::timeout}) {
    const std::string* text = value(name);
    if (!text) continue;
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

// The probe, when one is named, and the arguments after "--", which are its.
std::optional<ParseError> read_probe(const Split& given, SoakOptions& options) {
  if (given.positional.size() > 1) {
    return ParseError{"unexpected argument '" + given.positional[1] +
                      "' (arguments for the probe go after --)"};
  }
  if (!given.positional.empty()) options.probe = given.positional.front();
  options.probe_args = given.after_dashes;
  return std::nullopt;
}

ParseResult parse_soak(const std::vector<std::string>& args) {
  auto parsed = split(args, 0, {soak_options, {}}, true);
  if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpShown{};
  SoakOptions options;
  if (auto error = read_numbers(given, options)) return *error;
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
  const ParseError bad{std::string(option_name::pause) +
                       " must be whole numbers of milliseconds from 0 to " +
                       std::to_string(runner::protocol::max_hook_check_pause_ms) +
                       " separated by commas, not '" + std::string(text) + "'"};
  while (true) {
    const std::string_view item = text.substr(0, text.find(','));
    const auto pause = parse_whole(item, 0, runner::protocol::max_hook_check_pause_ms);
    if (!pause) return bad;
    pauses.push_back(static_cast<std::uint32_t>(*pause));
    if (item.size() == text.size()) break;
    text.remove_prefix(item.size() + 1);
  }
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
  SweepOptions options;
  const auto pause = given.values.find(option_name::pause);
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

ParseResult parse(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "merge") return parse_merge(args);
  if (!args.empty() && args.front() == "sweep") return parse_sweep(args);
  if (!args.empty() && args.front() == "compare") return parse_compare(args);
  return parse_soak(args);
}

std::optional<milliseconds> parse_duration(std::string_view text) {
  constexpr milliseconds longest = longest_duration;
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const auto number = parse_whole(text.substr(0, digits), 0, max_duration_number);
    if (!number) return std::nullopt;
    text.remove_prefix(digits);
    std::uint64_t unit = 0;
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
    if (unit == 0) return std::nullopt;
    // Each part is below 2^52 ms; the sum stops growing past the longest duration.
    total = std::min<std::uint64_t>(total + *number * unit, longest.count());
  }
  if (total == 0) return std::nullopt;
  return milliseconds(total);
}

// The help with its figures in: each "{name}" of `text` replaced by its value.
std::string help_text() {
  std::string text =
      R"help(Runs the probe many times and tells how often exactly-once held: each failure kind with
its count, its share and the {conf} interval of that share, and the wall times of the passing
runs.

usage: duplex_soak [OPTIONS] [PROBE [-- PROBE-ARGS...]]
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
                      per kind, named after the kind
  --svg FILE          draw the runs' wall times as a histogram, each bar split by kind and cut
                      at the 99th percentile (the runs beyond it counted in a note), and the
                      failure share over the course of the soak with its {conf} interval
  --timeline FILE     draw the timelines of the first run of each kind and of up to five more
                      failing runs: the stream's lines, send, hook-check, stop, the settle pause
                      and the delivery window on one time axis
  -h, --help          show this text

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
result (a crash; its exit status is shown); "timed out".

On a terminal one line shows the progress; otherwise one line is written per finished run.
Ctrl-C (on Windows Ctrl-Break too, which never reaches the probes either) stops starting runs,
lets the running ones finish and reports them; a second Ctrl-C ends the running ones too. A
probe that ends abnormally (status 3 on Windows) counts as "no result". Exit status: 0 when
every run passed, 101 when one did not or an output could not be written, 2 for a bad command
line, probe or summary. compare's is 0, and 101 when an output could not be written or, with
--fail-if-worse, when the failure share is worse.
)help";
  const std::pair<std::string_view, std::string> figures[] = {
      {"{conf}", confidence_text()},
      {"{alpha}", test_level_text()},
      {"{runs}", std::to_string(default_runs)},
      {"{jobs}", std::to_string(max_jobs)},
      {"{timeout}", std::to_string(default_timeout.count()) + "m"},
      {"{tables}", std::to_string(monte_carlo_tables)},
      {"{seed}", std::to_string(monte_carlo_seed)},
      {"{residual}", plain_number_text(residual_apart)},
      {"{matters}", plain_number_text(wall_share_that_matters * 100)},
      {"{pause}", std::to_string(runner::protocol::max_hook_check_pause_ms)}};
  for (const auto& [name, value] : figures) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return text;
}

}  // namespace soak
