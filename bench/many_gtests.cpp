// The same 10,000 trivial tests as many_tests, as one value-parameterised GoogleTest test over a
// range, run by GoogleTest's own main.
#include <gtest/gtest.h>

namespace {

class Trivial : public ::testing::TestWithParam<int> {};

TEST_P(Trivial, Passes) { SUCCEED(); }

INSTANTIATE_TEST_SUITE_P(Range, Trivial, ::testing::Range(0, 10000));

}  // namespace
