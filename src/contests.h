// Bradley-Terry strengths from contests with covariates (a home advantage among
// them) and Davidson's model of ties: plain C++ over Armadillo, on the core's
// Newton driver.
#ifndef QUORVANE_CONTESTS_H
#define QUORVANE_CONTESTS_H

#include "newton.h"
#include "quorvane.h"
#include "variance_component.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvane {

// Contests, one element per row, read where the caller keeps them: the two
// items (0-based positions), the covariates (`pattern`: 0 for none, r for
// row r - 1 of `covariates`, -r for that row negated) and the first item's
// wins, the second item's wins and the ties of the row. `covariates` is
// P x q, column-major (one column a covariate, as R holds a design): the
// contest's covariates seen from its first item, so that the log-odds of the
// first beating the second are theta_first - theta_second + beta'x. Contests
// that share a row are summed into one entry a pair.
struct ContestData {
  std::size_t count = 0;
  const int* first = nullptr;
  const int* second = nullptr;
  const int* pattern = nullptr;
  const double* first_wins = nullptr;
  const double* second_wins = nullptr;
  const double* ties = nullptr;
  const double* covariates = nullptr;
  std::size_t q = 0, P = 0;
};

struct ContestSettings {
  bool davidson = false;  // estimate log nu; otherwise a tie is half a win to each side
  int maxit = 100;
  double epsilon = 1e-8;
  // A ridge ridge / 2 sum_i theta_i^2 on the log-strengths, and on the
  // covariates' coefficients too with `ridge_coefficients`.
  double ridge = 0;
  bool ridge_coefficients = false;
  // Structured strengths theta_i = z_i'gamma + u_i, u_i ~ N(0, sigma^2), for
  // the items `covered` (the others have their own strength): Z is K x r,
  // column-major (rows of items not covered are not read).
  const double* Z = nullptr;
  std::size_t r = 0;
  std::vector<char> covered;
  bool residual = true;  // otherwise theta_i = z_i'gamma exactly for the items covered
  VarianceSettings variance;
  // A warm start: the `solution` of an earlier fit with the same settings and
  // items (of other counts or weights). Empty: the model's own start.
  arma::vec start;
  // Called with the model as solved, at its solution, before the fit returns;
  // `scale` is the factor its counts were multiplied by (its information is
  // that of the counts as given times `scale`).
  std::function<void(NewtonModel& model, double scale)> at_optimum;
};

struct ContestFit {
  arma::vec pi;     // strengths, mean 1
  arma::vec theta;  // log-strengths, shifted so that exp(theta) has mean 1
  arma::vec theta_fitted;  // log-strengths as fitted (their level set by a prior, when there is one)
  arma::vec gamma;         // the structured strengths' coefficients
  VarianceResult variance;
  int iterations = 0;
  bool converged = false;
  Comparisons totals;  // N over all contests (its wins and losses left empty)
  arma::vec beta;      // the covariates' coefficients
  double log_tie = 0;  // log nu (-Inf when nu is 0, +Inf when every contest is a tie)
  // Covariance of the global parameters estimated in the interior (beta, then
  // log nu, then gamma); a tie parameter at its boundary, or every parameter
  // when all contests are ties, is left out.
  arma::mat global_covariance;
  std::string boundary;  // empty, or how log nu left the interior
  double log_likelihood = 0;
  long cg_steps = 0;
  arma::vec solution;  // the parameters of the model as solved, for a warm start
};

ContestFit fit_contests(const ContestData& contests, item_t K, const ContestSettings& settings, const Host& host);

}  // namespace quorvane

#endif
