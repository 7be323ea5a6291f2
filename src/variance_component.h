// The variance of a random residual in the strengths, theta_i = z_i'gamma + u_i
// with u_i ~ N(0, sigma^2), estimated by penalised quasi-likelihood: the
// penalised fit at sigma (the prior model), then sigma updated by Fisher
// scoring of the restricted likelihood of the working model in tau = log
// sigma^2, as BradleyTerry2's BTm does for a (1|item) term, so that the two
// can be compared.
#ifndef QUORVANE_VARIANCE_COMPONENT_H
#define QUORVANE_VARIANCE_COMPONENT_H

#include "prior.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

struct VarianceSettings {
  bool estimate = true;  // otherwise sigma is held at `sigma`
  double sigma = 0.1;    // the start, or the value held
  int maxit = 50;
  double tolerance = 1e-6;  // |score| < tolerance sqrt(tolerance + information) ends the loop
  // Up to this many items with a residual, the traces are exact (one solve an
  // item); beyond, estimated from `probes` random sign vectors.
  std::size_t exact_limit = 2000;
  int probes = 64;
  std::uint64_t seed = 1;
};

struct VarianceResult {
  double sigma = 0, sigma_se = 0;
  int iterations = 0;
  bool converged = false;
  std::string boundary;  // empty, or how sigma left the interior
  bool exact = true;     // the traces computed exactly
};

// Fits `prior` (whose precisions `precision` it sets: scale / sigma^2 for the
// items `covered`, 0 for the others) at sigma, updating sigma when asked.
// `scale` is the factor the model's counts were multiplied by. `fit` receives
// the last penalised fit.
VarianceResult fit_variance_component(PriorModel& prior, arma::vec& precision, const std::vector<char>& covered,
                                      const arma::mat& Z, double scale, int maxit, double epsilon,
                                      const VarianceSettings& settings, const Host& host, NewtonResult& fit);

}  // namespace quorvane

#endif
