// Which tests a run or a listing takes, the seeded order, and what --list writes.
#include "selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "memory_output.hpp"
#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace {

using runner::IgnoredMode;
using runner::ReportFormat;
using runner::ShouldPanic;
using runner::TestDescriptor;
using runner::TestKind;
using runner::TestOptions;

// Checks how the runner chooses, orders and lists tests, by feeding it small hand-made descriptor
// tables and comparing the outcome with literal text. Selection results are flattened to one line
// of names, listings are captured in memory, and both run as tables of labelled cases. The tables
// and expected strings are namespace-scope constants initialised from top to bottom, so a constant
// has to stand above the case arrays that copy it. The shuffle tests work on copies of a list
// because the runner reorders in place. SipHash is compared with fixed vectors and with a second
// implementation written out here.
std::optional<std::string> passes() { return std::nullopt; }
void measures(runner::Bencher& /*bencher*/) {}

// Sets the test function and leaves bench at its default; the ignored and panicking builders add
// their own fields to this result.
TestDescriptor plain(std::string_view name) {
  TestDescriptor desc;
  desc.name = name;
  desc.test = &passes;
  return desc;
}

TestDescriptor ignored(std::string_view name, std::string_view message) {
  TestDescriptor desc = plain(name);
  desc.ignore = true;
  desc.ignore_message = message;
  return desc;
}

// The reverse of a plain test: test is null and bench is set. The listing cases expect such an
// entry to be printed as a benchmark and counted apart from the tests.
TestDescriptor benchmark(std::string_view name) {
  TestDescriptor desc;
  desc.name = name;
  desc.test = nullptr;
  desc.bench = &measures;
  return desc;
}

TestDescriptor panicking(std::string_view name, ShouldPanic expectation) {
  TestDescriptor desc = plain(name);
  desc.should_panic = expectation;
  return desc;
}

constexpr std::string_view race_name = "stream_and_hook_check_deliver_exactly_once";

// The shape of the program's own table: one integration test.
const std::vector<TestDescriptor> race_table = [] {
  // The table is built in a lambda that runs at once, so it can be const although its entry is
  // filled in field by field.
  TestDescriptor desc = plain(race_name);
  desc.kind = TestKind::integration;
  // This is a single backslash in memory. The JSON listing has to double it, which the race_json
  // case checks.
  desc.source_path = "tests\\duplex_probe";
  desc.start_line = 117;
  desc.start_col = 4;
  desc.end_line = 117;
  // The name is 42 characters long, so a name starting at column 4 ends at 4 + 42 = 46.
  desc.end_col = 46;
  return std::vector<TestDescriptor>{desc};
}();

// Names in ascending bytewise order, as the runner hands them over (':' < '_' < 'b').
const std::vector<TestDescriptor> selection_table = {
    plain("a"),
    plain("a::b"),
    plain("a_b"),
    ignored("ab_ignored", "slow"),
    plain("b"),
    benchmark("bench_b"),
    panicking("panics", ShouldPanic::yes()),
    panicking("panics_with", ShouldPanic::with_message("boom")),
    plain(race_name),
};

// The selection as one line: names in order, "!" after a name whose ignore flag is still set.
std::string describe(const std::vector<TestDescriptor>& selected) {
  // The space goes in only before a second or later name, so an empty selection gives "" and there
  // is no trailing blank to allow for in the expected strings.
  std::string text;
  for (const TestDescriptor& desc : selected) {
    if (!text.empty()) text += ' ';
    text += desc.name;
    if (desc.ignore) text += '!';
  }
  return text;
}

// Names a parameterised case after its label, so a failing row says which one it is.
template <class Case>
std::string case_label(const testing::TestParamInfo<Case>& param) {
  // GoogleTest puts this text into the test's name, so a label must be unique within its array and
  // made of letters, digits and underscores only.
  return param.param.label;
}

// ---- selection --------------------------------------------------------------------------------

