// Tests of the fits' core, built without R (make core-test). Each test checks a
// fit against something computed here from the data alone: the likelihood
// equations, a closed form, a finite-difference Hessian, a dense inverse, or
// the same fit on another number of threads.
#include "contests.h"
#include "pair_terms.h"
#include "plackett_luce.h"
#include "quorvane.h"
#include "standard_errors.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- checks ---------------------------------------------------------------

int failed_checks = 0;  // within the running test

void report_failure(const char* file, int line, const std::string& what) {
  ++failed_checks;
  std::printf("    %s:%d: %s\n", file, line, what.c_str());
}

#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) report_failure(__FILE__, __LINE__, "CHECK(" #condition ")"); \
  } while (0)

// |actual - expected| <= tolerance * max(1, |expected|), printed when not.
#define CHECK_CLOSE(actual, expected, tolerance)                                                          \
  do {                                                                                                    \
    const double a_ = (actual), e_ = (expected), t_ = (tolerance);                                       \
    if (!(std::abs(a_ - e_) <= t_ * std::max(1.0, std::abs(e_)))) {                                      \
      char m_[256];                                                                                       \
      std::snprintf(m_, sizeof m_, "%s = %.17g, expected %s = %.17g (tolerance %g)", #actual, a_, #expected, \
                    e_, t_);                                                                              \
      report_failure(__FILE__, __LINE__, m_);                                                             \
    }                                                                                                     \
  } while (0)

// The same doubles to the bit (NaN included).
bool identical(const arma::vec& x, const arma::vec& y) {
  return x.n_elem == y.n_elem && std::memcmp(x.memptr(), y.memptr(), x.n_elem * sizeof(double)) == 0;
}
bool identical(const arma::mat& x, const arma::mat& y) {
  return x.n_rows == y.n_rows && x.n_cols == y.n_cols &&
         std::memcmp(x.memptr(), y.memptr(), x.n_elem * sizeof(double)) == 0;
}
bool identical(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---- data -------------------------------------------------------------------

// splitmix64: the same numbers on every platform and standard library.
struct Random {
  std::uint64_t state;
  explicit Random(std::uint64_t seed) : state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return unsigned(next() % n); }
};

// A host for `threads` threads whose interrupt check ends its fits once a
// minute has passed since it was made (they take a few seconds at most): a
// broken solve fails its test rather than holding up the run.
quorvane::Host host_with(int threads) {
  quorvane::Host host;
  host.threads = threads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  host.check_interrupt = [deadline] {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("a fit ran past its minute");
  };
  return host;
}

// W (W(i, j): i's wins over j) with its compressed columns as the host hands them in.
struct Wins {
  arma::sp_mat W;
  std::vector<int> col_start, row;
  std::vector<double> value;
  explicit Wins(const arma::sp_mat& w) : W(w) {
    W.sync();
    for (arma::uword j = 0; j <= W.n_cols; ++j) col_start.push_back(int(W.col_ptrs[j]));
    for (arma::uword k = 0; k < W.n_nonzero; ++k) {
      row.push_back(int(W.row_indices[k]));
      value.push_back(W.values[k]);
    }
  }
  quorvane::WinsColumns columns() const {
    quorvane::WinsColumns c;
    c.n_rows = W.n_rows;
    c.n_cols = W.n_cols;
    c.col_start = col_start.data();
    c.row = row.data();
    c.value = value.data();
    return c;
  }
};

// Six items, some pairs never compared, a cycle of wins so that the graph is
// strongly connected.
arma::mat small_league() {
  const arma::uword K = 6;
  arma::mat W(K, K, arma::fill::zeros);
  Random rng(20240611);
  for (arma::uword i = 0; i < K; ++i)
    for (arma::uword j = 0; j < K; ++j)
      if (i != j && rng.below(3) != 0) W(i, j) = rng.below(7);
  for (arma::uword i = 0; i < K; ++i) W(i, (i + 1) % K) += 1 + i;  // i beat i + 1 at least once
  return W;
}

