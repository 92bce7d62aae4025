// Terminal descriptions from the terminfo database: finding a terminal's description file and
// reading its compiled form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env.hpp"

namespace runner {

// A terminal's names and capabilities, as the terminfo database describes it. Only capabilities
// the description has are in the tables (a boolean one is in its table as true).
struct TerminalDescription {
  std::vector<std::string> names;
  std::map<std::string, bool> booleans;
  std::map<std::string, std::int32_t> numbers;
  std::map<std::string, std::string> strings;
};

// Parses a compiled terminal description (either magic number); nullopt when the bytes are not
// one. Never reads outside `bytes`.
std::optional<TerminalDescription> parse_terminfo(std::string_view bytes);

// Reads and parses a description file; nullopt when it cannot be read or does not parse.
std::optional<TerminalDescription> read_terminfo_file(const std::filesystem::path& file);

// The directories searched for descriptions, in order, from TERMINFO, TERMINFO_DIRS and the
// home directory.
std::vector<std::filesystem::path> terminfo_directories(
    const EnvLookup& env, const std::optional<std::filesystem::path>& home);

// The description file of the terminal `name`: in the first of `directories` that exists, the
// first existing one of dir/c/name and dir/hh/name (c the name's first character, hh its code
// in lower-case hexadecimal).
std::optional<std::filesystem::path> find_terminfo_file(
    std::string_view name, const std::vector<std::filesystem::path>& directories);

// The description used for the MSYS terminal emulator when the database has none.
TerminalDescription mintty_description();

}  // namespace runner
