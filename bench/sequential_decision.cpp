// The sequential soak's decision rule (duplex_soak --decide) on simulated runs: for each pair of
// rates it simulates soaks whose runs fail at exactly P0, and soaks whose runs fail at exactly P1,
// each run drawn from a seeded generator, and prints how often each decided wrongly and how many
// runs it took on average, beside the fixed number of runs a one-sided exact binomial test needs
// for the same error rates. The goals: the wrong decisions within their error rates (plus the
// simulation's own sampling error), and mean runs at most 70 % of the fixed design at P0 and at
// most 50 % at P1. It asserts nothing: it prints the figures and whether each goal is met.
// Usage: sequential_decision [SOAKS-PER-RATE (default 10000, at least 2000)] [SEED (default 1)]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../soak/options.hpp"
#include "../soak/sprt.hpp"
#include "../soak/stats.hpp"

namespace {

using soak::Decision;
using soak::RateTest;

constexpr std::uint64_t least_soaks = 2000;

// What the soaks at one true rate came to.
struct Outcome {
  std::uint64_t soaks = 0;
  std::uint64_t wrong = 0;      // decided the other rate
  std::uint64_t undecided = 0;  // reached the cap
  double mean_runs = 0;
};

// `soaks` soaks whose runs fail at `rate`, each until it decides or reaches the soak's cap.
// A run fails when the generator's next value falls below rate * 2^64: the generator's values
// are the same on every system, so are the figures.
Outcome simulate(const RateTest& test, double rate, Decision wrong, std::uint64_t soaks,
                 std::mt19937_64& engine) {
  const auto below = static_cast<std::uint64_t>(std::ldexp(rate, 64));
  Outcome outcome{soaks};
  double runs = 0;
  for (std::uint64_t soak = 0; soak < soaks; ++soak) {
    soak::SequentialTest sequential(test);
    while (sequential.decision() == Decision::none &&
           sequential.runs() < soak::default_decide_runs) {
      sequential.add(engine() < below);
    }
    runs += static_cast<double>(sequential.runs());
    if (sequential.decision() == wrong) ++outcome.wrong;
    if (sequential.decision() == Decision::none) ++outcome.undecided;
  }
  outcome.mean_runs = runs / static_cast<double>(soaks);
  return outcome;
}

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", share * 100);
  return text;
}

const char* met(bool goal_met) { return goal_met ? "met" : "MISSED"; }

// One line per true rate; whether both goals were met there.
bool report(const char* at, double rate, const Outcome& outcome, double error_rate,
            double expected_runs, std::uint64_t fixed_runs, double runs_goal) {
  const auto soaks = static_cast<double>(outcome.soaks);
  // The error rate's own sampling error over this many soaks, at the soak's confidence.
  const double bound =
      error_rate + soak::confidence.z() * std::sqrt(error_rate * (1 - error_rate) / soaks);
  const double wrong = static_cast<double>(outcome.wrong) / soaks;
  const double ratio = outcome.mean_runs / static_cast<double>(fixed_runs);
  const bool errors_met = wrong <= bound;
  const bool runs_met = ratio <= runs_goal;
  const std::string undecided =
      outcome.undecided > 0 ? ", " + std::to_string(outcome.undecided) + " undecided at the cap"
                            : "";
  std::printf(
      "  at %s = %-7s wrong %-8s (goal <= %s: %s)  mean runs %7.1f (Wald %6.1f) = %5.1f %% "
      "of %llu (goal <= %.0f %%: %s)%s\n",
      at, percent(rate).c_str(), percent(wrong).c_str(), percent(bound).c_str(), met(errors_met),
      outcome.mean_runs, expected_runs, ratio * 100, static_cast<unsigned long long>(fixed_runs),
      runs_goal * 100, met(runs_met), undecided.c_str());
  return errors_met && runs_met;
}

bool point(const RateTest& test, std::uint64_t soaks, std::mt19937_64& engine) {
  const soak::FixedDesign fixed = soak::fixed_design(test);
  const soak::ExpectedRuns expected = soak::wald_expected_runs(test);
  std::printf(
      "P0 = %s, P1 = %s, alpha = %s, beta = %s: the fixed design takes %llu runs, "
      "\"at least P1\" from %llu failures\n",
      percent(test.p0).c_str(), percent(test.p1).c_str(), percent(test.alpha).c_str(),
      percent(test.beta).c_str(), static_cast<unsigned long long>(fixed.runs),
      static_cast<unsigned long long>(fixed.failures));
  const Outcome at_p0 = simulate(test, test.p0, Decision::at_least_p1, soaks, engine);
  const Outcome at_p1 = simulate(test, test.p1, Decision::at_most_p0, soaks, engine);
  const bool p0_met = report("P0", test.p0, at_p0, test.alpha, expected.at_p0, fixed.runs, 0.70);
  const bool p1_met = report("P1", test.p1, at_p1, test.beta, expected.at_p1, fixed.runs, 0.50);
  return p0_met && p1_met;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t soaks =
      argc > 1 ? std::max<std::uint64_t>(least_soaks, std::strtoull(argv[1], nullptr, 10)) : 10000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 engine(seed);
  std::printf(
      "the sequential soak's decision on simulated runs: %llu soaks at each true rate, "
      "seed %llu, at most %llu runs a soak\n"
      "(wrong: the share of soaks deciding the other rate; its goal is the error rate "
      "plus its sampling error)\n\n",
      static_cast<unsigned long long>(soaks), static_cast<unsigned long long>(seed),
      static_cast<unsigned long long>(soak::default_decide_runs));
  bool all_met = true;
  for (const RateTest& test :
       {RateTest{0.001, 0.01, 0.05, 0.05}, RateTest{0.01, 0.02, 0.05, 0.05}}) {
    all_met &= point(test, soaks, engine);
    std::printf("\n");
  }
  std::printf("every goal %s\n", all_met ? "met" : "NOT met");
  return 0;
}
