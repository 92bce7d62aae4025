#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <span>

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
constexpr std::string_view soak_options[] = {"--runs",    "--for",  "--jobs", "--timeout",
                                             "--summary", "--keep", "--svg"};
constexpr std::string_view compare_options[] = {"--json", "--svg"};
constexpr std::string_view compare_flags[] = {"--fail-if-worse"};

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

std::variant<Split, OptionError> split(const std::vector<std::string>& args, std::size_t from,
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
      if (equals != std::string::npos) return OptionError{name + " takes no value"};
      if (!result.flags.insert(name).second) return OptionError{name + " given twice"};
      continue;
    }
    if (!is_one_of(grammar.valued, name)) return OptionError{"unknown option '" + name + "'"};
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return OptionError{name + " needs a value"};
    }
    if (!result.values.emplace(name, value).second) return OptionError{name + " given twice"};
  }
  return result;
}

std::optional<std::filesystem::path> path_option(const Split& given, std::string_view name) {
  const auto found = given.values.find(name);
  if (found == given.values.end()) return std::nullopt;
  return std::filesystem::path(std::u8string(found->second.begin(), found->second.end()));
}

ParsedArguments parse_merge(const std::vector<std::string>& args) {
  auto parsed = split(args, 1, {soak_options, {}}, false);
  if (auto* error = std::get_if<OptionError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpRequested{};
  for (const auto& [name, value] : given.values) {
    if (name != "--summary" && name != "--svg") return OptionError{"merge takes no " + name};
  }
  if (given.positional.empty()) return OptionError{"merge needs at least one summary file"};
  MergeOptions options;
  for (const std::string& input : given.positional) {
    options.inputs.emplace_back(std::u8string(input.begin(), input.end()));
  }
  options.summary = path_option(given, "--summary");
  options.svg = path_option(given, "--svg");
  return options;
}

ParsedArguments parse_compare(const std::vector<std::string>& args) {
  auto parsed = split(args, 1, {compare_options, compare_flags}, false);
  if (auto* error = std::get_if<OptionError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpRequested{};
  if (given.positional.size() < 2)
    return OptionError{"compare needs two summaries, BEFORE and AFTER"};
  if (given.positional.size() > 2) {
    return OptionError{"unexpected argument '" + given.positional[2] +
                       "' (compare takes two summaries, BEFORE and AFTER)"};
  }
  CompareOptions options;
  options.before = std::u8string(given.positional[0].begin(), given.positional[0].end());
  options.after = std::u8string(given.positional[1].begin(), given.positional[1].end());
  options.json = path_option(given, "--json");
  options.svg = path_option(given, "--svg");
  options.fail_if_worse = given.flags.contains("--fail-if-worse");
  return options;
}

std::optional<OptionError> read_numbers(const Split& given, SoakOptions& options) {
  const auto value = [&](std::string_view name) -> const std::string* {
    const auto found = given.values.find(name);
    return found == given.values.end() ? nullptr : &found->second;
  };
  if (value("--runs") && value("--for")) return OptionError{"--runs and --for exclude each other"};
  if (const std::string* runs = value("--runs")) {
    const auto count = parse_whole(*runs, 1, max_runs);
    if (!count) {
      return OptionError{"--runs must be a whole number from 1 to " + std::to_string(max_runs) +
                         ", not '" + *runs + "'"};
    }
    options.runs = *count;
  }
  if (const std::string* jobs = value("--jobs")) {
    const auto count = parse_whole(*jobs, 1, max_jobs);
    if (!count) {
      return OptionError{"--jobs must be a whole number from 1 to " + std::to_string(max_jobs) +
                         ", not '" + *jobs + "'"};
    }
    options.jobs = static_cast<unsigned>(*count);
  }
  for (const std::string_view name : {"--for", "--timeout"}) {
    const std::string* text = value(name);
    if (!text) continue;
    const auto duration = parse_duration(*text);
    if (!duration) {
      return OptionError{std::string(name) +
                         " must be a duration such as 90s, 10m or 1h30m, not '" + *text + "'"};
    }
    if (name == std::string_view("--for")) {
      options.duration = *duration;
    } else {
      options.timeout = *duration;
    }
  }
  return std::nullopt;
}

ParsedArguments parse_soak(const std::vector<std::string>& args) {
  auto parsed = split(args, 0, {soak_options, {}}, true);
  if (auto* error = std::get_if<OptionError>(&parsed)) return *error;
  const Split& given = std::get<Split>(parsed);
  if (given.help) return HelpRequested{};
  SoakOptions options;
  if (auto error = read_numbers(given, options)) return *error;
  if (given.positional.size() > 1) {
    return OptionError{"unexpected argument '" + given.positional[1] +
                       "' (arguments for the probe go after --)"};
  }
  if (!given.positional.empty()) options.probe = given.positional.front();
  options.probe_args = given.after_dashes;
  options.summary = path_option(given, "--summary");
  options.keep = path_option(given, "--keep");
  options.svg = path_option(given, "--svg");
  return options;
}

}  // namespace

ParsedArguments parse_arguments(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "merge") return parse_merge(args);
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

std::string duration_text(milliseconds duration) {
  const long long ms = duration.count();
  char text[64];
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%lldms", ms);
  } else if (ms < 60'000) {
    std::snprintf(text, sizeof text, "%llds", ms / 1000);
  } else if (ms < 3'600'000) {
    std::snprintf(text, sizeof text, "%lldm%02llds", ms / 60'000, ms / 1000 % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", ms / 3'600'000, ms / 60'000 % 60);
  }
  return text;
}

