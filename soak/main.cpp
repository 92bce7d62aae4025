/*
 * Prepares the standard streams, turns away arguments that are not valid text, and hands the rest
 * to soak_main, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "soak.hpp"

int main() {
  platform::init_standard_streams();
  std::vector<platform::Argument> arguments = platform::process_arguments();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].valid) {
      platform::write_stderr("error: argument " + std::to_string(i) + " is not valid text\n");
      return soak::exit_bad_input;
    }
  }
  std::vector<std::string> texts = platform::argument_texts(std::move(arguments));
  // Drops the program name; a process can be started without one.
  if (!texts.empty()) texts.erase(texts.begin());
  return soak::soak_main(texts);
}
