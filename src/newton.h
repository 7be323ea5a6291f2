// One Newton driver for every model. A model has K item parameters (the
// log-strengths, numbered as its pair structure numbers its items) and p global
// parameters after them (covariate coefficients, a log tie parameter, ...); its
// negative Hessian is
//   H = [ L   B ]    L: K x K, sparse on the pair structure (a weighted
//       [ B'  C ]       Laplacian plus a diagonal), B: K x p dense, C: p x p.
// The model states its objective, gradient, L's product and diagonal, B and C;
// the driver owns everything else: the inexact Newton steps solved by
// conjugate gradients on the bordered system, the preconditioner (Jacobi on L,
// switched to the multilevel one on graphs of poor expansion, and the exact
// inverse of C), the step test and line search, the change test's loop,
// interrupts, trace, and the covariance of the global parameters, the inverse
// of the Schur complement C - B' L^+ B.
#ifndef QUORVANE_NEWTON_H
#define QUORVANE_NEWTON_H

#include "preconditioner.h"
#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quorvane {

// The objective and gradient at one point; a model keeps the rest of its last
// evaluation (pair weights, diagonal, border) itself.
struct Evaluation {
  double objective = 0;
  arma::vec gradient;  // K + p
};

class NewtonModel {
 public:
  virtual ~NewtonModel() = default;
  virtual item_t items() const = 0;
  virtual arma::uword globals() const = 0;
  // The items' graph, one entry per partner with the pair's total: the blocks of
  // every pass and the multilevel preconditioner's graph.
  virtual const Comparisons& graph() const = 0;
  // True when only differences of the log-strengths enter the objective: L is
  // then singular along the constant vector, and the item part of every solve
  // is centred.
  virtual bool shift_invariant() const = 0;
  virtual void start(arma::vec& x) const = 0;
  // Objective and gradient at x, and everything the products below read.
  virtual void evaluate(const arma::vec& x, Evaluation& at) = 0;
  // out = L v on the first K elements, at the last evaluated point.
  virtual void item_product(const arma::vec& v, arma::vec& out) const = 0;
  // Rows [first, end) of L v alone, offered (offers_row_product() true) by a
  // model whose rows are independent: the solver then applies each item's row
  // of the border in the same pass over the items, while its v and out are in
  // the cache, instead of a pass of its own.
  virtual bool offers_row_product() const { return false; }
  virtual void row_product(const double* /*v*/, double* /*out*/, item_t /*first*/, item_t /*end*/) const {}
  virtual const arma::vec& diagonal() const = 0;  // L's diagonal
  virtual const arma::mat& border() const = 0;    // B, K x p
  virtual const arma::mat& corner() const = 0;    // C, p x p
  // L's off-diagonal weights on graph()'s entries and its diagonal shift beyond
  // them, for the multilevel preconditioner.
  virtual void level_values(const double*& weight, const double*& shift) = 0;
  // The graph the multilevel preconditioner coarsens, asked for when a solve
  // first needs it: graph(), unless the model's graph only sketches L and L's
  // own pairs serve better (level_values() then states their weights).
  virtual const Comparisons& level_graph() { return graph(); }
  // The statistics of the change test at the last evaluated point, K + p each:
  // what the data observed (each item's wins, ...) and what the model expects.
  virtual const arma::vec& observed() const = 0;
  virtual const arma::vec& expected() const = 0;
  // The change test at the last evaluated point: no |observed / expected - 1|
  // beyond epsilon (NaN passes); `criterion` receives the largest change.
  virtual bool converged(double epsilon, double& criterion) const {
    return change_test(observed(), expected(), epsilon, criterion);
  }
  // Whether the Newton solves stop on the residual scaled by L's diagonal (each
  // row on the scale of its own counts) from the start, or on the Euclidean
  // residual, scaled only when the step found does not ascend.
  virtual bool scaled_stop() const = 0;
  // Pair visits of one evaluation, for the interrupt meter.
  virtual double work() const = 0;
  // The largest change a Newton step may make to any item parameter (none by
  // default). A model whose curvature can vanish far from the optimum (an
  // item chosen from long choice sets, whose choice probability saturates
  // after one long step) bounds it, so that no item is thrown where its
  // curvature underflows and the quadratic model cannot bring it back.
  virtual double step_bound() const { return std::numeric_limits<double>::infinity(); }
  // The standard errors read L from graph() and level_values(). A model whose
  // graph only sketches L for the preconditioner (rankings, whose L couples
  // every two items of a choice set) says so, and states L here at the last
  // evaluated point: its pairs as symmetric compressed rows, partners
  // ascending, and the diagonal shift beyond their weights.
  virtual bool graph_sketches_hessian() const { return false; }
  virtual void hessian_pairs(std::vector<std::size_t>& /*start*/, std::vector<std::uint32_t>& /*partner*/,
                             std::vector<double>& /*weight*/, arma::vec& /*shift*/) const {}
};

// Jacobi first: on leagues whose graphs are expanders (random pairings,
// heavy-tailed participation) it needs few steps and costs one division an
// item. A solve that needs more than this marks a graph of poor expansion
// (skill-matched pairings, chains), whose steps grow with its diameter: from
// then on the multilevel preconditioner serves the item block.
constexpr int jacobi_steps = 50;

