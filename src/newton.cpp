// The Newton driver every model runs on (see newton.h). The objective is
// concave, so the Newton direction H^-1 g ascends; each system is solved
// inexactly, loosely far from the optimum and tighter near it, by the core's
// conjugate gradients on the bordered system. Sums over items are taken in
// the graph's fixed blocks, so the result does not depend on the number of
// threads.
#include "newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace quorvane {
namespace {

// The largest change of any element between two points, relative to their size.
double moved(const arma::vec& from, const arma::vec& to) {
  double change = 0, size = 1;
  for (arma::uword i = 0; i < from.n_elem; ++i) {
    change = std::max(change, std::abs(to[i] - from[i]));
    size = std::max(size, std::abs(to[i]));
  }
  return change / size;
}

// The model's bound on any item's change, applied to a Newton step: each
// item's change clipped to it, or, should the clipped step not ascend, the
// whole step scaled down to it.
template <class Dot>
void bound_step(const NewtonModel& model, const arma::vec& gradient, arma::vec& step, Dot&& dot) {
  const double bound = model.step_bound();
  if (!std::isfinite(bound)) return;
  const arma::uword K = model.items();
  double largest = 0;
  for (arma::uword i = 0; i < K; ++i) largest = std::max(largest, std::abs(step[i]));
  if (!(largest > bound)) return;
  arma::vec clipped = step;
  for (arma::uword i = 0; i < K; ++i) clipped[i] = std::max(-bound, std::min(bound, step[i]));
  if (dot(gradient, clipped) > 0)
    step = std::move(clipped);
  else
    step *= bound / largest;
}

}  // namespace

arma::mat inverse_schur_complement(const arma::mat& C, const arma::mat& BZ, const arma::mat& ZLZ) {
  arma::mat S = C - (BZ + BZ.t() - ZLZ);
  S = 0.5 * (S + S.t());
  arma::mat inverse;
  if (!arma::inv_sympd(inverse, S)) {
    inverse.set_size(C.n_rows, C.n_cols);
    inverse.fill(arma::datum::nan);
  }
  return inverse;
}

// The inverse of the Schur complement at the model's last evaluated point,
// one item-block solve per global parameter: a relative residual of 1e-5
// gives it to about 1e-10.
arma::mat global_covariance(NewtonModel& model, BorderedSolver& solver, long& cg_steps) {
  const arma::uword K = model.items(), p = model.globals(), n = K + p;
  if (p == 0) return arma::mat(0, 0);
  const arma::mat& B = model.border();
  const arma::mat& C = model.corner();
  // without items (strengths wholly from covariates) C is the information
  const arma::mat none(p, p, arma::fill::zeros);
  if (K == 0) return inverse_schur_complement(C, none, none);
  arma::mat Z(K, p), LZ(K, p);
  arma::vec rhs(n, arma::fill::zeros), z(n), product(n);
  solver.prepare(false);
  for (arma::uword a = 0; a < p; ++a) {
    rhs.head(K) = B.col(a);
    cg_steps += solver.solve(rhs, 1e-5, int(std::min<arma::uword>(K + 10, 100000)), z);
    Z.col(a) = z.head(K);
  }
  for (arma::uword a = 0; a < p; ++a) {
    rhs.head(K) = Z.col(a);
    solver.multiply(rhs, product);
    LZ.col(a) = product.head(K);
  }
  return inverse_schur_complement(C, B.t() * Z, Z.t() * LZ);
}

arma::mat global_covariance(NewtonModel& model, const Host& host, long& cg_steps) {
  InterruptMeter meter(host);
  BorderedSolver solver(model, host, meter);
  return global_covariance(model, solver, cg_steps);
}

