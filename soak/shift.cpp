#include "shift.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compare_stats.hpp"

namespace soak {
namespace {

// The differences after[j] - before[i] as a matrix of rows, one for each value of `after`, each
// row ascending: its t-th entry (from 0) is after[j] - before[m - 1 - t]. Subtraction rounds
// monotonically, so the rows stay ascending and the columns too, as computed.
class Differences {
 public:
  Differences(const std::vector<double>& before, const std::vector<double>& after)
      : before_(before), after_(after) {}

  std::size_t rows() const { return after_.size(); }
  std::size_t columns() const { return before_.size(); }
  double at(std::size_t row, std::size_t t) const {
    return after_[row] - before_[before_.size() - 1 - t];
  }

  // For each row, how many of its entries are below `pivot` (or at most `pivot`, when
  // `inclusive`). Each row holds no more than the one above it, so one sweep does.
  std::vector<std::size_t> counts(double pivot, bool inclusive) const {
    std::vector<std::size_t> below(rows());
    std::size_t t = columns();
    for (std::size_t row = 0; row < rows(); ++row) {
      while (t > 0 && (inclusive ? at(row, t - 1) > pivot : at(row, t - 1) >= pivot)) --t;
      below[row] = t;
    }
    return below;
  }

 private:
  const std::vector<double>& before_;
  const std::vector<double>& after_;
};

std::uint64_t sum(const std::vector<std::size_t>& counts) {
  std::uint64_t total = 0;
  for (const std::size_t count : counts) total += count;
  return total;
}

// The weighted median of the middles of the rows' windows of candidates, each weighted by its
// window's size: at least a quarter of the candidates lie at or below it, and a quarter at or
// above, so every step of the selection drops a quarter of them at least.
double pivot_of(const Differences& d, const std::vector<std::size_t>& from,
                const std::vector<std::size_t>& to) {
  std::vector<std::pair<double, std::size_t>> middles;
  std::uint64_t candidates = 0;
  for (std::size_t row = 0; row < d.rows(); ++row) {
    if (from[row] >= to[row]) continue;
    middles.emplace_back(d.at(row, from[row] + (to[row] - from[row] - 1) / 2), to[row] - from[row]);
    candidates += to[row] - from[row];
  }
  std::sort(middles.begin(), middles.end());
  std::uint64_t weight = 0;
  for (const auto& [value, size] : middles) {
    weight += size;
    if (2 * weight >= candidates) return value;
  }
  return middles.back().first;
}

// The sum of t^3 - t over the groups of t equal values of both sorted samples together.
double tie_term(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> all(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), all.begin());
  double ties = 0;
  for (std::size_t from = 0; from < all.size();) {
    std::size_t to = from;
    while (to < all.size() && all[to] == all[from]) ++to;
    const auto t = static_cast<double>(to - from);
    ties += t * t * t - t;
    from = to;
  }
  return ties;
}

// C: how many of the smallest (and of the largest) differences the interval leaves out, plus
// one; nullopt when even the smallest difference is too likely to lie above the shift.
std::optional<std::uint64_t> interval_rank(std::size_t m, std::size_t n, double ties, bool exact) {
  const double tail = test_level() / 2;
  if (exact) {
    // The largest C with P(U <= C - 1) <= tail; cdf[u] is P(U <= u).
    const std::vector<double> cdf = rank_sum_cdf(m, n);
    std::uint64_t c = 0;
    while (c < cdf.size() && cdf[c] <= tail) ++c;
    if (c == 0) return std::nullopt;
    return c;
  }
  const double pairs = static_cast<double>(m) * static_cast<double>(n);
  const double c =
      std::floor(pairs / 2 + 0.5 - confidence.z() * std::sqrt(rank_sum_variance(m, n, ties)));
  if (c < 1) return std::nullopt;
  return static_cast<std::uint64_t>(c);
}

}  // namespace

double kth_difference(const std::vector<double>& before_sorted,
                      const std::vector<double>& after_sorted, std::uint64_t k) {
  const Differences d(before_sorted, after_sorted);
  // Row by row, the entries [from, to) that may still be the k-th smallest.
  std::vector<std::size_t> from(d.rows(), 0);
  std::vector<std::size_t> to(d.rows(), d.columns());
  for (;;) {
    const double pivot = pivot_of(d, from, to);
    const std::vector<std::size_t> below = d.counts(pivot, false);
    const std::vector<std::size_t> at_most = d.counts(pivot, true);
    if (sum(below) < k && k <= sum(at_most)) return pivot;
    const bool lower = k <= sum(below);  // the k-th lies below the pivot
    for (std::size_t row = 0; row < d.rows(); ++row) {
      if (lower) {
        to[row] = std::min(to[row], below[row]);
      } else {
        from[row] = std::max(from[row], at_most[row]);
      }
    }
  }
}

LocationShift hodges_lehmann(std::vector<double> before, std::vector<double> after) {
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  const std::uint64_t pairs = static_cast<std::uint64_t>(before.size()) * after.size();
  const auto kth = [&](std::uint64_t k) { return kth_difference(before, after, k); };
  LocationShift shift;
  shift.estimate = pairs % 2 == 1 ? kth(pairs / 2 + 1) : (kth(pairs / 2) + kth(pairs / 2 + 1)) / 2;
  const double ties = tie_term(before, after);
  shift.exact = rank_sum_exact(before.size(), after.size(), ties);
  if (const auto c = interval_rank(before.size(), after.size(), ties, shift.exact)) {
    shift.interval = ShiftInterval{kth(*c), kth(pairs + 1 - *c)};
  }
  return shift;
}

}  // namespace soak
