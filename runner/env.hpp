// The environment variables the runner reads, and how it reads them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "runner/protocol.hpp"

namespace runner {

namespace env_names {
inline constexpr const char* unstable_gate = protocol::unstable_gate;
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

// Reads one environment variable: nullopt when unset; a value that is not valid text has
// `valid` false. Tests substitute their own; platform::valid_text gives the value when it is
// set and valid text.
using EnvLookup = std::function<std::optional<platform::EnvValue>(const std::string& name)>;

// The process's own environment.
EnvLookup process_env();

}  // namespace runner
