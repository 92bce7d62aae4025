/*
 * Hands the probe's tests and environment check to the runner, whose result becomes the exit
 * status.
 */
#include "duplex_probe.hpp"
#include "runner/runner.hpp"

int main() {
  return runner::test_main_static(duplex_probe::tests(), &duplex_probe::check_environment);
}
