// 10,000 trivial tests in one table, run by the project's runner with the process's own
// arguments (for example `--test-threads 1`). Prints the runner's report; time it from outside
// or read the summary's "finished in".
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner.hpp"

namespace {

constexpr std::size_t test_count = 10000;

std::optional<std::string> trivial() { return std::nullopt; }

}  // namespace

int main() {
  // The descriptors hold views: the names live in this vector for the whole run.
  std::vector<std::string> names;
  names.reserve(test_count);
  std::vector<runner::TestDescriptor> table;
  table.reserve(test_count);
  for (std::size_t i = 0; i < test_count; ++i) {
    std::string name = "trivial_" + std::to_string(100000 + i).substr(1);
    names.push_back(std::move(name));
    runner::TestDescriptor desc;
    desc.name = names.back();
    desc.source_path = "bench/many_tests.cpp";
    desc.test = &trivial;
    table.push_back(desc);
  }
  return runner::test_main_static(table);
}