struct SelectionCase {
  // The table is held by pointer, so many cases share one table, which must outlive them. The
  // expected text is in the form that describe produces.
  const char* label;
  const std::vector<TestDescriptor>* table;
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool exact;
  bool exclude_should_panic;
  IgnoredMode mode;
  std::string expected;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the output
// would be a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const SelectionCase& c) { return os << c.label; }

// What the whole selection table gives when nothing is filtered. The "!" stays on ab_ignored
// because exclude_ignored keeps ignored tests in the selection with their flag set; it does not
// drop them.
const std::string all_names =
    "a a::b a_b ab_ignored! b bench_b panics panics_with "
    "stream_and_hook_check_deliver_exactly_once";

// Filters are alternatives, skips are taken away from what they keep, and the ignored mode acts on
// the remainder. In skip_wins_over_filter, "a" keeps seven names, then "a::b" and "with" remove
// a::b and panics_with, which leaves five. With exact set, both lists compare whole names:
// skipping "a" and "panic" removes just a, since no test is called panic. An empty filter is a
// substring of every name but equal to none, hence the two opposite results for it.
const SelectionCase selection_cases[] = {
    {"no_options_keep_everything",
     &selection_table,
     {},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     all_names},
    {"filter_matches_substrings",
     &selection_table,
     {"a"},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     "a a::b a_b ab_ignored! panics panics_with stream_and_hook_check_deliver_exactly_once"},
    {"filters_combine_in_table_order",
     &selection_table,
     {"b", "a::"},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     "a::b a_b ab_ignored! b bench_b"},
    {"exact_filters_match_whole_names",
     &selection_table,
     {"a", "b"},
     {},
     true,
     false,
     IgnoredMode::exclude_ignored,
     "a b"},
    {"exact_filter_prefix_selects_nothing",
     &selection_table,
     {"a::"},
     {},
     true,
     false,
     IgnoredMode::exclude_ignored,
     ""},
    {"empty_filter_matches_every_name",
     &selection_table,
     {""},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     all_names},
    {"empty_exact_filter_matches_no_name",
     &selection_table,
     {""},
     {},
     true,
     false,
     IgnoredMode::exclude_ignored,
     ""},
    {"race_full_name",
     &race_table,
     {std::string(race_name)},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     std::string(race_name)},
    {"race_full_name_exact",
     &race_table,
     {std::string(race_name)},
     {},
     true,
     false,
     IgnoredMode::exclude_ignored,
     std::string(race_name)},
    {"race_part_of_name",
     &race_table,
     {"deliver"},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     std::string(race_name)},
    {"race_part_of_name_exact",
     &race_table,
     {"deliver"},
     {},
     true,
     false,
     IgnoredMode::exclude_ignored,
     ""},
    {"race_matching_is_case_sensitive",
     &race_table,
     {"DELIVER"},
     {},
     false,
     false,
     IgnoredMode::exclude_ignored,
     ""},
    {"skip_drops_substring_matches",
     &selection_table,
     {},
     {"a"},
     false,
     false,
     IgnoredMode::exclude_ignored,
     "b bench_b"},
    {"skip_wins_over_filter",
     &selection_table,
     {"a"},
     {"a::b", "with"},
     false,
     false,
     IgnoredMode::exclude_ignored,
     "a a_b ab_ignored! panics stream_and_hook_check_deliver_exactly_once"},
    {"exact_applies_to_skip",
     &selection_table,
     {},
     {"a", "panic"},
     true,
     false,
     IgnoredMode::exclude_ignored,
     "a::b a_b ab_ignored! b bench_b panics panics_with "
     "stream_and_hook_check_deliver_exactly_once"},
    {"should_panic_excluded_with_or_without_message",
     &selection_table,
     {},
     {},
     false,
     true,
     IgnoredMode::exclude_ignored,
     "a a::b a_b ab_ignored! b bench_b stream_and_hook_check_deliver_exactly_once"},
    {"only_ignored_keeps_and_clears",
     &selection_table,
     {},
     {},
     false,
     false,
     IgnoredMode::only_ignored,
     "ab_ignored"},
    {"only_ignored_after_skip",
     &selection_table,
     {},
     {"ignored"},
     false,
     false,
     IgnoredMode::only_ignored,
     ""},
    {"only_ignored_without_ignored_tests",
     &race_table,
     {},
     {},
     false,
     false,
     IgnoredMode::only_ignored,
     ""},
    {"include_ignored_clears_every_flag",
     &selection_table,
     {},
     {},
     false,
     false,
     IgnoredMode::include_ignored,
     "a a::b a_b ab_ignored b bench_b panics panics_with "
     "stream_and_hook_check_deliver_exactly_once"},
    {"include_ignored_after_other_steps",
     &selection_table,
     {"a"},
     {"a::b"},
     false,
     true,
     IgnoredMode::include_ignored,
     "a a_b ab_ignored stream_and_hook_check_deliver_exactly_once"},
};

class Selection : public testing::TestWithParam<SelectionCase> {};

// One body serves all the rows. The result is compared as a single string, so a wrong order or a
// wrong ignore flag fails just as a missing name does.
TEST_P(Selection, KeepsTheExpectedTestsInTableOrder) {
  const SelectionCase& c = GetParam();
  TestOptions options;
  options.filters = c.filters;
  options.skip = c.skip;
  options.exact = c.exact;
  options.exclude_should_panic = c.exclude_should_panic;
  options.ignored_mode = c.mode;
  EXPECT_EQ(describe(runner::select_tests(*c.table, options)), c.expected);
}

// The label becomes the last part of the name, as in
// Cases/Selection.KeepsTheExpectedTestsInTableOrder/race_full_name, so one row can be run alone
// with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, Selection, testing::ValuesIn(selection_cases),
                         case_label<SelectionCase>);

