#include "sprt.hpp"

#include <cmath>

#include <boost/math/distributions/binomial.hpp>

namespace soak {
namespace {

// The ratio's step for one failed run and for one passing run.
double failure_step(const RateTest& test) { return std::log(test.p1 / test.p0); }
double pass_step(const RateTest& test) { return std::log((1 - test.p1) / (1 - test.p0)); }

// The mean step of one run when the rate is `rate`.
double mean_step(const RateTest& test, double rate) {
  return rate * failure_step(test) + (1 - rate) * pass_step(test);
}

// P(X >= count) and P(X < count) for X binomial with `runs` runs at `rate`.
double at_least(std::uint64_t count, std::uint64_t runs, double rate) {
  if (count == 0) return 1;
  const boost::math::binomial_distribution<double> binomial(static_cast<double>(runs), rate);
  return cdf(complement(binomial, static_cast<double>(count - 1)));
}
double below(std::uint64_t count, std::uint64_t runs, double rate) {
  if (count == 0) return 0;
  const boost::math::binomial_distribution<double> binomial(static_cast<double>(runs), rate);
  return cdf(binomial, static_cast<double>(count - 1));
}

}  // namespace

LlrBounds llr_bounds(const RateTest& test) {
  return {std::log(test.beta / (1 - test.alpha)), std::log((1 - test.beta) / test.alpha)};
}

double log_likelihood_ratio(const RateTest& test, std::uint64_t failures, std::uint64_t runs) {
  return static_cast<double>(failures) * failure_step(test) +
         static_cast<double>(runs - failures) * pass_step(test);
}

Decision decision_at(const RateTest& test, double llr) {
  const LlrBounds bounds = llr_bounds(test);
  if (llr >= bounds.upper) return Decision::at_least_p1;
  if (llr <= bounds.lower) return Decision::at_most_p0;
  return Decision::none;
}

ExpectedRuns wald_expected_runs(const RateTest& test) {
  const LlrBounds bounds = llr_bounds(test);
  return {((1 - test.alpha) * bounds.lower + test.alpha * bounds.upper) / mean_step(test, test.p0),
          (test.beta * bounds.lower + (1 - test.beta) * bounds.upper) / mean_step(test, test.p1)};
}

FixedDesign fixed_design(const RateTest& test) {
  // The smallest count that keeps the first error within alpha grows with the runs, and a
  // larger count only makes the second error larger: for each n that count is the one to try.
  std::uint64_t failures = 1;
  for (std::uint64_t runs = 1;; ++runs) {
    while (at_least(failures, runs, test.p0) > test.alpha) ++failures;
    if (below(failures, runs, test.p1) <= test.beta) return {runs, failures};
  }
}

SequentialTest::SequentialTest(const RateTest& test) : test_(test), bounds_(llr_bounds(test)) {}

Decision SequentialTest::add(bool failed) {
  if (decision_ != Decision::none) return decision_;
  ++runs_;
  if (failed) ++failures_;
  llr_ = log_likelihood_ratio(test_, failures_, runs_);
  decision_ = decision_at(test_, llr_);
  return decision_;
}

}  // namespace soak
