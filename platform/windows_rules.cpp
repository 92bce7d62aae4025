// Rules of Windows as plain functions of text (platform/windows_rules.hpp).
#include "platform/windows_rules.hpp"

#include <algorithm>

namespace platform {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_drive_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

// ---- command lines ---------------------------------------------------------------------------

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  // The first element exists before anything is read, so an empty line, or one that begins with a
  // blank, still gives an empty program name.
  std::vector<std::u16string> arguments(1);
  std::size_t at = 0;
  bool quoted = false;
  for (; at < line.size() && (quoted || !is_blank(line[at])); ++at) {
    // In the program name a quote only switches quoting and is dropped, and backslashes have no
    // special meaning: "C:\a b\"x gives C:\a b\x.
    if (line[at] == u'"') {
      quoted = !quoted;
    } else {
      arguments[0] += line[at];
    }
  }
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    // Tested before a new argument is made, so blanks at the end of the line add none.
    if (at == line.size()) return arguments;
    // Made before its text is read, so a bare "" still yields an empty argument.
    std::u16string& argument = arguments.emplace_back();
    quoted = false;
    while (at < line.size()) {
      std::size_t backslashes = 0;
      for (; at < line.size() && line[at] == u'\\'; ++at) ++backslashes;
      if (at < line.size() && line[at] == u'"') {
        // Before a quote, each pair of backslashes stands for one, and an odd one left over makes
        // the quote literal. Three backslashes and a quote give one backslash and a quote
        // character; two and a quote give one backslash and switch quoting.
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
      // With no quote after them all the backslashes are literal. They are added before the test
      // for the end, so those that close the line are kept.
      argument.append(backslashes, u'\\');
      if (at == line.size() || (!quoted && is_blank(line[at]))) break;
      argument += line[at++];
    }
  }
}

// ---- long paths ------------------------------------------------------------------------------

namespace {

// Whether every part after the root is a name the system takes as it stands: not empty, not "."
// or "..", not ending in a dot or a space (which the system's path rules would drop).
bool has_only_plain_names(std::u16string_view rest) {
  while (!rest.empty()) {
    // Without a further separator the search gives npos, which the minimum turns into the length
    // of the rest.
    const std::size_t end = std::min(rest.find_first_of(u"\\/"), rest.size());
    const std::u16string_view name = rest.substr(0, end);
    // A separator at the very end names the directory itself: no empty part follows it.
    const bool last = end == rest.size();
    if (name.empty() && !last) return false;
    // Looking at the last character alone also catches "." and "..".
    if (!name.empty() && (name.back() == u'.' || name.back() == u' ')) return false;
    rest.remove_prefix(last ? end : end + 1);
  }
  return true;
}

std::u16string with_backslashes(std::u16string_view path) {
  std::u16string result(path);
  std::replace(result.begin(), result.end(), u'/', u'\\');
  return result;
}

}  // namespace

// The prefix switches off the system's own tidying of paths, so only a full path that needs none
// gets it: C:/a/b becomes \\?\C:\a\b, while a\b, C:a and C:\a\..\b come back as they are.
std::u16string extended_length_path(std::u16string_view path) {
  std::u16string unchanged(path);
  const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  // "\\?\", "\\.\" (and "//?/", "//./", which the system reads as device paths) and "\??\".
  if (two_separators && path.size() >= 4 && (path[2] == u'?' || path[2] == u'.') &&
      is_separator(path[3])) {
    return unchanged;
  }
  // This form has a single leading separator, so the test above does not match it.
  if (path.starts_with(u"\\??\\")) return unchanged;
  if (two_separators) {
    const std::u16string_view rest = path.substr(2);
    // Two separators alone name no server, and the name check would accept the empty rest.
    if (rest.empty() || !has_only_plain_names(rest)) return unchanged;
    return u"\\\\?\\UNC\\" + with_backslashes(rest);
  }
  const bool full_drive_path =
      path.size() >= 3 && is_drive_letter(path[0]) && path[1] == u':' && is_separator(path[2]);
  if (!full_drive_path || !has_only_plain_names(path.substr(3))) return unchanged;
  return u"\\\\?\\" + with_backslashes(path);
}

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Expects a bare file name, since a directory in front would become part of the compared text.
// Only what stands before the first dot counts, without trailing spaces and in any case: "nul
// .tar.gz" is reserved.
bool is_reserved_device_name(std::string_view file_name) {
  std::string base(file_name.substr(0, file_name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), ascii_upper);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(base).substr(3);
  // Exactly one digit must follow, so COM1 is reserved but COM and COM10 are not.
  const bool digit = number.size() == 1 && number[0] >= '0' && number[0] <= '9';
  // U+00B9, U+00B2 and U+00B3 in UTF-8.
  const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
  return digit || superscript;
}

// ---- pipes -----------------------------------------------------------------------------------

PipeRead pipe_read_result(bool succeeded, std::size_t got, std::size_t asked, bool broken_pipe) {
  if (!succeeded) return broken_pipe ? PipeRead::end : PipeRead::error;
  // A read that succeeds with no bytes is not the end of the pipe, because a writer may write zero
  // bytes. A caller that asked for nothing gets bytes, or it would be told to try again for ever.
  return got > 0 || asked == 0 ? PipeRead::bytes : PipeRead::again;
}

// ---- children ----------------------------------------------------------------------------------

std::uint32_t child_creation_flags(bool own_group) {
  // A suspended child runs none of its code until it is resumed, so what must hold from its start
  // can be set up first.
  std::uint32_t flags = creation_flag::extended_startup_info | creation_flag::unicode_environment |
                        creation_flag::suspended;
  if (own_group) flags |= creation_flag::new_process_group | creation_flag::no_window;
  return flags;
}

// The system ends the job's processes when the last handle to the job closes, which also happens
// when the process holding it dies.
std::uint32_t child_job_limits() { return job_limit::kill_on_job_close; }

// ---- console signals -------------------------------------------------------------------------

bool console_event_ends_run(std::uint32_t event) {
  return event == console_event::ctrl_c || event == console_event::ctrl_break ||
         event == console_event::close;
}

// Gives a value for the same three events for which console_event_ends_run is true; keep the two
// in step. Ctrl+Break comes out as ctrl_c, so the caller cannot tell them apart.
std::optional<Interrupt> interrupt_of_console_event(std::uint32_t event) {
  switch (event) {
    case console_event::ctrl_c:
    case console_event::ctrl_break: return Interrupt::ctrl_c;
    case console_event::close: return Interrupt::console_closed;
    default: return std::nullopt;
  }
}

}  // namespace platform