// sum_j N_ij pi_i / (pi_i + pi_j): item i's expected wins.
arma::vec expected_wins(const arma::mat& W, const arma::vec& pi) {
  const arma::mat N = W + W.t();
  arma::vec e(W.n_rows, arma::fill::zeros);
  for (arma::uword i = 0; i < W.n_rows; ++i)
    for (arma::uword j = 0; j < W.n_rows; ++j)
      if (i != j) e[i] += N(i, j) * pi[i] / (pi[i] + pi[j]);
  return e;
}

// A league of K items, each meeting `partners` others at random, every pair
// won both ways: an expander. With `local`, item i meets items i + 1 .. i +
// partners instead (a chain-like league of poor expansion).
arma::sp_mat large_league(arma::uword K, unsigned partners, bool local, std::uint64_t seed) {
  Random rng(seed);
  std::vector<arma::uword> rows, cols;
  std::vector<double> values;
  const auto add = [&](arma::uword i, arma::uword j, double v) {
    rows.push_back(i);
    cols.push_back(j);
    values.push_back(v);
  };
  for (arma::uword i = 0; i < K; ++i)
    for (unsigned m = 0; m < partners; ++m) {
      arma::uword j = local ? (i + 1 + m) % K : rng.below(unsigned(K));
      if (j == i) j = (i + 1) % K;
      add(i, j, 1 + rng.below(4));
      add(j, i, 1 + rng.below(3));
    }
  arma::umat locations(2, rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    locations(0, k) = rows[k];
    locations(1, k) = cols[k];
  }
  return arma::sp_mat(true, locations, arma::vec(values), K, K);
}

// Contests of the first item against the second: side +1 when the first is at
// home, -1 when the second is, 0 at a neutral venue (the covariate's pattern).
struct Contest {
  int first, second, side;
  double first_wins, second_wins, ties;
};

// The contests as the core reads them, with one covariate column x = 1 (home).
struct ContestTable {
  std::vector<int> first, second, pattern;
  std::vector<double> first_wins, second_wins, ties, covariates{1.0};
  explicit ContestTable(const std::vector<Contest>& contests) {
    for (const Contest& c : contests) {
      first.push_back(c.first);
      second.push_back(c.second);
      pattern.push_back(c.side);
      first_wins.push_back(c.first_wins);
      second_wins.push_back(c.second_wins);
      ties.push_back(c.ties);
    }
  }
  quorvane::ContestData data() const {
    quorvane::ContestData d;
    d.count = first.size();
    d.first = first.data();
    d.second = second.data();
    d.pattern = pattern.data();
    d.first_wins = first_wins.data();
    d.second_wins = second_wins.data();
    d.ties = ties.data();
    d.covariates = covariates.data();
    d.q = 1;
    d.P = 1;
    return d;
  }
};

// Probabilities of one contest: with y = (theta_first - theta_second + beta side) / 2
// and D = e^y + e^-y + nu, the first wins with e^y / D, the second with e^-y / D,
// a tie with nu / D (nu = 0: no tie model, a tie is half a win to each side).
struct Outcome {
  double y, first, second, tie;
};
Outcome outcome(const Contest& c, const arma::vec& theta, double beta, double nu) {
  Outcome o;
  o.y = 0.5 * (theta[c.first] - theta[c.second] + beta * c.side);
  const double D = std::exp(o.y) + std::exp(-o.y) + nu;
  o.first = std::exp(o.y) / D;
  o.second = std::exp(-o.y) / D;
  o.tie = nu / D;
  return o;
}

// The log-likelihood: sum of (w1 - w2) y + t log nu - n log D over the contests
// (without the tie model: (w1 + t/2) log P1 + (w2 + t/2) log P2, the same sum).
double log_likelihood(const std::vector<Contest>& contests, const arma::vec& theta, double beta, double log_nu,
                      bool davidson) {
  const double nu = davidson ? std::exp(log_nu) : 0.0;
  double sum = 0;
  for (const Contest& c : contests) {
    const Outcome o = outcome(c, theta, beta, nu);
    const double n = c.first_wins + c.second_wins + c.ties;
    sum += (c.first_wins - c.second_wins) * o.y - n * std::log(std::exp(o.y) + std::exp(-o.y) + nu);
    if (davidson) sum += c.ties * log_nu;
  }
  return sum;
}

