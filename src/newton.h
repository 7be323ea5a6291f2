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

#include "quorvane.h"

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
  virtual const arma::vec& diagonal() const = 0;  // L's diagonal
  virtual const arma::mat& border() const = 0;    // B, K x p
  virtual const arma::mat& corner() const = 0;    // C, p x p
  // L's off-diagonal weights on graph()'s entries and its diagonal shift beyond
  // them, for the multilevel preconditioner.
  virtual void level_values(const double*& weight, const double*& shift) = 0;
  // The change test at the last evaluated point; `criterion` receives the largest change.
  virtual bool converged(double epsilon, double& criterion) const = 0;
  // Whether the Newton solves stop on the residual scaled by L's diagonal (each
  // row on the scale of its own counts) from the start, or on the Euclidean
  // residual, scaled only when the step found does not ascend.
  virtual bool scaled_stop() const = 0;
  // Pair visits of one evaluation, for the interrupt meter.
  virtual double work() const = 0;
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

NewtonResult newton_maximise(NewtonModel& model, int maxit, double epsilon, const Host& host);

}  // namespace quorvane

#endif