// The selection must hold copies: clearing the flag on a selected test may not reach the table it
// came from, which other tests in this program also read.
TEST(SelectionCopies, ClearingIgnoreKeepsMessageAndLeavesTableAlone) {
  TestOptions options;
  options.ignored_mode = IgnoredMode::only_ignored;
  const std::vector<TestDescriptor> selected = runner::select_tests(selection_table, options);
  // This has to be an ASSERT, as the next lines index element 0 and would read past the end of an
  // empty result.
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_FALSE(selected[0].ignore);
  EXPECT_EQ(selected[0].ignore_message, std::optional<std::string_view>("slow"));
  // Index 3 is ab_ignored, the table's one ignored entry, so this line depends on the table's
  // order.
  EXPECT_TRUE(selection_table[3].ignore);
}

TEST(SelectionCopies, FilteredOutIsRegisteredMinusSelected) {
  TestOptions options;
  options.filters = {"panics"};
  const std::vector<TestDescriptor> selected = runner::select_tests(selection_table, options);
  // The table has nine entries and "panics" matches two of them, panics and panics_with, so 9 - 2
  // = 7 are filtered out.
  EXPECT_EQ(runner::filtered_out(selection_table, selected), 7u);
  EXPECT_EQ(runner::filtered_out(selection_table, runner::select_tests(selection_table, {})), 0u);
}

// ---- shuffle seed -----------------------------------------------------------------------------

TEST(ShuffleSeed, ExplicitSeedIsInForceWithOrWithoutShuffle) {
  TestOptions options;
  // Zero is a seed like any other and must not be taken for "no seed given". The value further
  // down is the largest 64-bit number, so the whole range has to pass through unchanged.
  options.shuffle_seed = 0;
  EXPECT_EQ(runner::shuffle_seed_in_force(options), std::optional<std::uint64_t>(0));
  options.shuffle = true;
  options.shuffle_seed = 18446744073709551615ULL;
  EXPECT_EQ(runner::shuffle_seed_in_force(options),
            std::optional<std::uint64_t>(18446744073709551615ULL));
}

TEST(ShuffleSeed, NoneWithoutShuffleOrSeed) {
  EXPECT_EQ(runner::shuffle_seed_in_force(TestOptions{}), std::nullopt);
}

TEST(ShuffleSeed, ShuffleWithoutSeedTakesTheClock) {
  TestOptions options;
  options.shuffle = true;
  // The exact seed can't be known in advance, so the clock is read before and after the call, and
  // the seed must lie between the two readings, ends included.
  const std::uint64_t before = runner::seed_from_clock(std::chrono::system_clock::now());
  const std::optional<std::uint64_t> seed = runner::shuffle_seed_in_force(options);
  const std::uint64_t after = runner::seed_from_clock(std::chrono::system_clock::now());
  // Stops the test here if there is no seed, because the comparisons below dereference it.
  ASSERT_TRUE(seed.has_value());
  EXPECT_LE(before, *seed);
  EXPECT_LE(*seed, after);
}

