// One test writing 100 MiB through std::cout in 64 KiB pieces. Run it with capture on (the
// default) and with --no-capture and standard output sent to /dev/null to compare.
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>

#include "runner/runner.hpp"

namespace {

std::optional<std::string> write_bulk() {
  const std::string piece(64 * 1024, 'x');
  constexpr std::size_t total = 100u * 1024 * 1024;
  for (std::size_t written = 0; written < total; written += piece.size()) {
    std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  std::cout.flush();
  return std::nullopt;
}

constexpr runner::TestDescriptor table[] = {
    {.name = "write_100_mib_through_cout",
     .source_path = "bench/capture_bulk.cpp",
     .test = &write_bulk},
};

}  // namespace

int main() { return runner::test_main_static(table); }
