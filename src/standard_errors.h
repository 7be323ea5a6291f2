// Covariances of the centred log-strengths from the sparse Fisher information.
#ifndef QUORVANE_STANDARD_ERRORS_H
#define QUORVANE_STANDARD_ERRORS_H

#ifdef QUORVANE_STANDALONE
#include <armadillo>
#else
#include <RcppArmadillo.h>  // Armadillo with R's BLAS and LAPACK; no R objects here
#endif

#include "newton.h"
#include "preconditioner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The information of theta, M = diag(sum_j w_ij + shift_i) - (w_ij), as
// symmetric compressed rows: w_ij = N_ij p_ij p_ji for the plain model, and the
// item block of any model's information otherwise. With no shift M is singular
// along the constant vector (maximum likelihood).
struct Information {
  std::uint32_t K = 0;
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> partner;
  std::vector<double> weight;
  std::vector<double> total;  // N_ij per entry: the multilevel preconditioner aggregates by it
  arma::vec diagonal, shift;
  bool singular = true;
  // M holds the information of the counts divided by `scale`: for the plain
  // model a power of two that brings the largest count to [1, 2), exact, so
  // that no sum over the items overflows or underflows at any count.
  // Covariances are divided by it.
  double scale = 1;
  // A model's global parameters, p of them: with border B (K x p) and corner
  // C, the covariance of all parameters is the inverse of [M B; B' C], whose
  // item block is M^+ + U' S^-1 U with U = (M^+ B)' (p x K, centred when M is
  // singular) and S = C - B'M^+B the Schur complement.
  arma::mat U, S_inverse;
  // The multilevel preconditioner of M, built by the first solve that needs
  // it (on graphs of poor expansion) and kept for the solves after it.
  mutable std::unique_ptr<Preconditioner> multilevel;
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
// where p rounds to 1; on `threads` threads (0: every core), the same for any.
// N's storage is taken over where it can be (pass it moved when done with it).
Information information_matrix(ComparisonTotals N, const arma::vec& theta, const arma::vec& extra_diagonal,
                               int threads);

// The information of a model of the Newton driver at its last evaluated point:
// its item block (which must be a weighted Laplacian on its graph plus a
// diagonal shift, as the models' preconditioner weights state it), and its
// global parameters through U and S^-1. `count_scale` is the factor the
// model's counts were multiplied by. The p solves for U are counted in cg_steps.
Information model_information(NewtonModel& model, double count_scale, const SolveSettings& settings,
                              const ProgressCallback& progress, int& cg_steps);

// Columns V C e_i for the chosen items, V = C (M^+ + U'S^-1 U) C (C = I - J/K,
// the centring): the covariances of all centred log-strengths with those of
// the chosen items. cg_steps gets the conjugate-gradient steps taken.
arma::mat centred_covariance_columns(const Information& M, const std::vector<std::uint32_t>& items,
                                     const SolveSettings& settings, const ProgressCallback& progress, int& cg_steps);
arma::mat centred_covariance_columns(ComparisonTotals N, const arma::vec& theta, const arma::vec& extra_diagonal,
                                     const std::vector<std::uint32_t>& items, const SolveSettings& settings,
                                     const ProgressCallback& progress, int& cg_steps);

// The variances of the contrasts theta_first[c] - theta_second[c] + x_c'beta,
// x_c row c of X (n x q, the first q global parameters; no columns for none),
// each from one solve with M, solved together in batches.
arma::vec contrast_variances(const Information& M, const std::vector<std::uint32_t>& first,
                             const std::vector<std::uint32_t>& second, const arma::mat& X,
                             const SolveSettings& settings, const ProgressCallback& progress, int& cg_steps);

struct VarianceEstimate {
  arma::vec variance;        // estimates of V_ii
  arma::vec standard_error;  // their own standard errors
  int probes = 0;        // probes of the estimate given
  int total_probes = 0;  // with those of the stages before a deflation
  int deflation = 0;     // rows of the deflation basis (0: none)
  int exact_items = 0;   // items short of the target after the probes, solved for exactly
  int cg_steps = 0;
  bool exact = false;    // computed exactly, in the band of a graph of small bandwidth
};

// Stochastic estimate of the diagonal of C M^+ C: Rademacher probes, with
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
// When only a few items (at most 64) are short, and fewer than the probes
// still needed, their variances are solved for exactly instead.
// The global parameters' part of V, the diagonal of C U'S^-1 U C, is exact
// and added. On graphs of small bandwidth (chains, rings, skill-matched
// leagues) the diagonal is computed exactly instead, in the band. Probe and start signs are hashed from (seed, index, item), so
// the result does not depend on the number of threads.
VarianceEstimate estimate_centred_variances(const Information& M, double relative_error, int min_probes,
                                            int max_probes, std::uint64_t seed, const SolveSettings& settings,
                                            const ProgressCallback& progress);
VarianceEstimate estimate_centred_variances(ComparisonTotals N, const arma::vec& theta,
                                            const arma::vec& extra_diagonal, double relative_error, int min_probes,
                                            int max_probes, std::uint64_t seed, const SolveSettings& settings,
                                            const ProgressCallback& progress);

// What a caller asks of a fit's information, and the answer.
struct InformationRequest {
  enum class Kind { variances, columns, contrasts };
  Kind kind = Kind::variances;
  std::vector<std::uint32_t> items;          // columns: the chosen items
  std::vector<std::uint32_t> first, second;  // contrasts: their items
  arma::mat X;                               // contrasts: their covariates, n x q
  double relative_error = 0.05;              // variances: as estimate_centred_variances takes them
  int min_probes = 32, max_probes = 4096;
  std::uint64_t seed = 1;
  SolveSettings settings;
};

struct InformationAnswer {
  VarianceEstimate variances;
  arma::mat columns;
  arma::vec contrasts;
  int cg_steps = 0;  // with the solves for the global parameters
};

// The request answered from a model's information at its last evaluated point.
InformationAnswer answer_information(NewtonModel& model, double count_scale, const InformationRequest& request,
                                     const ProgressCallback& progress);

}  // namespace quorvane

#endif
