// The Gaussian prior on the log-strengths (see prior.h): its terms are added
// item by item to the model's objective, gradient, diagonal and product; its
// border -WZ and corner Z'WZ sit beside the model's own.
#include "prior.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

// Vectors over all unknowns are laid out as the K item strengths, then the model's p globals, then
// the r entries of gamma. border_ must be sized before precision_changed(), which writes its last
// r columns. The references mean that the model, w, Z and v must outlive this object.
PriorModel::PriorModel(NewtonModel& model, const arma::vec& precision, const arma::mat& Z,
                       const arma::vec& global_precision, int threads)
    : model_(model), w_(precision), Z_(Z), v_(global_precision), threads_(threads), K_(model.items()),
      p_(model.globals()), r_(Z.n_cols) {
  x_model_.zeros(K_ + p_);
  at_model_.gradient.zeros(K_ + p_);
  residual_.zeros(K_);
  diagonal_.zeros(K_);
  border_.zeros(K_, p_ + r_);
  corner_.zeros(p_ + r_, p_ + r_);
  observed_.zeros(K_ + p_ + r_);
  expected_.zeros(K_ + p_ + r_);
  gamma_score_.zeros(r_);
  precision_changed();
}

// Z'WZ, and the prior's border -WZ, do not depend on the point.
void PriorModel::precision_changed() {
  // One positive precision is enough to make shift_invariant() false.
  covered_ = false;
  for (arma::uword i = 0; i < K_; ++i) covered_ = covered_ || w_[i] > 0;
  ZWZ_.zeros(r_, r_);
  for (arma::uword a = 0; a < r_; ++a) {
    for (arma::uword i = 0; i < K_; ++i) {
      // Testing w before reading Z keeps a NaN in the row of an uncovered item out of the sums,
      // since 0 * NaN is NaN.
      const double wz = w_[i] > 0 ? w_[i] * Z_(i, a) : 0.0;
      border_(i, p_ + a) = -wz;
      if (wz != 0)
        for (arma::uword c = 0; c <= a; ++c) ZWZ_(a, c) += wz * Z_(i, c);
    }
    // Only c <= a was accumulated. With w = 2 and a row (1, 3) of Z, a = 1 adds 6 to ZWZ(1, 0) and
    // 18 to ZWZ(1, 1); the 6 is mirrored here.
    for (arma::uword c = 0; c < a; ++c) ZWZ_(c, a) = ZWZ_(a, c);
  }
}

void PriorModel::start(arma::vec& x) const {
  // A start of any other length, including one never set, falls through to the model's own start
  // with gamma at 0.
  if (start_.n_elem == K_ + p_ + r_) {
    x = start_;
    return;
  }
  arma::vec own;
  model_.start(own);
  x.zeros(K_ + p_ + r_);
  x.head(K_ + p_) = own;
}