TEST(ShuffleSeed, ClockSeedIsNanosecondsSinceTheEpoch) {
  // A value-initialised time point is the clock's own epoch, so the offsets added below are the
  // whole input.
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(runner::seed_from_clock(epoch), 0u);
  // 3 microseconds are 3000 nanoseconds. The offset is in microseconds because a standard library
  // may give this clock a tick coarser than a nanosecond, and a finer offset would then not
  // convert implicitly.
  EXPECT_EQ(runner::seed_from_clock(epoch + std::chrono::microseconds(3)), 3000u);
  // Fifty years of 365 days are 1,576,800,000 seconds, or about 1.58e18 nanoseconds. That needs 64
  // bits, so a result cut to 32 bits on the way would show up here.
  EXPECT_EQ(runner::seed_from_clock(epoch + std::chrono::hours(24 * 365 * 50)),
            50ULL * 365 * 24 * 3600 * 1000000000ULL);
}

TEST(ShuffleSeed, ClockBeforeTheEpochIsFatal) {
  const std::chrono::system_clock::time_point before_epoch =
      std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
  try {
    runner::seed_from_clock(before_epoch);
    // Reached only if the call returned. FAIL records the failure and leaves the test function, so
    // the handler below sees nothing but the runner's own Panic.
    FAIL() << "a clock before 1970 must stop the run";
  } catch (const runner::Panic& stop) {
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the text; whatever follows it is left open.
    EXPECT_EQ(stop.message.rfind("Failed to get system time", 0), 0u) << stop.message;
  }
}

// ---- shuffle order ----------------------------------------------------------------------------

std::vector<TestDescriptor> plain_tests(const std::vector<std::string_view>& names) {
  std::vector<TestDescriptor> tests;
  tests.reserve(names.size());
  for (std::string_view name : names) tests.push_back(plain(name));
  return tests;
}

// Builds a new list on each call, because shuffle_order rearranges the vector it is given. The
// result is therefore a function of the names and the seed alone.
std::string shuffled(const std::vector<std::string_view>& names, std::uint64_t seed) {
  std::vector<TestDescriptor> tests = plain_tests(names);
  runner::shuffle_order(tests, seed);
  return describe(tests);
}

// Pins the exact permutation for two seeds. A changed generator or a changed way of drawing from
// it could still give valid shuffles, but a seed noted from an earlier run would no longer bring
// back the same order.
TEST(ShuffleOrder, KnownOrdersOfThreeTests) {
  EXPECT_EQ(shuffled({"a", "b", "c"}, 1), "b c a");
  EXPECT_EQ(shuffled({"a", "b", "c"}, 0), "c b a");
}

TEST(ShuffleOrder, SingleAndEmptyListsStayAsTheyAre) {
  // All four literals carry the ULL suffix because a braced list in a range-for must have elements
  // of one type.
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 18446744073709551615ULL}) {
    EXPECT_EQ(shuffled({race_name}, seed), race_name);
    EXPECT_EQ(shuffled({}, seed), "");
  }
}

TEST(ShuffleOrder, PermutesAndDependsOnTheSeed) {
  // The strings live here and the views below point into them, so this vector must stay unchanged
  // for the rest of the test.
  std::vector<std::string> storage;
  storage.reserve(20);
  // Counting from 100 gives every name three digits, so numeric order is also bytewise order. With
  // plain numbers, test_10 would sort before test_2 and the comparison with the sorted names below
  // would fail.
  for (int i = 0; i < 20; ++i) storage.push_back("test_" + std::to_string(100 + i));
  const std::vector<std::string_view> names(storage.begin(), storage.end());
  const std::vector<TestDescriptor> table = plain_tests(names);

  std::vector<TestDescriptor> first = table;
  std::vector<TestDescriptor> second = table;
  runner::shuffle_order(first, 1);
  runner::shuffle_order(second, 2);

  // Both inequalities hold for these particular seeds and twenty names; another seed or a shorter
  // list could give equal orders by chance.
  EXPECT_NE(describe(first), describe(table));
  EXPECT_NE(describe(first), describe(second));
  for (const std::vector<TestDescriptor>* order : {&first, &second}) {
    std::vector<std::string_view> got;
    for (const TestDescriptor& desc : *order) got.push_back(desc.name);
    // Sorting undoes the shuffle. If the result equals the original names, none was lost, doubled
    // or altered on the way.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names);
  }
}

