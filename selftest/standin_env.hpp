// The variables that steer the stand-in quill, each unset. A test puts the ones it wants after
// these, so that the environment the tests themselves run in cannot leak into what they start.
#pragma once

#include <optional>
#include <vector>

#include "platform/platform.hpp"

inline std::vector<platform::EnvOverride> standin_variables_unset() {
  return {
      {"QUILL_SESSION_ID", std::nullopt},          {"QUILL_STANDIN_FAULT", std::nullopt},
      {"QUILL_STANDIN_FAULT_SHARE", std::nullopt}, {"QUILL_STANDIN_FAULT_COUNTER", std::nullopt},
      {"QUILL_STANDIN_LIFETIME_MS", std::nullopt}, {"QUILL_STANDIN_EVENTS", std::nullopt},
      {"QUILL_STANDIN_RACE_MS", std::nullopt},     {"QUILL_STANDIN_RACE_GAP_MS", std::nullopt}};
}
