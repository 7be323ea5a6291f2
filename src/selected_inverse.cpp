// Band order, banded Cholesky factor and Takahashi's recurrence for the exact
// variances of the centred log-strengths (see selected_inverse.h). The band
// is stored by rows: row i holds columns i - b .. i, so the sums of both
// recurrences run over contiguous stretches of a row.
#include "selected_inverse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quorvane {
namespace {

// Memory and time the band route may take: two bands of K (b + 1) doubles,
// and about K b^2 multiply-adds for the factor and as many again for the
// recurrence, done on one thread. The stochastic estimate it replaces costs
// some 32 probes of some 30 conjugate-gradient steps, about 1000 passes over
// the pairs: the band is taken when it costs no more.
constexpr double band_values_limit = 1.25e8;  // 2 GB for both bands
constexpr double band_work_limit = 2e10;
constexpr double band_passes = 1000;

// Breadth-first levels from `root` within the unvisited items; returns the
// items in the order reached, neighbours taken by increasing degree. Every
// order puts the n items within distance r of the root within r b places of
// it, b its band, so b >= (n - 1) / (2 r): once the levels reached so far show
// a band above `band_above`, the search stops there, its last item of the
// deepest level reached.
std::vector<std::uint32_t> breadth_first(const Information& M, std::uint32_t root, std::vector<char>& seen,
                                         std::vector<std::uint32_t>& level, const std::vector<std::uint32_t>& degree,
                                         bool keep_marks,
                                         double band_above = std::numeric_limits<double>::infinity()) {
  std::vector<std::uint32_t> reached{root}, next;
  seen[root] = 1;
  level[root] = 0;
  std::uint32_t depth = 0;
  for (std::size_t head = 0; head < reached.size(); ++head) {
    const std::uint32_t i = reached[head];
    // at the first item of a level, every item of that level has been reached
    if (level[i] > depth) {
      depth = level[i];
      if ((double(reached.size()) - 1) / (2.0 * depth) > band_above) break;
    }
    next.clear();
    for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) {
      const std::uint32_t j = M.partner[k];
      if (!seen[j]) {
        seen[j] = 1;
        level[j] = level[i] + 1;
        next.push_back(j);
      }
    }
    std::sort(next.begin(), next.end(), [&](std::uint32_t a, std::uint32_t b) {
      return degree[a] != degree[b] ? degree[a] < degree[b] : a < b;
    });
    reached.insert(reached.end(), next.begin(), next.end());
  }
  if (!keep_marks)
    for (std::uint32_t i : reached) seen[i] = 0;
  return reached;
}

}  // namespace

std::size_t affordable_bandwidth(const Information& M) {
  const double K = std::max<double>(M.K, 1), entries = double(M.partner.size());
  const double by_memory = band_values_limit / K - 1;
  const double by_work = std::sqrt(std::min(band_work_limit, band_passes * (entries + K)) / K);
  return std::size_t(std::max(0.0, std::min(by_memory, by_work)));
}

BandOrder band_order(const Information& M) {
  const std::uint32_t K = M.K;
  BandOrder band;
  const std::size_t affordable = affordable_bandwidth(M);
  band.order.reserve(K);
  std::vector<std::uint32_t> degree(K), level(K, 0);
  for (std::uint32_t i = 0; i < K; ++i) degree[i] = std::uint32_t(M.start[i + 1] - M.start[i]);
  std::vector<char> seen(K, 0);
  for (std::uint32_t first = 0; first < K; ++first) {
    if (seen[first]) continue;
    // a pseudo-peripheral root: from an item of the deepest level, of least
    // degree, while that deepens the levels
    std::uint32_t root = first;
    std::uint32_t depth = 0;
    for (int pass = 0; pass < 8; ++pass) {
      const std::vector<std::uint32_t> reached = breadth_first(M, root, seen, level, degree, false, double(affordable));
      const std::uint32_t deepest = level[reached.back()];
      // Any order of n connected items whose diameter is at most twice this
      // depth has a band of at least (n - 1) / (2 depth): an expander is
      // recognised from its first levels, and left to the estimate.
      const double least = (double(reached.size()) - 1) / std::max(1.0, 2.0 * deepest);
      if (least > double(affordable)) {
        band.order.clear();
        band.bandwidth = std::size_t(std::ceil(least));
        return band;
      }
      if (pass > 0 && deepest <= depth) break;
      depth = deepest;
      std::uint32_t best = reached.back();
      for (auto it = reached.rbegin(); it != reached.rend() && level[*it] == deepest; ++it)
        if (degree[*it] < degree[best]) best = *it;
      root = best;
    }
    const std::vector<std::uint32_t> part = breadth_first(M, root, seen, level, degree, true);
    band.order.insert(band.order.end(), part.rbegin(), part.rend());
    // partners listed one way only (a matrix that is not symmetric) may leave
    // `first` unreached from the root: it starts a part of its own
    if (!seen[first]) {
      const std::vector<std::uint32_t> rest = breadth_first(M, first, seen, level, degree, true);
      band.order.insert(band.order.end(), rest.rbegin(), rest.rend());
    }
  }
  std::vector<std::uint32_t> position(K);
  for (std::uint32_t p = 0; p < K; ++p) position[band.order[p]] = p;
  for (std::uint32_t i = 0; i < K; ++i)
    for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) {
      const std::uint32_t a = position[i], b = position[M.partner[k]];
      band.bandwidth = std::max<std::size_t>(band.bandwidth, a > b ? a - b : b - a);
    }
  return band;
}

bool band_affordable(const Information& M, const BandOrder& band) {
  return band.order.size() == M.K && band.bandwidth <= affordable_bandwidth(M);
}