// Five teams, each hosting each other team, and a few games at neutral venues
// and listed from the away side; the home side wins more often.
std::vector<Contest> small_contests(bool with_ties) {
  std::vector<Contest> contests;
  Random rng(77);
  const int K = 5;
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j)
      if (i != j)
        contests.push_back({i, j, 1, double(1 + rng.below(6) + (i < 2 ? 2 : 0)), double(rng.below(4)),
                            with_ties ? double(rng.below(3)) : 0.0});
  contests.push_back({0, 4, 0, 2, 1, with_ties ? 1.0 : 0.0});
  contests.push_back({3, 1, 0, 1, 2, 0});
  contests.push_back({2, 0, -1, 1, 3, with_ties ? 2.0 : 0.0});  // 0 at home
  contests.push_back({4, 3, -1, 2, 2, 0});
  return contests;
}

// ---- tests ------------------------------------------------------------------

// The plain fit (a = 1, b = 0) solves the likelihood equations: each item's
// wins equal its expected wins at the estimate. Newton's convergence is
// quadratic: a handful of iterations.
void newton_likelihood_equations() {
  const arma::mat Wd = small_league();
  const Wins W{arma::sp_mat(Wd)};
  const quorvane::Fit fit = quorvane::newton_fit(W.columns(), 1, 0, 100, 1e-12, host_with(1));
  CHECK(fit.converged);
  CHECK(fit.iterations <= 8);
  CHECK(fit.pi.n_elem == Wd.n_rows);
  CHECK_CLOSE(arma::mean(fit.pi), 1.0, 1e-14);
  const arma::vec wins = arma::sum(Wd, 1);
  const arma::vec e = expected_wins(Wd, fit.pi);
  for (arma::uword i = 0; i < Wd.n_rows; ++i) {
    CHECK_CLOSE(e[i], wins[i], 1e-10);
    CHECK_CLOSE(fit.theta[i], std::log(fit.pi[i]), 1e-13);
  }
}

// Under a Gamma(a, b) prior the fit solves w_i + a - 1 = e_i + b pi_i. Summed
// over the items the expected wins cancel the wins, so the solution has mean
// (a - 1) / b: the fit's strengths (mean 1) are scaled by it before the check.
void newton_prior_equations() {
  const arma::mat Wd = small_league();
  const Wins W{arma::sp_mat(Wd)};
  const double a = 3, b = 0.5;
  const quorvane::Fit fit = quorvane::newton_fit(W.columns(), a, b, 100, 1e-12, host_with(1));
  CHECK(fit.converged);
  const arma::vec pi = fit.pi * ((a - 1) / b);
  const arma::vec wins = arma::sum(Wd, 1);
  const arma::vec e = expected_wins(Wd, pi);
  for (arma::uword i = 0; i < Wd.n_rows; ++i) CHECK_CLOSE(e[i] + b * pi[i], wins[i] + a - 1, 1e-10);
}

// Two items: pi_1 / pi_2 = w_12 / w_21, so with mean 1 pi = (1.4, 0.6) for 7
// wins to 3.
void newton_two_items_closed_form() {
  arma::mat Wd(2, 2, arma::fill::zeros);
  Wd(0, 1) = 7;
  Wd(1, 0) = 3;
  const Wins W{arma::sp_mat(Wd)};
  const quorvane::Fit fit = quorvane::newton_fit(W.columns(), 1, 0, 100, 1e-12, host_with(1));
  CHECK(fit.converged);
  CHECK_CLOSE(fit.pi[0], 1.4, 1e-12);
  CHECK_CLOSE(fit.pi[1], 0.6, 1e-12);
  CHECK_CLOSE(fit.theta[0] - fit.theta[1], std::log(7.0 / 3.0), 1e-12);
}

