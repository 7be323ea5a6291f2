// Bradley-Terry strengths with a home advantage and Davidson's model of ties:
// plain C++ over Armadillo, on the core's threads, blocks and solver.
#ifndef QUORVANE_HOME_TIES_H
#define QUORVANE_HOME_TIES_H

#include "quorvane.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// Contests, one element per row, read where the caller keeps them: the two
// items (0-based positions), the venue (1 when the first item was at home, -1
// when the second was, 0 for neutral) and the first item's wins, the second
// item's wins and the ties of the row.
struct VenueContests {
  std::size_t count = 0;
  const int* first = nullptr;
  const int* second = nullptr;
  const int* venue = nullptr;
  const double* first_wins = nullptr;
  const double* second_wins = nullptr;
  const double* ties = nullptr;
};

struct HomeTiesSettings {
  bool home = false;      // estimate log alpha
  bool davidson = false;  // estimate log nu; otherwise a tie is half a win to each side
  int maxit = 100;
  double epsilon = 1e-8;
};

struct HomeTiesFit {
  arma::vec pi;     // strengths, mean 1
  arma::vec theta;  // log-strengths, shifted so that exp(theta) has mean 1
  int iterations = 0;
  bool converged = false;
  Comparisons totals;  // N over all venues (its wins and losses left empty)
  double log_home = 0;  // log alpha (0 when not estimated)
  double log_tie = 0;   // log nu (-Inf when nu is 0, +Inf when every contest is a tie)
  // Covariance of the global parameters estimated in the interior (home first,
  // then tie); a tie parameter at its boundary, or every parameter when all
  // contests are ties, is left out.
  arma::mat global_covariance;
  std::string boundary;  // empty, or how log nu left the interior
  double log_likelihood = 0;
  long cg_steps = 0;
};

HomeTiesFit fit_home_ties(const VenueContests& contests, item_t K, const HomeTiesSettings& settings, const Host& host);

}  // namespace quorvane

#endif
