// The terms one pair (i, j) contributes to a Bradley-Terry evaluation on
// theta = log pi: p = P(i beats j) = plogis(theta_i - theta_j), q = 1 - p,
// d = p - q, and the Hessian's weight is N_ij p q. Shared by the package's fit
// and the distributed program (src/mpi), so both take the same arithmetic;
// plain C++, no R and no Armadillo.
#ifndef QUORVANE_PAIR_TERMS_H
#define QUORVANE_PAIR_TERMS_H

#include <cmath>

namespace quorvane {

// From strengths pi scaled by a common factor, all representable: one
// division. `sum` is pi_i + pi_j, for log(pi_i + pi_j).
struct StrengthPair {
  double p, q, d, sum;
};
inline StrengthPair pair_from_strengths(double pi_i, double pi_j) {
  const double sum = pi_i + pi_j, inverse = 1 / sum;
  return {pi_i * inverse, pi_j * inverse, (pi_i - pi_j) * inverse, sum};
}

// From s = theta_i - theta_j at any gap, through the smaller exponential
// t = exp(-|s|): log(pi_i + pi_j) = max(theta_i, theta_j) + log1p(t).
struct DifferencePair {
  double p, q, d, t;
};
inline DifferencePair pair_from_difference(double s) {
  const double t = std::exp(-std::abs(s));
  const double larger = 1 / (1 + t), smaller = t * larger;
  const double apart = (1 - t) * larger;  // |d|
  return s >= 0 ? DifferencePair{larger, smaller, apart, t} : DifferencePair{smaller, larger, -apart, t};
}

}  // namespace quorvane

#endif
