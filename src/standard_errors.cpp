// Covariances of the centred log-strengths, C M^+ C, from the sparse information
// M: conjugate-gradient solves with several right-hand sides at once (one pass
// over the pairs serves them all), and a stochastic estimate of the diagonal for
// standard errors of every item. Vectors of several right-hand sides are held as
// matrices with one column per item, so an item's values for all of them are
// contiguous. Every pass is a gather by item (item i reads its own row and
// writes only its own column) and every sum over items is taken in fixed blocks,
// so results are identical for any number of threads.
#include "standard_errors.h"

#include "selected_inverse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quorvane {

namespace {

constexpr std::size_t items_per_block = 4096;  // fixed blocks of the sums over items
constexpr arma::uword solve_batch = 16;        // right-hand sides solved together
constexpr arma::uword probe_batch = 8;         // probes solved together
constexpr std::size_t max_exact_items = 64;     // most items an estimate finishes by exact solves
constexpr std::size_t max_exact_items_at_cap = 256;  // and when more probes would not do
constexpr arma::uword max_deflation = 128;     // most rows of the deflation basis
constexpr arma::uword deflation_entries = arma::uword(1) << 23;  // and at most this many values in it

int thread_count(int threads) {
#ifdef _OPENMP
  return threads > 0 ? threads : omp_get_num_procs();
#else
  (void)threads;
  return 1;
#endif
}

// out = M X = D X - A X, or with `adjacency` out = A X (A the off-diagonal
// weights w_ij, D the diagonal).
// The product for `rows` rows, known when compiled (the batches of probes and
// of solves) so that each item's sums stay in registers, or any (rows = 0).
template <arma::uword rows>
void weighted_times_of(const Information& M, const arma::mat& X, arma::mat& out, int threads, bool adjacency) {
  const arma::uword m = rows > 0 ? rows : X.n_rows;
  const std::int64_t K = M.K;
  const std::size_t entries = M.partner.size();
  const double sign = adjacency ? 1.0 : -1.0;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < K; ++i) {
    double sum[rows > 0 ? rows : 1];
    double* o = rows > 0 ? sum : out.colptr(i);
    const double* x = X.colptr(i);
    const double d = M.diagonal[i];
    for (arma::uword c = 0; c < m; ++c) o[c] = adjacency ? 0.0 : d * x[c];
    for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) {
      // m values a partner: the column's first and last are asked for
      if (k + gather_ahead < entries) {
        const double* ahead = X.colptr(M.partner[k + gather_ahead]);
        prefetch_for_read(ahead);
        prefetch_for_read(ahead + (m - 1));
      }
      const double w = sign * M.weight[k];
      const double* y = X.colptr(M.partner[k]);
      for (arma::uword c = 0; c < m; ++c) o[c] += w * y[c];
    }
    if (rows > 0) std::copy(sum, sum + m, out.colptr(i));
  }
}

void weighted_times(const Information& M, const arma::mat& X, arma::mat& out, int threads, bool adjacency) {
  switch (X.n_rows) {
    case probe_batch: return weighted_times_of<probe_batch>(M, X, out, threads, adjacency);
    case solve_batch: return weighted_times_of<solve_batch>(M, X, out, threads, adjacency);
    default: return weighted_times_of<0>(M, X, out, threads, adjacency);
  }
}

// Row by row sums over items of term(i, c), in fixed blocks of items; A gives
// the shape (rows, items).
template <class Term>
void blocked_row_sums(const arma::mat& A, arma::vec& out, arma::mat& partial, int threads, Term term) {
  const arma::uword m = A.n_rows;
  const std::int64_t K = A.n_cols;
  const std::int64_t blocks = partial.n_cols;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t blk = 0; blk < blocks; ++blk) {
    double* s = partial.colptr(blk);
    for (arma::uword c = 0; c < m; ++c) s[c] = 0;
    const std::int64_t end = std::min<std::int64_t>(K, (blk + 1) * items_per_block);
    for (std::int64_t i = blk * items_per_block; i < end; ++i)
      for (arma::uword c = 0; c < m; ++c) s[c] += term(i, c);
  }
  out.zeros(m);
  for (std::int64_t blk = 0; blk < blocks; ++blk) out += partial.col(blk);
}

// Row by row sums over items of A % B (B null: of A).
void row_sums(const arma::mat& A, const arma::mat* B, arma::vec& out, arma::mat& partial, int threads) {
  const double* a = A.memptr();
  const arma::uword m = A.n_rows;
  if (B) {
    const double* b = B->memptr();
    blocked_row_sums(A, out, partial, threads,
                     [&](std::int64_t i, arma::uword c) { return a[i * m + c] * b[i * m + c]; });
  } else {
    blocked_row_sums(A, out, partial, threads, [&](std::int64_t i, arma::uword c) { return a[i * m + c]; });
  }
}

// Row by row sums over items of A(c, i)^2 w_i.
void weighted_squares(const arma::mat& A, const double* w, arma::vec& out, arma::mat& partial, int threads) {
  const double* a = A.memptr();
  const arma::uword m = A.n_rows;
  blocked_row_sums(A, out, partial, threads, [&](std::int64_t i, arma::uword c) {
    const double x = a[i * m + c];
    return x * x * w[i];
  });
}

arma::uword block_count(arma::uword K) { return (K + items_per_block - 1) / items_per_block; }

// Subtracts from every row its mean over items: X <- X C.
void centre(arma::mat& X, arma::vec& sums, arma::mat& partial, int threads) {
  row_sums(X, nullptr, sums, partial, threads);
  sums /= static_cast<double>(X.n_cols);
  const arma::uword m = X.n_rows;
  const std::int64_t K = X.n_cols;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < K; ++i) {
    double* x = X.colptr(i);
    for (arma::uword c = 0; c < m; ++c) x[c] -= sums[c];
  }
}

// Work space of the conjugate-gradient solves, allocated once per fit size.
// Only z starts as zeros (the cycle leaves a finished row's as it is); the
// others are written whole before they are read, and left to the threads that
// write them to touch first.
struct SolverSpace {
  arma::mat r, z, p, q, partial;
  arma::vec rz, rz_next, pq, rr, b_norm, alpha, beta, inverse_diagonal, row_in, row_out;
  std::vector<char> active;
  int active_rows = 0;
  SolverSpace(const Information& M, arma::uword m)
      : r(m, M.K, arma::fill::none), z(m, M.K, arma::fill::zeros), p(m, M.K, arma::fill::none),
        q(m, M.K, arma::fill::none), partial(m, block_count(M.K)), active(m) {
    inverse_diagonal = M.diagonal;
    inverse_diagonal.transform([](double d) { return d > 0 ? 1 / d : 0.0; });
  }
};

