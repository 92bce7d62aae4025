// The command line of duplex_soak and its help text. Parsing only reads: nothing runs, nothing
// is written, and a bad command line is a ParseError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sprt.hpp"

namespace soak {

inline constexpr std::uint64_t default_runs = 100;
// The cap of a soak that decides (--decide) when --runs does not set one.
inline constexpr std::uint64_t default_decide_runs = 100'000;
inline constexpr std::uint64_t max_runs = 1'000'000'000;
inline constexpr unsigned max_jobs = 64;
inline constexpr std::chrono::minutes default_timeout{5};

// The names of the options, as the command line and every message give them.
namespace option_name {
inline constexpr std::string_view runs = "--runs";
inline constexpr std::string_view for_duration = "--for";
inline constexpr std::string_view jobs = "--jobs";
inline constexpr std::string_view timeout = "--timeout";
inline constexpr std::string_view summary = "--summary";
inline constexpr std::string_view keep = "--keep";
inline constexpr std::string_view svg = "--svg";
inline constexpr std::string_view json = "--json";
inline constexpr std::string_view fail_if_worse = "--fail-if-worse";
inline constexpr std::string_view decide = "--decide";
inline constexpr std::string_view alpha = "--alpha";
inline constexpr std::string_view beta = "--beta";
inline constexpr std::string_view seed = "--seed";
inline constexpr std::string_view summary_before = "--summary-before";
inline constexpr std::string_view summary_after = "--summary-after";
inline constexpr std::string_view timeline = "--timeline";
inline constexpr std::string_view pause = "--pause";
}  // namespace option_name

// duplex_soak [--runs N | --for DURATION | --decide P0,P1 [--alpha A] [--beta B] [--runs MAX]]
//             [--jobs J] [--timeout DURATION] [--summary FILE] [--keep DIR] [--svg FILE]
//             [--timeline FILE] [PROBE [-- PROBE-ARGS...]]
struct SoakOptions {
  std::uint64_t runs = default_runs;                  // with decide: the cap
  std::optional<std::chrono::milliseconds> duration;  // --for: no run starts after it
  unsigned jobs = 1;
  std::chrono::milliseconds timeout = default_timeout;
  std::optional<std::filesystem::path> summary;
  std::optional<std::filesystem::path> keep;
  std::optional<std::filesystem::path> svg;
  std::optional<std::filesystem::path> timeline;
  std::optional<std::string> probe;  // as given; the default is the duplex_probe beside us
  std::vector<std::string> probe_args;
  std::optional<RateTest> decide;  // a sequential soak: stops once it has decided
};

// duplex_soak ab BEFORE AFTER [--runs N | --for DURATION] [--jobs J] [--timeout DURATION]
//             [--seed S] [--summary-before FILE] [--summary-after FILE] [--json FILE]
//             [--fail-if-worse] [-- PROBE-ARGS...]
struct AbOptions {
  std::string before;  // the probes, as given
  std::string after;
  std::vector<std::string> probe_args;  // for both
  std::uint64_t runs = default_runs;    // pairs
  std::optional<std::chrono::milliseconds> duration;
  unsigned jobs = 1;
  std::chrono::milliseconds timeout = default_timeout;
  std::optional<std::uint64_t> seed;  // nullopt: one is drawn, and shown
  std::optional<std::filesystem::path> summary_before;
  std::optional<std::filesystem::path> summary_after;
  std::optional<std::filesystem::path> json;
  bool fail_if_worse = false;
};

// duplex_soak merge [--summary FILE] [--svg FILE] SUMMARY...
struct MergeOptions {
  std::vector<std::filesystem::path> inputs;
  std::optional<std::filesystem::path> summary;
  std::optional<std::filesystem::path> svg;
};

// duplex_soak compare BEFORE AFTER [--json FILE] [--svg FILE] [--fail-if-worse]
struct CompareOptions {
  std::filesystem::path before;
  std::filesystem::path after;
  std::optional<std::filesystem::path> json;
  std::optional<std::filesystem::path> svg;
  bool fail_if_worse = false;
};

// duplex_soak sweep --pause MS,MS,... [--runs N] [--jobs J] [--timeout DURATION] [--keep DIR]
//                   [--json FILE] [--svg FILE] [PROBE [-- PROBE-ARGS...]]
// `soak` holds the options it shares with a soak; its runs are per pause, its svg the sweep's
// picture.
struct SweepOptions {
  SoakOptions soak;
  std::vector<std::uint32_t> pauses_ms;  // ascending, each once
  std::optional<std::filesystem::path> json;
};

// The command line asks for the help, which is all that is then shown (soak_main shows it).
struct HelpShown {};

struct ParseError {
  std::string message;  // shown after "error: "
};

using ParseResult = std::variant<SoakOptions, MergeOptions, CompareOptions, AbOptions, SweepOptions,
                                 HelpShown, ParseError>;

// The arguments after the program's name. Options take their value as the next argument or
// after "="; each may be given once; "--" ends the soak's options, the rest go to the probe.
ParseResult parse(const std::vector<std::string>& args);

// The largest number before a unit of a duration, and the longest duration: a longer one counts
// as this one. No soak lasts that long, and every clock can count that far ahead of now, where
// centuries more would wrap round to a moment long past.
inline constexpr std::uint64_t max_duration_number = 1'000'000'000;
inline constexpr std::chrono::hours longest_duration{100 * 24 * 365};

// "90s", "10m", "1h30m", "500ms": whole numbers from 0 to max_duration_number each followed by
// ms, s, m or h, together more than 0; at most longest_duration. nullopt for anything else.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

// A rate written as a fraction ("0.001") or a percentage ("0.1%"): digits with at most one
// decimal point, and "%" after them for a percentage. nullopt for anything else; the range is
// the caller's to check. A percentage is read as the fraction it writes ("0.1%" is exactly
// "0.001").
std::optional<double> parse_rate(std::string_view text);

std::string help_text();

}  // namespace soak
