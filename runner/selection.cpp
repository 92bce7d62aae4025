/*
 * Filters the test table, splits off benchmarks, orders the plain tests and prints listings.
 * select_tests does the filtering for both select_run and list_selected, working on copies so that
 * the table stays unchanged. select_run then fixes the seed once, records it in its result and
 * shuffles with it, while a listing keeps table order. The shuffle draws its numbers from the
 * SipHash code here rather than a library generator, so a seed and a list of names determine the
 * order.
 */
#include "selection.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <ratio>
#include <string>
#include <utility>

#include "log_file.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"
#include "writers.hpp"

namespace runner {
namespace {

// Without `exact` a pattern matches anywhere in the name, so an empty pattern matches every name.
bool name_matches(std::string_view pattern, std::string_view name, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view name, bool exact) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return name_matches(pattern, name, exact);
  });
}

// An empty filter list admits all names, and a skip pattern wins over a matching filter. Ignored
// tests survive in exclude_ignored mode too: they stay in the selection with their flag set.
bool is_kept(const TestDescriptor& desc, const TestOptions& options) {
  if (!options.filters.empty() && !matches_any(options.filters, desc.name, options.exact)) {
    return false;
  }
  if (matches_any(options.skip, desc.name, options.exact)) return false;
  if (options.exclude_should_panic && desc.should_panic.mode != ShouldPanic::Mode::no) {
    return false;
  }
  return options.ignored_mode != IgnoredMode::only_ignored || desc.ignore;
}

// ---- hashing --------------------------------------------------------------------------------

std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // Additions wrap modulo 2^64. Steps build on the values just computed, so reordering dependent
  // lines changes every hash and with it the order a seed gives.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // The word enters v3 before the rounds and v0 after them; both halves are part of the algorithm.
  void compress(std::uint64_t word, int rounds) {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

// Up to eight bytes as a little-endian word.
std::uint64_t load_le(std::string_view bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return word;
}

// Writes eight bytes, lowest first, whatever the host's byte order, so digests agree across
// platforms.
void append_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The round counts are part of what a seed means: changing them gives old seeds new orders.
std::uint64_t shuffle_hash(std::string_view bytes) { return siphash(bytes, 1, 3); }

// Digest of the names in their current order, so the shuffle depends on which tests take part
// as well as on the seed.
std::uint64_t names_hash(const std::vector<TestDescriptor>& tests) {
  std::string bytes;
  // The count and the byte after each name mark boundaries, so the names "ab", "c" and "a", "bc"
  // produce different input.
  append_le(bytes, tests.size());
  for (const TestDescriptor& desc : tests) {
    append_le(bytes, 2);
    bytes.append(desc.name);
    bytes.push_back('\xFF');  // a byte no UTF-8 name holds
    append_le(bytes, 0);
  }
  return shuffle_hash(bytes);
}

// ---- listing --------------------------------------------------------------------------------

// A JUnit listing takes the pretty form.
ReportFormat listing_format(ReportFormat format) {
  return format == ReportFormat::junit ? ReportFormat::pretty : format;
}

void count(DiscoveryTally& tally, const TestDescriptor& desc) {
  // An ignored entry is counted twice, once under its type and once under `ignored`.
  ++(desc.is_benchmark() ? tally.benchmarks : tally.tests);
  if (desc.ignore) ++tally.ignored;
}

}  // namespace

std::vector<TestDescriptor> select_tests(std::span<const TestDescriptor> table,
                                         const TestOptions& options) {
  std::vector<TestDescriptor> selected;
  selected.reserve(table.size());
  for (const TestDescriptor& desc : table) {
    if (is_kept(desc, options)) selected.push_back(desc);
  }
  // Must follow the filtering, because is_kept reads the ignore flag in only_ignored mode.
  if (options.ignored_mode != IgnoredMode::exclude_ignored) {
    for (TestDescriptor& desc : selected) desc.ignore = false;
  }
  return selected;
}

// `selected` must come from `table`; a larger selection would make the unsigned difference wrap.
std::size_t filtered_out(std::span<const TestDescriptor> table,
                         std::span<const TestDescriptor> selected) {
  return table.size() - selected.size();
}

