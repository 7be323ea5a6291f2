// The Newton driver every model runs on (see newton.h). The objective is
// concave, so the Newton direction H^-1 g ascends; each system is solved
// inexactly, loosely far from the optimum and tighter near it, by the core's
// conjugate gradients on the bordered system. Sums over items are taken in
// the graph's fixed blocks, so the result does not depend on the number of
// threads.
#include "newton.h"
#include "preconditioner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace quorvane {
namespace {

// Jacobi first: on leagues whose graphs are expanders (random pairings,
// heavy-tailed participation) it needs few steps and costs one division an
// item. A solve that needs more than this marks a graph of poor expansion
// (skill-matched pairings, chains), whose steps grow with its diameter: from
// then on the multilevel preconditioner serves the item block.
constexpr int jacobi_steps = 50;

class BorderedSolver {
 public:
  BorderedSolver(NewtonModel& model, const Host& host, InterruptMeter& meter)
      : model_(model), K_(model.items()), p_(model.globals()), threads_(host.threads), meter_(meter) {
    const Comparisons& g = model.graph();
    blocks_ = g.blocks;
    // the global parameters ride in the last block of items
    if (p_ > 0) blocks_.first.back() = item_t(K_ + p_);
    inverse_diagonal_.set_size(K_ + p_);
    border_partial_.set_size(p_, std::max<std::size_t>(1, g.blocks.count()));
  }

  const Blocks& blocks() const { return blocks_; }
  std::vector<double>& partial() { return cg_.partial; }

  // Reads the model's diagonal and corner at the point last evaluated.
  void prepare(bool bordered) {
    bordered_ = bordered && p_ > 0;
    const arma::vec& d = model_.diagonal();
    double* inverse = inverse_diagonal_.memptr();
    // an item whose curvature vanished (pairs so unequal that the weights
    // underflow) is left unscaled
    for (arma::uword i = 0; i < K_; ++i) {
      const double v = 1 / d[i];
      inverse[i] = std::isfinite(v) ? v : 1.0;
    }
    if (p_ > 0) {
      const arma::mat& C = model_.corner();
      if (!bordered_ || !arma::inv_sympd(corner_inverse_, C)) {
        corner_inverse_.zeros(p_, p_);
        for (arma::uword a = 0; a < p_; ++a) corner_inverse_(a, a) = C(a, a) > 0 ? 1 / C(a, a) : 0.0;
      }
      for (arma::uword a = 0; a < p_; ++a) inverse[K_ + a] = bordered_ && C(a, a) > 0 ? 1 / C(a, a) : 1.0;
    }
    if (multilevel_) update_multilevel();
  }

  // out = H v (bordered) or L v (not), at the point last evaluated.
  void multiply(const arma::vec& v, arma::vec& out) {
    model_.item_product(v, out);
    if (!bordered_) {
      if (p_ > 0) out.tail(p_).zeros();
      return;
    }
    const arma::mat& B = model_.border();
    const arma::mat& C = model_.corner();
    const arma::vec v_global = v.tail(p_);
    const Blocks& g = model_.graph().blocks;
    const long n = long(g.count());
    const double* vp = v.memptr();
    double* op = out.memptr();
    const int team = team_size(threads_, n);
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (long b = 0; b < n; ++b)
      errors.run([&] {
        double* to_global = border_partial_.colptr(b);
        for (arma::uword a = 0; a < p_; ++a) to_global[a] = 0;
        for (item_t i = g.first[b]; i < g.first[b + 1]; ++i) {
          double s = 0;
          for (arma::uword a = 0; a < p_; ++a) {
            const double B_ia = B.at(i, a);
            s += B_ia * v_global[a];
            to_global[a] += B_ia * vp[i];
          }
          op[i] += s;
        }
      });
    errors.rethrow();
    for (arma::uword a = 0; a < p_; ++a) {
      double s = 0;
      for (long b = 0; b < n; ++b) s += border_partial_(a, b);
      for (arma::uword c = 0; c < p_; ++c) s += C(a, c) * v_global[c];
      op[K_ + a] = s;
    }
  }