// ---- SipHash ----------------------------------------------------------------------------------

// A second, deliberately plain SipHash: message bytes taken one by one into the word, the final
// block built from the length byte and the tail, rounds as a free function.
void sip_round(std::array<std::uint64_t, 4>& v) {
  // The amounts used below lie between 13 and 32. An amount of 0 would shift by 64, which is
  // undefined for a 64-bit value.
  auto rot = [](std::uint64_t x, unsigned b) { return (x << b) | (x >> (64u - b)); };
  v[0] += v[1];
  v[1] = rot(v[1], 13);
  v[1] ^= v[0];
  v[0] = rot(v[0], 32);
  v[2] += v[3];
  v[3] = rot(v[3], 16);
  v[3] ^= v[2];
  // Up to here the pairs v0, v1 and v2, v3 were mixed separately; now they cross, v0 with v3 and
  // v2 with v1. Each step reads words changed just before it, so the statements can't be reordered
  // within a pair.
  v[0] += v[3];
  v[3] = rot(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rot(v[1], 17);
  v[1] ^= v[2];
  v[2] = rot(v[2], 32);
}

// Here c is the number of rounds run for each 8-byte block and d the number run at the end, so one
// function covers both the 2-4 and the 1-3 variant.
std::uint64_t reference_siphash(const std::vector<unsigned char>& message, int c, int d,
                                std::uint64_t k0, std::uint64_t k1) {
  std::array<std::uint64_t, 4> v = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                                    k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  // The block goes into v3 before the rounds and into v0 after them. Both halves are needed, and
  // in this order, or the hash changes.
  auto absorb = [&](std::uint64_t m) {
    v[3] ^= m;
    for (int r = 0; r < c; ++r) sip_round(v);
    v[0] ^= m;
  };
  std::uint64_t word = 0;
  std::size_t filled = 0;
  for (unsigned char byte : message) {
    // The first byte lands in the lowest eight bits, so bytes 00 01 give 0x0100 whatever the
    // machine's byte order. The cast comes before the shift because a byte promotes to int, which
    // is too narrow for shifts of up to 56.
    word |= static_cast<std::uint64_t>(byte) << (8 * filled);
    // Resetting at eight keeps the count between 0 and 7 when the next byte is placed.
    if (++filled == 8) {
      absorb(word);
      word = 0;
      filled = 0;
    }
  }
  // This block is absorbed even when no bytes are left over. The tail fills at most the low seven
  // bytes, so the length, modulo 256, has the top byte to itself. For nine counting bytes the loop
  // absorbs 0x0706050403020100, and this line adds 0x0900000000000008.
  absorb(word | (static_cast<std::uint64_t>(message.size() & 0xFF) << 56));
  v[2] ^= 0xFF;
  for (int r = 0; r < d; ++r) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The message 00 01 02 ... of the given length.
// (Grown by push_back: writing by index into a vector sized `length` makes g++ 12 at -O3 warn
// falsely, -Wstringop-overflow, once it has unrolled the loop.)
std::vector<unsigned char> counting_bytes(std::size_t length) {
  // The cast would wrap from 255 to 0 in longer messages; the tests here ask for 64 bytes at most.
  std::vector<unsigned char> bytes;
  bytes.reserve(length);
  for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<unsigned char>(i));
  return bytes;
}

// Built from a pair of iterators because these messages start with a zero byte, at which a
// construction from a C string would stop.
std::string as_text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Key 00 01 .. 0f as the two little-endian words.
constexpr std::uint64_t vector_k0 = 0x0706050403020100ULL;
constexpr std::uint64_t vector_k1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, TwoFourMatchesPublishedVectors) {
  const std::uint64_t expected[] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
      0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
      0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
  };
  // The index is also the message length, so the nine values cover lengths 0 to 8: the empty
  // message, every partial tail, and one full block with nothing after it.
  for (std::size_t length = 0; length < std::size(expected); ++length) {
    EXPECT_EQ(runner::siphash(as_text(counting_bytes(length)), 2, 4, vector_k0, vector_k1),
              expected[length])
        << "message length " << length;
  }
}

