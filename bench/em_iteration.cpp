// One EM iteration against the floor: a loop that only reads the pair arrays the
// iteration reads (N's upper triangle), once. Both timed in one process.
// Built against the package's own sources by bench/em_iteration.R.
#include "quorvane.h"

#include <algorithm>
#include <chrono>

namespace {
template <class F>
double median_seconds(int reps, F f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}
}  // namespace

extern "C" SEXP time_em_iteration(SEXP object_, SEXP reps_) {
  BEGIN_RCPP
  Rcpp::S4 object(object_);
  const int reps = Rcpp::as<int>(reps_);
  const arma::sp_mat W = drop_diagonal(read_comparison_matrix(object));
  const arma::sp_mat N = comparison_totals(W);
  arma::vec wins, losses;
  wins_and_losses(W, wins, losses);
  const arma::uword K = N.n_rows;
  const arma::vec u = wins;
  arma::vec pi(K, arma::fill::ones), e(K), d(K);
  const double b = 0;
  volatile double sink = 0;

  const double floor = median_seconds(reps, [&] {
    double acc = 0;
    for (arma::uword j = 0; j < K; ++j)
      for (arma::uword k = N.col_ptrs[j]; k < N.col_ptrs[j + 1]; ++k) {
        if (N.row_indices[k] > j) break;
        acc += N.values[k];
      }
    sink = acc;
  });
  const double iteration = median_seconds(reps, [&] {
    expected_wins(N, pi, e, d);
    e += b * pi;
    const bool converged = change_test(u, e, 1e-8);
    d += b;
    pi = u / d;
    sink = converged;
  });
  return Rcpp::NumericVector::create(Rcpp::_["floor"] = floor, Rcpp::_["iteration"] = iteration,
                                     Rcpp::_["pairs"] = (N.n_nonzero / 2.0));
  END_RCPP
}
