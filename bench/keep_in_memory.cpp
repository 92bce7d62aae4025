// The floor of capturing 100 MiB: a program that keeps 100 MiB, written in 64 KiB pieces, in
// memory. Each piece is copied into a block of its own and every block is kept until the end,
// as a capture must keep a test's output until its result has been handled.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

int main() {
  const std::string piece(64 * 1024, 'x');
  constexpr std::size_t total = 100u * 1024 * 1024;
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t written = 0; written < total; written += piece.size()) {
    auto block = std::make_unique_for_overwrite<char[]>(piece.size());
    std::memcpy(block.get(), piece.data(), piece.size());
    kept.push_back(std::move(block));
  }
  std::size_t check = 0;
  for (const auto& block : kept) check += static_cast<unsigned char>(block[piece.size() - 1]);
  std::printf("kept %zu bytes in %zu pieces (check %zu)\n", kept.size() * piece.size(), kept.size(),
              check);
  return 0;
}