// Jacobi first, as in the fits: enough on graphs that are expanders. A solve
// that needs more steps than this (to the tighter tolerances of covariances)
// marks a graph of poor expansion, and the multilevel preconditioner serves
// every solve from then on.
constexpr int information_jacobi_steps = 100;

// z = P^-1 r row by row: Jacobi, or the multilevel cycle on each row in turn.
void precondition_rows(const Information& M, SolverSpace& ws, int threads, bool multilevel) {
  const arma::uword m = ws.r.n_rows;
  const std::int64_t K = M.K;
  if (!multilevel) {
    const double* inv_d = ws.inverse_diagonal.memptr();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K; ++i)
      for (arma::uword c = 0; c < m; ++c) ws.z(c, i) = ws.r(c, i) * inv_d[i];
    return;
  }
  ws.row_in.set_size(K);
  ws.row_out.set_size(K);
  for (arma::uword c = 0; c < m; ++c) {
    if (!ws.active[c]) continue;
    for (std::int64_t i = 0; i < K; ++i) ws.row_in[i] = ws.r(c, i);
    M.multilevel->apply(ws.row_in.memptr(), ws.row_out.memptr());
    for (std::int64_t i = 0; i < K; ++i) ws.z(c, i) = ws.row_out[i];
  }
}

// Conjugate gradients on M X = B row by row from X as it is, at most max_steps.
int conjugate_gradient_rows(const Information& M, const arma::mat& B, arma::mat& X, SolverSpace& ws,
                            double tolerance, int max_steps, int threads, const ProgressCallback& progress,
                            bool warm, bool multilevel) {
  const arma::uword m = B.n_rows;
  const std::int64_t K = M.K;
  if (warm) {
    weighted_times(M, X, ws.q, threads, false);
    ws.r = B - ws.q;
  } else {
    ws.r = B;
  }
  // residuals measured with each row on the scale of its own counts, D^-1/2 r,
  // so that rows of large counts do not hide the error of weakly measured items
  const double* inv_d = ws.inverse_diagonal.memptr();
  weighted_squares(B, inv_d, ws.b_norm, ws.partial, threads);
  ws.b_norm = arma::sqrt(ws.b_norm);
  weighted_squares(ws.r, inv_d, ws.rr, ws.partial, threads);
  ws.active_rows = 0;
  for (arma::uword c = 0; c < m; ++c)
    ws.active_rows += ws.active[c] = ws.b_norm[c] > 0 && std::sqrt(ws.rr[c]) > tolerance * ws.b_norm[c];
  precondition_rows(M, ws, threads, multilevel);
  ws.p = ws.z;
  row_sums(ws.r, &ws.z, ws.rz, ws.partial, threads);
  ws.alpha.zeros(m);
  ws.beta.zeros(m);
  const double pair_visits = static_cast<double>(M.weight.size()) * m;
  int steps = 0;
  while (ws.active_rows > 0 && steps < max_steps) {
    ++steps;
    weighted_times(M, ws.p, ws.q, threads, false);
    row_sums(ws.p, &ws.q, ws.pq, ws.partial, threads);
    for (arma::uword c = 0; c < m; ++c) ws.alpha[c] = ws.active[c] && ws.pq[c] > 0 ? ws.rz[c] / ws.pq[c] : 0;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K; ++i) {
      double* x = X.colptr(i);
      double* r = ws.r.colptr(i);
      const double* p = ws.p.colptr(i);
      const double* q = ws.q.colptr(i);
      for (arma::uword c = 0; c < m; ++c) {
        x[c] += ws.alpha[c] * p[c];
        r[c] -= ws.alpha[c] * q[c];
      }
    }
    weighted_squares(ws.r, inv_d, ws.rr, ws.partial, threads);
    for (arma::uword c = 0; c < m; ++c)
      if (ws.active[c] && (std::sqrt(ws.rr[c]) <= tolerance * ws.b_norm[c] || !(ws.pq[c] > 0))) {
        ws.active[c] = 0;
        --ws.active_rows;
      }
    if (ws.active_rows == 0) break;
    precondition_rows(M, ws, threads, multilevel);
    row_sums(ws.r, &ws.z, ws.rz_next, ws.partial, threads);
    for (arma::uword c = 0; c < m; ++c) ws.beta[c] = ws.active[c] && ws.rz[c] > 0 ? ws.rz_next[c] / ws.rz[c] : 0;
    ws.rz = ws.rz_next;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K; ++i) {
      double* p = ws.p.colptr(i);
      const double* z = ws.z.colptr(i);
      for (arma::uword c = 0; c < m; ++c) p[c] = z[c] + ws.beta[c] * p[c];
    }
    if (progress) progress(pair_visits);
  }
  return steps;
}

// Solves M X = B row by row (each row a right-hand side over the items), all
// rows in one pass over the pairs; a row stops when its residual is below
// tolerance * |b|. Preconditioned by M's diagonal until a solve needs many
// steps, by the multilevel cycle from then on (restarted from the solution so
// far). B's rows must sum to zero when M is singular. From X = 0, or from X as
// it is when `from_X` (a start near the solution). Returns the steps taken.
int solve_rows(const Information& M, const arma::mat& B, arma::mat& X, SolverSpace& ws, const SolveSettings& settings,
               const ProgressCallback& progress, bool from_X = false) {
  const int threads = thread_count(settings.threads);
  if (!from_X) X.zeros(B.n_rows, M.K);
  const bool built = bool(M.multilevel);
  const int first_cap = built ? settings.max_steps : std::min(information_jacobi_steps, settings.max_steps);
  int steps = conjugate_gradient_rows(M, B, X, ws, settings.tolerance, first_cap, threads, progress, from_X, built);
  if (!built && ws.active_rows > 0 && steps < settings.max_steps) {
    PreconditionerSettings levels;
    levels.threads = threads;
    M.multilevel.reset(new Preconditioner(M.K, M.start.data(), M.partner.data(), M.total.data(), levels));
    M.multilevel->update(M.weight.data(), M.shift.memptr());
    steps += conjugate_gradient_rows(M, B, X, ws, settings.tolerance, settings.max_steps - steps, threads, progress,
                                     true, true);
  }
  // The cycle keeps its weights in single precision: where counts differ by
  // 10^8 and more its recurrence can drift from the true residual and stop
  // short. Checked against the true residual (whose floor from rounding may
  // lie a little above a tight tolerance); where it fell far short, Jacobi's
  // conjugate gradients, in double, solve again from the start.
  if (M.multilevel) {
    conjugate_gradient_rows(M, B, X, ws, 100 * settings.tolerance, 0, threads, progress, true, false);
    if (ws.active_rows > 0 && steps < settings.max_steps) {
      X.zeros();
      steps += conjugate_gradient_rows(M, B, X, ws, settings.tolerance, settings.max_steps - steps, threads, progress,
                                       false, false);
    }
  }
  return steps;
}