// The EM and ILSR fixed points are the same estimates as Newton's: the
// maximum-likelihood strengths, and (EM) the posterior mode under a prior.
void em_and_ilsr_agree_with_newton() {
  const arma::mat Wd = small_league();
  const Wins W{arma::sp_mat(Wd)};
  const quorvane::Host host = host_with(1);
  const quorvane::Fit newton = quorvane::newton_fit(W.columns(), 1, 0, 100, 1e-12, host);
  const quorvane::Fit em = quorvane::em_fit(W.W, 1, 0, 100000, 1e-12, host);
  const quorvane::Fit ilsr = quorvane::ilsr_fit(W.W, 1000, 1e-12, host);
  CHECK(newton.converged && em.converged && ilsr.converged);
  CHECK_CLOSE(arma::accu(ilsr.pi), 1.0, 1e-13);  // ILSR's scale: sum 1
  const arma::vec ilsr_pi = ilsr.pi / arma::mean(ilsr.pi);
  for (arma::uword i = 0; i < Wd.n_rows; ++i) {
    CHECK_CLOSE(em.pi[i], newton.pi[i], 1e-9);
    CHECK_CLOSE(ilsr_pi[i], newton.pi[i], 1e-9);
  }
  const double a = 2, b = 0.25;
  const quorvane::Fit newton_prior = quorvane::newton_fit(W.columns(), a, b, 100, 1e-12, host);
  const quorvane::Fit em_prior = quorvane::em_fit(W.W, a, b, 100000, 1e-12, host);
  CHECK(newton_prior.converged && em_prior.converged);
  for (arma::uword i = 0; i < Wd.n_rows; ++i) CHECK_CLOSE(em_prior.pi[i], newton_prior.pi[i], 1e-9);
  // the prior moves the estimate: the two fits differ
  CHECK(arma::abs(newton_prior.pi - newton.pi).max() > 1e-3);
}

// Home advantage as a covariate, ties half a win to each side: at the estimate
// each team's points (a tie counting half) equal its expected points, and the
// home sides' points their expected points (the score of beta). The reported
// log-likelihood is the one computed here.
void contests_home_score_equations() {
  const std::vector<Contest> contests = small_contests(true);
  const ContestTable table(contests);
  quorvane::ContestSettings settings;
  settings.epsilon = 1e-12;
  const quorvane::ContestFit fit = quorvane::fit_contests(table.data(), 5, settings, host_with(1));
  CHECK(fit.converged);
  CHECK(fit.iterations <= 8);
  CHECK(fit.beta.n_elem == 1);
  CHECK(fit.beta[0] > 0.1);  // the data favour the home side
  arma::vec points(5, arma::fill::zeros), expected(5, arma::fill::zeros);
  double home_points = 0, home_expected = 0, total = 0;
  for (const Contest& c : contests) {
    const Outcome o = outcome(c, fit.theta, fit.beta[0], 0.0);
    const double n = c.first_wins + c.second_wins + c.ties;
    total += n;
    points[c.first] += c.first_wins + 0.5 * c.ties;
    points[c.second] += c.second_wins + 0.5 * c.ties;
    expected[c.first] += n * o.first;
    expected[c.second] += n * o.second;
    // d/dbeta: side (first's points - n P1)
    home_points += c.side * (c.first_wins + 0.5 * c.ties);
    home_expected += c.side * n * o.first;
  }
  for (int i = 0; i < 5; ++i) CHECK_CLOSE(expected[i], points[i], 1e-10);
  CHECK(std::abs(home_points - home_expected) <= 1e-10 * total);
  CHECK_CLOSE(fit.log_likelihood, log_likelihood(contests, fit.theta, fit.beta[0], 0, false), 1e-12);
  CHECK_CLOSE(arma::mean(fit.pi), 1.0, 1e-14);
}

// Davidson's ties with a home advantage: the score equations of theta, beta
// and log nu, (w1 - w2) - n (P1 - P2) summed by team and by home side, and
// ties = sum n P(tie).
void contests_davidson_score_equations() {
  const std::vector<Contest> contests = small_contests(true);
  const ContestTable table(contests);
  quorvane::ContestSettings settings;
  settings.davidson = true;
  settings.epsilon = 1e-12;
  const quorvane::ContestFit fit = quorvane::fit_contests(table.data(), 5, settings, host_with(1));
  CHECK(fit.converged);
  CHECK(fit.iterations <= 8);
  CHECK(fit.boundary.empty());
  CHECK(std::isfinite(fit.log_tie));
  const double nu = std::exp(fit.log_tie);
  arma::vec score(5, arma::fill::zeros);
  double beta_score = 0, ties = 0, expected_ties = 0, total = 0;
  for (const Contest& c : contests) {
    const Outcome o = outcome(c, fit.theta, fit.beta[0], nu);
    const double n = c.first_wins + c.second_wins + c.ties;
    const double s = (c.first_wins - c.second_wins) - n * (o.first - o.second);
    total += n;
    score[c.first] += s;
    score[c.second] -= s;
    beta_score += c.side * s;
    ties += c.ties;
    expected_ties += n * o.tie;
  }
  for (int i = 0; i < 5; ++i) CHECK(std::abs(score[i]) <= 1e-10 * total);
  CHECK(std::abs(beta_score) <= 1e-10 * total);
  CHECK_CLOSE(expected_ties, ties, 1e-10);
  CHECK_CLOSE(fit.log_likelihood, log_likelihood(contests, fit.theta, fit.beta[0], fit.log_tie, true), 1e-12);
}

