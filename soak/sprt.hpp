// The arithmetic of a soak that decides between two failure rates in as few runs as the evidence
// allows (--decide): Wald's sequential probability ratio test on the runs' outcomes, the runs it
// is expected to take, and, to weigh it against, the fixed number of runs a one-sided exact
// binomial test needs for the same error rates.
#pragma once

#include <compare>
#include <cstdint>

namespace soak {

// The question a sequential soak answers: does exactly-once fail at most `p0` of runs, or at
// least `p1` (0 < p0 < p1 < 1)? It answers "at least p1" with a chance of at most `alpha` when
// the rate is p0, and "at most p0" with a chance of at most `beta` when it is p1.
struct RateTest {
  double p0 = 0;
  double p1 = 0;
  double alpha = 0.05;
  double beta = 0.05;

  friend auto operator<=>(const RateTest&, const RateTest&) = default;
};

// The error rates the command line takes: from 0.1 % to 50 %, 5 % unless given.
inline constexpr double lowest_error_rate = 0.001;
inline constexpr double highest_error_rate = 0.5;
inline constexpr double default_error_rate = 0.05;

enum class Decision { none, at_most_p0, at_least_p1 };

// The bounds the log-likelihood ratio is held against: ln(beta / (1 - alpha)) below and
// ln((1 - beta) / alpha) above; +-2.944439 for alpha = beta = 0.05.
struct LlrBounds {
  double lower = 0;
  double upper = 0;
};
LlrBounds llr_bounds(const RateTest& test);

// The log-likelihood ratio of `failures` failures in `runs` runs, rate p1 against rate p0:
// failures * ln(p1 / p0) + (runs - failures) * ln((1 - p1) / (1 - p0)). Computed from the counts
// each time, so that no sum of steps drifts.
double log_likelihood_ratio(const RateTest& test, std::uint64_t failures, std::uint64_t runs);

// "at least p1" once the ratio reaches the upper bound, "at most p0" once it reaches the lower
// one, none in between.
Decision decision_at(const RateTest& test, double llr);

// Wald's approximations of the runs the test takes when the rate is p0 and when it is p1 (the
// overshoot of the bounds left out, so a little below what a soak takes):
//   E[N | p0] = ((1 - alpha) ln B + alpha ln A) / z0,  E[N | p1] = (beta ln B + (1 - beta) ln A) /
//   z1
// with ln B and ln A the lower and upper bound and zi = pi ln(p1 / p0) + (1 - pi) ln((1 - p1) /
// (1 - p0)), the mean step of one run at rate pi.
struct ExpectedRuns {
  double at_p0 = 0;
  double at_p1 = 0;
};
ExpectedRuns wald_expected_runs(const RateTest& test);

// The fixed design of the same question: the fewest runs n with a count c such that
// P(X >= c | p0) <= alpha and P(X < c | p1) <= beta, X binomial (n runs): n runs, "at least p1"
// when c or more failed. 628 runs and 3 failures for p0 = 0.1 %, p1 = 1 %, alpha = beta = 5 %.
// The search takes one binomial tail a run count, so it is for rates that a soak can tell
// apart (a few million runs at most).
struct FixedDesign {
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
};
FixedDesign fixed_design(const RateTest& test);

// The test run by run, in the order the runs come: the counts, the ratio and the decision. Once
// decided it counts no more.
class SequentialTest {
 public:
  explicit SequentialTest(const RateTest& test);

  // Counts one more run; the decision after it.
  Decision add(bool failed);

  const RateTest& test() const { return test_; }
  const LlrBounds& bounds() const { return bounds_; }
  std::uint64_t runs() const { return runs_; }
  std::uint64_t failures() const { return failures_; }
  double llr() const { return llr_; }
  Decision decision() const { return decision_; }

 private:
  RateTest test_;
  LlrBounds bounds_;
  std::uint64_t runs_ = 0;
  std::uint64_t failures_ = 0;
  double llr_ = 0;
  Decision decision_ = Decision::none;
};

}  // namespace soak