// The series Q = sum_m (D^-1 A)^m D^-1, m < terms, serves as the control
// variate: a truncated expansion of M^-1 whose diagonal is computed exactly.
// Five terms need each item's two-step neighbourhood, sum_j deg(j)^2 pair
// visits in all: used when that is at most two_step_budget times the pairs
// (not around hubs, whose neighbours would each visit all the hub's pairs);
// otherwise three terms, whose diagonal needs one visit of each pair.
constexpr int long_series = 5, short_series = 3;
constexpr double two_step_budget = 64;

int series_length(const Information& M) {
  double two_step = 0;
  for (std::uint32_t j = 0; j < M.K; ++j) {
    const double degree = static_cast<double>(M.start[j + 1] - M.start[j]);
    two_step += degree * degree;
  }
  return two_step <= two_step_budget * std::max<double>(M.weight.size(), 1) ? long_series : short_series;
}

// out = Q V, row by row; term and next are work space.
void series_times(const Information& M, const arma::vec& inv_d, int terms, const arma::mat& V, arma::mat& out,
                  arma::mat& term, arma::mat& next, int threads) {
  const arma::uword m = V.n_rows;
  const std::int64_t K = M.K;
  term.set_size(m, K);
  next.set_size(m, K);
  out.set_size(m, K);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < K; ++i)
    for (arma::uword c = 0; c < m; ++c) out(c, i) = term(c, i) = V(c, i) * inv_d[i];
  for (int power = 1; power < terms; ++power) {
    weighted_times(M, term, next, threads, true);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K; ++i)
      for (arma::uword c = 0; c < m; ++c) out(c, i) += next(c, i) *= inv_d[i];
    std::swap(term, next);
  }
}

// diag(Q): with S = D^-1/2 A D^-1/2, (D^-1 A)^m D^-1 = D^-1/2 S^m D^-1/2, so
// Q_ii = (1 + |S e_i|^2 + v'S v + |S v|^2) / d_i with v = S e_i (S has no
// diagonal), or (1 + |S e_i|^2) / d_i for three terms. S's entries are formed
// once, so that the two-step scatter reads one item's value at random, not
// three. Each thread scatters S v into its own work space, allocated before
// the parallel region: u, reset through the list of the entries it touched.
// S's entries are positive, so an entry is new to the list while it is 0
// (one that underflows to 0 may be listed twice, and its second listing adds
// 0).
arma::vec series_diagonal(const Information& M, const arma::vec& inv_d, int terms, int threads) {
  const std::int64_t K = M.K;
  const arma::vec root = arma::sqrt(inv_d);
  arma::vec diagonal(K);
  if (terms == short_series) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K; ++i) {
      double s2 = 0;
      for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) {
        const double s_ij = M.weight[k] * root[i] * root[M.partner[k]];
        s2 += s_ij * s_ij;
      }
      diagonal[i] = inv_d[i] * (1 + s2);
    }
    return diagonal;
  }
  // (written whole by the threads below, so not zeroed first)
  const std::unique_ptr<double[]> S(new double[M.partner.size()]);
  // the most entries one item's two steps visit: its neighbours' degrees, summed
  std::size_t reach = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(max : reach)
  for (std::int64_t i = 0; i < K; ++i) {
    std::size_t visits = 0;
    for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) {
      const std::uint32_t j = M.partner[k];
      S[k] = M.weight[k] * root[i] * root[j];
      visits += M.start[j + 1] - M.start[j];
    }
    reach = std::max(reach, visits);
  }
  const int workers = std::max(threads, 1);
  std::vector<std::vector<double>> u_of(workers, std::vector<double>(K, 0.0));
  std::vector<std::vector<std::uint32_t>> touched_of(workers, std::vector<std::uint32_t>(reach));
#pragma omp parallel num_threads(workers)
  {
#ifdef _OPENMP
    const int me = omp_get_thread_num();
#else
    const int me = 0;
#endif
    double* u = u_of[me].data();
    std::uint32_t* touched = touched_of[me].data();
#pragma omp for schedule(dynamic, 256)
    for (std::int64_t i = 0; i < K; ++i) {
      std::size_t count = 0;
      double s2 = 0, s3 = 0, s4 = 0;
      const std::size_t first = M.start[i], last = M.start[i + 1];
      for (std::size_t k = first; k < last; ++k) {
        const std::uint32_t j = M.partner[k];
        // the neighbours' rows, each at a random place, asked for ahead: the
        // row's bounds four neighbours on, its entries two on
        if (k + 4 < last) prefetch_for_read(&M.start[M.partner[k + 4]]);
        if (k + 2 < last) {
          const std::size_t ahead = M.start[M.partner[k + 2]];
          prefetch_for_read(M.partner.data() + ahead);
          prefetch_for_read(S.get() + ahead);
          prefetch_for_read(S.get() + ahead + 8);
        }
        const double s_ij = S[k];
        s2 += s_ij * s_ij;
        for (std::size_t l = M.start[j]; l < M.start[j + 1]; ++l) {
          const std::uint32_t h = M.partner[l];
          if (u[h] == 0) touched[count++] = h;
          u[h] += s_ij * S[l];
        }
      }
      for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) s3 += S[k] * u[M.partner[k]];
      for (std::size_t t = 0; t < count; ++t) {
        s4 += u[touched[t]] * u[touched[t]];
        u[touched[t]] = 0;
      }
      diagonal[i] = inv_d[i] * (1 + s2 + s3 + s4);
    }
  }
  return diagonal;
}

