// Rules of Windows as plain functions of text (platform/windows_rules.hpp).
#include "platform/windows_rules.hpp"

namespace platform {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

// ---- command lines ---------------------------------------------------------------------------

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> arguments(1);
  std::size_t at = 0;
  bool quoted = false;
  for (; at < line.size() && (quoted || !is_blank(line[at])); ++at) {
    if (line[at] == u'"') {
      quoted = !quoted;
    } else {
      arguments[0] += line[at];
    }
  }
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) return arguments;
    std::u16string& argument = arguments.emplace_back();
    quoted = false;
    while (at < line.size()) {
      std::size_t backslashes = 0;
      for (; at < line.size() && line[at] == u'\\'; ++at) ++backslashes;
      if (at < line.size() && line[at] == u'"') {
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument += u'"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
          argument += u'"';  // the quoted part goes on
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
        continue;
      }
      argument.append(backslashes, u'\\');
      if (at == line.size() || (!quoted && is_blank(line[at]))) break;
      argument += line[at++];
    }
  }
}

}  // namespace platform
