// Strengths wholly from item covariates (see item_covariates.h): the model is
// evaluated at theta = E_f theta_f + Z gamma, and its derivatives carried to
// (theta_f, beta, gamma); L Z takes one product with L a covariate.
#include "item_covariates.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

// Every vector and matrix gets its size here once, and evaluate() then fills most of them by
// index, so their lengths must stay as set. The model, `covered` and `Z` have to outlive this
// object.
ItemCovariateModel::ItemCovariateModel(NewtonModel& model, const std::vector<char>& covered, const arma::mat& Z,
                                       int threads)
    : model_(model), covered_(covered), Z_(Z), threads_(threads), K_(model.items()), p_(model.globals()),
      r_(Z.n_cols) {
  std::vector<bool> keep(K_);
  for (arma::uword i = 0; i < K_; ++i) {
    keep[i] = !covered[i];
    if (keep[i]) free_.push_back(item_t(i));
  }
  arma::vec outside;
  graph_ = restrict_comparisons(model.graph(), keep, outside, threads);
  const Comparisons& g = model.graph();
  // Entry numbers are stored in row order over the free items; level_values() gathers the model's
  // weights through them in this same order.
  for (item_t i : free_)
    for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k)
      if (keep[g.partner[k]]) kept_.push_back(k);
  const arma::uword m = free_.size();
  full_.zeros(K_ + p_);
  embedded_.zeros(K_ + p_);
  product_.zeros(K_ + p_);
  at_model_.gradient.zeros(K_ + p_);
  diagonal_.zeros(m);
  observed_.zeros(m + p_ + r_);
  expected_.zeros(m + p_ + r_);
  gamma_score_.zeros(r_);
  LZ_.zeros(K_, r_);
  border_.zeros(m, p_ + r_);
  corner_.zeros(p_ + r_, p_ + r_);
  weight_.resize(kept_.size());
  shift_.zeros(m);
}

// x holds the free strengths, then the model's globals, then gamma. With K = 3, only item 1
// covered, no globals, Z(1, 0) = 2 and x = (0.3, -0.2, 0.5), full becomes (0.3, 1, -0.2).
void ItemCovariateModel::expand(const arma::vec& x, arma::vec& full) const {
  const arma::uword m = free_.size();
  full.set_size(K_ + p_);
  const double* gamma = x.memptr() + m + p_;
  for (arma::uword i = 0; i < K_; ++i) {
    double t = 0;
    // A free item's row of Z may hold NA, so it is skipped; the 0 left here is overwritten from x
    // below.
    if (covered_[i])
      for (arma::uword a = 0; a < r_; ++a) t += Z_(i, a) * gamma[a];
    full[i] = t;
  }
  for (arma::uword l = 0; l < m; ++l) full[free_[l]] = x[l];
  for (arma::uword a = 0; a < p_; ++a) full[K_ + a] = x[m + a];
}

// Only the globals are taken from the model's own start. Free strengths and gamma begin at 0,
// which puts all K items at strength 0.
void ItemCovariateModel::start(arma::vec& x) const {
  arma::vec own;
  model_.start(own);
  const arma::uword m = free_.size();
  x.zeros(m + p_ + r_);
  for (arma::uword a = 0; a < p_; ++a) x[m + a] = own[K_ + a];
}

