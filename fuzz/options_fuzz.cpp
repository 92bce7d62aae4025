// Fuzzes the command-line parser. The input is the argument list, arguments separated by NUL
// bytes (the invocation name is added in front). Two NULs in a row end the arguments; what
// follows is the environment: one line per variable the runner reads, in a fixed order, an empty
// line leaving that variable unset and a line starting with 0xFF standing for a value that is
// not valid text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "runner/runner.hpp"

namespace {

constexpr const char* variable_names[] = {
    runner::env_names::unstable_gate,    runner::env_names::no_capture,
    runner::env_names::shuffle,          runner::env_names::shuffle_seed,
    runner::env_names::test_threads,     runner::env_names::time_unit,
    runner::env_names::time_integration, runner::env_names::time_doc,
    runner::env_names::min_stack,        runner::env_names::backtrace,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The help text goes to standard output; the fuzzer has no use for it.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view arg_part = input.substr(0, split);
  const std::string_view env_part =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  std::vector<std::string> args{"duplex_probe"};
  if (!arg_part.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = arg_part.find('\0', start);
      args.emplace_back(arg_part.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  std::map<std::string, platform::EnvValue> variables;
  std::size_t start = 0;
  for (const char* name : variable_names) {
    if (start > env_part.size()) break;
    std::size_t end = env_part.find('\n', start);
    if (end == std::string_view::npos) end = env_part.size();
    const std::string_view line = env_part.substr(start, end - start);
    if (!line.empty()) {
      platform::EnvValue entry;
      entry.valid = static_cast<unsigned char>(line[0]) != 0xFF;
      entry.text = std::string(entry.valid ? line : line.substr(1));
      variables[name] = entry;
    }
    start = end + 1;
  }
  const runner::EnvLookup env = [&variables](const std::string& name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  };

  try {
    const runner::ParseResult result = runner::parse(args, env);
    if (const auto* options = std::get_if<runner::TestOptions>(&result)) {
      // The parser's promise: a thread count is never 0.
      if (options->test_threads && *options->test_threads == 0) __builtin_trap();
    }
  } catch (const runner::Panic&) {
    // Fatal environment values end the program this way; that is their documented behaviour.
  }
  return 0;
}