// Two teams that host each other: the model is saturated, so logit P(home
// wins) is the observed log-odds at each venue: theta_0 - theta_1 + beta =
// log(a / b), theta_1 - theta_0 + beta = log(c / d), and beta's variance is
// (1/a + 1/b + 1/c + 1/d) / 4. The same games listed from the away side (the
// column negated) give the same fit. With a = c and b = d each team's points
// are already their expected points at the start (equal strengths, no home
// advantage): the fit must go on until beta's equation is met too.
void contests_two_teams_closed_form() {
  const double venues[][4] = {{8, 3, 6, 4}, {7, 3, 7, 3}};
  for (const auto& v : venues) {
    const double a = v[0], b = v[1], c = v[2], d = v[3];
    const std::vector<Contest> home_first = {{0, 1, 1, a, b, 0}, {1, 0, 1, c, d, 0}};
    const std::vector<Contest> away_first = {{0, 1, 1, a, b, 0}, {0, 1, -1, d, c, 0}};
    for (const auto& contests : {home_first, away_first}) {
      const ContestTable table(contests);
      quorvane::ContestSettings settings;
      settings.epsilon = 1e-12;
      const quorvane::ContestFit fit = quorvane::fit_contests(table.data(), 2, settings, host_with(1));
      CHECK(fit.converged);
      CHECK_CLOSE(fit.beta[0], 0.5 * (std::log(a / b) + std::log(c / d)), 1e-11);
      CHECK_CLOSE(fit.theta[0] - fit.theta[1], 0.5 * (std::log(a / b) - std::log(c / d)), 1e-11);
      CHECK(fit.global_covariance.n_rows == 1 && fit.global_covariance.n_cols == 1);
      if (fit.global_covariance.n_elem == 1)
        CHECK_CLOSE(fit.global_covariance(0, 0), 0.25 * (1 / a + 1 / b + 1 / c + 1 / d), 1e-9);
    }
  }
}

