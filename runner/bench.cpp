// The measuring handle of benchmarks.
#include <chrono>

#include "runner/runner.hpp"

namespace runner {
namespace {
// With the count below, a measured run calls the body 50 * 100 = 5000 times.
constexpr int bench_samples = 50;
constexpr int bench_iterations_per_sample = 100;
}  // namespace

void Bencher::iter(const std::function<void()>& body) {
  if (!measure_) {
    body();
    return;
  }
  // A second call to iter replaces the earlier samples rather than adding to them.
  ns_per_iter_.clear();
  for (int sample = 0; sample < bench_samples; ++sample) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < bench_iterations_per_sample; ++i) body();
    const auto elapsed =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    ns_per_iter_.push_back(elapsed.count() / bench_iterations_per_sample);
  }
}

BenchSamples Bencher::samples() const {
  BenchSamples result;
  result.ns_per_iter = ns_per_iter_;
  const double median = result.median();
  // Without a byte count there is no rate, and a zero median cannot be divided by. 1024 bytes at a
  // median of 512 ns give 2000 MB/s.
  if (bytes_ != 0 && median > 0) {
    // bytes per nanosecond * 1000 = MB per second
    result.mb_per_second =
        static_cast<std::uint64_t>(static_cast<double>(bytes_) * 1000.0 / median);
  }
  return result;
}

}  // namespace runner