void ItemCovariateModel::evaluate(const arma::vec& x, Evaluation& at) {
  const arma::uword m = free_.size();
  expand(x, full_);
  // This comes first: the products, diagonal, border, corner and statistics read below are the
  // model's at this point.
  model_.evaluate(full_, at_model_);
  const arma::vec& g = at_model_.gradient;
  for (arma::uword l = 0; l < m; ++l) at.gradient[l] = g[free_[l]];
  for (arma::uword a = 0; a < p_; ++a) at.gradient[m + a] = g[K_ + a];
  for (arma::uword a = 0; a < r_; ++a) {
    double s = 0;
    for (arma::uword i = 0; i < K_; ++i)
      if (covered_[i]) s += Z_(i, a) * g[i];
    // The score is also kept in gamma_score_, since converged() is not handed the gradient.
    at.gradient[m + p_ + a] = gamma_score_[a] = s;
  }
  at.objective = at_model_.objective;
  // L Z, a product with L for each covariate (rows of free items read as 0)
  for (arma::uword a = 0; a < r_; ++a) {
    embedded_.zeros();
    for (arma::uword i = 0; i < K_; ++i)
      if (covered_[i]) embedded_[i] = Z_(i, a);
    model_.item_product(embedded_, product_);
    // All K rows are kept: the free ones go to the border, the covered ones into Z'LZ.
    LZ_.col(a) = product_.head(K_);
  }
  const arma::vec& d = model_.diagonal();
  const arma::mat& B = model_.border();
  for (arma::uword l = 0; l < m; ++l) {
    diagonal_[l] = d[free_[l]];
    for (arma::uword a = 0; a < p_; ++a) border_(l, a) = B(free_[l], a);
    for (arma::uword a = 0; a < r_; ++a) border_(l, p_ + a) = LZ_(free_[l], a);
  }
  corner_.zeros();
  // Without globals p_ - 1 would wrap around, as the index is unsigned.
  if (p_ > 0) corner_.submat(0, 0, p_ - 1, p_ - 1) = model_.corner();
  for (arma::uword a = 0; a < r_; ++a) {
    for (arma::uword c = 0; c < p_; ++c) {
      double s = 0;
      for (arma::uword i = 0; i < K_; ++i)
        if (covered_[i]) s += B(i, c) * Z_(i, a);
      corner_(c, p_ + a) = corner_(p_ + a, c) = s;
    }
    // Z'LZ is symmetric, so one triangle is summed and mirrored.
    for (arma::uword c = 0; c <= a; ++c) {
      double s = 0;
      for (arma::uword i = 0; i < K_; ++i)
        if (covered_[i]) s += Z_(i, c) * LZ_(i, a);
      corner_(p_ + c, p_ + a) = corner_(p_ + a, p_ + c) = s;
    }
  }
  const arma::vec& o = model_.observed();
  const arma::vec& e = model_.expected();
  // Gamma's entries stay at the zeros set by the constructor; converged() leaves them out of the
  // change test.
  for (arma::uword l = 0; l < m; ++l) {
    observed_[l] = o[free_[l]];
    expected_[l] = e[free_[l]];
  }
  for (arma::uword a = 0; a < p_; ++a) {
    observed_[m + a] = o[K_ + a];
    expected_[m + a] = e[K_ + a];
  }
}

// Though const, this overwrites embedded_ and product_, which evaluate() uses too, so calls on one
// object must not overlap.
void ItemCovariateModel::item_product(const arma::vec& v, arma::vec& out) const {
  // the free items' block of L: v embedded among all items, the product read back
  embedded_.zeros();
  for (arma::uword l = 0; l < free_.size(); ++l) embedded_[free_[l]] = v[l];
  model_.item_product(embedded_, product_);
  for (arma::uword l = 0; l < free_.size(); ++l) out[l] = product_[free_[l]];
}

// The pointers handed out refer to members that the next call overwrites.
void ItemCovariateModel::level_values(const double*& weight, const double*& shift) {
  const double* model_weight = nullptr;
  const double* model_shift = nullptr;
  model_.level_values(model_weight, model_shift);
  for (std::size_t k = 0; k < kept_.size(); ++k) weight_[k] = model_weight[kept_[k]];
  // a free item's comparisons with covered items act on its row as a diagonal shift
  const Comparisons& g = model_.graph();
  for (arma::uword l = 0; l < free_.size(); ++l) {
    const item_t i = free_[l];
    double s = model_shift ? model_shift[i] : 0.0;
    for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k)
      if (covered_[g.partner[k]]) s += model_weight[k];
    shift_[l] = s;
  }
  weight = weight_.data();
  shift = shift_.memptr();
}

bool ItemCovariateModel::converged(double epsilon, double& criterion) const {
  const arma::uword n = free_.size() + p_;
  bool passed = change_test(observed_.head(n), expected_.head(n), epsilon, criterion);
  for (arma::uword a = 0; a < r_; ++a) {
    // The corner's diagonal entry is the information on this coefficient: a score of 0.02 with an
    // entry of 4 gives 0.02 / 2 = 0.01.
    const double change = std::abs(gamma_score_[a]) / std::sqrt(corner_(p_ + a, p_ + a));
    if (change > criterion) criterion = change;
    if (change > epsilon) passed = false;
  }
  return passed;
}

}  // namespace quorvane
