// Bradley-Terry strengths by the EM/MM fixed point with a Gamma(a, b) prior:
//   pi_i <- (w_i + a - 1) / (b + sum_j N_ij / (pi_i + pi_j)).
#include "quorvane.h"

namespace {

// Start: the leading eigenvector of W with row i divided by item i's losses, when
// every item has lost and K > 2; otherwise (or when the solver fails) equal strengths.
arma::vec start_strengths(arma::sp_mat W, const arma::vec& losses) {
  const arma::uword K = W.n_rows;
  arma::vec pi(K);
  pi.fill(1.0 / K);
  if (K <= 2 || arma::any(losses == 0)) return pi;

  const arma::vec q = 1.0 / losses;
  double* values = arma::access::rwp(W.values);
  for (arma::uword k = 0; k < W.n_nonzero; ++k) values[k] = q[W.row_indices[k]] * values[k];
  leading_eigenvector(W, pi);
  return pi;
}

}  // namespace

Rcpp::List BT_EM(Rcpp::S4 object, double a, double b, int maxit, double epsilon) {
  arma::sp_mat W = drop_diagonal(read_comparison_matrix(object));
  const arma::sp_mat N = comparison_totals(W);
  arma::vec wins, losses;
  wins_and_losses(W, wins, losses);
  const arma::vec u = wins + (a - 1.0);  // prior-adjusted wins
  arma::vec pi = start_strengths(std::move(W), losses);

  const arma::uword K = N.n_rows;
  arma::vec e(K), d(K);
  bool converged = false;
  int k = 0;
  if (maxit >= 1) {
    k = 1;
    do {
      expected_wins(N, pi, e, d);
      e += b * pi;
      converged = change_test(u, e, epsilon);
      d += b;
      pi = u / d;
    } while (next_iteration(k, maxit, converged));
  }
  pi /= arma::mean(pi);

  return Rcpp::List::create(Rcpp::Named("pi") = arma::mat(std::move(pi)), Rcpp::Named("iters") = k,
                            Rcpp::Named("converged") = converged, Rcpp::Named("N") = N);
}
