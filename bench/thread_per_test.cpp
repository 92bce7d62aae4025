// The floor of running N tests on threads: create and join one std::thread per (empty) test,
// one at a time. Prints the total and per-thread time. Argument: N (default 10000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    std::thread thread([] {});
    thread.join();
  }
  const auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld threads created and joined in %.1f ms (%.1f us each)\n", count, elapsed,
              elapsed * 1000.0 / static_cast<double>(count));
  return 0;
}
