// The bootstrap of a fit: the contests resampled, the model refitted to each
// replicate from the fit's solution. The data are aggregated, so the units
// resampled are cells of counts: unit u holds m_u contests (a whole number, at
// least 1) and carries the values of one or more cells (W_ij, or a contest
// row's wins and ties). Drawing k_u contests of unit u gives its cells the
// values v k_u / m_u, each contest keeping its share.
//   multinomial: k ~ Multinomial(n = sum m_u, m / n): Poisson counts completed
//                by draws of an alias table (exact, in time ~ cells + sqrt(n));
//   Poisson:     k_u ~ Poisson(m_u), independently.
// Every draw comes from a counter-based generator hashed from (seed,
// replicate, draw or unit), so a replicate is the same whichever thread draws
// it and in whatever order.
#ifndef QUORVANE_BOOTSTRAP_H
#define QUORVANE_BOOTSTRAP_H

#include "contests.h"
#include "plackett_luce.h"
#include "quorvane.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

enum class Resampling { multinomial, poisson, none };  // none: k = m, the data as given

struct BootstrapSettings {
  int replicates = 0;
  std::uint64_t seed = 0;
  Resampling type = Resampling::multinomial;
  // The strengths of a replicate as the fit's coefficients are identified:
  // relative to this item, or (-1) centred on the mean of the finite ones.
  long reference = -1;
  // Keep a summary (the replicates held in single precision until it is
  // taken) rather than every replicate in double precision.
  bool summary = false;
  std::vector<double> probabilities;  // of the summary's quantiles
  int top = 10;                       // P(rank <= top) in the summary
};

struct BootstrapResult {
  arma::mat replicates;  // R x p: the strengths, then the global parameters (NaN rows: failed fits)
  // The summary over the replicates that did not fail: quantiles (type 7)
  // of every column, their mean and sd; rank quantiles (type 1, rank 1 the
  // largest strength), P(rank 1) and P(rank <= top) of every item.
  arma::mat quantiles, rank_quantiles;
  arma::vec mean, sd, first, top;
  std::vector<int> failed;  // replicates (0-based) whose fit failed or did not converge
  std::string failure;      // the first failure's reason
  int width = 0;            // p
};

// The draws of the resampling, unit by unit; `multiplicity` m_u, whole and >= 1.
class Resampler {
 public:
  Resampler(std::vector<double> multiplicity, Resampling type, std::uint64_t seed);
  std::size_t units() const { return m_.size(); }
  double contests() const { return n_; }
  // k of replicate r into `k` (units() values), on up to `threads` threads.
  void draw(std::uint64_t replicate, double* k, int threads) const;

 private:
  std::vector<double> m_;
  Resampling type_;
  std::uint64_t key_;
  std::uint64_t n_ = 0;
  std::vector<std::uint64_t> threshold_;  // the alias table: unit c kept when y < threshold[c] (y uniform on [0, n))
  std::vector<std::uint32_t> alias_;
};

// A Poisson(mu) variate from the uniforms of `key`'s stream: inversion below
// mu = 10, Hoermann's PTRS (transformed rejection with squeeze) above.
std::uint64_t poisson_variate(double mu, std::uint64_t key);

// The draws alone: k of every replicate (R x units), for cells of
// multiplicities m.
arma::mat bootstrap_counts(const std::vector<double>& m, const BootstrapSettings& settings, const Host& host);

// newton_fit from the log-strengths `start` (one an item, W's order; null:
// the model's own start), a warm start for a refit of changed counts.
Fit newton_fit_from(const WinsColumns& W, double a, double b, int maxit, double epsilon, const Host& host,
                    const arma::vec* start);

// The plain model (Newton's method on W, Gamma(a, b) prior) refitted to each
// replicate from the log-strengths `start` (one an item, W's order).
BootstrapResult bootstrap_pairs(const WinsColumns& W, double a, double b, int maxit, double epsilon,
                                const arma::vec& start, const BootstrapSettings& settings, const Host& host);

// The contests model refitted to each replicate from settings.start. With
// `by_row` a unit is a row of contests, one contest of its weight (its wins
// and ties resampled together); otherwise each of a row's non-zero wins and
// ties is a unit of that many contests.
BootstrapResult bootstrap_contests(const ContestData& data, item_t K, const ContestSettings& settings, bool by_row,
                                   const BootstrapSettings& bootstrap, const Host& host);

// The Plackett-Luce model refitted to each replicate from settings.start: a
// unit is a ranking, drawn with its weight.
BootstrapResult bootstrap_rankings(const Rankings& rankings, const RankingSettings& settings,
                                   const BootstrapSettings& bootstrap, const Host& host);

}  // namespace quorvane

#endif