// One Rademacher sign from (seed, probe, item), by the splitmix64 finaliser.
double probe_sign(std::uint64_t seed, std::uint64_t probe, std::uint64_t item) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + probe * 0xD1B54A32D192ED03ULL + item * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return (x >> 63) ? 1.0 : -1.0;
}


// Some rows of a matrix with one column per item: item i's values at
// data + i * stride, `rows` of them.
struct Rows {
  double* data;
  arma::uword rows, stride;
  double* item(std::int64_t i) const { return data + i * stride; }
};

Rows rows_of(arma::mat& X) { return {X.memptr(), X.n_rows, X.n_rows}; }
Rows rows_of(arma::mat& X, arma::uword first, arma::uword count) { return {X.memptr() + first, count, X.n_rows}; }

// out(a, b) = sum over items of A(a, i) B(b, i), in fixed blocks of items.
void cross_products(const Rows& A, const Rows& B, std::int64_t K, arma::mat& out, arma::cube& partial, int threads) {
  const arma::uword na = A.rows, nb = B.rows;
  const std::int64_t blocks = block_count(K);
  partial.set_size(na, nb, blocks);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t blk = 0; blk < blocks; ++blk) {
    double* s = partial.slice_memptr(blk);
    std::fill(s, s + na * nb, 0.0);
    const std::int64_t end = std::min<std::int64_t>(K, (blk + 1) * items_per_block);
    for (std::int64_t i = blk * items_per_block; i < end; ++i) {
      const double* a = A.item(i);
      const double* b = B.item(i);
      for (arma::uword q = 0; q < nb; ++q) {
        double* sq = s + q * na;
        for (arma::uword c = 0; c < na; ++c) sq[c] += a[c] * b[q];
      }
    }
  }
  out.zeros(na, nb);
  for (std::int64_t blk = 0; blk < blocks; ++blk) out += partial.slice(blk);
}

// X <- X - H B item by item (H has X.rows rows and B.rows columns).
void subtract_combination(const Rows& X, const arma::mat& H, const Rows& B, std::int64_t K, int threads) {
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < K; ++i) {
    double* x = X.item(i);
    const double* b = B.item(i);
    for (arma::uword r = 0; r < B.rows; ++r) {
      const double* h = H.colptr(r);
      for (arma::uword c = 0; c < X.rows; ++c) x[c] -= h[c] * b[r];
    }
  }
}

// X <- X (I - B'B): the rows of X with their parts along the orthonormal rows
// of B removed.
void project_out(const Rows& X, const Rows& B, std::int64_t K, arma::mat& H, arma::cube& partial, int threads) {
  if (B.rows == 0 || X.rows == 0) return;
  cross_products(X, B, K, H, partial, threads);
  subtract_combination(X, H, B, K, threads);
}

// Deflation of the estimate: orthonormal rows B (k of them, the dominant
// directions of V = C M^+ C) split V = R V R + (V - R V R), R = I - B'B, and
// diag(V - R V R)_i = 2 b_i'(V B')_i - b_i' (B V B') b_i, b_i item i's column
// of B, is exact; only diag(R V R) is left to the probes, whose variance, the
// sum of squares of R V R's off-diagonal entries, no longer holds V's largest
// eigenvalues. The control variate is projected alike: its expectation is
// diag(R P R), from P B' in the same way.
struct Deflation {
  arma::mat B;               // orthonormal rows, k in use
  arma::uword k = 0;
  arma::mat BVB, BPB;        // B V B' and B P B'
  arma::vec cross_V, cross_P;  // b_i'(V B')_i and b_i'(P B')_i
};

// Item by item 2 cross_i - b_i' G b_i over the first k rows of B.
arma::vec deflated_part(const Deflation& d, const arma::mat& G, const arma::vec& cross, int threads) {
  const std::int64_t K = d.B.n_cols;
  const arma::uword k = d.k;
  arma::vec out(K);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < K; ++i) {
    const double* b = d.B.colptr(i);
    double quadratic = 0;
    for (arma::uword c = 0; c < k; ++c) {
      const double* g = G.colptr(c);
      double gb = 0;
      for (arma::uword r = 0; r < k; ++r) gb += g[r] * b[r];
      quadratic += b[c] * gb;
    }
    out[i] = 2 * cross[i] - quadratic;
  }
  return out;
}

constexpr std::uint64_t basis_seed_offset = 0x5851F42D4C957F2DULL;  // start vectors apart from the probes

