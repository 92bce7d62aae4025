/*
 * Turns the arguments into one exit status: help text or a parse error ends the run here, and
 * otherwise the options type that `parse` returned picks the command.
 */
#include "soak.hpp"

#include <variant>

#include "command.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace soak {

int soak_main(const std::vector<std::string>& args) {
  const ParseResult parsed = parse(args);
  if (std::holds_alternative<HelpShown>(parsed)) {
    write_out(help_text());
    return exit_success;
  }
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    error_line(error->message);
    return exit_bad_input;
  }
  if (const auto* options = std::get_if<MergeOptions>(&parsed)) return run_merge(*options);
  if (const auto* options = std::get_if<CompareOptions>(&parsed)) return run_compare(*options);
  if (const auto* options = std::get_if<AbOptions>(&parsed)) return run_ab(*options);
  if (const auto* options = std::get_if<SweepOptions>(&parsed)) return run_sweep(*options);
  // SoakOptions is what remains; `std::get` throws std::bad_variant_access for an alternative that
  // no branch above handles.
  return run_soak(std::get<SoakOptions>(parsed));
}

}  // namespace soak