// The published values above cover only 2-4 and short messages. The reference extends the check to
// 1-3 and to 64 bytes, so each tail length from 0 to 7 comes up with several different numbers of
// full blocks before it.
TEST(SipHash, AgreesWithPlainReferenceForEveryTailLength) {
  struct Rounds {
    int c, d;
  };
  for (Rounds rounds : {Rounds{2, 4}, Rounds{1, 3}}) {
    for (std::size_t length = 0; length <= 64; ++length) {
      const std::vector<unsigned char> message = counting_bytes(length);
      EXPECT_EQ(runner::siphash(as_text(message), rounds.c, rounds.d, vector_k0, vector_k1),
                reference_siphash(message, rounds.c, rounds.d, vector_k0, vector_k1))
          << "SipHash-" << rounds.c << "-" << rounds.d << ", length " << length;
      EXPECT_EQ(runner::siphash(as_text(message), rounds.c, rounds.d),
                reference_siphash(message, rounds.c, rounds.d, 0, 0))
          << "SipHash-" << rounds.c << "-" << rounds.d << ", zero keys, length " << length;
    }
  }
}

// ---- listing ----------------------------------------------------------------------------------

// Sorted bytewise; a plain test with a position, a benchmark, an ignored test whose message
// needs escaping, and a should-panic test.
const std::vector<TestDescriptor> mixed_table = [] {
  // Only alpha gets a path and a position. The other entries keep their defaults, which the JSON
  // cases expect to see as an empty path and zeros.
  TestDescriptor alpha = plain("alpha");
  alpha.source_path = "selftest/alpha.cpp";
  alpha.start_line = 12;
  alpha.start_col = 5;
  alpha.end_line = 12;
  alpha.end_col = 10;
  return std::vector<TestDescriptor>{alpha, benchmark("bench_sum"),
                                     ignored("ignored_slow", "needs \"net\""),
                                     panicking("panics", ShouldPanic::yes())};
}();

TestOptions listing_options(ReportFormat format, std::vector<std::string> filters = {},
                            IgnoredMode mode = IgnoredMode::exclude_ignored) {
  TestOptions options;
  options.list = true;
  options.format = format;
  options.filters = std::move(filters);
  options.ignored_mode = mode;
  return options;
}

// Returns the complete text, so the cases compare every byte, including the final newline.
std::string listing(const std::vector<TestDescriptor>& table, const TestOptions& options) {
  selftest::MemoryOutput out;
  runner::list_selected(table, options, out);
  return out.text;
}

// A blank line separates the names from the count. It is missing when nothing was selected:
// empty_pretty expects the count line alone.
const std::string race_pretty =
    "stream_and_hook_check_deliver_exactly_once: test\n\n1 test, 0 benchmarks\n";

// Four entries are listed, but the benchmark is counted apart, giving 3 tests and 1 benchmark; the
// ignored test counts as a test. The noun is singular for exactly one.
const std::string mixed_pretty =
    "alpha: test\nbench_sum: benchmark\nignored_slow: test\npanics: test\n"
    "\n3 tests, 1 benchmark\n";

// The newline is a separate ordinary literal because a raw string would keep the backslash and the
// n as two characters.
const std::string json_discovery = R"({ "type": "suite", "event": "discovery" })"
                                   "\n";

// Inserts its arguments as they are, so a message or path must be passed already escaped for JSON.
// That keeps the expected text independent of the runner's own escaping. The position argument
// holds everything from the start line's number to the end column's, which is why its default
// contains the three other keys.
std::string json_discovered(std::string_view type, std::string_view name, bool ignore,
                            std::string_view message, std::string_view path = "",
                            std::string_view position =
                                "0, \"start_col\": 0, \"end_line\": 0, "
                                "\"end_col\": 0") {
  std::string line = "{ \"type\": \"";
  line += type;
  line += "\", \"event\": \"discovered\", \"name\": \"";
  line += name;
  line += "\", \"ignore\": ";
  line += ignore ? "true" : "false";
  line += ", \"ignore_message\": \"";
  line += message;
  line += "\", \"source_path\": \"";
  line += path;
  line += "\", \"start_line\": ";
  line += position;
  line += " }\n";
  return line;
}