// The model is evaluated first because its gradient, diagonal, border, corner and expectations are
// read below. at.gradient must already hold K + p + r values, as it is written through a raw
// pointer.
void PriorModel::evaluate(const arma::vec& x, Evaluation& at) {
  x_model_ = x.head(K_ + p_);
  model_.evaluate(x_model_, at_model_);
  const double* theta = x.memptr();
  const double* gamma = x.memptr() + K_ + p_;
  const double* g_model = at_model_.gradient.memptr();
  const double* d_model = model_.diagonal().memptr();
  double* g = at.gradient.memptr();
  double* r = residual_.memptr();
  double* d = diagonal_.memptr();
  const Blocks& blocks = model_.graph().blocks;
  const double penalty = block_sum(blocks, threads_, partial_, [&](item_t first, item_t end) {
    double sum = 0;
    for (item_t i = first; i < end; ++i) {
      double mean = 0;
      if (w_[i] > 0)
        for (arma::uword a = 0; a < r_; ++a) mean += Z_(i, a) * gamma[a];
      // With w = 2, theta = 1.5 and mean = 1, r is 0.5: the gradient loses 1, the diagonal gains 2
      // and the objective loses 0.25.
      r[i] = w_[i] > 0 ? theta[i] - mean : 0.0;
      g[i] = g_model[i] - w_[i] * r[i];
      d[i] = d_model[i] + w_[i];
      sum += w_[i] * r[i] * r[i];
    }
    return sum;
  });
  double global_penalty = 0;
  for (arma::uword a = 0; a < p_; ++a) {
    const double v = v_.n_elem ? v_[a] : 0.0;
    g[K_ + a] = g_model[K_ + a] - v * x[K_ + a];
    global_penalty += v * x[K_ + a] * x[K_ + a];
  }
  // Gamma's score Z'Wr needs the residuals of the whole block pass, so it comes after it.
  for (arma::uword a = 0; a < r_; ++a) {
    double s = 0;
    for (arma::uword i = 0; i < K_; ++i)
      if (w_[i] > 0) s += Z_(i, a) * w_[i] * r[i];
    g[K_ + p_ + a] = gamma_score_[a] = s;
  }
  at.objective = at_model_.objective - 0.5 * penalty - 0.5 * global_penalty;
  // the model's border and corner beside the prior's
  if (p_ > 0) border_.head_cols(p_) = model_.border();
  // Clearing leaves the blocks between the model's globals and gamma at 0. The guards on p_ and r_
  // matter because p_ - 1 would wrap around at 0.
  corner_.zeros();
  if (p_ > 0) {
    corner_.submat(0, 0, p_ - 1, p_ - 1) = model_.corner();
    for (arma::uword a = 0; a < p_; ++a) corner_(a, a) += v_.n_elem ? v_[a] : 0.0;
  }
  if (r_ > 0) corner_.submat(p_, p_, p_ + r_ - 1, p_ + r_ - 1) = ZWZ_;
  // the change test's statistics: the model's, its expectations with the prior's pull
  const arma::vec& observed = model_.observed();
  const arma::vec& expected = model_.expected();
  for (arma::uword k = 0; k < K_ + p_; ++k) {
    observed_[k] = observed[k];
    // The pull is what the gradient lost above, so observed minus expected drops by the same
    // amount.
    const double pull = k < K_ ? w_[k] * r[k] : (v_.n_elem ? v_[k - K_] * x[k] : 0.0);
    expected_[k] = expected[k] + pull;
  }
}

void PriorModel::item_product(const arma::vec& v, arma::vec& out) const {
  model_.item_product(v, out);
  const double* vp = v.memptr();
  double* o = out.memptr();
  for_each_block(model_.graph().blocks, threads_, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) o[i] += w_[i] * vp[i];
  });
}

void PriorModel::row_product(const double* v, double* out, item_t first, item_t end) const {
  model_.row_product(v, out, first, end);
  for (item_t i = first; i < end; ++i) out[i] += w_[i] * v[i];
}

void PriorModel::level_values(const double*& weight, const double*& shift) {
  const double* model_shift = nullptr;
  model_.level_values(weight, model_shift);
  // Starting again from w on each call keeps earlier model shifts from piling up. The pointer
  // handed out views shift_, so the next call overwrites its values.
  shift_ = w_;
  if (model_shift)
    for (arma::uword i = 0; i < K_; ++i) shift_[i] += model_shift[i];
  shift = shift_.memptr();
}

void PriorModel::hessian_pairs(std::vector<std::size_t>& start, std::vector<std::uint32_t>& partner,
                               std::vector<double>& weight, arma::vec& shift) const {
  model_.hessian_pairs(start, partner, weight, shift);
  shift += w_;
}

bool PriorModel::converged(double epsilon, double& criterion) const {
  criterion = 0;
  // relative to the model's own expectation: an item that never won (observed
  // 0) is tested on how far its expectation is from the prior's pull
  const arma::vec& model_expected = model_.expected();
  for (arma::uword k = 0; k < K_ + p_; ++k) {
    const double o = observed_[k], e = expected_[k];
    // For an item with observed 0, model expectation 0.4 and pull -0.38, e is 0.02 and the change
    // 0.02 / 0.4 = 0.05.
    const double change = std::abs(o - e) / std::max(std::abs(o), std::abs(model_expected[k]));
    if (change > criterion) criterion = change;  // NaN (both 0) passes
  }
  for (arma::uword a = 0; a < r_; ++a) {
    // A column of Z that is zero on the covered items gives 0 / 0, and the NaN passes here too.
    const double change = std::abs(gamma_score_[a]) / std::sqrt(ZWZ_(a, a));
    if (change > criterion) criterion = change;
  }
  return !(criterion > epsilon);
}

}  // namespace quorvane
