/*
 * Prepares the standard streams, rejects invalid arguments with exit_bad_input, and hands the rest
 * to soak_main as texts.
 */
#include <string>
#include <vector>

#include "command.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "soak.hpp"

int main() {
  platform::init_standard_streams();
  std::vector<platform::Argument> arguments = platform::process_arguments();
  if (const auto error = platform::invalid_argument_message(arguments)) {
    platform::write_stderr("error: " + *error + "\n");
    return soak::exit_bad_input;
  }
  std::vector<std::string> texts = platform::argument_texts(std::move(arguments));
  // Drops the program's name; the argument list may be empty.
  if (!texts.empty()) texts.erase(texts.begin());
  return soak::soak_main(texts);
}