// The total is tests plus benchmarks. Ignored tests are already among the tests and are not added
// again: 3, 1 and 1 give a total of 4.
std::string json_completed(int tests, int benchmarks, int ignored_count) {
  std::ostringstream line;
  line << R"({ "type": "suite", "event": "completed", "tests": )" << tests << R"(, "benchmarks": )"
       << benchmarks << R"(, "total": )" << tests + benchmarks << R"(, "ignored": )"
       << ignored_count << " }\n";
  return line.str();
}

const std::string alpha_position = R"(12, "start_col": 5, "end_line": 12, "end_col": 10)";

struct ListingCase {
  const char* label;
  const std::vector<TestDescriptor>* table;
  TestOptions options;
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.label; }

// The ignored modes act before anything is written. With only_ignored, ignored_slow is therefore
// reported with ignore false and an ignored count of 0, though its message stays. In
// mixed_pretty_singular_benchmark, "a" matches alpha and panics while "bench" matches bench_sum,
// so ignored_slow is the one left out.
const ListingCase listing_cases[] = {
    {"race_pretty", &race_table, listing_options(ReportFormat::pretty), race_pretty},
    {"race_junit_lists_as_pretty", &race_table, listing_options(ReportFormat::junit), race_pretty},
    {"race_terse", &race_table, listing_options(ReportFormat::terse),
     "stream_and_hook_check_deliver_exactly_once: test\n"},
    {"race_json", &race_table, listing_options(ReportFormat::json),
     json_discovery +
         json_discovered("test", race_name, false, "", R"(tests\\duplex_probe)",
                         R"(117, "start_col": 4, "end_line": 117, "end_col": 46)") +
         json_completed(1, 0, 0)},
    {"mixed_pretty", &mixed_table, listing_options(ReportFormat::pretty), mixed_pretty},
    {"mixed_pretty_singular_benchmark", &mixed_table,
     listing_options(ReportFormat::pretty, {"a", "bench"}),
     "alpha: test\nbench_sum: benchmark\npanics: test\n\n2 tests, 1 benchmark\n"},
    {"mixed_terse", &mixed_table, listing_options(ReportFormat::terse),
     "alpha: test\nbench_sum: benchmark\nignored_slow: test\npanics: test\n"},
    {"mixed_json", &mixed_table, listing_options(ReportFormat::json),
     json_discovery +
         json_discovered("test", "alpha", false, "", "selftest/alpha.cpp", alpha_position) +
         json_discovered("benchmark", "bench_sum", false, "") +
         json_discovered("test", "ignored_slow", true, R"(needs \"net\")") +
         json_discovered("test", "panics", false, "") + json_completed(3, 1, 1)},
    {"mixed_json_only_ignored", &mixed_table,
     listing_options(ReportFormat::json, {}, IgnoredMode::only_ignored),
     json_discovery + json_discovered("test", "ignored_slow", false, R"(needs \"net\")") +
         json_completed(1, 0, 0)},
    {"mixed_json_include_ignored", &mixed_table,
     listing_options(ReportFormat::json, {}, IgnoredMode::include_ignored),
     json_discovery +
         json_discovered("test", "alpha", false, "", "selftest/alpha.cpp", alpha_position) +
         json_discovered("benchmark", "bench_sum", false, "") +
         json_discovered("test", "ignored_slow", false, R"(needs \"net\")") +
         json_discovered("test", "panics", false, "") + json_completed(3, 1, 0)},
    {"race_only_ignored_json", &race_table,
     listing_options(ReportFormat::json, {}, IgnoredMode::only_ignored),
     json_discovery + json_completed(0, 0, 0)},
    {"empty_pretty", &race_table, listing_options(ReportFormat::pretty, {"DELIVER"}),
     "0 tests, 0 benchmarks\n"},
    {"empty_terse", &race_table, listing_options(ReportFormat::terse, {"DELIVER"}), ""},
    {"empty_json", &race_table, listing_options(ReportFormat::json, {"DELIVER"}),
     json_discovery + json_completed(0, 0, 0)},
};

