// The entry of every test program: the process starts as the product's programs start, so a
// child that closes its input early shows up as a failed write, never as SIGPIPE ending the
// test program.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  platform::init_standard_streams();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
