// --keep DIR: the whole output of the first run of each kind, one file per kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kind.hpp"
#include "probe_run.hpp"

namespace soak {

class KeptOutputs {
 public:
  // `dir` exists; `command_line` is shown at the top of every file.
  KeptOutputs(std::filesystem::path dir, std::string command_line);

  // Writes the output of run `number` when it is the first of its kind (class and text): into
  // DIR/<stem>.txt, the stem made from the kind's text (file_stem), with "-2", "-3"... where two
  // kinds give the same stem, and the run's timeline, when it wrote one, beside it as
  // DIR/<stem>.timeline.jsonl. Returns the file written, nullopt for a kind already kept (or
  // tried). The file is written whole or not at all; throws std::system_error when it cannot be.
  std::optional<std::filesystem::path> keep(const Kind& kind, std::uint64_t number,
                                            const RunOutput& output);

 private:
  std::filesystem::path dir_;
  std::string command_line_;
  std::map<Kind, std::filesystem::path> kept_;
  std::set<std::string> names_;
};

// What a kept file holds: the run, its kind and end, the command, the failed test's captured
// output decoded (when there is one), then standard output and standard error as they came, and
// the listener's standard error when the run's timeline holds it.
std::string kept_text(const Kind& kind, std::uint64_t number, const RunOutput& output,
                      const std::string& command_line);

}  // namespace soak
