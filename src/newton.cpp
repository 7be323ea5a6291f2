// Bradley-Terry strengths by Newton's method on theta = log pi, maximising the
// objective of the EM fit, the log-likelihood plus a Gamma(a, b) log-prior:
//   f(theta) = sum_i u_i theta_i - sum_{i<j} N_ij log(pi_i + pi_j) - b sum_i pi_i,
// with u_i = w_i + a - 1. Its gradient is u - e - b pi, e_i = sum_j N_ij p_ij the
// expected wins, and its negative Hessian the graph Laplacian with weights
// N_ij p_ij p_ji plus diag(b pi): f is concave in theta. Each Newton system is
// solved by conjugate gradients preconditioned by that matrix's diagonal, in time
// proportional to the compared pairs; a backtracking line search on f guards the
// step. Items whose u_i is 0 or below (no wins, a = 1, b > 0) have strength 0
// and leave the system.
#include "quorvane.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Compared pairs among the items still in the system, in local numbering, with
// each pair's comparison total and, after evaluate(), its Hessian weight.
struct PairList {
  std::vector<std::uint32_t> first, second;
  std::vector<double> total, probability, weight;
};

// The state of the fit at one theta.
struct Point {
  arma::vec theta, pi, expected, gradient, hessian_diagonal;
  double objective = 0;
};

// Everything at theta, from the pair arrays. expected_outside holds the
// wins that items of the system are expected to take from items of strength 0:
// all of their comparisons with them.
// u_net is u less expected_outside, the coefficient of theta in f.
void evaluate(PairList& pairs, const arma::vec& u, const arma::vec& u_net, const arma::vec& expected_outside, double b,
              Point& x) {
  x.expected = expected_outside;
  x.hessian_diagonal.zeros();
  const double* theta = x.theta.memptr();
  double* e = x.expected.memptr();
  double* h = x.hessian_diagonal.memptr();
  // Three passes, not one: a single loop that both gathers at random items and
  // calls exp and log1p runs several times slower than the three.
  const std::size_t n_pairs = pairs.total.size();
  const std::uint32_t* first = pairs.first.data();
  const std::uint32_t* second = pairs.second.data();
  const double* total = pairs.total.data();
  double* prob = pairs.probability.data();
  double* weight = pairs.weight.data();
  for (std::size_t k = 0; k < n_pairs; ++k) prob[k] = theta[first[k]] - theta[second[k]];
  // p = P(i beats j) from the smaller exponential, log(pi_i + pi_j) without
  // overflow; selects rather than branches, the sign of s being a coin toss
  double log_sums = 0;
  for (std::size_t k = 0; k < n_pairs; ++k) {
    const double s = prob[k], n = total[k];
    const double t = std::exp(-std::abs(s));
    const double larger = 1 / (1 + t), smaller = t * larger;
    const double p = s >= 0 ? larger : smaller, q = s >= 0 ? smaller : larger;
    prob[k] = p;
    weight[k] = n * p * q;
    log_sums += n * (theta[second[k]] + std::max(s, 0.0) + std::log1p(t));
  }
  for (std::size_t k = 0; k < n_pairs; ++k) {
    const std::uint32_t i = first[k], j = second[k];
    const double won = total[k] * prob[k];
    e[i] += won;
    e[j] += total[k] - won;
    h[i] += weight[k];
    h[j] += weight[k];
  }
  x.pi = arma::exp(x.theta);
  x.gradient = u - x.expected - b * x.pi;
  x.hessian_diagonal += b * x.pi;
  x.objective = arma::dot(u_net, x.theta) - log_sums - b * arma::accu(x.pi);
}

// out = H v, H = Laplacian of the pair weights + diag(b pi).
void hessian_times(const PairList& pairs, const arma::vec& b_pi, const arma::vec& v, arma::vec& out) {
  out = b_pi % v;
  const double* vp = v.memptr();
  double* o = out.memptr();
  const std::size_t n_pairs = pairs.total.size();
  for (std::size_t k = 0; k < n_pairs; ++k) {
    const std::uint32_t i = pairs.first[k], j = pairs.second[k];
    const double d = pairs.weight[k] * (vp[i] - vp[j]);
    o[i] += d;
    o[j] -= d;
  }
}

// Work vectors of the conjugate-gradient solve, allocated once per fit.
struct SolverSpace {
  arma::vec r, z, p, Ap, b_pi, inverse_diagonal;
};

