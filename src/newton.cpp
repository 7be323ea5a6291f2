// Bradley-Terry strengths by Newton's method on theta = log pi, maximising the
// objective of the EM fit, the log-likelihood plus a Gamma(a, b) log-prior:
//   f(theta) = sum_i u_i theta_i - sum_{i<j} N_ij log(pi_i + pi_j) - b sum_i pi_i,
// with u_i = w_i + a - 1. Its gradient is u - e - b pi, e_i = sum_j N_ij p_ij the
// expected wins, and its negative Hessian the graph Laplacian with weights
// N_ij p_ij p_ji plus diag(b pi): f is concave in theta. Each Newton system is
// solved by preconditioned conjugate gradients, in time proportional to the
// compared pairs. Items whose u_i is 0 or below (no wins, a = 1, b > 0) have
// strength 0 and leave the system.
#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvane {

namespace {

// The state of the fit at one theta (pi only under a proper prior).
struct Point {
  arma::vec theta, pi, expected, gradient, curvature;  // curvature: the Hessian's diagonal
  double objective = 0;
};

// Per-pair results of the latest evaluation: the Hessian's weights
// N_ij p_ij p_ji, aligned with the partners, and the scaled strengths. One set
// serves the current point and the line search's trials alike, as the weights
// are read only by the solve at the current point, and the trial evaluated
// last is the one accepted.
struct PairWork {
  std::unique_ptr<double[]> weight;
  arma::vec scaled;
};

// Everything at theta in one gather by item. `outside` (null when none) holds
// the wins that items of the system are expected to take from items of
// strength 0: all their comparisons with them; u_net = u - outside is the
// coefficient of theta in f.
// While the log-strengths span less than `direct_span`, the strengths scaled
// by a common factor are all representable and each pair costs one division:
// p_ij = pi_i / (pi_i + pi_j). Beyond that p_ij comes from the smaller
// exponential and log(pi_i + pi_j) from log1p, so nothing overflows however
// far apart the strengths are.
constexpr double direct_span = 1000;

void evaluate(const Comparisons& c, const arma::vec& u, const arma::vec& u_net, const double* outside,
              double b, int threads, std::vector<double>& partial, PairWork& work, Point& x) {
  const std::size_t* start = c.start.data();
  const item_t* partner = c.partner.data();
  const double* total = c.total.data();
  const double* theta = x.theta.memptr();
  double* pi = x.pi.memptr();
  double* scaled = work.scaled.memptr();
  double* e = x.expected.memptr();
  double* g = x.gradient.memptr();
  double* h = x.curvature.memptr();
  double* weight = work.weight.get();
  const double top = x.theta.n_elem ? x.theta.max() : 0, bottom = x.theta.n_elem ? x.theta.min() : 0;
  const bool direct = top - bottom < direct_span;
  const double centre = direct ? (top + bottom) / 2 : 0;
  if (direct)
    for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) scaled[i] = std::exp(theta[i] - centre);
    });
  x.objective = block_sum(c.blocks, threads, partial, [&](item_t first, item_t end) {
    double f = 0;
    for (item_t i = first; i < end; ++i) {
      const double theta_i = theta[i];
      double won = outside ? outside[i] : 0.0, curvature = 0, log_sums = 0;
      if (direct) {
        const double pi_i = scaled[i];
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
          const item_t j = partner[k];
          const double pi_j = scaled[j], n = total[k];
          const double sum = pi_i + pi_j, inverse = 1 / sum;
          const double p = pi_i * inverse, q = pi_j * inverse;
          won += n * p;
          weight[k] = n * p * q;
          curvature += weight[k];
          if (j > i) log_sums += n * (centre + std::log(sum));
        }
      } else {
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
          const item_t j = partner[k];
          const double s = theta_i - theta[j], n = total[k];
          const double t = std::exp(-std::abs(s));
          const double larger = 1 / (1 + t), smaller = t * larger;
          const double p = s >= 0 ? larger : smaller, q = s >= 0 ? smaller : larger;
          won += n * p;
          weight[k] = n * p * q;
          curvature += weight[k];
          if (j > i) log_sums += n * (std::max(theta_i, theta[j]) + std::log1p(t));
        }
      }
      e[i] = won;
      if (b > 0) {
        pi[i] = std::exp(theta_i);
        g[i] = u[i] - won - b * pi[i];
        h[i] = curvature + b * pi[i];
        f += u_net[i] * theta_i - log_sums - b * pi[i];
      } else {  // pi is not needed and may not be representable
        g[i] = u[i] - won;
        h[i] = curvature;
        f += u_net[i] * theta_i - log_sums;
      }
    }
    return f;
  });
}

