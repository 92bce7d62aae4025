// --keep DIR: the whole output of the first run of each kind, one file per kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kind.hpp"
#include "platform/platform.hpp"
#include "probe_run.hpp"
#include "texts.hpp"

namespace soak {

// The longest name of a kept file: a stem (file_stem), "-" and a number where stems meet, and
// ".timeline.jsonl" (the run's timeline beside its ".txt").
inline constexpr std::size_t longest_kept_name = max_stem_bytes + 1 + 20 + 15;

// The prefixes of the variables a kept file names with the command (the runner's own, the
// stand-in's): whoever pastes the command runs the probe as the soak ran it.
inline constexpr std::string_view reproduced_variable_prefixes[] = {"PROBE_", "QUILL_STANDIN_"};

// The command of a run as a kept file shows it, to be pasted into a POSIX shell: the variables of
// reproduced_variable_prefixes as the run had them (the command's own on top of this process's
// environment), in name order, then the program and its arguments, each quoted where it needs it
// (shell_quoted). The run's own timeline file is left out: it is gone once the soak has read it.
std::string command_line_text(const platform::Command& command);

class KeptOutputs {
 public:
  // `dir` exists.
  explicit KeptOutputs(std::filesystem::path dir);

  // Writes the output of run `number`, started as `command`, when it is the first of its kind
  // (class and text), headed by the command (command_line_text): into
  // DIR/<stem>.txt, the stem made from the kind's text as outputs show it (file_stem of
  // shown_text), with "-2", "-3"... where two kinds give the same stem, and the run's timeline,
  // when it wrote one, beside it as DIR/<stem>.timeline.jsonl. Stems meet when they differ only
  // in letter case, too: one file system keeps them apart, another does not. Returns the file
  // written, nullopt for a kind already kept (or tried). The file is written whole or not at
  // all; throws std::system_error when it cannot be.
  std::optional<std::filesystem::path> keep(const Kind& kind, std::uint64_t number,
                                            const RunOutput& output,
                                            const platform::Command& command);

 private:
  std::filesystem::path dir_;
  std::map<Kind, std::filesystem::path> kept_;
  std::set<std::string> names_;  // in lower case
};

// What a kept file holds: the run, its kind and end, the command, the failed test's captured
// output decoded (when there is one), then standard output and standard error as they came, and
// the listener's standard error when the run's timeline holds it.
std::string kept_text(const Kind& kind, std::uint64_t number, const RunOutput& output,
                      const std::string& command_line);

}  // namespace soak
