#include "compare_stats.hpp"

#include <algorithm>
#include <cmath>

namespace soak {
namespace {

// The midranks of `values` (1 for the smallest; tied values share the mean of their ranks),
// and the sum of t^3 - t over the groups of t tied values.
struct Ranks {
  std::vector<double> rank;
  double ties = 0;
};

Ranks ranks_of(const std::vector<double>& values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  Ranks ranks;
  ranks.rank.resize(values.size());
  for (std::size_t from = 0; from < order.size();) {
    std::size_t to = from;
    while (to < order.size() && values[order[to]] == values[order[from]]) ++to;
    const double midrank = static_cast<double>(from + 1 + to) / 2;
    for (std::size_t i = from; i < to; ++i) ranks.rank[order[i]] = midrank;
    const auto t = static_cast<double>(to - from);
    ranks.ties += t * t * t - t;
    from = to;
  }
  return ranks;
}

}  // namespace

std::vector<double> rank_sum_cdf(std::size_t m, std::size_t n) {
  // Built up one value at a time: with i values of the first sample and j of the second, the
  // largest is the first's with chance i / (i + j), and then it is larger than all j of the
  // second; that is f(i, j)[u] = i / (i + j) * f(i - 1, j)[u - j] + j / (i + j) * f(i, j - 1)[u].
  // row[j] is f(i, j) for the current i, a distribution over 0 .. i * j.
  std::vector<std::vector<double>> row(n + 1, std::vector<double>{1.0});  // i = 0: U = 0
  for (std::size_t i = 1; i <= m; ++i) {
    std::vector<std::vector<double>> next(n + 1);
    next[0] = {1.0};  // j = 0: U = 0
    for (std::size_t j = 1; j <= n; ++j) {
      const double first_largest = static_cast<double>(i) / static_cast<double>(i + j);
      std::vector<double>& f = next[j];
      f.assign(i * j + 1, 0.0);
      for (std::size_t v = 0; v < row[j].size(); ++v) f[v + j] += first_largest * row[j][v];
      for (std::size_t v = 0; v < next[j - 1].size(); ++v) {
        f[v] += (1 - first_largest) * next[j - 1][v];
      }
    }
    row = std::move(next);
  }
  std::vector<double> cdf = std::move(row[n]);
  for (std::size_t v = 1; v < cdf.size(); ++v) cdf[v] += cdf[v - 1];
  return cdf;
}

bool rank_sum_exact(std::size_t m, std::size_t n, double ties) {
  return m < exact_rank_sum_below && n < exact_rank_sum_below && ties == 0;
}

double rank_sum_variance(std::size_t m, std::size_t n, double ties) {
  const auto dm = static_cast<double>(m);
  const auto dn = static_cast<double>(n);
  const double total = dm + dn;
  return dm * dn / 12 * ((total + 1) - ties / (total * (total - 1)));
}

ShareDifference share_difference(const Proportion& before_proportion,
                                 const Proportion& after_proportion) {
  const double before = before_proportion.share;
  const double after = after_proportion.share;
  const Interval& b = before_proportion.interval;
  const Interval& a = after_proportion.interval;
  const double diff = after - before;
  return {diff, diff - std::hypot(after - a.low, b.high - before),
          diff + std::hypot(a.high - after, before - b.low)};
}

Shift shift_of(const ShareDifference& difference) {
  if (difference.high < 0) return Shift::down;
  if (difference.low > 0) return Shift::up;
  return Shift::none;
}

std::optional<double> runs_to_show(double before, double after) {
  if (before == after) return std::nullopt;
  const double mean = (before + after) / 2;
  const double root = confidence.z() * std::sqrt(2 * mean * (1 - mean)) +
                      power.z() * std::sqrt(before * (1 - before) + after * (1 - after));
  const double change = before - after;
  return std::ceil(root * root / (change * change));
}

RankSum rank_sum_test(const std::vector<double>& first, const std::vector<double>& second) {
  const std::size_t m = first.size();
  const std::size_t n = second.size();
  RankSum result;
  if (m == 0 || n == 0) return result;
  std::vector<double> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const Ranks ranks = ranks_of(all);
  double first_ranks = 0;
  for (std::size_t i = 0; i < m; ++i) first_ranks += ranks.rank[i];
  const auto dm = static_cast<double>(m);
  const auto dn = static_cast<double>(n);
  result.u = first_ranks - dm * (dm + 1) / 2;
  const double mean = dm * dn / 2;
  if (rank_sum_exact(m, n, ranks.ties)) {
    result.exact = true;
    // U is symmetric about its mean: the smaller tail is that of the nearer end.
    const double nearer = std::min(result.u, dm * dn - result.u);
    result.p = std::min(1.0, 2 * rank_sum_cdf(m, n)[static_cast<std::size_t>(nearer)]);
    return result;
  }
  const double variance = rank_sum_variance(m, n, ranks.ties);
  if (variance <= 0) return result;  // every value the same
  const double z = std::max(0.0, std::abs(result.u - mean) - 0.5) / std::sqrt(variance);
  result.p = std::min(1.0, std::erfc(z / std::sqrt(2.0)));
  return result;
}

}  // namespace soak
