// Covariances of the centred log-strengths from the sparse Fisher information.
#ifndef QUORVANE_STANDARD_ERRORS_H
#define QUORVANE_STANDARD_ERRORS_H

#ifdef QUORVANE_STANDALONE
#include <armadillo>
#else
#include <RcppArmadillo.h>  // Armadillo with R's BLAS and LAPACK; no R objects here
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvane {

// The comparison totals N as compressed columns (symmetric, so also rows), the
// layout of a "dgCMatrix": column c holds rows row[column_start[c] ..
// column_start[c + 1]) with totals total[]. The diagonal is ignored.
struct ComparisonTotals {
  std::vector<std::size_t> column_start;
  std::vector<std::uint32_t> row;
  std::vector<double> total;
};

// The information of theta, M = diag(sum_j w_ij + extra_i) - (w_ij), with
// w_ij = N_ij p_ij p_ji, as symmetric compressed rows. With no extra diagonal M
// is singular along the constant vector (maximum likelihood).
struct Information {
  std::uint32_t K = 0;
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> partner;
  std::vector<double> weight;
  arma::vec diagonal;
  bool singular = true;
  // M holds the information of the counts divided by `scale`, a power of two
  // that brings the largest to [1, 2): exact, and no sum over the items
  // overflows or underflows at any count. Covariances are divided by it.
  double scale = 1;
};

// Called between iterations with the work done since the last call (pair visits),
// so the caller can check for a user interrupt; never inside a parallel region.
using ProgressCallback = std::function<void(double)>;

struct SolveSettings {
  double tolerance = 1e-10;  // relative residual of every right-hand side
  int max_steps = 10000;
  int threads = 1;           // 0: every core
};

// The weights from log-strength differences: p q = plogis(s) plogis(-s), exact
// where p rounds to 1.
Information information_matrix(const ComparisonTotals& N, const arma::vec& theta, const arma::vec& extra_diagonal);

// Columns C M^+ C e_i for the chosen items (C = I - J/K): the covariances of all
// centred log-strengths with those of the chosen items. cg_steps gets the
// conjugate-gradient steps taken.
arma::mat centred_covariance_columns(const ComparisonTotals& N, const arma::vec& theta, const arma::vec& extra_diagonal,
                                     const std::vector<std::uint32_t>& items, const SolveSettings& settings,
                                     const ProgressCallback& progress, int& cg_steps);

struct VarianceEstimate {
  arma::vec variance;        // estimates of [C M^+ C]_ii
  arma::vec standard_error;  // their own standard errors
  int probes = 0;        // probes of the estimate given
  int total_probes = 0;  // with those of the stages before a deflation
  int deflation = 0;     // rows of the deflation basis (0: none)
  int cg_steps = 0;
};

// Stochastic estimate of the diagonal of V = C M^+ C: Rademacher probes, with
// the series sum_{m<5} (D^-1 A)^m D^-1 (D the diagonal, A the off-diagonal
// weights of M; three terms around hubs) as a control variate whose
// coefficient is fitted item by item. Probes are added in batches until every
// item's standard error of its SE, relative, is at most relative_error / 1.96,
// or until the probes that would need, judged from those so far, exceed
// max_probes (probes of every stage counted). When, after min_probes, far more
// probes would be needed (V dominated by a few low-frequency modes of the
// comparison graph, as across a bottleneck or around a ring), V's dominant
// directions are deflated: their part of the diagonal is computed exactly and
// the estimate starts again on the rest, the basis doubled while that pays.
// Probe and start signs are hashed from (seed, index, item), so the result
// does not depend on the number of threads.
VarianceEstimate estimate_centred_variances(const ComparisonTotals& N, const arma::vec& theta,
                                            const arma::vec& extra_diagonal, double relative_error, int min_probes,
                                            int max_probes, std::uint64_t seed, const SolveSettings& settings,
                                            const ProgressCallback& progress);

}  // namespace quorvane

#endif