// out = H v, H = Laplacian of the pair weights + diag(b pi), row by row.
void hessian_times(const Comparisons& c, const Point& x, const PairWork& work, double b, int threads,
                   const arma::vec& v, arma::vec& out) {
  const std::size_t* start = c.start.data();
  const item_t* partner = c.partner.data();
  const double* weight = work.weight.get();
  const double* pi = x.pi.memptr();
  const double* vp = v.memptr();
  double* o = out.memptr();
  for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) {
      const double v_i = vp[i];
      double sum = b > 0 ? b * pi[i] * v_i : 0.0;
      for (std::size_t k = start[i]; k < start[i + 1]; ++k) sum += weight[k] * (v_i - vp[partner[k]]);
      o[i] = sum;
    }
  });
}

// Items of strength 0: u_i <= 0, then any item whose u_i does not exceed its
// comparisons with items already out (it would be expected to win all of them).
std::vector<bool> items_in_system(const Comparisons& c, const arma::vec& u, int threads) {
  const item_t K = c.K;
  std::vector<char> in(K);
  for (item_t i = 0; i < K; ++i) in[i] = u[i] > 0;
  std::vector<char> leaves(K, 0);
  bool changed = true;
  while (changed) {
    for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) {
        if (!in[i]) continue;
        double outside = 0;
        for (std::size_t k = c.start[i]; k < c.start[i + 1]; ++k)
          if (!in[c.partner[k]]) outside += c.total[k];
        leaves[i] = u[i] - outside <= 0;
      }
    });
    changed = false;
    for (item_t i = 0; i < K; ++i)
      if (in[i] && leaves[i]) {
        in[i] = 0;
        changed = true;
      }
  }
  return std::vector<bool>(in.begin(), in.end());
}

// theta shifted so that exp(theta) has mean 1, computed without forming exp(theta).
void centre_on_mean_strength(arma::vec& theta) {
  const double top = theta.max();
  if (!std::isfinite(top)) return;
  double sum = 0;
  for (double t : theta) sum += std::exp(t - top);
  theta -= top + std::log(sum / theta.n_elem);
}

}  // namespace

