/*
 * Binds environment lookups to the platform layer.
 */
#include "env.hpp"

namespace runner {

EnvLookup process_env() {
  // Reads at each call, caching nothing here.
  return [](const std::string& name) { return platform::get_env(name); };
}

}  // namespace runner
