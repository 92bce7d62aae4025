// The command line of the test program and the environment defaults it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "env.hpp"
#include "runner/records.hpp"

namespace runner {

enum class ReportFormat { pretty, terse, json, junit };
enum class ColorMode { auto_, always, never };
enum class IgnoredMode { exclude_ignored, only_ignored, include_ignored };

struct TestOptions {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool list = false;
  IgnoredMode ignored_mode = IgnoredMode::exclude_ignored;
  bool exclude_should_panic = false;
  bool bench = false;
  bool tests_enabled = true;
  bool force_run_in_process = false;
  bool fail_fast = false;
  bool no_capture = false;
  bool show_output = false;
  ColorMode color = ColorMode::auto_;
  ReportFormat format = ReportFormat::pretty;
  std::optional<std::size_t> test_threads;  // never 0
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::string> logfile;
  std::optional<TimeThresholds> time_thresholds;
};

// An unsigned decimal number: digits with one optional leading '+', nothing else.
struct DecimalNumber {
  std::optional<std::uint64_t> value;
  // Why there is no value: "cannot parse integer from empty string", "invalid digit found in
  // string" or "number too large to fit in target type".
  std::string_view error;
};
DecimalNumber parse_decimal(std::string_view text);

// The execution-time limits, each kind from its variable (PROBE_TIME_UNIT,
// PROBE_TIME_INTEGRATION, PROBE_TIME_DOC) or its default. A malformed value panics.
TimeThresholds time_thresholds_from_env(const EnvLookup& env, bool fail_on_excess);

struct HelpShown {};
struct ParseError {
  std::string message;
};
using ParseResult = std::variant<TestOptions, HelpShown, ParseError>;

// Parses the arguments (the invocation name first). Help is written to standard output.
// Fatal environment values (shuffle seed, time thresholds) panic on the calling thread.
ParseResult parse(const std::vector<std::string>& args, const EnvLookup& env = process_env());

}  // namespace runner