// Adds up to `count` rows to the basis: V applied to centred random signs (one
// step of subspace iteration), orthonormalised against the basis and each other
// by Gram-Schmidt done twice, rows that are numerically dependent dropped; then
// V and P applied to the new rows give the new rows and columns of B V B' and
// B P B'. Returns the conjugate-gradient steps.
int extend_basis(Deflation& d, arma::uword count, const Information& M, const arma::vec& inv_d, int terms,
                 std::uint64_t seed, const SolveSettings& settings, const ProgressCallback& progress) {
  const int threads = thread_count(settings.threads);
  const arma::uword K = M.K;
  const std::int64_t K_signed = K;
  const arma::uword first_new = d.k;
  const arma::uword batch = std::min<arma::uword>(solve_batch, count);
  SolverSpace ws(M, batch);
  arma::mat S, X, term, next, H, PX;
  arma::vec sums;
  arma::cube partial;
  arma::mat Y(count, K);
  int steps = 0;
  for (arma::uword first = 0; first < count; first += batch) {
    const arma::uword m = std::min(batch, count - first);
    if (m != ws.r.n_rows) ws = SolverSpace(M, m);
    S.set_size(m, K);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K_signed; ++i)
      for (arma::uword c = 0; c < m; ++c) S(c, i) = probe_sign(seed + basis_seed_offset, first_new + first + c, i);
    centre(S, sums, ws.partial, threads);
    steps += solve_rows(M, S, X, ws, settings, progress);
    centre(X, sums, ws.partial, threads);
    Y.rows(first, first + m - 1) = X;
  }
  for (arma::uword r = 0; r < count; ++r) {
    const Rows y = rows_of(Y, r, 1);
    cross_products(y, y, K, H, partial, threads);
    const double norm0 = std::sqrt(H(0, 0));
    if (!(norm0 > 0)) continue;
    for (int pass = 0; pass < 2; ++pass) project_out(y, rows_of(d.B, 0, d.k), K, H, partial, threads);
    cross_products(y, y, K, H, partial, threads);
    const double norm = std::sqrt(H(0, 0));
    if (!(norm > 1e-8 * norm0)) continue;
    const arma::uword row = d.k++;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K_signed; ++i) d.B(row, i) = Y(r, i) / norm;
  }
  Y.reset();
  const arma::uword k = d.k;
  d.BVB.resize(k, k);
  d.BPB.resize(k, k);
  if (d.cross_V.n_elem != K) {
    d.cross_V.zeros(K);
    d.cross_P.zeros(K);
  }
  for (arma::uword first = first_new; first < k; first += batch) {
    const arma::uword m = std::min(batch, k - first);
    if (m != ws.r.n_rows) ws = SolverSpace(M, m);
    S = d.B.rows(first, first + m - 1);
    centre(S, sums, ws.partial, threads);
    steps += solve_rows(M, S, X, ws, settings, progress);
    centre(X, sums, ws.partial, threads);
    series_times(M, inv_d, terms, S, PX, term, next, threads);
    centre(PX, sums, ws.partial, threads);
    const Rows basis = rows_of(d.B, 0, k);
    cross_products(rows_of(X), basis, K, H, partial, threads);
    d.BVB.rows(first, first + m - 1) = H;
    cross_products(rows_of(PX), basis, K, H, partial, threads);
    d.BPB.rows(first, first + m - 1) = H;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K_signed; ++i) {
      const double* b = d.B.colptr(i) + first;
      const double* x = X.colptr(i);
      const double* px = PX.colptr(i);
      double cv = 0, cp = 0;
      for (arma::uword c = 0; c < m; ++c) {
        cv += b[c] * x[c];
        cp += b[c] * px[c];
      }
      d.cross_V[i] += cv;
      d.cross_P[i] += cp;
    }
  }
  // the old rows' new columns by symmetry; the new block averaged with its transpose
  for (arma::mat* G : {&d.BVB, &d.BPB}) {
    for (arma::uword r = first_new; r < k; ++r) {
      for (arma::uword c = 0; c < first_new; ++c) (*G)(c, r) = (*G)(r, c);
      for (arma::uword c = r + 1; c < k; ++c) (*G)(r, c) = (*G)(c, r) = ((*G)(r, c) + (*G)(c, r)) / 2;
    }
  }
  return steps;
}

}  // namespace

Information information_matrix(ComparisonTotals N, const arma::vec& theta, const arma::vec& extra_diagonal,
                               int threads) {
  threads = thread_count(threads);
  Information M;
  const std::size_t K = N.column_start.size() - 1;
  const std::int64_t K_signed = std::int64_t(K);
  M.K = static_cast<std::uint32_t>(K);
  M.start.assign(K + 1, 0);
  double largest = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(max : largest)
  for (std::int64_t c = 0; c < K_signed; ++c) {
    std::size_t kept = 0;
    for (std::size_t k = N.column_start[c]; k < N.column_start[c + 1]; ++k) {
      const double n = N.total[k];
      kept += N.row[k] != std::size_t(c) && n > 0;
      if (n > largest && std::isfinite(n)) largest = n;
    }
    M.start[c + 1] = kept;
  }
  for (std::size_t c = 0; c < K; ++c) M.start[c + 1] += M.start[c];
  // With no entry to leave out (none on the diagonal, none zero) the totals'
  // own rows and counts become M's, moved rather than copied.
  const bool every_entry = M.start[K] == N.total.size();
  if (every_entry) {
    M.partner = std::move(N.row);
    M.total = std::move(N.total);
  } else {
    M.partner.resize(M.start[K]);
    M.total.resize(M.start[K]);
  }
  const std::uint32_t* row = every_entry ? M.partner.data() : N.row.data();
  const double* total = every_entry ? M.total.data() : N.total.data();
  M.weight.resize(M.start[K]);
  M.diagonal.zeros(K);
  M.scale = largest > 0 ? std::ldexp(1.0, std::ilogb(largest)) : 1.0;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t c = 0; c < K_signed; ++c) {
    std::size_t out = M.start[c];
    double sum = 0;
    for (std::size_t k = N.column_start[c]; k < N.column_start[c + 1]; ++k) {
      const std::uint32_t j = row[k];
      const double n = total[k];
      if (j == std::size_t(c) || !(n > 0)) continue;
      // p q = t / (1 + t)^2 with t = exp(-|s|): no cancellation when p rounds to 1
      const double t = std::exp(-std::abs(theta[c] - theta[j]));
      const double w = n / M.scale * t / ((1 + t) * (1 + t));
      if (!every_entry) {  // (moved, they are in place already)
        M.partner[out] = j;
        M.total[out] = n;
      }
      M.weight[out] = w;
      sum += w;
      ++out;
    }
    M.diagonal[c] = sum;
  }
  M.singular = extra_diagonal.n_elem == 0 || !arma::any(extra_diagonal > 0);
  M.shift.zeros(K);
  if (extra_diagonal.n_elem == K) M.shift = extra_diagonal / M.scale;
  M.diagonal += M.shift;
  return M;
}