std::string help_text() {
  return R"help(Runs the probe many times and tells how often exactly-once held: each failure kind with
its count, its share and the 95 % interval of that share, and the wall times of the passing
runs.

usage: duplex_soak [OPTIONS] [PROBE [-- PROBE-ARGS...]]
       duplex_soak merge [--summary FILE] [--svg FILE] SUMMARY...
       duplex_soak compare BEFORE AFTER [--json FILE] [--svg FILE] [--fail-if-worse]

PROBE is the probe to run, by default the duplex_probe beside duplex_soak. Each run starts it
with its JSON event lines (-Z unstable-options --format json) followed by PROBE-ARGS.

Options:
  --runs N            runs to make (default 100)
  --for DURATION      start runs until DURATION has passed instead, e.g. 90s, 10m, 1h30m
  --jobs J            runs at once, 1 to 64 (default 1); the race has fixed pauses, so more
                      runs than processors can fail a correct quill
  --timeout DURATION  a run still going after this is ended with everything it started and
                      counts as "timed out" (default 5m)
  --summary FILE      also write the results as JSON (what merge reads)
  --keep DIR          write the whole output of the first run of each kind into DIR, one file
                      per kind, named after the kind
  --svg FILE          draw the runs' wall times as a histogram, each bar split by kind
  -h, --help          show this text

merge adds summaries written by --summary (from several machines, say) into one table, and
with --summary FILE into one summary; it never writes over its inputs.

compare tells whether a change helped: BEFORE and AFTER are summaries (merge those of several
machines first). It shows the failure share of each, the change in percentage points with its
95 % interval and a verdict: "better" when the whole interval lies below zero, "worse" when it
lies above, "no change shown" otherwise; then the same for each kind ("ok" is better when it
grew), and whether the passing runs' wall times shifted (Mann-Whitney, two-sided, 5 %). When no
change is shown it tells about how many runs each side would need to show a change to half the
before share, and it notes where the soaks are not alike (platforms, probe arguments, more runs
at once than processors, load).
  --json FILE         also write the comparison as JSON
  --svg FILE          draw both soaks' wall times as histograms on one axis
  --fail-if-worse     exit status 101 when the failure share is worse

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
}

}  // namespace soak