// Solves with the negative Hessian H of a model at its last evaluated point,
// by the core's conjugate gradients: Jacobi on the item block until a solve
// needs many steps, the multilevel preconditioner from then on, and C^-1 on the
// global parameters. Also what other fits need of H (its products and solves,
// as in the variance components of a structured fit).
class BorderedSolver {
 public:
  BorderedSolver(NewtonModel& model, const Host& host, InterruptMeter& meter)
      : model_(model), K_(model.items()), p_(model.globals()), threads_(host.threads), meter_(meter) {
    const Comparisons& g = model.graph();
    // The solves' vector arithmetic in blocks of items alone, not of the
    // graph's work: a pass over K numbers then wakes threads only where K is
    // worth them (a Newton step's solve of 10^5 items makes some ten such
    // passes, each costing more in waking fifteen threads than in arithmetic).
    for (arma::uword i = 0; i < K_; i += block_work) blocks_.first.push_back(item_t(i));
    blocks_.first.push_back(item_t(K_));
    // the global parameters ride in the last block of items
    if (p_ > 0) {
      if (blocks_.count() == 0) blocks_.first.push_back(0);
      blocks_.first.back() = item_t(K_ + p_);
    }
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
    const bool fused = bordered_ && model_.offers_row_product();
    if (!fused) model_.item_product(v, out);
    if (!bordered_) {
      if (p_ > 0) out.tail(p_).zeros();
      return;
    }
    if (p_ == 1)
      add_border<1>(v, out, fused);
    else if (p_ == 2)
      add_border<2>(v, out, fused);
    else
      add_border<0>(v, out, fused);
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
      const Comparisons& g = model_.level_graph();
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

  // The border's part of H v: B v_global onto the items, B' v_items onto the
  // globals by blocks, summed in their fixed order. `fused`: the item rows of
  // L v too, a few items at a time, each followed by their border rows. The
  // loops unrolled for one and two global parameters (a venue, ties).
  template <int fixed_p>
  void add_border(const arma::vec& v, arma::vec& out, bool fused) {
    const arma::uword p = fixed_p > 0 ? arma::uword(fixed_p) : p_;
    const arma::mat& B = model_.border();
    const arma::mat& C = model_.corner();
    const double* v_global = v.memptr() + K_;
    const Blocks& g = model_.graph().blocks;
    const long n = long(g.count());
    const double* vp = v.memptr();
    double* op = out.memptr();
    const double* Bp = B.memptr();
    const std::size_t K = K_;
    const int team = team_size(threads_, n);
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (long b = 0; b < n; ++b)
      errors.run([&] {
        double* to_global = border_partial_.colptr(b);
        for (arma::uword a = 0; a < p; ++a) to_global[a] = 0;
        for (item_t lo = g.first[b], end = g.first[b + 1]; lo < end; lo += row_chunk) {
          const item_t hi = std::min<item_t>(end, lo + row_chunk);
          if (fused) model_.row_product(vp, op, lo, hi);
          for (item_t i = lo; i < hi; ++i) {
            double s = 0;
            for (arma::uword a = 0; a < p; ++a) {
              const double B_ia = Bp[a * K + i];
              s += B_ia * v_global[a];
              to_global[a] += B_ia * vp[i];
            }
            op[i] += s;
          }
        }
      });
    errors.rethrow();
    for (arma::uword a = 0; a < p; ++a) {
      double s = 0;
      for (long b = 0; b < n; ++b) s += border_partial_(a, b);
      for (arma::uword c = 0; c < p; ++c) s += C(a, c) * v_global[c];
      op[K_ + a] = s;
    }
  }

  // Items a model's rows are taken in before their border rows: their v and
  // out stay in the first-level cache.
  static constexpr item_t row_chunk = 256;

  // Block diagonal: Jacobi or multilevel on the items, C^-1 on the global parameters.
  void apply(const arma::vec& r, arma::vec& z) {
    z.set_size(r.n_elem);
    const double* rp = r.memptr();
    double* zp = z.memptr();
    if (multilevel_) {
      multilevel_->apply(rp, zp);
    } else {
      const double* inverse = inverse_diagonal_.memptr();
      for_each_block(blocks_, threads_, [&](item_t first, item_t end) {
        for (item_t i = first, last = std::min(end, item_t(K_)); i < last; ++i) zp[i] = rp[i] * inverse[i];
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

struct NewtonResult {
  arma::vec x;  // K + p, at the last accepted point
  double objective = 0;
  int iterations = 0;
  bool converged = false;
  long cg_steps = 0;
  // Inverse of the Schur complement at x, in the model's units (p x p; NaN when
  // it is singular); the model's last evaluation is left at x.
  arma::mat global_covariance;
};

// Maximises the model's objective from its start, or from `start` when given
// (a warm start: a refit of changed data from an earlier solution); the
// covariance of the global parameters too unless `with_covariance` is false.
NewtonResult newton_maximise(NewtonModel& model, int maxit, double epsilon, const Host& host,
                             bool with_covariance = true, const arma::vec* start = nullptr);

// The covariance of the global parameters at the model's last evaluated point,
// the inverse of the Schur complement C - B' L^+ B (NaN where it is singular),
// in the model's units; the solves' steps are added to `cg_steps`.
arma::mat global_covariance(NewtonModel& model, const Host& host, long& cg_steps);
// The same with a solver of the model's already prepared.
arma::mat global_covariance(NewtonModel& model, BorderedSolver& solver, long& cg_steps);

// The inverse of the Schur complement S = C - B' L^+ B of a bordered
// information (item block L, border B, corner C), from approximate solutions
// Z of L Z = B given as BZ = B'Z and ZLZ = Z'LZ: S is formed as
// C - (B'Z + Z'B - Z'LZ), which differs from the exact one by the product of
// the solves' errors only. NaN where S is singular: the global parameters are
// then not identified given the strengths.
arma::mat inverse_schur_complement(const arma::mat& C, const arma::mat& BZ, const arma::mat& ZLZ);

}  // namespace quorvane

#endif
