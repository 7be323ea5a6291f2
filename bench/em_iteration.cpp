// One EM iteration and one Newton Hessian-vector product against the floor: a
// loop that only streams the arrays they read. All three on the layout the fits
// use: the symmetric N = W + W' as compressed rows (start, partner, total), each
// item reading its own row and writing only its own slots, OpenMP over fixed
// blocks of items, so the sums do not depend on the number of threads.
// Built on its own by bench/native.R; timed in one process, median of `reps`.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

constexpr std::size_t block_size = 4096;  // items a block

struct Rows {
  std::size_t K = 0;
  std::vector<std::size_t> start;     // K + 1
  std::vector<std::uint32_t> partner;  // item i's partners at [start[i], start[i + 1])
  std::vector<double> total;           // N_ij, aligned with partner
};

template <class F>
double median_seconds(int reps, F f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    auto begin = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// f(first, last) on every block of items, each block's result into its own slot;
// the blocks' results summed in order.
template <class F>
double over_blocks(std::size_t K, int threads, std::vector<double>& block_sums, F f) {
  const std::ptrdiff_t blocks = std::ptrdiff_t((K + block_size - 1) / block_size);
  block_sums.assign(std::size_t(blocks), 0.0);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (std::ptrdiff_t b = 0; b < blocks; ++b) {
    const std::size_t first = std::size_t(b) * block_size, last = std::min(K, first + block_size);
    block_sums[std::size_t(b)] = f(first, last);
  }
  double sum = 0;
  for (double s : block_sums) sum += s;
  return sum;
}

}  // namespace

// N: a symmetric dgCMatrix with no diagonal (its compressed columns are its
// compressed rows). Returns the median seconds of each pass and the stored entries.
extern "C" SEXP time_em_iteration(SEXP p_, SEXP i_, SEXP x_, SEXP threads_, SEXP reps_) {
  const int threads = Rf_asInteger(threads_), reps = Rf_asInteger(reps_);
  Rows N;
  N.K = std::size_t(XLENGTH(p_)) - 1;
  const int* p = INTEGER(p_);
  const int* index = INTEGER(i_);
  const double* x = REAL(x_);
  N.start.assign(p, p + N.K + 1);
  N.partner.assign(index, index + XLENGTH(i_));
  N.total.assign(x, x + XLENGTH(x_));
  const std::size_t K = N.K;

  // wins and the curvature of each pair at a spread of strengths
  std::vector<double> pi(K), pi_next(K), u(K), e(K), d(K), v(K), Hv(K), h(N.total.size()), block_sums;
  for (std::size_t i = 0; i < K; ++i) {
    pi[i] = std::exp(std::sin(double(i)));
    v[i] = std::cos(double(i));
    double n = 0;
    for (std::size_t k = N.start[i]; k < N.start[i + 1]; ++k) n += N.total[k];
    u[i] = 0.5 * n;
  }
  for (std::size_t i = 0; i < K; ++i)
    for (std::size_t k = N.start[i]; k < N.start[i + 1]; ++k) {
      const double q = pi[i] / (pi[i] + pi[N.partner[k]]);
      h[k] = N.total[k] * q * (1 - q);
    }
  volatile double sink = 0;

  const double floor = median_seconds(reps, [&] {
    sink = over_blocks(K, threads, block_sums, [&](std::size_t first, std::size_t last) {
      double acc = 0;
      for (std::size_t i = first; i < last; ++i) {
        acc += pi[i] + double(N.start[i]);
        for (std::size_t k = N.start[i]; k < N.start[i + 1]; ++k) acc += double(N.partner[k]) + N.total[k];
      }
      return acc;
    });
  });

  // d_i = sum_j N_ij / (pi_i + pi_j), e_i = pi_i d_i; the change test; the next
  // pi_i = u_i / d_i into a second vector, swapped in afterwards
  const double iteration = median_seconds(reps, [&] {
    const double change = over_blocks(K, threads, block_sums, [&](std::size_t first, std::size_t last) {
      double largest = 0;
      for (std::size_t i = first; i < last; ++i) {
        const double pi_i = pi[i];
        double sum = 0;
        for (std::size_t k = N.start[i]; k < N.start[i + 1]; ++k) sum += N.total[k] / (pi_i + pi[N.partner[k]]);
        d[i] = sum;
        e[i] = pi_i * sum;
        largest = std::max(largest, std::abs(u[i] / e[i] - 1));
        pi_next[i] = u[i] / sum;
      }
      return largest;
    });
    pi.swap(pi_next);
    sink = change;
  });

  // (H v)_i = sum_j h_ij (v_i - v_j), h_ij = N_ij p_ij (1 - p_ij) stored per entry
  const double product = median_seconds(reps, [&] {
    sink = over_blocks(K, threads, block_sums, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        const double v_i = v[i];
        double sum = 0;
        for (std::size_t k = N.start[i]; k < N.start[i + 1]; ++k) sum += h[k] * (v_i - v[N.partner[k]]);
        Hv[i] = sum;
      }
      return 0.0;
    });
  });
  (void)sink;

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[] = {"floor", "iteration", "hessian_product", "entries"};
  const double values[] = {floor, iteration, product, double(N.total.size())};
  for (int k = 0; k < 4; ++k) {
    REAL(out)[k] = values[k];
    SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}
