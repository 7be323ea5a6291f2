// Strengths wholly from item covariates: theta_i = z_i'gamma for the items
// covered, each other item with a strength of its own, on any model of the
// Newton driver. The parameters are the free items' log-strengths, the model's
// own global parameters and gamma; the model's gradient and Hessian are
// carried over by the chain rule, with Z = d theta / d gamma:
//   g_gamma = Z'g,   H = [ L_ff   B_f   (LZ)_f ]
//                        [  .     C     B'Z    ]
//                        [  .     .     Z'LZ   ].
#ifndef QUORVANE_ITEM_COVARIATES_H
#define QUORVANE_ITEM_COVARIATES_H

#include "newton.h"

#include <vector>

namespace quorvane {

class ItemCovariateModel : public NewtonModel {
 public:
  // `covered`: one value an item; `Z`: K x r (rows of items not covered are
  // not read). Both are kept by reference, as is the model.
  ItemCovariateModel(NewtonModel& model, const std::vector<char>& covered, const arma::mat& Z, int threads);

  item_t items() const override { return item_t(free_.size()); }
  arma::uword globals() const override { return p_ + r_; }
  const Comparisons& graph() const override { return graph_; }
  bool shift_invariant() const override { return free_.size() == K_ && model_.shift_invariant(); }
  void start(arma::vec& x) const override;
  void evaluate(const arma::vec& x, Evaluation& at) override;
  void item_product(const arma::vec& v, arma::vec& out) const override;
  const arma::vec& diagonal() const override { return diagonal_; }
  const arma::mat& border() const override { return border_; }
  const arma::mat& corner() const override { return corner_; }
  void level_values(const double*& weight, const double*& shift) override;
  const arma::vec& observed() const override { return observed_; }
  const arma::vec& expected() const override { return expected_; }
  // The free items' and the model's statistics as the model tests them;
  // gamma's scores in units of their standard deviation.
  bool converged(double epsilon, double& criterion) const override;
  bool scaled_stop() const override { return model_.scaled_stop(); }
  double work() const override { return model_.work() * double(1 + r_); }

  // The model's parameters (all K log-strengths, then its globals) at x.
  void expand(const arma::vec& x, arma::vec& full) const;

 private:
  NewtonModel& model_;
  const std::vector<char>& covered_;
  const arma::mat& Z_;
  const int threads_;
  const arma::uword K_, p_, r_;
  std::vector<item_t> free_;        // the free items, in increasing order
  std::vector<std::size_t> kept_;   // the model graph's entries between free items
  Comparisons graph_;               // the free items' graph
  mutable arma::vec embedded_, product_;  // workspace of the products
  arma::vec full_, diagonal_, observed_, expected_, gamma_score_, shift_;
  arma::mat LZ_, border_, corner_;
  buffer<double> weight_;
  Evaluation at_model_;
};

}  // namespace quorvane

#endif
