// The command line of the test program and the environment defaults it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// Names of the environment variables the runner reads.
namespace env_names {
inline constexpr const char* unstable_gate = "PROBE_ENABLE_UNSTABLE";
inline constexpr const char* no_capture = "PROBE_NOCAPTURE";
inline constexpr const char* shuffle = "PROBE_SHUFFLE";
inline constexpr const char* shuffle_seed = "PROBE_SHUFFLE_SEED";
inline constexpr const char* test_threads = "PROBE_TEST_THREADS";
inline constexpr const char* time_unit = "PROBE_TIME_UNIT";
inline constexpr const char* time_integration = "PROBE_TIME_INTEGRATION";
inline constexpr const char* time_doc = "PROBE_TIME_DOC";
inline constexpr const char* min_stack = "PROBE_MIN_STACK";
inline constexpr const char* backtrace = "PROBE_BACKTRACE";
}  // namespace env_names

// Reads one environment variable: nullopt when unset; a value that is not valid text is
// reported by `valid` false. Tests substitute their own.
struct EnvEntry {
  std::string text;
  bool valid = true;
};
using EnvLookup = std::function<std::optional<EnvEntry>(const std::string& name)>;
EnvLookup process_env();

struct HelpShown {};
struct ParseError {
  std::string message;
};
using ParseResult = std::variant<TestOptions, HelpShown, ParseError>;

// Parses the arguments (the invocation name first). Help is written to standard output.
// Fatal environment values (shuffle seed, time thresholds) panic on the calling thread.
ParseResult parse(const std::vector<std::string>& args, const EnvLookup& env = process_env());

}  // namespace runner