// The driver's covariance of the global parameters against the inverse of the
// negative Hessian of the log-likelihood computed here by central differences,
// over the log-strengths of all items but the first (the first held fixed
// removes the shift of theta, which leaves the globals' block unchanged), beta
// and, under Davidson's model, log nu.
void driver_covariance_vs_finite_differences() {
  for (const bool davidson : {false, true}) {
    const std::vector<Contest> contests = small_contests(true);
    const ContestTable table(contests);
    const int K = 5;
    quorvane::ContestSettings settings;
    settings.davidson = davidson;
    settings.epsilon = 1e-12;
    const quorvane::ContestFit fit = quorvane::fit_contests(table.data(), K, settings, host_with(1));
    CHECK(fit.converged);
    const arma::uword globals = davidson ? 2 : 1, n = K - 1 + globals;
    CHECK(fit.global_covariance.n_rows == globals && fit.global_covariance.n_cols == globals);
    if (fit.global_covariance.n_rows != globals) continue;
    // x = (theta_1 .. theta_{K-1}, beta, log nu)
    arma::vec x(n);
    for (int i = 1; i < K; ++i) x[i - 1] = fit.theta[i];
    x[K - 1] = fit.beta[0];
    if (davidson) x[K] = fit.log_tie;
    const auto f = [&](const arma::vec& at) {
      arma::vec theta(K);
      theta[0] = fit.theta[0];
      for (int i = 1; i < K; ++i) theta[i] = at[i - 1];
      return log_likelihood(contests, theta, at[K - 1], davidson ? at[K] : 0.0, davidson);
    };
    const double h = 1e-3;
    arma::mat H(n, n);
    for (arma::uword r = 0; r < n; ++r)
      for (arma::uword s = 0; s < n; ++s) {
        arma::vec pp = x, pm = x, mp = x, mm = x;
        pp[r] += h, pp[s] += h;
        pm[r] += h, pm[s] -= h;
        mp[r] -= h, mp[s] += h;
        mm[r] -= h, mm[s] -= h;
        H(r, s) = (f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
      }
    const arma::mat covariance = arma::inv_sympd(arma::symmatu(-H));
    const arma::mat expected = covariance.submat(K - 1, K - 1, n - 1, n - 1);
    for (arma::uword r = 0; r < globals; ++r)
      for (arma::uword s = 0; s < globals; ++s)
        CHECK(std::abs(fit.global_covariance(r, s) - expected(r, s)) <= 1e-5 * arma::abs(expected).max());
    // the tie parameter is correlated with beta here: the off-diagonal term is checked, not 0
    if (davidson) CHECK(std::abs(expected(0, 1)) > 1e-6);
  }
}

// Standard errors: C M^+ C (M the information of theta, C the centring) from the
// sparse solves against a dense pseudo-inverse, and with an extra diagonal
// against a dense inverse.
void centred_covariance_vs_dense() {
  const arma::mat Wd = small_league();
  const Wins W{arma::sp_mat(Wd)};
  const quorvane::Fit fit = quorvane::newton_fit(W.columns(), 1, 0, 100, 1e-12, host_with(1));
  const arma::uword K = Wd.n_rows;
  const arma::sp_mat N(Wd + Wd.t());
  quorvane::ComparisonTotals totals;
  for (arma::uword j = 0; j <= K; ++j) totals.column_start.push_back(N.col_ptrs[j]);
  for (arma::uword k = 0; k < N.n_nonzero; ++k) {
    totals.row.push_back(std::uint32_t(N.row_indices[k]));
    totals.total.push_back(N.values[k]);
  }
  arma::mat M(K, K, arma::fill::zeros);
  for (arma::uword i = 0; i < K; ++i)
    for (arma::uword j = 0; j < K; ++j)
      if (i != j) {
        const double p = fit.pi[i] / (fit.pi[i] + fit.pi[j]);
        M(i, j) = -N(i, j) * p * (1 - p);
        M(i, i) += N(i, j) * p * (1 - p);
      }
  const arma::mat C = arma::eye(K, K) - arma::ones(K, K) / double(K);
  std::vector<std::uint32_t> items;
  for (std::uint32_t i = 0; i < K; ++i) items.push_back(i);
  quorvane::SolveSettings solve;
  solve.threads = 1;
  int steps = 0;
  const arma::vec extra(K, arma::fill::ones);
  for (const bool with_extra : {false, true}) {
    const arma::mat V = quorvane::centred_covariance_columns(totals, fit.theta, with_extra ? extra : arma::vec(), items,
                                                             solve, [](double) {}, steps);
    const arma::mat expected =
        with_extra ? arma::mat(C * arma::inv_sympd(M + arma::diagmat(extra)) * C) : arma::mat(C * arma::pinv(M) * C);
    CHECK(V.n_rows == K && V.n_cols == K);
    if (V.n_rows == K && V.n_cols == K) CHECK(arma::abs(V - expected).max() <= 1e-8 * arma::abs(expected).max());
    CHECK(steps > 0);
  }
}

// 1 and 4 threads give the same bits: the passes are split over fixed blocks
// and reduced in block order. The leagues are large enough for 4 threads to
// share the work (at least 8 blocks a thread), one random (Jacobi's league) and one
// chain-like, whose solves switch to the multilevel preconditioner.
// Rankings of several items: at the fit the likelihood equations hold (each
// item's choices won equal their expectation, the sum over the choices it
// was offered of its choice probability, computed here choice by choice), and
// the Hessian product equals central differences of the gradient.
void plackett_luce_score_equations() {
  // rankings of 0..5: full, a top two of four, a choice of one from three
  const std::vector<int> item = {0, 1, 2, 3, 2, 0, 4, 5, 1, 3, 5, 0, 4, 2, 1, 5, 3, 4, 0, 2, 3, 1, 4, 5};
  const std::vector<int> size = {4, 4, 3, 4, 3, 3, 3};
  const std::vector<int> ranked = {4, 2, 1, 4, 3, 1, 3};
  const std::vector<double> weight = {1, 2, 1, 0.5, 1, 3, 1};
  const quorvane::Rankings r =
      quorvane::make_rankings(6, item.data(), item.size(), size.data(), ranked.data(), weight.data(), size.size());
  quorvane::RankingSettings settings;
  settings.epsilon = 1e-13;
  const quorvane::RankingFit fit = quorvane::plackett_luce_fit(r, settings, host_with(1));
  CHECK(fit.converged);
  arma::vec won(6, arma::fill::zeros), expected(6, arma::fill::zeros);
  for (std::size_t k = 0; k < r.count(); ++k) {
    const std::size_t o = r.start[k], m = r.start[k + 1] - o;
    for (std::size_t s = 0; s < std::min<std::size_t>(r.ranked[k], m - 1); ++s) {
      double D = 0;
      for (std::size_t t = s; t < m; ++t) D += std::exp(fit.theta[r.item[o + t]]);
      won[r.item[o + s]] += r.weight[k];
      for (std::size_t t = s; t < m; ++t) expected[r.item[o + t]] += r.weight[k] * std::exp(fit.theta[r.item[o + t]]) / D;
    }
  }
  CHECK(arma::abs(won - expected).max() < 1e-9);
  const arma::vec theta = {0.3, -1.2, 0.8, 0.1, -0.4, 1.5}, v = {1, -2, 0.5, 3, -1, 0.25};
  const quorvane::RankingDerivatives d = quorvane::ranking_derivatives(r, 1, 0, theta, v, 1);
  const double h = 1e-5;
  const arma::vec ahead = quorvane::ranking_derivatives(r, 1, 0, theta + h * v, v, 1).gradient;
  const arma::vec behind = quorvane::ranking_derivatives(r, 1, 0, theta - h * v, v, 1).gradient;
  // L is the negative Hessian: L v = -(g(theta + h v) - g(theta - h v)) / 2h
  CHECK(arma::abs(d.product + (ahead - behind) / (2 * h)).max() < 1e-7);
}

void threads_bit_identical() {
  const quorvane::Host one = host_with(1), four = host_with(4);
  const arma::sp_mat random = large_league(40000, 8, false, 5);
  const arma::sp_mat chain = large_league(140000, 3, true, 6);
  for (const arma::sp_mat* league : {&random, &chain}) {
    const Wins W{*league};
    const quorvane::Fit a = quorvane::newton_fit(W.columns(), 1, 0, 20, 1e-10, one);
    const quorvane::Fit b = quorvane::newton_fit(W.columns(), 1, 0, 20, 1e-10, four);
    CHECK(a.comparisons.blocks.count() >= 32);
    CHECK(a.converged && b.converged);
    CHECK(identical(a.theta, b.theta));
    CHECK(identical(a.pi, b.pi));
    CHECK(a.iterations == b.iterations && a.cg_steps == b.cg_steps);
  }
  {
    const Wins W{random};
    const quorvane::Fit a = quorvane::em_fit(W.W, 1, 0, 30, 1e-10, one);
    const quorvane::Fit b = quorvane::em_fit(W.W, 1, 0, 30, 1e-10, four);
    CHECK(identical(a.pi, b.pi));
    const quorvane::Fit prior_a = quorvane::newton_fit(W.columns(), 2, 1, 20, 1e-10, one);
    const quorvane::Fit prior_b = quorvane::newton_fit(W.columns(), 2, 1, 20, 1e-10, four);
    CHECK(identical(prior_a.pi, prior_b.pi));
  }
  // contests with a home covariate and Davidson's ties
  std::vector<Contest> contests;
  Random rng(99);
  const int K = 40000;
  for (int i = 0; i < K; ++i)
    for (int m = 0; m < 8; ++m) {
      int j = int(rng.below(K));
      if (j == i) j = (i + 1) % K;
      contests.push_back({i, j, int(rng.below(3)) - 1, double(1 + rng.below(3)), double(1 + rng.below(2)),
                          double(rng.below(2))});
    }
  const ContestTable table(contests);
  quorvane::ContestSettings settings;
  settings.davidson = true;
  settings.epsilon = 1e-10;
  settings.maxit = 20;  // it takes 6: a bound on the time a broken fit can take
  const quorvane::ContestFit a = quorvane::fit_contests(table.data(), K, settings, one);
  const quorvane::ContestFit b = quorvane::fit_contests(table.data(), K, settings, four);
  CHECK(a.totals.blocks.count() >= 32);
  CHECK(a.converged && b.converged);
  CHECK(identical(a.theta, b.theta));
  CHECK(identical(a.beta, b.beta));
  CHECK(identical(a.log_tie, b.log_tie));
  CHECK(identical(a.log_likelihood, b.log_likelihood));
  CHECK(identical(a.global_covariance, b.global_covariance));
  CHECK(a.cg_steps == b.cg_steps);
}

// Davidson's probabilities of one contest from half its log-odds y and log nu:
// the plain formula where it is representable, the plain model's pair where
// nu is 0, and finite values that sum to 1 far beyond where exp() overflows.
void contest_pair_probabilities() {
  for (double y : {-3.0, -0.4, 0.0, 0.7, 2.5})
    for (double log_nu : {-2.0, 0.0, 1.5}) {
      const double nu = std::exp(log_nu), D = std::exp(y) + std::exp(-y) + nu;
      const quorvane::ContestPair P = quorvane::contest_pair(y, log_nu);
      CHECK_CLOSE(P.first, std::exp(y) / D, 1e-14);
      CHECK_CLOSE(P.second, std::exp(-y) / D, 1e-14);
      CHECK_CLOSE(P.tie, nu / D, 1e-14);
      CHECK_CLOSE(P.log_D, std::log(D), 1e-14);
    }
  const double infinity = std::numeric_limits<double>::infinity();
  for (double s : {-30.0, -1.0, 0.5, 12.0}) {
    const quorvane::ContestPair P = quorvane::contest_pair(s / 2, -infinity);
    const quorvane::DifferencePair d = quorvane::pair_from_difference(s);
    CHECK_CLOSE(P.first, d.p, 1e-14);
    CHECK_CLOSE(P.second, d.q, 1e-14);
    CHECK(P.tie == 0);
  }
  // log D is the larger of |y| and log nu where the other is far below it
  for (double y : {-900.0, 0.5, 800.0})
    for (double log_nu : {-infinity, 0.0, 750.0, 1000.0}) {
      const quorvane::ContestPair P = quorvane::contest_pair(y, log_nu);
      CHECK(std::isfinite(P.log_D));
      CHECK_CLOSE(P.first + P.second + P.tie, 1.0, 1e-15);
      if (std::max(std::abs(y), log_nu) > 40 && std::abs(std::abs(y) - log_nu) > 40) CHECK_CLOSE(P.log_D, std::max(std::abs(y), log_nu), 1e-12);
    }
}

struct Test {
  const char* name;
  void (*run)();
};

}  // namespace