// Preconditioned conjugate gradients for H step = gradient, stopped once the
// residual is below `tolerance` times the gradient's norm. With b = 0, H is
// singular along the constant vector; the gradient is orthogonal to it, so the
// system is consistent and the step is centred afterwards.
int newton_step(const PairList& pairs, const Point& x, double b, double tolerance, int max_steps,
                InterruptCheck& interrupt, SolverSpace& ws, arma::vec& step) {
  ws.b_pi = b * x.pi;
  // an item whose curvature vanished (pairs so unequal that p q underflows) is left unscaled
  ws.inverse_diagonal = 1 / x.hessian_diagonal;
  ws.inverse_diagonal.elem(arma::find_nonfinite(ws.inverse_diagonal)).ones();
  step.zeros();
  ws.r = x.gradient;
  if (b == 0) ws.r -= arma::mean(ws.r);
  const double stop = tolerance * arma::norm(ws.r);
  ws.z = ws.r % ws.inverse_diagonal;
  ws.p = ws.z;
  double rz = arma::dot(ws.r, ws.z);
  int steps = 0;
  while (steps < max_steps && arma::norm(ws.r) > stop) {
    hessian_times(pairs, ws.b_pi, ws.p, ws.Ap);
    const double curvature = arma::dot(ws.p, ws.Ap);
    if (!(curvature > 0)) break;
    const double alpha = rz / curvature;
    step += alpha * ws.p;
    ws.r -= alpha * ws.Ap;
    ws.z = ws.r % ws.inverse_diagonal;
    const double rz_next = arma::dot(ws.r, ws.z);
    ws.p = ws.z + (rz_next / rz) * ws.p;
    rz = rz_next;
    ++steps;
    interrupt.add(double(pairs.total.size()) + double(x.theta.n_elem));
  }
  if (b == 0) step -= arma::mean(step);
  return steps;
}

// Items of strength 0: u_i <= 0, then any item whose u_i does not exceed its
// comparisons with items already out (it would be expected to win all of them).
std::vector<bool> items_in_system(const arma::sp_mat& N, const arma::vec& u) {
  const arma::uword K = N.n_rows;
  std::vector<bool> in(K);
  for (arma::uword i = 0; i < K; ++i) in[i] = u[i] > 0;
  arma::vec outside(K, arma::fill::zeros);
  bool changed = true;
  while (changed) {
    changed = false;
    outside.zeros();
    for (arma::uword j = 0; j < K; ++j)
      if (!in[j])
        for (arma::uword k = N.col_ptrs[j]; k < N.col_ptrs[j + 1]; ++k) outside[N.row_indices[k]] += N.values[k];
    for (arma::uword i = 0; i < K; ++i)
      if (in[i] && u[i] - outside[i] <= 0) {
        in[i] = false;
        changed = true;
      }
  }
  return in;
}

// Every item reachable from item 0 along the edges of `forward`, whose column j
// lists the heads of the edges leaving j.
bool reaches_all(const arma::sp_mat& forward) {
  const arma::uword K = forward.n_cols;
  std::vector<char> seen(K, 0);
  std::vector<arma::uword> queue;
  queue.reserve(K);
  queue.push_back(0);
  seen[0] = 1;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const arma::uword j = queue[next];
    for (arma::uword k = forward.col_ptrs[j]; k < forward.col_ptrs[j + 1]; ++k) {
      const arma::uword i = forward.row_indices[k];
      if (!seen[i]) {
        seen[i] = 1;
        queue.push_back(i);
      }
    }
  }
  return queue.size() == K;
}

// Strongly connected when item 0 reaches every item and every item reaches it:
// two searches, along W's edges (j to i when i beat j) and along W' (reversed).
bool strongly_connected(const arma::sp_mat& W, const arma::sp_mat& Wt) {
  return W.n_cols <= 1 || (reaches_all(W) && reaches_all(Wt));
}

}  // namespace

