// The Plackett-Luce model of rankings on the Newton driver. A ranking lists m
// items, the first k of them ranked best first and the rest offered but not
// ranked; its probability is
//   prod_{s < S} pi_{x_s} / D_s,   D_s = sum_{t >= s} pi_{x_t},   S = min(k, m - 1),
// the product of S choices, each of one item from those not yet chosen (the
// last choice of a full ranking is certain and carries nothing). A choice of
// one item from an offered set is the ranking with k = 1 (the multinomial
// logit); rankings of two items are Bradley-Terry's pairs.
#ifndef QUORVANE_PLACKETT_LUCE_H
#define QUORVANE_PLACKETT_LUCE_H

#include "newton.h"
#include "standard_errors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvane {

struct Rankings {
  item_t K = 0;
  std::vector<std::size_t> start;  // ranking r's items at [start[r], start[r + 1])
  std::vector<item_t> item;        // ranked best first, then those offered but not ranked
  std::vector<std::uint32_t> ranked;
  std::vector<double> weight;      // one a ranking
  std::size_t count() const { return start.empty() ? 0 : start.size() - 1; }
};

// The rankings from their items (numbered from first_item), one size and one
// number ranked (at most the size) a ranking, and weights (empty: all 1);
// refused when an item lies outside first_item..first_item + K - 1 or appears
// twice in a ranking, or a weight is not finite and non-negative (the first
// such ranking named, for any number of threads).
Rankings make_rankings(item_t K, const int* item, std::size_t positions, const int* size, const int* ranked,
                       const double* weight, std::size_t count, int first_item = 0, int threads = 1);

// What the intake finds in rankings given position by position, ranking
// non-decreasing (0-based): each ranking's length and number ranked, the
// positions (0-based, ascending) whose item its ranking holds more than once,
// whether each ranking's ranked items come by place and before its unranked
// (of place 0), and, when they do, the ranked positions that share their place
// with another of their ranking.
struct RankingCheck {
  std::vector<int> size, ranked;
  std::vector<std::size_t> repeated, tied;
  bool ordered = true;  // each ranking's ranked items by place, then its unranked
};
// Rankings and items are numbered from `first` (0 or 1). The result is the
// same for any number of threads.
RankingCheck check_rankings(const int* ranking, const int* item, const double* place, std::size_t positions,
                            item_t K, std::size_t count, int first = 0, int threads = 1);
RankingCheck check_rankings(const int* ranking, const int* item, const int* place, std::size_t positions,
                            item_t K, std::size_t count, int first = 0, int threads = 1);

// The rankings of a column of ranking ids, each ranking's rows together with
// the ids non-decreasing, as tables of rankings usually come: each row's
// ranking (1-based) into run, and each ranking's first row (0-based) into
// first. False when the ids decrease somewhere (run and first then partial).
bool ranking_runs(const int* id, std::size_t m, int* run, std::vector<std::size_t>& first, int threads = 1);
bool ranking_runs(const double* id, std::size_t m, int* run, std::vector<std::size_t>& first, int threads = 1);

// What the intake asks of a numeric column before it reads it: whether it
// holds NA (NaN for doubles), the least and greatest of its other values
// (Inf and -Inf when there are none), and whether those are all finite whole
// numbers.
struct ValueSummary {
  bool na = false;
  double least = std::numeric_limits<double>::infinity();
  double greatest = -std::numeric_limits<double>::infinity();
  bool whole = true;
};
ValueSummary value_summary(const int* x, std::size_t n, int threads = 1);
ValueSummary value_summary(const double* x, std::size_t n, int threads = 1);

struct RankingSettings {
  double a = 1, b = 0;   // a Gamma(a, b) prior on every strength (a = 1, b = 0: none)
  double ridge = 0;      // a ridge ridge / 2 theta_i^2 (a Gaussian prior) instead
  int maxit = 10000;
  double epsilon = 1e-8;
  arma::vec start;       // a warm start (K log-strengths), when given
  // Called at the solution with the model as solved (the standard errors).
  std::function<void(NewtonModel&)> at_optimum;
};

struct RankingFit {
  arma::vec theta;       // the log-strengths, centred
  double loglik = 0;     // the log-likelihood at theta
  double objective = 0;  // with the log-prior
  int iterations = 0;
  bool converged = false;
  long cg_steps = 0;
};

// Maximum likelihood (or the posterior mode): refused, unless there is a
// prior, when the "ranked above" graph is not strongly connected.
RankingFit plackett_luce_fit(const Rankings& rankings, const RankingSettings& settings, const Host& host);

// The model at theta: the gradient of the objective, L's diagonal and L v
// (L the negative Hessian), as the fit computes them.
struct RankingDerivatives {
  arma::vec gradient, diagonal, product;
  double objective = 0;
};
RankingDerivatives ranking_derivatives(const Rankings& rankings, double a, double b, const arma::vec& theta,
                                       const arma::vec& v, int threads);

// The strong component of each item in the "ranked above" graph (1, 2, ...,
// numbered as component_labels numbers them), rankings of weight 0 left out.
arma::uvec ranking_components(const Rankings& rankings, int threads);

// The log-likelihood of each ranking at theta (its weight not applied).
arma::vec ranking_log_likelihoods(const Rankings& rankings, const arma::vec& theta, int threads);

}  // namespace quorvane

#endif