Information model_information(NewtonModel& model, double count_scale, const SolveSettings& settings,
                              const ProgressCallback& progress, int& cg_steps) {
  const int threads = thread_count(settings.threads);
  const Comparisons& g = model.graph();
  Information M;
  const arma::uword K = model.items(), p = model.globals();
  M.K = std::uint32_t(K);
  if (model.graph_sketches_hessian()) {
    model.hessian_pairs(M.start, M.partner, M.weight, M.shift);
    M.total = M.weight;
  } else {
    M.start.assign(g.start.begin(), g.start.end());
    M.partner.assign(g.partner.begin(), g.partner.end());
    M.total.assign(g.total.begin(), g.total.end());
    const double* weight = nullptr;
    const double* shift = nullptr;
    model.level_values(weight, shift);
    M.weight.assign(weight, weight + g.entries());
    M.shift = shift ? arma::vec(shift, K) : arma::vec(K, arma::fill::zeros);
  }
  M.diagonal = M.shift;
  for (arma::uword i = 0; i < K; ++i)
    for (std::size_t k = M.start[i]; k < M.start[i + 1]; ++k) M.diagonal[i] += M.weight[k];
  M.singular = model.shift_invariant();
  M.scale = 1 / count_scale;
  cg_steps = 0;
  if (p == 0) return M;
  // U' = M^+ B by p solves, and S = C - B'M^+B from them.
  arma::mat Bt = model.border().t(), Y, MY;
  SolverSpace ws(M, p);
  arma::vec sums;
  if (M.singular) centre(Bt, sums, ws.partial, threads);
  cg_steps += solve_rows(M, Bt, Y, ws, settings, progress);
  if (M.singular) centre(Y, sums, ws.partial, threads);
  MY.set_size(p, K);
  weighted_times(M, Y, MY, threads, false);
  arma::mat BY, YMY;
  arma::cube partial;
  cross_products(rows_of(Bt), rows_of(Y), K, BY, partial, threads);
  cross_products(rows_of(Y), rows_of(MY), K, YMY, partial, threads);
  M.S_inverse = inverse_schur_complement(model.corner(), BY, YMY);
  // only centred log-strengths are reported: U centred once here
  if (!M.singular) centre(Y, sums, ws.partial, threads);
  M.U = std::move(Y);
  return M;
}

// Solves M x = C e_i for the chosen items, in batches, and hands each batch's
// centred solutions (a row an item, from the `first`th item on) to take(first, X).
template <class Take>
int solve_centred_items(const Information& M, const std::vector<std::uint32_t>& items, const SolveSettings& settings,
                        const ProgressCallback& progress, Take&& take) {
  const int threads = thread_count(settings.threads);
  const arma::uword K = M.K;
  int steps = 0;
  const arma::uword batch = std::min<arma::uword>(solve_batch, std::max<std::size_t>(items.size(), 1));
  SolverSpace ws(M, batch);
  arma::mat B, X;
  arma::vec sums;
  for (std::size_t first = 0; first < items.size(); first += batch) {
    const arma::uword m = std::min<std::size_t>(batch, items.size() - first);
    if (m != ws.r.n_rows) ws = SolverSpace(M, m);
    B.set_size(m, K);
    B.fill(-1.0 / K);  // C e_i
    for (arma::uword c = 0; c < m; ++c) B(c, items[first + c]) += 1;
    steps += solve_rows(M, B, X, ws, settings, progress);
    centre(X, sums, ws.partial, threads);
    take(first, X);
  }
  return steps;
}

arma::mat centred_covariance_columns(const Information& M, const std::vector<std::uint32_t>& items,
                                     const SolveSettings& settings, const ProgressCallback& progress, int& cg_steps) {
  arma::mat result(M.K, items.size());
  cg_steps = solve_centred_items(M, items, settings, progress, [&](std::size_t first, const arma::mat& X) {
    result.cols(first, first + X.n_rows - 1) = X.t();
  });
  // the global parameters' part, U'S^-1 U C e_i
  if (M.U.n_rows > 0 && !items.empty()) {
    arma::mat Ui(M.U.n_rows, items.size());
    for (std::size_t c = 0; c < items.size(); ++c) Ui.col(c) = M.U.col(items[c]);
    result += M.U.t() * (M.S_inverse * Ui);
  }
  result /= M.scale;
  return result;
}

arma::mat centred_covariance_columns(ComparisonTotals N, const arma::vec& theta, const arma::vec& extra_diagonal,
                                     const std::vector<std::uint32_t>& items, const SolveSettings& settings,
                                     const ProgressCallback& progress, int& cg_steps) {
  return centred_covariance_columns(information_matrix(std::move(N), theta, extra_diagonal, settings.threads), items,
                                    settings, progress, cg_steps);
}

// a'M^+a for a = e_first - e_second from an approximate solution y of M y = a
// as 2 a'y - y'My, whose error is second order in the solve's; then the global
// parameters' part (U a - x)'S^-1 (U a - x).
arma::vec contrast_variances(const Information& M, const std::vector<std::uint32_t>& first,
                             const std::vector<std::uint32_t>& second, const arma::mat& X,
                             const SolveSettings& settings, const ProgressCallback& progress, int& cg_steps) {
  const int threads = thread_count(settings.threads);
  const arma::uword K = M.K, n = first.size(), p = M.U.n_rows;
  if (second.size() != n || (X.n_cols > 0 && X.n_rows != n) || X.n_cols > p)
    throw std::invalid_argument("contrasts: the items and covariates differ in length");
  arma::vec variance(n, arma::fill::zeros);
  cg_steps = 0;
  const arma::uword batch = std::min<arma::uword>(solve_batch, std::max<arma::uword>(n, 1));
  SolverSpace ws(M, batch);
  arma::mat A, Y, MY;
  arma::vec quadratic;
  // on a graph of small bandwidth, exact through its banded factor
  const BandOrder band = band_order(M);
  const bool banded = band_affordable(M, band) && banded_contrast_variances(M, band, first, second, variance);
  for (arma::uword start = 0; start < (banded ? 0 : n); start += batch) {
    const arma::uword m = std::min(batch, n - start);
    if (m != ws.r.n_rows) ws = SolverSpace(M, m);
    A.zeros(m, K);
    for (arma::uword c = 0; c < m; ++c) {
      A(c, first[start + c]) += 1;
      A(c, second[start + c]) -= 1;
    }
    cg_steps += solve_rows(M, A, Y, ws, settings, progress);
    MY.set_size(m, K);
    weighted_times(M, Y, MY, threads, false);
    row_sums(Y, &MY, quadratic, ws.partial, threads);
    for (arma::uword c = 0; c < m; ++c) {
      const arma::uword i = first[start + c], j = second[start + c];
      variance[start + c] = 2 * (Y(c, i) - Y(c, j)) - quadratic[c];
    }
  }
  if (p > 0) {
    arma::vec w(p);
    for (arma::uword c = 0; c < n; ++c) {
      w = M.U.col(first[c]) - M.U.col(second[c]);
      for (arma::uword a = 0; a < X.n_cols; ++a) w[a] -= X(c, a);
      variance[c] += arma::dot(w, M.S_inverse * w);
    }
  }
  return variance / M.scale;
}

