// Iterative Luce spectral ranking: the next strengths are the stationary distribution
// of the chain that moves from j to i at rate A_ij = W_ij / (pi_i + pi_j).
#include "quorvane.h"

#include <algorithm>

namespace quorvane {

namespace {

// Fills M (pattern of W) with A_ij / s_i, where s is the column sums of A: the chain
// D^-1 A, whose leading eigenvector is the stationary distribution.
void chain_matrix(const arma::sp_mat& W, const arma::vec& pi, arma::sp_mat& M, arma::vec& inv_out_rate) {
  const arma::uword K = W.n_cols;
  double* m = arma::access::rwp(M.values);
  for (arma::uword j = 0; j < K; ++j) {
    double s = 0;
    for (arma::uword k = W.col_ptrs[j]; k < W.col_ptrs[j + 1]; ++k) {
      m[k] = W.values[k] / (pi[W.row_indices[k]] + pi[j]);
      s += m[k];
    }
    inv_out_rate[j] = 1.0 / s;
  }
  for (arma::uword k = 0; k < W.n_nonzero; ++k) m[k] = inv_out_rate[W.row_indices[k]] * m[k];
}

}  // namespace

Fit ilsr_fit(arma::sp_mat W, int maxit, double epsilon, const Host& host) {
  drop_diagonal(W);
  Fit fit;
  fit.comparisons = build_comparisons(W, host.threads);
  const Comparisons& c = fit.comparisons;

  const arma::uword K = W.n_rows;
  arma::vec pi(K);
  pi.fill(1.0 / static_cast<int>(K));
  arma::vec e(K), d(K), inv_out_rate(K);
  arma::sp_mat M = W;
  bool converged = false;
  int t = 0;
  if (maxit >= 1) {
    t = 1;
    do {
      expected_wins(c, pi, 0.0, e, d, host.threads);
      double criterion;
      converged = change_test(c.wins, e, epsilon, criterion);
      if (host.trace) host.trace(t, criterion, 0);
      chain_matrix(W, pi, M, inv_out_rate);
      bool solved;
      if (std::find(M.values, M.values + M.n_nonzero, 0.0) != M.values + M.n_nonzero) {
        // A rate that is exactly 0 is not an entry of the chain.
        arma::sp_mat stored = M;
        stored.remove_zeros();
        solved = leading_eigenvector(stored, pi);
      } else {
        solved = leading_eigenvector(M, pi);
      }
      // After a failed solve the fit ends with the strengths it had.
      if (!solved) break;
    } while (next_iteration(t, maxit, converged, host));
  }
  pi /= arma::accu(pi);
  fit.pi = std::move(pi);
  fit.iterations = t;
  fit.converged = converged;
  return fit;
}

}  // namespace quorvane