Rcpp::List BT_newton(Rcpp::S4 object, double a, double b, int maxit, double epsilon) {
  arma::sp_mat W = drop_diagonal(read_comparison_matrix(object));
  const arma::uword K = W.n_rows;
  if (!(a > 0) || !(b >= 0) || !std::isfinite(a) || !std::isfinite(b))
    Rcpp::stop("the prior needs a shape 'a' > 0 and a rate 'b' >= 0, both finite");
  if (K > std::numeric_limits<std::uint32_t>::max()) Rcpp::stop("too many items");
  if (a < 1)
    Rcpp::stop("with shape 'a' below 1 the objective has no maximum: the prior's density is unbounded at 0");
  if (b == 0 && a != 1)
    Rcpp::stop("with rate 'b' = 0 the objective has no maximum unless the shape 'a' is 1: use 'b' > 0");
  // N = W + W', with the transpose kept for the connectivity check
  arma::sp_mat Wt = W.t();
  if (b == 0 && !strongly_connected(W, Wt))
    Rcpp::stop("maximum-likelihood strengths do not exist: the comparison graph is not strongly connected "
               "(use a prior with 'b' > 0, or fit one strongly connected component)");
  const arma::sp_mat N = W + Wt;
  arma::vec wins, losses;
  wins_and_losses(W, wins, losses);
  W.reset();
  Wt.reset();
  const arma::vec u_all = wins + (a - 1.0);

  // Local numbering of the items in the system; the comparisons of each with
  // items outside it are constant expected wins.
  const std::vector<bool> in = b > 0 ? items_in_system(N, u_all) : std::vector<bool>(K, true);
  std::vector<std::uint32_t> local(K);
  arma::uword m = 0;
  for (arma::uword i = 0; i < K; ++i) local[i] = in[i] ? std::uint32_t(m++) : 0;
  arma::uvec members(m);
  arma::vec u(m), outside(m, arma::fill::zeros);
  for (arma::uword i = 0; i < K; ++i)
    if (in[i]) u[local[i]] = u_all[i];
  PairList pairs;
  const std::size_t upper = N.n_nonzero / 2;
  pairs.first.reserve(upper);
  pairs.second.reserve(upper);
  pairs.total.reserve(upper);
  for (arma::uword j = 0; j < K; ++j) {
    if (in[j]) members[local[j]] = j;
    for (arma::uword k = N.col_ptrs[j]; k < N.col_ptrs[j + 1]; ++k) {
      const arma::uword i = N.row_indices[k];
      if (in[i] && !in[j]) outside[local[i]] += N.values[k];
      if (i >= j || !in[i] || !in[j]) continue;
      pairs.first.push_back(local[i]);
      pairs.second.push_back(local[j]);
      pairs.total.push_back(N.values[k]);
    }
  }
  pairs.probability.resize(pairs.total.size());
  pairs.weight.resize(pairs.total.size());

  Point x, trial;
  for (Point* point : {&x, &trial}) {
    point->theta.zeros(m);
    point->expected.zeros(m);
    point->hessian_diagonal.zeros(m);
  }
  SolverSpace ws;
  arma::vec step(m);
  InterruptCheck interrupt;
  arma::vec expected_with_prior(m);
  const auto test = [&](const Point& p) {
    expected_with_prior = p.expected + b * p.pi;
    return change_test(u, expected_with_prior, epsilon);
  };
  // the largest change of any theta_i between two points, relative to theta's size
  const auto moved = [](const Point& from, const Point& to) {
    double change = 0, size = 1;
    for (arma::uword i = 0; i < from.theta.n_elem; ++i) {
      change = std::max(change, std::abs(to.theta[i] - from.theta[i]));
      size = std::max(size, std::abs(to.theta[i]));
    }
    return change / size;
  };

  const arma::vec u_net = u - outside;
  evaluate(pairs, u, u_net, outside, b, x);
  bool converged = false;
  int k = 0;
  if (maxit >= 1 && m > 0) {
    k = 1;
    const double initial_norm = arma::norm(x.gradient);
    converged = test(x);
    while (!converged) {
      // Inexact Newton: a loose solve far from the optimum, tighter near it.
      const double norm = arma::norm(x.gradient);
      const double tolerance = std::min(0.1, std::sqrt(norm / (initial_norm > 0 ? initial_norm : 1)));
      newton_step(pairs, x, b, tolerance, int(std::min<arma::uword>(m + 10, 10000)), interrupt, ws, step);
      const double slope = arma::dot(x.gradient, step);
      bool accepted = false;
      for (double t = 1; t > 1e-10 && slope > 0; t /= 2) {
        trial.theta = x.theta + t * step;
        evaluate(pairs, u, u_net, outside, b, trial);
        interrupt.add(double(pairs.total.size()));
        // Sufficient increase, allowing for the rounding of a sum as large as f.
        if (!std::isfinite(trial.objective)) continue;
        const double rounding = 1e-14 * (std::abs(x.objective) + std::abs(trial.objective));
        if (trial.objective >= x.objective + 1e-4 * t * slope - rounding) {
          accepted = true;
          break;
        }
      }
      if (!accepted) break;  // no ascent left within rounding: the last point stands
      // A step that no longer moves theta ends the fit too: the test cannot be met.
      const bool still_moving = moved(x, trial) > 1e-15;
      std::swap(x, trial);
      if (!still_moving) break;
      converged = test(x);
      if (!next_iteration(k, maxit, converged)) break;
    }
  } else if (maxit >= 1) {
    k = 1;
    converged = true;
  }

  arma::vec pi(K, arma::fill::zeros);
  for (arma::uword i = 0; i < m; ++i) pi[members[i]] = x.pi[i];
  pi /= arma::mean(pi);
  return Rcpp::List::create(Rcpp::Named("pi") = arma::mat(std::move(pi)), Rcpp::Named("iters") = k,
                            Rcpp::Named("converged") = converged, Rcpp::Named("N") = N);
}