int main() {
  const Test tests[] = {
      {"newton_likelihood_equations", newton_likelihood_equations},
      {"newton_prior_equations", newton_prior_equations},
      {"newton_two_items_closed_form", newton_two_items_closed_form},
      {"em_and_ilsr_agree_with_newton", em_and_ilsr_agree_with_newton},
      {"contests_home_score_equations", contests_home_score_equations},
      {"contests_davidson_score_equations", contests_davidson_score_equations},
      {"contests_two_teams_closed_form", contests_two_teams_closed_form},
      {"contest_pair_probabilities", contest_pair_probabilities},
      {"driver_covariance_vs_finite_differences", driver_covariance_vs_finite_differences},
      {"centred_covariance_vs_dense", centred_covariance_vs_dense},
      {"plackett_luce_score_equations", plackett_luce_score_equations},
      {"threads_bit_identical", threads_bit_identical},
  };
  int passed = 0, failed = 0;
  for (const Test& t : tests) {
    failed_checks = 0;
    const auto begin = std::chrono::steady_clock::now();
    try {
      t.run();
    } catch (const std::exception& e) {
      report_failure(__FILE__, __LINE__, std::string("exception: ") + e.what());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%-42s %s (%.2f s)\n", t.name, failed_checks ? "FAILED" : "ok", seconds);
    std::fflush(stdout);
    (failed_checks ? failed : passed) += 1;
  }
  std::printf("core tests: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
