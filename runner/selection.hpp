// Which tests take part, in which order, and the listing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "runner/records.hpp"
#include "terminal.hpp"

namespace runner {

// The selected copies, in table order, with ignore flags adjusted.
std::vector<TestDescriptor> select_tests(std::span<const TestDescriptor> table,
                                         const TestOptions& options);

// Registered entries minus selected ones: the run summary's filtered_out.
std::size_t filtered_out(std::span<const TestDescriptor> table,
                         std::span<const TestDescriptor> selected);

// The tests of a run, as selection hands them on: the plain tests in the order they are to run
// (shuffled when a seed is in force), the benchmarks, which run after them as benchmarks (with
// --bench only; without it every entry is a plain test), and what the run reports about them.
struct RunSelection {
  std::vector<TestDescriptor> plain;
  std::vector<TestDescriptor> benchmarks;
  std::size_t filtered_out = 0;
  std::optional<std::uint64_t> shuffle_seed;

  std::size_t count() const { return plain.size() + benchmarks.size(); }
};

// Selects the tests of a run from `table` (in name order), splits them and orders them.
// A clock before 1970 when shuffling without a seed panics (shuffle_seed_in_force).
[[nodiscard]] RunSelection select_run(std::span<const TestDescriptor> table,
                                      const TestOptions& options);

// The seed in force: the option's seed, else the clock's nanoseconds modulo 2^64 when shuffling,
// else none. A clock before 1970 is a fatal stop ("Failed to get system time...").
std::optional<std::uint64_t> shuffle_seed_in_force(const TestOptions& options);

// The seed a shuffle without an explicit seed takes at `now`: nanoseconds since 1970-01-01
// 00:00:00 UTC modulo 2^64. Panics (runner::panic) when `now` is earlier than that.
std::uint64_t seed_from_clock(std::chrono::system_clock::time_point now);

void shuffle_order(std::vector<TestDescriptor>& tests, std::uint64_t seed);

// SipHash with c compression and d finalization rounds, keys k0, k1.
std::uint64_t siphash(std::string_view bytes, int c_rounds, int d_rounds, std::uint64_t k0 = 0,
                      std::uint64_t k1 = 0);

// Writes the listing of the selected tests. Throws OutputError on an I/O failure (log file
// creation included); the caller reports "error: io error when listing tests: ...".
void list_selected(std::span<const TestDescriptor> table, const TestOptions& options);

// The same onto `out` (standard output in the overload above).
void list_selected(std::span<const TestDescriptor> table, const TestOptions& options,
                   ConsoleOutput& out);

}  // namespace runner
