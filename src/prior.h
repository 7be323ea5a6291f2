// A Gaussian prior on the log-strengths, added to any model on the Newton
// driver: theta_i ~ N(z_i'gamma, 1 / w_i) for the items of precision w_i > 0
// (items of precision 0 are left free), with gamma estimated as r further
// global parameters after the model's own. Without Z the prior is a ridge,
// w_i / 2 theta_i^2; a ridge on the model's own global parameters may be added
// too. The objective becomes
//   f(theta, beta, gamma) = model(theta, beta) - sum_i w_i (theta_i - z_i'gamma)^2 / 2
//                           - sum_a v_a beta_a^2 / 2,
// still concave, and strictly so in theta whenever every item is covered or
// connected to one that is: strengths then exist on any comparison graph.
#ifndef QUORVANE_PRIOR_H
#define QUORVANE_PRIOR_H

#include "newton.h"

namespace quorvane {

class PriorModel : public NewtonModel {
 public:
  // `precision`: w, one value an item; `Z`: K x r (rows of items of precision
  // 0 are not read); `global_precision`: v, one value per global parameter of
  // the model (empty: none). All are kept by reference.
  PriorModel(NewtonModel& model, const arma::vec& precision, const arma::mat& Z, const arma::vec& global_precision,
             int threads);

  item_t items() const override { return model_.items(); }
  arma::uword globals() const override { return p_ + r_; }
  const Comparisons& graph() const override { return model_.graph(); }
  bool shift_invariant() const override { return covered_ ? false : model_.shift_invariant(); }
  void start(arma::vec& x) const override;
  // Newton's method starts from here instead (a warm start), when set.
  void start_from(const arma::vec& x) { start_ = x; }
  void evaluate(const arma::vec& x, Evaluation& at) override;
  void item_product(const arma::vec& v, arma::vec& out) const override;
  bool offers_row_product() const override { return model_.offers_row_product(); }
  void row_product(const double* v, double* out, item_t first, item_t end) const override;
  const arma::vec& diagonal() const override { return diagonal_; }
  const arma::mat& border() const override { return border_; }
  const arma::mat& corner() const override { return corner_; }
  void level_values(const double*& weight, const double*& shift) override;
  const arma::vec& observed() const override { return observed_; }
  const arma::vec& expected() const override { return expected_; }
  // The model's own test, each statistic against its expectation plus the
  // prior's pull, relative to the larger of the statistic and the model's
  // expectation (an item that never won has a finite strength here); gamma's scores in units of their standard
  // deviation, sqrt of the diagonal of Z'WZ.
  bool converged(double epsilon, double& criterion) const override;
  bool scaled_stop() const override { return model_.scaled_stop(); }
  double work() const override { return model_.work(); }
  bool graph_sketches_hessian() const override { return model_.graph_sketches_hessian(); }
  double step_bound() const override { return model_.step_bound(); }
  const Comparisons& level_graph() override { return model_.level_graph(); }
  void hessian_pairs(std::vector<std::size_t>& start, std::vector<std::uint32_t>& partner, std::vector<double>& weight,
                     arma::vec& shift) const override;

  // To be called after the precisions (held by reference) change.
  void precision_changed();
  // theta - Z gamma of the items covered, 0 for the others, at the last evaluated point.
  const arma::vec& residual() const { return residual_; }

 private:
  NewtonModel& model_;
  const arma::vec& w_;
  const arma::mat& Z_;
  const arma::vec& v_;
  const int threads_;
  const item_t K_;
  const arma::uword p_, r_;
  bool covered_ = false;
  arma::vec start_, x_model_, residual_, shift_, diagonal_, observed_, expected_, gamma_score_;
  arma::mat border_, corner_, ZWZ_;
  Evaluation at_model_;
  std::vector<double> partial_;
};

}  // namespace quorvane

#endif
