// Bradley-Terry strengths by the EM/MM fixed point with a Gamma(a, b) prior:
//   pi_i <- (w_i + a - 1) / (b + sum_j N_ij / (pi_i + pi_j)).
#include "quorvane.h"

#include <cmath>

namespace quorvane {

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

// One pass over the pairs an iteration: item i gathers its expected wins e_i and
// denominator d_i from the current strengths, tests its change and writes its
// next strength into a second vector, so no item reads a strength of the next
// iteration. The sums are those of the pair walk, in the same order.
Fit em_fit(arma::sp_mat W, double a, double b, int maxit, double epsilon, const Host& host) {
  drop_diagonal(W);
  Fit fit;
  fit.comparisons = build_comparisons(W, host.threads);
  const Comparisons& c = fit.comparisons;
  const arma::vec u = c.wins + (a - 1.0);  // prior-adjusted wins
  arma::vec pi = start_strengths(std::move(W), c.losses);

  const std::size_t* start = c.start.data();
  const item_t* partner = c.partner.data();
  const double* total = c.total.data();
  arma::vec next(c.K);
  std::vector<double> partial;
  bool converged = false;
  int k = 0;
  if (maxit >= 1) {
    k = 1;
    do {
      const double* p = pi.memptr();
      double* p_next = next.memptr();
      // the largest change of any item, and whether any exceeds epsilon (NaN passes)
      const double criterion = block_max(c.blocks, host.threads, partial, [&](item_t first, item_t end) {
        double largest = -std::numeric_limits<double>::infinity();
        for (item_t i = first; i < end; ++i) {
          const double pi_i = p[i];
          double e = 0, d = 0;
          for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
            const double r = total[k] / (pi_i + p[partner[k]]);
            if (r == 0) continue;
            e += pi_i * r;
            d += r;
          }
          e += b * pi_i;
          d += b;
          const double change = std::abs(u[i] / e - 1.0);
          if (change > largest) largest = change;
          p_next[i] = u[i] / d;
        }
        return largest;
      });
      converged = !(criterion > epsilon);
      pi.swap(next);
      if (host.trace) host.trace(k, criterion, 0);
    } while (next_iteration(k, maxit, converged, host));
  }
  pi /= arma::mean(pi);
  fit.pi = std::move(pi);
  fit.iterations = k;
  fit.converged = converged;
  return fit;
}

}  // namespace quorvane