  // H step = rhs (or L step = rhs on the item part), from step = 0, stopped on
  // the Euclidean residual or, `scaled`, on the residual scaled by the
  // diagonal, each row on the scale of its own counts, so that rows of large
  // counts do not hold up the stop.
  int solve(const arma::vec& rhs, double tolerance, int max_steps, arma::vec& step, bool scaled = true) {
    rhs_ = rhs;
    if (model_.shift_invariant() && K_ > 0) rhs_.head(K_) -= arma::mean(rhs_.head(K_));
    const auto product = [&](const arma::vec& v, arma::vec& out) { multiply(v, out); };
    const auto precondition = [&](const arma::vec& r, arma::vec& z) { apply(r, z); };
    const auto run = [&](int cap) {
      return conjugate_gradients(product, precondition, blocks_, threads_, rhs_, false, tolerance, cap, cg_, step,
                                 meter_, model_.work() + double(K_ + p_), scaled ? inverse_diagonal_.memptr() : nullptr);
    };
    int steps = run(multilevel_ ? max_steps : std::min(jacobi_steps, max_steps));
    if (!multilevel_ && steps >= jacobi_steps && max_steps > jacobi_steps) {
      PreconditionerSettings settings;
      settings.threads = threads_;
      const Comparisons& g = model_.graph();
      multilevel_.reset(new Preconditioner(K_, g.start.data(), g.partner.data(), g.total.data(), settings));
      update_multilevel();
      steps += run(max_steps);
    }
    if (model_.shift_invariant() && K_ > 0) step.head(K_) -= arma::mean(step.head(K_));
    return steps;
  }

 private:
  void update_multilevel() {
    const double* weight = nullptr;
    const double* shift = nullptr;
    model_.level_values(weight, shift);
    multilevel_->update(weight, shift);
  }

  // Block diagonal: Jacobi or multilevel on the items, C^-1 on the global parameters.
  void apply(const arma::vec& r, arma::vec& z) {
    z.set_size(r.n_elem);
    const double* rp = r.memptr();
    double* zp = z.memptr();
    if (multilevel_) {
      multilevel_->apply(rp, zp);
    } else {
      const double* inverse = inverse_diagonal_.memptr();
      for_each_block(model_.graph().blocks, threads_, [&](item_t first, item_t end) {
        for (item_t i = first; i < end; ++i) zp[i] = rp[i] * inverse[i];
      });
    }
    for (arma::uword a = 0; a < p_; ++a) {
      double s = 0;
      if (bordered_)
        for (arma::uword c = 0; c < p_; ++c) s += corner_inverse_(a, c) * rp[K_ + c];
      zp[K_ + a] = s;
    }
  }

  NewtonModel& model_;
  const arma::uword K_, p_;
  const int threads_;
  InterruptMeter& meter_;
  Blocks blocks_;
  bool bordered_ = true;
  arma::vec inverse_diagonal_, rhs_;
  arma::mat corner_inverse_, border_partial_;
  CgSpace cg_;
  std::unique_ptr<Preconditioner> multilevel_;
};

// The largest change of any element between two points, relative to their size.
double moved(const arma::vec& from, const arma::vec& to) {
  double change = 0, size = 1;
  for (arma::uword i = 0; i < from.n_elem; ++i) {
    change = std::max(change, std::abs(to[i] - from[i]));
    size = std::max(size, std::abs(to[i]));
  }
  return change / size;
}

}  // namespace

NewtonResult newton_maximise(NewtonModel& model, int maxit, double epsilon, const Host& host) {
  const arma::uword K = model.items(), p = model.globals(), n = K + p;
  const int threads = host.threads;
  InterruptMeter meter(host);
  BorderedSolver solver(model, host, meter);
  NewtonResult result;
  arma::vec x(n), trial(n), step(n);
  model.start(x);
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

  // Covariance of the global parameters: the inverse of the Schur complement
  // C - B' L^+ B, one item-block solve per global parameter. With approximate
  // solutions z_a of L z = B_a, the form B_a' z_b + B_b' z_a - z_a' L z_b
  // differs from B_a' L^+ B_b by the errors' product only, so a relative
  // residual of 1e-5 gives it to about 1e-10.
  result.global_covariance.zeros(p, p);
  if (p > 0) {
    const arma::mat& B = model.border();
    const arma::mat& C = model.corner();
    arma::mat Z(K, p), LZ(K, p);
    arma::vec rhs(n, arma::fill::zeros), z(n), product(n);
    solver.prepare(false);
    for (arma::uword a = 0; a < p; ++a) {
      rhs.head(K) = B.col(a);
      result.cg_steps += solver.solve(rhs, 1e-5, int(std::min<arma::uword>(K + 10, 100000)), z);
      Z.col(a) = z.head(K);
    }
    for (arma::uword a = 0; a < p; ++a) {
      rhs.head(K) = Z.col(a);
      solver.multiply(rhs, product);
      LZ.col(a) = product.head(K);
    }
    const arma::mat BZ = B.t() * Z;
    arma::mat S = C - (BZ + BZ.t() - Z.t() * LZ);
    S = 0.5 * (S + S.t());
    // a singular S: the global parameters are not identified given the strengths
    if (!arma::inv_sympd(result.global_covariance, S)) {
      result.global_covariance.set_size(p, p);
      result.global_covariance.fill(arma::datum::nan);
    }
  }
  result.x = std::move(x);
  result.objective = at_x.objective;
  result.iterations = k;
  result.converged = converged;
  return result;
}

}  // namespace quorvane