NewtonResult newton_maximise(NewtonModel& model, int maxit, double epsilon, const Host& host, bool with_covariance,
                             const arma::vec* start) {
  const arma::uword K = model.items(), p = model.globals(), n = K + p;
  const int threads = host.threads;
  InterruptMeter meter(host);
  BorderedSolver solver(model, host, meter);
  NewtonResult result;
  arma::vec x(n), trial(n), step(n);
  if (start) {
    if (start->n_elem != n) throw std::invalid_argument("the start has the wrong length for the model");
    x = *start;
  } else {
    model.start(x);
  }
  Evaluation at_x, at_trial;
  at_x.gradient.zeros(n);
  at_trial.gradient.zeros(n);
  model.evaluate(x, at_x);
  meter.add(model.work());
  bool evaluated_at_x = true, converged = false;
  const auto dot = [&](const arma::vec& u, const arma::vec& v) {
    return block_dot(solver.blocks(), threads, solver.partial(), u, v);
  };
  int k = 0;
  if (maxit >= 1) {
    k = 1;
    double criterion = 0;
    const double initial_norm = std::sqrt(dot(at_x.gradient, at_x.gradient));
    converged = n == 0 || model.converged(epsilon, criterion);
    const int cap = int(std::min<arma::uword>(n + 10, 10000));
    while (!converged) {
      // Inexact Newton: a loose solve far from the optimum, tighter near it.
      const double norm = std::sqrt(dot(at_x.gradient, at_x.gradient));
      const double tolerance = std::min(0.1, std::sqrt(norm / (initial_norm > 0 ? initial_norm : 1)));
      solver.prepare(true);
      const bool scaled = model.scaled_stop();
      result.cg_steps += solver.solve(at_x.gradient, tolerance, cap, step, scaled);
      // Where counts differ by 10^8 and more, a residual held to the rows of the
      // largest counts leaves the step to their rounding, and it may not even
      // ascend: solved again, the residual each row on its own scale.
      if (!scaled && !(dot(at_x.gradient, step) > 0))
        result.cg_steps += solver.solve(at_x.gradient, tolerance, cap, step, true);
      bound_step(model, at_x.gradient, step, dot);
      // The step test reads the directional derivative g(x + t d)'d, exact and
      // decreasing in t as the objective is concave, so rounding cannot refuse
      // a good step near the optimum, where the change in the objective is lost
      // in the rounding of its sum; the objective only vetoes a step whose loss
      // is plainly real.
      const double slope = dot(at_x.gradient, step);
      bool accepted = false;
      for (double t = 1; t > 1e-10 && slope > 0; t /= 2) {
        trial = x + t * step;
        model.evaluate(trial, at_trial);
        evaluated_at_x = false;
        meter.add(model.work());
        if (!std::isfinite(at_trial.objective)) continue;
        const double slope_at_t = dot(at_trial.gradient, step);
        const double rounding = 1e-10 * (std::abs(at_x.objective) + std::abs(at_trial.objective));
        if (slope_at_t >= -0.5 * slope && at_trial.objective >= at_x.objective + 1e-4 * t * slope - rounding) {
          accepted = true;
          break;
        }
      }
      if (!accepted) break;  // no ascent left within rounding: the last point stands
      // A step that no longer moves x ends the fit too: the test cannot be met.
      const bool still_moving = moved(x, trial) > 1e-15;
      std::swap(x, trial);
      std::swap(at_x, at_trial);
      evaluated_at_x = true;
      if (!still_moving) break;
      converged = model.converged(epsilon, criterion);
      if (host.trace) host.trace(k, criterion, result.cg_steps);
      if (!next_iteration(k, maxit, converged, host)) break;
    }
  }
  // The model's state belongs to the last point evaluated, which may be a rejected trial.
  if (!evaluated_at_x) model.evaluate(x, at_x);

  // with the fit's own solver, whose preconditioner is already built
  if (with_covariance) result.global_covariance = global_covariance(model, solver, result.cg_steps);
  result.x = std::move(x);
  result.objective = at_x.objective;
  result.iterations = k;
  result.converged = converged;
  return result;
}

}  // namespace quorvane