RunSelection select_run(std::span<const TestDescriptor> table, const TestOptions& options) {
  std::vector<TestDescriptor> selected = select_tests(table, options);
  RunSelection run;
  // Has to be computed before `selected` is moved from below.
  run.filtered_out = filtered_out(table, selected);
  if (options.bench) {
    run.plain.reserve(selected.size());
    for (auto& desc : selected) (desc.is_benchmark() ? run.benchmarks : run.plain).push_back(desc);
  } else {
    run.plain = std::move(selected);
  }
  run.shuffle_seed = shuffle_seed_in_force(options);
  // Benchmarks are left in table order; the seed affects the plain tests alone.
  if (run.shuffle_seed) shuffle_order(run.plain, *run.shuffle_seed);
  return run;
}

std::uint64_t seed_from_clock(std::chrono::system_clock::time_point now) {
  const auto ticks = now.time_since_epoch().count();
  if (ticks < 0) {
    panic("Failed to get system time: the clock reads earlier than 1970-01-01 00:00:00 UTC");
  }
  // Unsigned arithmetic wraps, which is exactly the reduction modulo 2^64.
  using ns_per_tick = std::ratio_divide<std::chrono::system_clock::period, std::nano>;
  // Converting by multiplication needs a whole number of nanoseconds per tick. With 100 ns ticks,
  // num is 100 and 5 ticks become 500.
  static_assert(ns_per_tick::den == 1, "the system clock ticks in whole nanoseconds");
  return static_cast<std::uint64_t>(ticks) * static_cast<std::uint64_t>(ns_per_tick::num);
}

// An explicit seed turns shuffling on even when `shuffle` is false. Without one, each call reads
// the clock again, so a run should ask once and keep the answer, as select_run does.
std::optional<std::uint64_t> shuffle_seed_in_force(const TestOptions& options) {
  if (options.shuffle_seed) return options.shuffle_seed;
  if (options.shuffle) return seed_from_clock(std::chrono::system_clock::now());
  return std::nullopt;
}

void shuffle_order(std::vector<TestDescriptor>& tests, std::uint64_t seed) {
  // Taken before the first swap, so repeating an order needs the same names in the same starting
  // order as well as the seed.
  const std::uint64_t names = names_hash(tests);
  const std::size_t n = tests.size();
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    std::string block;
    append_le(block, state);
    append_le(block, names);
    state = shuffle_hash(block);
    // Picks from the places not yet settled, i to n - 1. With n = 5, i = 2 and state % 3 = 1, j is
    // 3. The divisor is at least 1 because i stays below n.
    const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
    std::swap(tests[i], tests[j]);
  }
}

std::uint64_t siphash(std::string_view bytes, int c_rounds, int d_rounds, std::uint64_t k0,
                      std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(load_le(bytes.substr(at, 8)), c_rounds);
  // The last word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte. For
  // 13 bytes, `whole` is 8, five bytes remain and the top byte is 13. Empty input still compresses
  // this one word.
  s.compress(load_le(bytes.substr(whole)) | (static_cast<std::uint64_t>(bytes.size()) << 56),
             c_rounds);
  // Marks the switch to finalization, setting these rounds apart from the compression rounds.
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void list_selected(std::span<const TestDescriptor> table, const TestOptions& options) {
  const std::unique_ptr<ConsoleOutput> out = make_stdout_output();
  list_selected(table, options, *out);
}

void list_selected(std::span<const TestDescriptor> table, const TestOptions& options,
                   ConsoleOutput& out) {
  const std::vector<TestDescriptor> selected = select_tests(table, options);
  // Listings are never coloured.
  const std::unique_ptr<ReportWriter> writer =
      make_report_writer(listing_format(options.format), out);
  std::optional<LogFile> log;
  // Opened before discovery starts, so a log file that cannot be created stops the listing before
  // any test is announced.
  if (options.logfile) log.emplace(*options.logfile);

  DiscoveryTally tally;
  writer->discovery_start();
  for (const TestDescriptor& desc : selected) {
    count(tally, desc);
    writer->test_discovered(desc);
    if (log) log->write_line(std::string(type_word(desc)) + " " + std::string(desc.name));
  }
  writer->discovery_finish(tally);
}

}  // namespace runner