Fit newton_fit(const WinsColumns& W, double a, double b, int maxit, double epsilon, const Host& host) {
  arma::arma_assert_same_size(W.n_rows, W.n_rows, W.n_rows, W.n_cols, "element-wise multiplication");
  const arma::uword K = W.n_rows;
  if (!(a > 0) || !(b >= 0) || !std::isfinite(a) || !std::isfinite(b))
    throw std::invalid_argument("the prior needs a shape 'a' > 0 and a rate 'b' >= 0, both finite");
  if (K > std::numeric_limits<item_t>::max()) throw std::invalid_argument("too many items");
  if (a < 1)
    throw std::invalid_argument(
        "with shape 'a' below 1 the objective has no maximum: the prior's density is unbounded at 0");
  if (b == 0 && a != 1)
    throw std::invalid_argument(
        "with rate 'b' = 0 the objective has no maximum unless the shape 'a' is 1: use 'b' > 0");
  const int threads = host.threads;
  Fit fit;
  bool connected = true;
  fit.comparisons = build_comparisons(W, threads, b == 0 && K > 1 ? &connected : nullptr);
  if (!connected)
    throw std::invalid_argument(
        "maximum-likelihood strengths do not exist: the comparison graph is not strongly connected "
        "(use a prior with 'b' > 0, or fit one strongly connected component)");
  // the structure is kept only for N: its wins become u, its losses are not needed
  arma::vec u_all = std::move(fit.comparisons.wins);
  u_all += a - 1.0;
  fit.comparisons.losses.reset();
  const Comparisons& all = fit.comparisons;

  // The items in the system, numbered locally; the comparisons of each with
  // items outside it are constant expected wins.
  const std::vector<bool> in = b > 0 ? items_in_system(all, u_all, threads) : std::vector<bool>(K, true);
  const arma::uword m = std::count(in.begin(), in.end(), true);
  // Only when some items leave: the system's own numbering, structure and wins.
  std::vector<arma::uword> members;
  Comparisons restricted;
  arma::vec outside, u_restricted, u_net_restricted;
  if (m < K) {
    for (arma::uword i = 0; i < K; ++i)
      if (in[i]) members.push_back(i);
    restricted = restrict_comparisons(all, in, outside, threads);
    u_restricted.set_size(m);
    for (arma::uword l = 0; l < m; ++l) u_restricted[l] = u_all[members[l]];
    u_net_restricted = u_restricted - outside;
  }
  const Comparisons& c = m < K ? restricted : all;
  const arma::vec& u = m < K ? u_restricted : u_all;
  const arma::vec& u_net = m < K ? u_net_restricted : u_all;
  const double* outside_wins = m < K ? outside.memptr() : nullptr;

  Point x, trial;
  for (Point* point : {&x, &trial}) {
    point->theta.zeros(m);
    if (b > 0) point->pi.ones(m);
    point->expected.zeros(m);
    point->gradient.zeros(m);
    point->curvature.zeros(m);
  }
  PairWork work;
  work.weight.reset(new double[c.entries()]);  // written by every evaluation before it is read
  work.scaled.zeros(m);
  std::vector<double> partial;
  CgSpace cg;
  arma::vec step(m), inverse_curvature(m), expected_with_prior(b > 0 ? m : 0);
  InterruptMeter meter(host);
  double criterion = 0;
  const auto test = [&](const Point& p) {
    if (b == 0) return change_test(u, p.expected, epsilon, criterion);
    expected_with_prior = p.expected + b * p.pi;
    return change_test(u, expected_with_prior, epsilon, criterion);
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
  const auto multiply = [&](const arma::vec& v, arma::vec& out) { hessian_times(c, x, work, b, threads, v, out); };
  // Jacobi: an item whose curvature vanished (pairs so unequal that p q
  // underflows) is left unscaled
  const auto precondition = [&](const arma::vec& r, arma::vec& z) {
    z.set_size(r.n_elem);
    const double* rp = r.memptr();
    const double* ip = inverse_curvature.memptr();
    double* zp = z.memptr();
    for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) zp[i] = rp[i] * ip[i];
    });
  };

  evaluate(c, u, u_net, outside_wins, b, threads, partial, work, x);
  bool converged = false;
  int k = 0;
  if (maxit >= 1 && m > 0) {
    k = 1;
    const double initial_norm = std::sqrt(block_dot(c.blocks, threads, partial, x.gradient, x.gradient));
    converged = test(x);
    while (!converged) {
      // Inexact Newton: a loose solve far from the optimum, tighter near it.
      const double norm = std::sqrt(block_dot(c.blocks, threads, partial, x.gradient, x.gradient));
      const double tolerance = std::min(0.1, std::sqrt(norm / (initial_norm > 0 ? initial_norm : 1)));
      for (arma::uword i = 0; i < m; ++i) {
        const double inverse = 1 / x.curvature[i];
        inverse_curvature[i] = std::isfinite(inverse) ? inverse : 1.0;
      }
      fit.cg_steps += conjugate_gradients(multiply, precondition, c.blocks, threads, x.gradient, b == 0, tolerance,
                                          int(std::min<arma::uword>(m + 10, 10000)), cg, step, meter,
                                          double(c.entries() + m));
      // The step test reads the directional derivative g(theta + t d)'d, exact
      // and decreasing in t as f is concave, so rounding cannot refuse a good
      // step near the optimum, where the change in f itself is lost in the
      // rounding of its sum. f only vetoes a step whose loss is plainly real.
      const double slope = block_dot(c.blocks, threads, partial, x.gradient, step);
      bool accepted = false;
      for (double t = 1; t > 1e-10 && slope > 0; t /= 2) {
        trial.theta = x.theta + t * step;
        evaluate(c, u, u_net, outside_wins, b, threads, partial, work, trial);
        meter.add(double(c.entries()));
        if (!std::isfinite(trial.objective)) continue;
        const double slope_at_t = block_dot(c.blocks, threads, partial, trial.gradient, step);
        const double rounding = 1e-10 * (std::abs(x.objective) + std::abs(trial.objective));
        if (slope_at_t >= -0.5 * slope && trial.objective >= x.objective + 1e-4 * t * slope - rounding) {
          accepted = true;
          break;
        }
      }
      if (!accepted) break;  // no ascent left: the last point stands
      // A step that no longer moves theta ends the fit too: the test cannot be met.
      const bool still_moving = moved(x, trial) > 1e-15;
      std::swap(x, trial);
      if (!still_moving) break;
      converged = test(x);
      if (host.trace) host.trace(k, criterion, fit.cg_steps);
      if (!next_iteration(k, maxit, converged, host)) break;
    }
  } else if (maxit >= 1) {
    k = 1;
    converged = true;
  }

  fit.theta.set_size(K);
  fit.theta.fill(-std::numeric_limits<double>::infinity());
  for (arma::uword l = 0; l < m; ++l) fit.theta[m < K ? members[l] : l] = x.theta[l];
  if (m == 0) {  // no item has a positive strength: the mean scaling is 0 / 0, as the EM's
    fit.pi.zeros(K);
    fit.pi /= arma::mean(fit.pi);
    fit.theta = arma::log(fit.pi);
  } else {
    centre_on_mean_strength(fit.theta);
    fit.pi = arma::exp(fit.theta);
  }
  fit.iterations = k;
  fit.converged = converged;
  return fit;
}

}  // namespace quorvane