// The Cholesky factor G of M in band order (the last item grounded when M is
// singular), rows of `width` values; false when M is not positive definite.
bool band_factor(const Information& M, const BandOrder& band, std::vector<double>& G) {
  const std::size_t K = M.K;
  const std::size_t n = M.singular ? K - 1 : K;
  const std::size_t b = band.bandwidth, width = b + 1;
  std::vector<std::uint32_t> position(K);
  for (std::size_t p = 0; p < K; ++p) position[band.order[p]] = std::uint32_t(p);
  // A in the band, by rows: A(i, k) at G[i * width + (k + b - i)], k in [i - b, i]
  G.assign(n * width, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t item = band.order[p];
    G[p * width + b] = M.diagonal[item];
    for (std::size_t k = M.start[item]; k < M.start[item + 1]; ++k) {
      const std::size_t q = position[M.partner[k]];
      if (q < p) G[p * width + (q + b - p)] -= M.weight[k];
    }
  }
  // Cholesky A = G G' in place, row by row
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= b ? i - b : 0;
    double* row_i = &G[i * width];
    for (std::size_t j = lo; j <= i; ++j) {
      const std::size_t from = std::max(lo, j >= b ? j - b : 0);
      const double* row_j = &G[j * width];
      double s = row_i[j + b - i];
      for (std::size_t k = from; k < j; ++k) s -= row_i[k + b - i] * row_j[k + b - j];
      if (j < i) {
        row_i[j + b - i] = s / row_j[b];
      } else {
        if (!(s > 0) || !std::isfinite(s)) return false;
        row_i[b] = std::sqrt(s);
      }
    }
  }
  return true;
}

bool banded_centred_variances(const Information& M, const BandOrder& band, arma::vec& variance) {
  const std::size_t K = M.K;
  variance.zeros(K);
  if (K == 0) return true;
  const std::size_t n = M.singular ? K - 1 : K;
  const std::size_t b = band.bandwidth, width = b + 1;
  std::vector<double> G;
  if (!band_factor(M, band, G)) return false;
  const auto at = [&](std::vector<double>& X, std::size_t i, std::size_t k) -> double& {
    return X[i * width + (k + b - i)];
  };
  // Takahashi: Z = A^-1 in the band, column j from the last, from
  //   Z_ij G_jj + sum_{k > j} Z_ik G_kj = [i == j] / G_jj   (i >= j)
  std::vector<double> Z(n * width, 0.0), g(b);
  const auto z = [&](std::size_t i, std::size_t k) { return i >= k ? at(Z, i, k) : at(Z, k, i); };
  for (std::size_t j = n; j-- > 0;) {
    const std::size_t last = std::min(n - 1, j + b);
    for (std::size_t k = j + 1; k <= last; ++k) g[k - j - 1] = at(G, k, j);
    const double pivot = at(G, j, j);
    for (std::size_t i = last; i > j; --i) {
      double s = 0;
      for (std::size_t k = j + 1; k <= last; ++k) s += z(i, k) * g[k - j - 1];
      at(Z, i, j) = -s / pivot;
    }
    double s = 0;
    for (std::size_t k = j + 1; k <= last; ++k) s += at(Z, k, j) * g[k - j - 1];
    at(Z, j, j) = (1 / pivot - s) / pivot;
  }
  // x = A^-1 1 by the factor, for the centring: diag(C Z C)_i = Z_ii - 2 x_i / K + 1'x / K^2
  std::vector<double> x(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = x[i];
    for (std::size_t k = (i >= b ? i - b : 0); k < i; ++k) s -= at(G, i, k) * x[k];
    x[i] = s / at(G, i, i);
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = x[i];
    for (std::size_t k = i + 1; k <= std::min(n - 1, i + b); ++k) s -= at(G, k, i) * x[k];
    x[i] = s / at(G, i, i);
  }
  const double total = std::accumulate(x.begin(), x.end(), 0.0);
  const double Kd = double(K);
  for (std::size_t p = 0; p < K; ++p) {
    const double z_pp = p < n ? at(Z, p, p) : 0.0, x_p = p < n ? x[p] : 0.0;
    variance[band.order[p]] = z_pp - 2 * x_p / Kd + total / (Kd * Kd);
  }
  return true;
}

bool banded_contrast_variances(const Information& M, const BandOrder& band, const std::vector<std::uint32_t>& first,
                                const std::vector<std::uint32_t>& second, arma::vec& variance) {
  const std::size_t K = M.K;
  variance.zeros(first.size());
  if (K == 0) return true;
  const std::size_t n = M.singular ? K - 1 : K;
  const std::size_t b = band.bandwidth, width = b + 1;
  std::vector<double> G;
  if (!band_factor(M, band, G)) return false;
  std::vector<std::uint32_t> position(K);
  for (std::size_t p = 0; p < K; ++p) position[band.order[p]] = std::uint32_t(p);
  // a'A^-1 a = |G^-1 a|^2, the forward substitution from a's first entry in
  // band order (the grounded item's entry dropped: a sums to zero)
  std::vector<double> y(n);
  for (std::size_t c = 0; c < first.size(); ++c) {
    if (first[c] == second[c]) continue;
    const std::size_t p = position[first[c]], q = position[second[c]];
    const std::size_t from = std::min(p, q);
    if (from >= n) continue;
    std::fill(y.begin() + from, y.end(), 0.0);
    if (p < n) y[p] += 1;
    if (q < n) y[q] -= 1;
    double total = 0;
    for (std::size_t i = from; i < n; ++i) {
      double s = y[i];
      for (std::size_t k = std::max(from, i >= b ? i - b : 0); k < i; ++k) s -= G[i * width + (k + b - i)] * y[k];
      y[i] = s / G[i * width + b];
      total += y[i] * y[i];
    }
    variance[c] = total;
  }
  return true;
}

}  // namespace quorvane
