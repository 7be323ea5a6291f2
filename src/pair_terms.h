// The terms one pair (i, j) contributes to a Bradley-Terry evaluation on
// theta = log pi: p = P(i beats j) = plogis(theta_i - theta_j), q = 1 - p,
// d = p - q, and the Hessian's weight is N_ij p q. Shared by the package's fit
// and the distributed program (src/mpi), so both take the same arithmetic;
// plain C++, no R and no Armadillo.
#ifndef QUORVANE_PAIR_TERMS_H
#define QUORVANE_PAIR_TERMS_H

#include <algorithm>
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

// Davidson's model of a contest with ties: with y half the log-odds of the
// first side over the second and nu the tie parameter, D = e^y + e^-y + nu and
// P(first wins) = e^y / D, P(second) = e^-y / D, P(tie) = nu / D. From
// log nu (-Inf without ties) as a log-sum-exp, so nothing overflows at any y
// or nu; log_D is log D.
struct ContestPair {
  double first, second, tie, log_D;
};
inline ContestPair contest_pair(double y, double log_nu) {
  const double top = std::max(std::abs(y), log_nu);
  const double a = std::exp(y - top), b = std::exp(-y - top), c = std::exp(log_nu - top);
  const double D = a + b + c, inverse = 1 / D;
  return {a * inverse, b * inverse, c * inverse, top + std::log(D)};
}

// sum + x into sum, and with `carried` its rounding into carry exactly (Knuth's
// two-sum). The carry costs a fifth of a fit's time: it is taken only where
// counts differ by more than `carry_ratio`, where the terms of a row can be
// that much larger than its sum; below that a row's plain sum is as accurate
// as the counts' own rounding.
constexpr double carry_ratio = 65536;
template <bool carried>
inline void add_to(double& sum, double& carry, double x) {
  if (carried) {
    const double s = sum + x, back = s - sum;
    carry += (sum - (s - back)) + (x - back);
    sum = s;
  } else {
    sum += x;
  }
}

// While the log-strengths span less than this, the strengths scaled by a
// common factor are all representable and each pair costs one division
// (pair_from_strengths); beyond it each pair comes from its difference
// (pair_from_difference), so nothing overflows however far apart they are.
constexpr double direct_span = 1000;

}  // namespace quorvane

#endif
