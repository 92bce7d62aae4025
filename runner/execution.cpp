// (in progress)
#include "runner/runner.hpp"
namespace runner {
int test_main_static(std::span<const TestDescriptor>) { return 0; }
}
