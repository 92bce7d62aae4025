// The help text: the option table laid out in columns, then how tests are chosen and marked.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// The whole help text for a program invoked as `program`, ending with one line break.
std::string help_text(std::string_view program);

// Writes the help text to standard output.
void write_help(std::string_view program);

}  // namespace runner