VarianceEstimate estimate_centred_variances(const Information& M, double relative_error, int min_probes,
                                            int max_probes, std::uint64_t seed, const SolveSettings& settings,
                                            const ProgressCallback& progress) {
  const int threads = thread_count(settings.threads);
  const arma::uword K = M.K;
  const std::int64_t K_signed = K;
  VarianceEstimate out;
  // the global parameters' part of the diagonal, exact: u_i'S^-1 u_i
  const auto add_global_part = [&]() {
    if (M.U.n_rows == 0) return;
    const arma::mat SU = M.S_inverse * M.U;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K_signed; ++i) out.variance[i] += arma::dot(M.U.col(i), SU.col(i));
  };
  const BandOrder band = band_order(M);
  if (band_affordable(M, band) && banded_centred_variances(M, band, out.variance)) {
    out.exact = true;
    out.standard_error.zeros(K);
    add_global_part();
    out.variance /= M.scale;
    return out;
  }
  const arma::uword m = probe_batch;
  SolverSpace ws(M, m);
  const arma::vec& inv_d = ws.inverse_diagonal;

  // The control variate P = C Q C and its diagonal Q_ii - 2 (Q 1)_i / K + 1'Q 1 / K^2.
  const int terms = series_length(M);
  arma::mat term, next, Q1;
  series_times(M, inv_d, terms, arma::mat(1, K, arma::fill::ones), Q1, term, next, threads);
  double Q1_total = 0;
  for (arma::uword i = 0; i < K; ++i) Q1_total += Q1[i];
  const arma::vec control_diagonal =
      series_diagonal(M, inv_d, terms, threads) - 2 * Q1.row(0).t() / K + Q1_total / (static_cast<double>(K) * K);

  // Deflation, taken only when the probes so far say that many more would be
  // needed; then the estimate starts again on the remainder R V R.
  Deflation deflation;
  arma::vec exact(K, arma::fill::zeros);        // diag(V - R V R)
  arma::vec control_mean = control_diagonal;    // diag(R P R)
  const arma::uword most_rows =
      std::min<arma::uword>(max_deflation, std::max<arma::uword>(solve_batch, deflation_entries / std::max<arma::uword>(K, 1)));
  const arma::uword basis_cap = std::min<arma::uword>(most_rows - most_rows % solve_batch, K > 1 ? K - 1 : 0);
  double needed_before = std::numeric_limits<double>::infinity();
  bool deflation_pays = true, stage_judged = false;

  // Sums over probes, item by item, of x = z_i (R V R z)_i and y = z_i (R P R z)_i.
  arma::vec sx(K, arma::fill::zeros), sy(K, arma::fill::zeros), sxx(K, arma::fill::zeros), syy(K, arma::fill::zeros),
      sxy(K, arma::fill::zeros);
  arma::mat Z(m, K, arma::fill::none), U, X, PZ, H;  // Z written whole by the threads, the others assigned
  arma::cube partial;
  arma::vec sums;
  // Probes scaled by sqrt(d_i): the estimate is then of diag(D^1/2 V D^1/2),
  // whose off-diagonal terms are small for every item. Unscaled, a hub's many
  // neighbours, whose strengths are measured through it and so covary with it,
  // swamp its own small variance.
  arma::vec probe_scale = arma::sqrt(M.diagonal), unscale = inv_d;
  for (arma::uword i = 0; i < K; ++i)
    if (!(M.diagonal[i] > 0)) probe_scale[i] = unscale[i] = 1;
  out.variance.zeros(K);
  out.standard_error.zeros(K);
  const int cap = std::max(max_probes, min_probes);
  int total = 0;  // probes of every stage
  while (total < cap) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K_signed; ++i)
      for (arma::uword c = 0; c < m; ++c) Z(c, i) = probe_scale[i] * probe_sign(seed, total + c, i);
    const Rows basis = rows_of(deflation.B, 0, deflation.k);
    U = Z;
    project_out(rows_of(U), basis, K, H, partial, threads);
    centre(U, sums, ws.partial, threads);
    series_times(M, inv_d, terms, U, PZ, term, next, threads);  // U = C R z
    // The series is a truncated expansion of M^-1: started from it, the solve
    // is left only the remainder, whose residual the terms have shrunk.
    X = PZ;
    out.cg_steps += solve_rows(M, U, X, ws, settings, progress, true);
    centre(X, sums, ws.partial, threads);
    project_out(rows_of(X), basis, K, H, partial, threads);
    centre(PZ, sums, ws.partial, threads);
    project_out(rows_of(PZ), basis, K, H, partial, threads);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < K_signed; ++i) {
      for (arma::uword c = 0; c < m; ++c) {
        const double x = Z(c, i) * X(c, i) * unscale[i], y = Z(c, i) * PZ(c, i) * unscale[i];
        sx[i] += x;
        sy[i] += y;
        sxx[i] += x * x;
        syy[i] += y * y;
        sxy[i] += x * y;
      }
    }
    out.probes += m;
    total += m;
    if (out.probes < min_probes) continue;
    // Control-variate estimate item by item: v = exact + mean x - beta (mean y - E y),
    // beta = cov(x, y) / var(y); its variance from the residual variance.
    const double s = out.probes;
    double worst = 0;
    for (arma::uword i = 0; i < K; ++i) {
      const double mx = sx[i] / s, my = sy[i] / s;
      const double vxx = std::max(sxx[i] / s - mx * mx, 0.0), vyy = std::max(syy[i] / s - my * my, 0.0);
      const double vxy = sxy[i] / s - mx * my;
      const double beta = vyy > 0 ? vxy / vyy : 0;
      const double residual = std::max(vxx - beta * vxy, 0.0) * s / (s - 2);
      out.variance[i] = exact[i] + mx - beta * (my - control_mean[i]);
      // Started from the series, the solves' errors follow the control
      // variate's, and where the series is close to M^-1 (a strong prior)
      // they are all that is left of x - beta y: the probes' spread then
      // misses them, so the solves' tolerance bounds the accuracy below.
      const double solve_error = settings.tolerance * out.variance[i];
      out.standard_error[i] = std::sqrt(residual / s + solve_error * solve_error);
      // relative error of the SE, sqrt(v), is half that of v
      const double relative = out.variance[i] > 0 ? out.standard_error[i] / (2 * out.variance[i])
                                                   : std::numeric_limits<double>::infinity();
      worst = std::max(worst, relative);
    }
    if (1.96 * worst <= relative_error) break;
    // the probes this stage needs, s (1.96 worst / target)^2
    const double needed = s * std::pow(1.96 * worst / relative_error, 2);
    // When only a few items are short of the target (on a large expander, the
    // few least measured; on a heavy-tailed league, some of the busiest), a
    // solve each gives their variances exactly for less than the probes that
    // would bring every item there. Items within two standard errors of their
    // error's own estimate (1 / sqrt(2 (s - 2)), relative) of the target count
    // as short too: after a few probes that estimate is itself rough.
    const double margin = 1 + 2 / std::sqrt(2 * (s - 2));
    std::vector<std::uint32_t> short_items;
    std::size_t beyond = 0;  // items beyond the target itself
    for (arma::uword i = 0; i < K; ++i) {
      beyond += !(1.96 * out.standard_error[i] <= relative_error * 2 * out.variance[i]);
      if (short_items.size() <= max_exact_items_at_cap &&
          !(1.96 * margin * out.standard_error[i] <= relative_error * 2 * out.variance[i]))
        short_items.push_back(std::uint32_t(i));
    }
    // An item's solve y of M y = C e_i from 0 is a Galerkin approximation, so
    // (C y)_i = y'M y falls short of the variance by the solve's error squared
    // in M's norm: solved to the square root of the probes' tolerance, the
    // variance is within about that tolerance, as the probes' are.
    const auto solve_short_items = [&]() {
      for (arma::mat* done : {&Z, &U, &X, &PZ, &term, &next}) done->reset();  // the probes' space, for the solves'
      SolveSettings item_settings = settings;
      item_settings.tolerance = std::sqrt(settings.tolerance);
      out.cg_steps += solve_centred_items(M, short_items, item_settings, progress, [&](std::size_t first,
                                                                                       const arma::mat& Y) {
        for (arma::uword c = 0; c < Y.n_rows; ++c) {
          const std::uint32_t i = short_items[first + c];
          out.variance[i] = Y(c, i);
          out.standard_error[i] = settings.tolerance * out.variance[i];
        }
      });
      out.exact_items = int(short_items.size());
    };
    if (short_items.size() <= max_exact_items && double(short_items.size()) < needed - s) {
      solve_short_items();
      break;
    }
    if (deflation.k > 0 && !stage_judged) deflation_pays = needed <= needed_before / 2;
    stage_judged = true;
    // Deflate, or deflate further (doubling the basis), when the probes still
    // needed are well beyond what it costs (two solves a new row, and the
    // minimum probes again, within the cap) and more items are beyond the
    // target than the finish by solves at the cap takes. It pays only where a few
    // directions dominate V, and then most items are short, by far; a few
    // items short by a little, such as a heavy-tailed league's busiest, are
    // left to more probes and the finish by solves. A basis that did not halve the
    // probes needed is not extended: V's spectrum has no few dominant
    // directions there.
    const arma::uword more = std::min<arma::uword>(deflation.k == 0 ? solve_batch : deflation.k, basis_cap - deflation.k);
    if (more > 0 && deflation_pays && total + min_probes <= cap && beyond > max_exact_items_at_cap &&
        !(needed - s <= 2.0 * (2 * more + min_probes))) {
      if (deflation.B.n_rows != basis_cap) deflation.B.zeros(basis_cap, K);
      needed_before = needed;
      out.cg_steps += extend_basis(deflation, more, M, inv_d, terms, seed, settings, progress);
      exact = deflated_part(deflation, deflation.BVB, deflation.cross_V, threads);
      control_mean = control_diagonal - deflated_part(deflation, deflation.BPB, deflation.cross_P, threads);
      out.deflation = deflation.k;
      sx.zeros(); sy.zeros(); sxx.zeros(); syy.zeros(); sxy.zeros();
      out.probes = 0;
      stage_judged = false;
      continue;
    }
    // Give up early when the probes needed exceed the cap, unless going on to
    // the cap would still bring every item within twice the target. Giving
    // up, the items short of the target are solved for exactly when they are
    // few; otherwise those outside twice the target are not reported.
    const double at_cap = 1.96 * worst * std::sqrt(s / (s + cap - total));
    if (!(total + (needed - s) <= cap) && !(at_cap <= 2 * relative_error)) {
      if (short_items.size() <= max_exact_items_at_cap) solve_short_items();
      break;
    }
  }
  out.total_probes = total;
  add_global_part();
  out.variance /= M.scale;
  out.standard_error /= M.scale;
  return out;
}