class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, WritesExactly) {
  const ListingCase& c = GetParam();
  EXPECT_EQ(listing(*c.table, c.options), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Listing, testing::ValuesIn(listing_cases), case_label<ListingCase>);

// Sets options that matter to a run but not to a listing. Applying the shuffle would change the
// order, and honouring tests_enabled would drop lines, so comparing with the ordinary pretty text
// catches either.
TEST(ListingOptions, RunOnlyOptionsChangeNothing) {
  TestOptions options = listing_options(ReportFormat::pretty);
  options.bench = true;
  options.tests_enabled = false;
  options.shuffle = true;
  options.shuffle_seed = 1;
  options.test_threads = 4;
  options.color = runner::ColorMode::always;
  options.show_output = true;
  options.no_capture = true;

  selftest::FakeTerminal terminal;
  runner::list_selected(mixed_table, options, terminal);
  EXPECT_EQ(terminal.text, mixed_pretty);  // table order, no colour markers
}

TEST(ListingOutput, WriteFailureIsAnOutputError) {
  selftest::FailingOutput out;
  EXPECT_THROW(runner::list_selected(race_table, listing_options(ReportFormat::json), out),
               runner::OutputError);
}

// A fresh temporary directory for log files, removed afterwards.
class ListingLog : public testing::Test {
 protected:
  // The runner takes the log file as a string, so the path is converted to UTF-8 here and back
  // again wherever a test opens the file itself.
  std::string log_path(const std::filesystem::path& relative) const {
    return platform::utf8_from_path(dir_ / relative);
  }

  static std::string read_file(const std::string& path) {
    // Binary mode keeps line endings as they are on disk. A file that can't be opened reads as "",
    // so an empty result alone does not prove that the file exists.
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // GoogleTest creates a new fixture object for each test, so each one has its own directory
  // object even though they use the same file name.
  selftest::TempDir dir_{"selection_test"};
};

TEST_F(ListingLog, OneLinePerListedTestReplacingOldContent) {
  const std::string path = log_path("listing.log");
  // The stream is a temporary that closes at the end of this statement, so the old content is on
  // disk before the runner opens the file. If the runner appended, this line would still stand in
  // front of the new ones.
  std::ofstream(platform::path_from_utf8(path), std::ios::binary)
      << "an older run's much longer content\n";

  TestOptions options = listing_options(ReportFormat::json);
  options.logfile = path;
  selftest::MemoryOutput out;
  runner::list_selected(mixed_table, options, out);

  EXPECT_EQ(read_file(path), "test alpha\nbenchmark bench_sum\ntest ignored_slow\ntest panics\n");
  // The log comes in addition to the normal listing, so the JSON must still reach the output; its
  // first line is enough to show that.
  EXPECT_EQ(out.text.substr(0, json_discovery.size()), json_discovery);
}

TEST_F(ListingLog, EmptySelectionLeavesAnEmptyFile) {
  const std::string path = log_path("listing.log");
  std::ofstream(platform::path_from_utf8(path), std::ios::binary) << "old\n";

  TestOptions options = listing_options(ReportFormat::terse, {"DELIVER"});
  options.logfile = path;
  EXPECT_EQ(listing(race_table, options), "");
  // Checked before reading, because a missing file would also read as "". The log has to be
  // created, and its old content removed, even with no test to record.
  ASSERT_TRUE(std::filesystem::exists(platform::path_from_utf8(path)));
  EXPECT_EQ(read_file(path), "");
}

TEST_F(ListingLog, UncreatableFileFailsBeforeAnythingIsWritten) {
  // The directory "missing" is not created by this test, so the log file can't be opened there.
  const std::string path = log_path(std::filesystem::path("missing") / "listing.log");
  for (ReportFormat format : {ReportFormat::pretty, ReportFormat::terse, ReportFormat::json}) {
    TestOptions options = listing_options(format);
    options.logfile = path;
    selftest::MemoryOutput out;
    try {
      runner::list_selected(race_table, options, out);
      // Unlike FAIL, this does not leave the function, so the remaining formats are still tried.
      ADD_FAILURE() << "listing with an uncreatable log file succeeded";
    } catch (const runner::OutputError& error) {
      EXPECT_NE(std::string(error.what()).find("listing.log"), std::string::npos) << error.what();
    }
    // The log must be opened before the first output, including the JSON discovery line, or a
    // failed listing would leave partial text behind.
    EXPECT_EQ(out.text, "");
    EXPECT_TRUE(out.writes.empty());
  }
}

}  // namespace
