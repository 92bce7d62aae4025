// Descriptors and samples that report tests feed to the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/records.hpp"

namespace selftest {

// Builds test descriptors and benchmark samples for report tests, setting just the fields a case
// needs and leaving the others at their defaults. The builders for ignored tests and benchmarks
// start from the plain named one, so both get its default kind, unit.
inline void measure_nothing(runner::Bencher& /*bencher*/) {}

inline runner::TestDescriptor named(std::string_view name,
                                    runner::TestKind kind = runner::TestKind::unit) {
  runner::TestDescriptor desc;
  desc.name = name;
  desc.kind = kind;
  return desc;
}

inline runner::TestDescriptor ignored_test(std::string_view name,
                                           std::optional<std::string_view> message = {}) {
  runner::TestDescriptor desc = named(name);
  desc.ignore = true;
  desc.ignore_message = message;
  return desc;
}

inline runner::TestDescriptor benchmark(std::string_view name) {
  runner::TestDescriptor desc = named(name);
  desc.bench = &measure_nothing;
  return desc;
}

// Takes the timings by value and moves them on, so a caller's temporary list is not copied.
inline runner::BenchSamples samples(std::vector<double> ns, std::uint64_t mb_per_second = 0) {
  runner::BenchSamples result;
  result.ns_per_iter = std::move(ns);
  result.mb_per_second = mb_per_second;
  return result;
}

}  // namespace selftest