VarianceEstimate estimate_centred_variances(ComparisonTotals N, const arma::vec& theta,
                                            const arma::vec& extra_diagonal, double relative_error, int min_probes,
                                            int max_probes, std::uint64_t seed, const SolveSettings& settings,
                                            const ProgressCallback& progress) {
  return estimate_centred_variances(information_matrix(std::move(N), theta, extra_diagonal, settings.threads),
                                    relative_error, min_probes, max_probes, seed, settings, progress);
}

InformationAnswer answer_information(NewtonModel& model, double count_scale, const InformationRequest& request,
                                     const ProgressCallback& progress) {
  InformationAnswer answer;
  int steps = 0;
  const Information M = model_information(model, count_scale, request.settings, progress, answer.cg_steps);
  switch (request.kind) {
    case InformationRequest::Kind::variances:
      answer.variances = estimate_centred_variances(M, request.relative_error, request.min_probes, request.max_probes,
                                                    request.seed, request.settings, progress);
      steps = answer.variances.cg_steps;
      break;
    case InformationRequest::Kind::columns:
      for (std::uint32_t i : request.items)
        if (i >= M.K) throw std::invalid_argument("items: a position beyond the model's items");
      answer.columns = centred_covariance_columns(M, request.items, request.settings, progress, steps);
      break;
    case InformationRequest::Kind::contrasts:
      for (std::size_t c = 0; c < request.first.size(); ++c)
        if (request.first[c] >= M.K || (c < request.second.size() && request.second[c] >= M.K))
          throw std::invalid_argument("contrasts: a position beyond the model's items");
      answer.contrasts = contrast_variances(M, request.first, request.second, request.X, request.settings, progress,
                                            steps);
      break;
  }
  answer.cg_steps += steps;
  return answer;
}

}  // namespace quorvane
