// The bootstrap's draws, its replicate loop and its summary (see bootstrap.h).
//
// Small leagues run their replicates in parallel, one thread each: a fit of a
// few thousand pairs is one block of work, which threads cannot share. Large
// ones run one replicate at a time on all threads. Each fit gives the same
// numbers on any number of threads, and each replicate's draws depend only on
// (seed, replicate), so both give the same replicates.
#include "bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace quorvane {

namespace {

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;

// splitmix64's finaliser: a bijection of 64 bits whose outputs pass as
// independent uniform bits for consecutive inputs.
inline std::uint64_t mix64(std::uint64_t z) {
  z += golden;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The key of (replicate, index) under a seed's key.
inline std::uint64_t draw_key(std::uint64_t replicate_key, std::uint64_t index) {
  return mix64(replicate_key ^ (index * 0xd1b54a32d192ed03ULL));
}

// floor(x * n / 2^64): uniform on [0, n) for uniform 64-bit x.
inline std::uint64_t below(std::uint64_t x, std::uint64_t n) {
  return std::uint64_t((unsigned __int128)x * n >> 64);
}

// The j-th uniform of a key's stream, in (0, 1).
inline double stream_uniform(std::uint64_t key, std::uint64_t j) {
  return (double(mix64(key + j * golden) >> 11) + 0.5) * 0x1p-53;
}

// log Gamma(x) for x >= 1, by Stirling's series after shifting x to 7 or
// beyond: std::lgamma writes the global signgam, which threads share.
double log_gamma(double x) {
  static const double a[10] = {8.333333333333333e-02, -2.777777777777778e-03, 7.936507936507937e-04,
                               -5.952380952380952e-04, 8.417508417508418e-04, -1.917526917526918e-03,
                               6.410256410256410e-03, -2.955065359477124e-02, 1.796443723688307e-01,
                               -1.39243221690590e+00};
  if (x == 1.0 || x == 2.0) return 0.0;
  const int shift = x < 7 ? int(7 - x) : 0;
  double x0 = x + shift;
  const double x2 = 1.0 / (x0 * x0);
  double series = a[9];
  for (int k = 8; k >= 0; --k) series = series * x2 + a[k];
  double result = series / x0 + 0.5 * std::log(2 * M_PI) + (x0 - 0.5) * std::log(x0) - x0;
  for (int k = 1; k <= shift; ++k) {
    x0 -= 1.0;
    result -= std::log(x0);
  }
  return result;
}

// Sample quantile of type 7 (R's default) of sorted x[0..n).
double quantile7(const double* x, std::size_t n, double p) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double h = (double(n) - 1) * p;
  const std::size_t lo = std::size_t(std::floor(h));
  const std::size_t hi = std::min(lo + 1, n - 1);
  const double lower = x[lo], upper = x[hi];
  if (lower == upper) return lower;  // also for infinite values
  return lower + (h - double(lo)) * (upper - lower);
}

// Sample quantile of type 1 (the inverse of the empirical distribution).
double quantile1(const double* x, std::size_t n, double p) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double np = double(n) * p;
  const double j = std::floor(np + 4 * std::numeric_limits<double>::epsilon() * np);  // R's fuzz
  std::size_t at = np - j > 0 ? std::size_t(j) : (j > 0 ? std::size_t(j) - 1 : 0);
  return x[std::min(at, n - 1)];
}

// Where the replicates go: a double matrix R x p, or single precision
// replicate by replicate until the summary is taken.
struct Store {
  bool summary = false;
  int R = 0, p = 0;
  arma::mat* full = nullptr;
  std::vector<float> compact;
  std::vector<char> ok;
  void put(int r, const double* row) {
    if (summary) {
      float* to = compact.data() + std::size_t(r) * std::size_t(p);
      for (int c = 0; c < p; ++c) to[c] = float(row[c]);
    } else {
      for (int c = 0; c < p; ++c) (*full)(r, c) = row[c];
    }
  }
};

// The summary of the single-precision replicates that did not fail; the items'
// columns (the first K) are overwritten with their ranks.
void summarise(Store& store, int K, const BootstrapSettings& settings, BootstrapResult& out, int threads) {
  const int R = store.R, p = store.p;
  std::vector<int> good;
  for (int r = 0; r < R; ++r)
    if (store.ok[r]) good.push_back(r);
  const std::size_t n = good.size();
  const std::size_t P = settings.probabilities.size();
  out.quantiles.set_size(P, p);
  out.mean.set_size(p);
  out.sd.set_size(p);
  const float* S = store.compact.data();
  RegionErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    std::vector<double> v(n);
#pragma omp for schedule(dynamic, 64)
    for (int c = 0; c < p; ++c)
      errors.run([&] {
        for (std::size_t g = 0; g < n; ++g) v[g] = S[std::size_t(good[g]) * p + c];
        double sum = 0;
        for (double x : v) sum += x;
        const double m = n ? sum / double(n) : std::numeric_limits<double>::quiet_NaN();
        double ss = 0;
        for (double x : v) ss += (x - m) * (x - m);
        out.mean[c] = m;
        out.sd[c] = n > 1 ? std::sqrt(ss / double(n - 1)) : std::numeric_limits<double>::quiet_NaN();
        std::sort(v.begin(), v.end());
        for (std::size_t q = 0; q < P; ++q) out.quantiles(q, c) = quantile7(v.data(), n, settings.probabilities[q]);
      });
  }
  errors.rethrow();
  // each replicate's ranks, 1 for the largest strength, tied values sharing the smallest rank
  float* W = store.compact.data();
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    std::vector<int> order(K);
#pragma omp for schedule(dynamic, 1)
    for (long g = 0; g < long(n); ++g)
      errors.run([&] {
        float* row = W + std::size_t(good[g]) * p;
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int x, int y) { return row[x] > row[y] || (row[x] == row[y] && x < y); });
        float previous = 0;
        int rank = 0;
        for (int position = 0; position < K; ++position) {
          const float v = row[order[position]];
          if (position == 0 || v != previous) rank = position + 1;
          previous = v;
          row[order[position]] = float(rank);
        }
      });
  }
  errors.rethrow();
  out.rank_quantiles.set_size(P, K);
  out.first.set_size(K);
  out.top.set_size(K);
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    std::vector<double> v(n);
#pragma omp for schedule(dynamic, 64)
    for (int i = 0; i < K; ++i)
      errors.run([&] {
        double first = 0, top = 0;
        for (std::size_t g = 0; g < n; ++g) {
          v[g] = W[std::size_t(good[g]) * p + i];
          first += v[g] == 1;
          top += v[g] <= settings.top;
        }
        out.first[i] = n ? first / double(n) : std::numeric_limits<double>::quiet_NaN();
        out.top[i] = n ? top / double(n) : std::numeric_limits<double>::quiet_NaN();
        std::sort(v.begin(), v.end());
        for (std::size_t q = 0; q < P; ++q) out.rank_quantiles(q, i) = quantile1(v.data(), n, settings.probabilities[q]);
      });
  }
  errors.rethrow();
}

// The strengths of a fit as the fit's coefficients identify them, in place:
// false when the reference item has no finite strength.
bool identify(double* theta, std::size_t K, long reference) {
  double shift;
  if (reference >= 0) {
    shift = theta[reference];
    if (!std::isfinite(shift)) return false;
  } else {
    double sum = 0;
    std::size_t finite = 0;
    for (std::size_t i = 0; i < K; ++i)
      if (std::isfinite(theta[i])) {
        sum += theta[i];
        ++finite;
      }
    shift = finite ? sum / double(finite) : 0.0;
  }
  for (std::size_t i = 0; i < K; ++i) theta[i] -= shift;
  return true;
}

// Whether the replicates run side by side, one thread each: when a fit's
// passes would not give every thread eight blocks of work.
bool side_by_side(std::size_t K, std::size_t units, int threads) {
  return threads > 1 && double(K + 2 * units) < 8.0 * double(block_work) * double(threads);
}

// The replicate loop. `make_worker()` gives a worker of each thread, whose
// fit(r, k, host, row) refits replicate r from the draws k into row (p values)
// and returns an empty string, or why the fit failed.
template <class MakeWorker>
BootstrapResult run_replicates(const Resampler& resampler, std::size_t K, int p, const BootstrapSettings& settings,
                               const Host& host, MakeWorker&& make_worker) {
  if (settings.replicates < 0) throw std::invalid_argument("the number of replicates must be 0 or more");
  const int R = settings.replicates;
  BootstrapResult out;
  out.width = p;
  Store store;
  store.summary = settings.summary;
  store.R = R;
  store.p = p;
  store.ok.assign(R, 0);
  if (settings.summary) {
    if (K > (std::size_t(1) << 24)) throw std::invalid_argument("the summary ranks at most 2^24 items");
    store.compact.resize(std::size_t(R) * std::size_t(p));
  } else {
    out.replicates.set_size(R, p);
    store.full = &out.replicates;
  }
  std::vector<std::string> why(R);
  const int threads = std::max(1, host.threads);
  Host quiet;  // the fits check for interrupts only between replicates, on this thread
  if (side_by_side(K, resampler.units(), threads)) {
    quiet.threads = 1;
    const int round = 4 * threads;
    for (int from = 0; from < R; from += round) {
      const int to = std::min(R, from + round);
      RegionErrors errors;
#pragma omp parallel num_threads(threads)
      {
        auto worker = make_worker();
        std::vector<double> k(resampler.units()), row(p);
#pragma omp for schedule(dynamic, 1)
        for (int r = from; r < to; ++r)
          errors.run([&] {
            resampler.draw(std::uint64_t(r), k.data(), 1);
            why[r] = worker.fit(k.data(), quiet, row.data());
            store.ok[r] = why[r].empty();
            if (!store.ok[r]) std::fill(row.begin(), row.end(), std::numeric_limits<double>::quiet_NaN());
            store.put(r, row.data());
          });
      }
      errors.rethrow();
      host.check_interrupt();
    }
  } else {
    quiet.threads = threads;
    auto worker = make_worker();
    std::vector<double> k(resampler.units()), row(p);
    for (int r = 0; r < R; ++r) {
      resampler.draw(std::uint64_t(r), k.data(), threads);
      why[r] = worker.fit(k.data(), quiet, row.data());
      store.ok[r] = why[r].empty();
      if (!store.ok[r]) std::fill(row.begin(), row.end(), std::numeric_limits<double>::quiet_NaN());
      store.put(r, row.data());
      host.check_interrupt();
    }
  }
  for (int r = 0; r < R; ++r)
    if (!store.ok[r]) {
      if (out.failed.empty()) out.failure = why[r];
      out.failed.push_back(r);
    }
  if (settings.summary) summarise(store, int(K), settings, out, threads);
  return out;
}

// A fit's exception as a failure's reason.
template <class F>
std::string failure_of(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// m_u of a cell of value v: its count when whole, else the nearest whole
// number (halves up, at least 1) of contests sharing it.
double multiplicity_of(double v) { return std::max(1.0, std::floor(v + 0.5)); }

}  // namespace

std::uint64_t poisson_variate(double mu, std::uint64_t key) {
  if (!(mu >= 0) || !std::isfinite(mu)) throw std::invalid_argument("a Poisson mean must be finite and non-negative");
  if (mu == 0) return 0;
  std::uint64_t j = 0;
  if (mu < 10) {  // inversion: the first k whose distribution function reaches u
    const double u = stream_uniform(key, j);
    double p = std::exp(-mu), F = p;
    std::uint64_t k = 0;
    while (u > F && k < 1000) {
      ++k;
      p *= mu / double(k);
      F += p;
    }
    return k;
  }
  const double s = std::sqrt(mu), log_mu = std::log(mu);
  const double b = 0.931 + 2.53 * s, a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2);
  for (;;) {
    const double U = stream_uniform(key, j++) - 0.5, V = stream_uniform(key, j++);
    const double us = 0.5 - std::fabs(U);
    const double k = std::floor((2 * a / us + b) * U + mu + 0.43);
    if (us >= 0.07 && V <= vr) return std::uint64_t(k);
    if (k < 0 || (us < 0.013 && V > us)) continue;
    if (std::log(V) + std::log(inv_alpha) - std::log(a / (us * us) + b) <= -mu + k * log_mu - log_gamma(k + 1))
      return std::uint64_t(k);
  }
}

Resampler::Resampler(std::vector<double> multiplicity, Resampling type, std::uint64_t seed)
    : m_(std::move(multiplicity)), type_(type), key_(mix64(seed ^ 0x5bd1e995ULL)) {
  if (m_.size() > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("too many cells to resample");
  double total = 0;
  for (double m : m_) {
    if (!(m >= 1) || m != std::floor(m) || m > 0x1p52) throw std::invalid_argument("cell multiplicities must be whole");
    total += m;
  }
  if (total > 0x1p53) throw std::invalid_argument("too many contests to resample");
  n_ = std::uint64_t(total);
  if (type_ != Resampling::multinomial || m_.empty()) return;
  // Vose's alias table in whole numbers: unit u's column has height n and
  // holds u's weight m_u U, exactly, so the draws are exactly multinomial.
  const std::size_t U = m_.size();
  threshold_.assign(U, n_);
  alias_.resize(U);
  std::vector<unsigned __int128> weight(U);
  std::vector<std::uint32_t> small, large;
  for (std::size_t u = 0; u < U; ++u) {
    weight[u] = (unsigned __int128)std::uint64_t(m_[u]) * U;
    alias_[u] = std::uint32_t(u);
    (weight[u] < n_ ? small : large).push_back(std::uint32_t(u));
  }
  while (!small.empty() && !large.empty()) {
    const std::uint32_t s = small.back(), l = large.back();
    small.pop_back();
    threshold_[s] = std::uint64_t(weight[s]);
    alias_[s] = l;
    weight[l] -= n_ - weight[s];
    if (weight[l] < n_) {
      large.pop_back();
      small.push_back(l);
    }
  }
}

void Resampler::draw(std::uint64_t replicate, double* k, int threads) const {
  const std::size_t U = m_.size();
  const std::uint64_t key = mix64(key_ + replicate * 0xbf58476d1ce4e5b9ULL);
  if (type_ == Resampling::none) {
    std::copy(m_.begin(), m_.end(), k);
    return;
  }
  if (type_ == Resampling::poisson) {
    const long chunks = long(U / 65536 + 1);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && chunks > 1)
    for (long chunk = 0; chunk < chunks; ++chunk)
      for (std::size_t u = std::size_t(chunk) * 65536, end = std::min(U, u + 65536); u < end; ++u)
        k[u] = double(poisson_variate(m_[u], draw_key(key, u)));
    return;
  }
  // Multinomial(n, m / n) as Poisson counts completed by single draws: with
  // X_u ~ Poisson(lambda m_u) and T = sum X_u, X given T is Multinomial(T,
  // m / n) whatever lambda, so adding n - T draws of the alias table gives
  // Multinomial(n, m / n) exactly. lambda = 1 - 3 / sqrt(n) leaves about
  // 3 sqrt(n) single draws, and T > n (then drawn again) once in ~700.
  // After many attempts (which the odds make all but impossible) lambda = 0:
  // every contest a single draw.
  const std::uint64_t n = n_;
  const double first_lambda = n > 9 ? 1 - 3 / std::sqrt(double(n)) : 0.0;
  const long chunks = long(U / 65536 + 1);
  double taken = 0;
  for (std::uint64_t attempt = 1;; ++attempt) {
    const std::uint64_t attempt_key = mix64(key ^ (attempt * 0x94d049bb133111ebULL));
    const double lambda = attempt <= 64 ? first_lambda : 0.0;
    if (lambda > 0) {
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && chunks > 1)
      for (long chunk = 0; chunk < chunks; ++chunk)
        for (std::size_t u = std::size_t(chunk) * 65536, end = std::min(U, u + 65536); u < end; ++u)
          k[u] = double(poisson_variate(lambda * m_[u], draw_key(attempt_key, u)));
    } else {
      std::fill(k, k + U, 0.0);
    }
    taken = 0;
    for (std::size_t u = 0; u < U; ++u) taken += k[u];  // whole numbers: exact in any order
    if (taken <= double(n)) break;
  }
  if (U == 0) return;
  const std::uint64_t rest = n - std::uint64_t(taken);
  const std::uint64_t single_key = mix64(key ^ 0xd6e8feb86659fd93ULL);
  const std::uint64_t* threshold = threshold_.data();
  const std::uint32_t* alias = alias_.data();
  const auto unit = [&](std::uint64_t d) {
    const std::uint64_t h = draw_key(single_key, d);
    const std::uint64_t c = below(h, U);
    return below(mix64(h), n) < threshold[c] ? c : alias[c];
  };
  const long rest_chunks = long(rest / 65536 + 1);
  if (threads > 1 && rest_chunks > 1) {
    // adding 1 to a whole number below 2^53 is exact, so the counts are the same in any order
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long chunk = 0; chunk < rest_chunks; ++chunk)
      for (std::uint64_t d = std::uint64_t(chunk) * 65536, end = std::min<std::uint64_t>(rest, d + 65536); d < end;
           ++d) {
        const std::uint64_t c = unit(d);
#pragma omp atomic
        k[c] += 1.0;
      }
  } else {
    for (std::uint64_t d = 0; d < rest; ++d) k[unit(d)] += 1;
  }
}

arma::mat bootstrap_counts(const std::vector<double>& m, const BootstrapSettings& settings, const Host& host) {
  if (settings.replicates < 0) throw std::invalid_argument("the number of replicates must be 0 or more");
  const Resampler resampler(m, settings.type, settings.seed);
  arma::mat k(m.size(), std::size_t(settings.replicates));
  // (Armadillo's transpose reads through the memory of an empty matrix)
  if (k.n_elem == 0) return arma::mat(std::size_t(settings.replicates), m.size());
  for (int r = 0; r < settings.replicates; ++r) {
    resampler.draw(std::uint64_t(r), k.colptr(r), std::max(1, host.threads));
    host.check_interrupt();
  }
  return k.t();
}

BootstrapResult bootstrap_pairs(const WinsColumns& W, double a, double b, int maxit, double epsilon,
                                const arma::vec& start, const BootstrapSettings& settings, const Host& host) {
  const std::size_t K = W.n_rows;
  if (W.n_cols != K) throw std::invalid_argument("W must be square");
  if (start.n_elem != K) throw std::invalid_argument("the start needs one log-strength an item");
  if (settings.reference >= long(K)) throw std::invalid_argument("the reference item is not an item");
  // the units: W's entries off its diagonal, in its storage order; unit_of[e]
  // the unit of entry e, -1 for the others
  const std::size_t entries = W.n_cols ? std::size_t(W.col_start[W.n_cols]) : 0;
  std::vector<long> unit_of(entries, -1);
  std::vector<double> m;
  for (std::size_t j = 0; j < K; ++j)
    for (int e = W.col_start[j]; e < W.col_start[j + 1]; ++e)
      if (std::size_t(W.row[e]) != j && W.value[e] > 0) {
        unit_of[std::size_t(e)] = long(m.size());
        m.push_back(multiplicity_of(W.value[e]));
      }
  // Under a proper prior the level of theta is identified: at the mode the
  // strengths of the items in the system sum to (a - 1) m / b. The fit's
  // log-strengths are shifted to mean strength 1, so the start takes that
  // level back, else each refit would spend its first steps finding it.
  arma::vec warm = start;
  if (a > 1 && b > 0) {
    double top = -std::numeric_limits<double>::infinity(), finite = 0;
    for (double t : warm)
      if (std::isfinite(t)) {
        top = std::max(top, t);
        ++finite;
      }
    if (finite > 0) {
      double sum = 0;
      for (double t : warm)
        if (std::isfinite(t)) sum += std::exp(t - top);
      warm += std::log((a - 1) * finite / b) - (top + std::log(sum));
    }
  }
  const Resampler resampler(m, settings.type, settings.seed);
  struct Worker {
    const WinsColumns& W;
    const std::vector<long>& unit_of;
    const std::vector<double>& m;
    double a, b, epsilon;
    int maxit;
    const arma::vec& start;
    long reference;
    std::vector<int> col_start, row;
    std::vector<double> value;
    std::string fit(const double* k, const Host& host, double* out) {
      // the replicate's W in compressed columns, its zeros dropped: each
      // column's count, their running sum, then each column written
      const std::size_t K = W.n_rows;
      const long columns = long(K);
      col_start.resize(K + 1);
      col_start[0] = 0;
      const auto drawn = [&](int e) {
        const long u = unit_of[std::size_t(e)];
        if (u < 0) return 0.0;
        return k[u] == m[u] ? W.value[e] : W.value[e] * (k[u] / m[u]);
      };
      const int threads = host.threads;
#pragma omp parallel for schedule(dynamic, 4096) num_threads(threads) if (threads > 1)
      for (long j = 0; j < columns; ++j) {
        int kept = 0;
        for (int e = W.col_start[j]; e < W.col_start[j + 1]; ++e) kept += drawn(e) > 0;
        col_start[std::size_t(j) + 1] = kept;
      }
      for (std::size_t j = 0; j < K; ++j) col_start[j + 1] += col_start[j];
      row.resize(std::size_t(col_start[K]));
      value.resize(std::size_t(col_start[K]));
#pragma omp parallel for schedule(dynamic, 4096) num_threads(threads) if (threads > 1)
      for (long j = 0; j < columns; ++j) {
        int to = col_start[std::size_t(j)];
        for (int e = W.col_start[j]; e < W.col_start[j + 1]; ++e) {
          const double v = drawn(e);
          if (v > 0) {
            row[std::size_t(to)] = W.row[e];
            value[std::size_t(to)] = v;
            ++to;
          }
        }
      }
      WinsColumns replicate;
      replicate.n_rows = replicate.n_cols = K;
      replicate.col_start = col_start.data();
      replicate.row = row.data();
      replicate.value = value.data();
      return failure_of([&]() -> std::string {
        const Fit fit = newton_fit_from(replicate, a, b, maxit, epsilon, host, &start);
        if (!fit.converged) return "the fit did not converge";
        std::copy(fit.theta.begin(), fit.theta.end(), out);
        if (!identify(out, K, reference)) return "the reference item has strength 0";
        return std::string();
      });
    }
  };
  return run_replicates(resampler, K, int(K), settings, host, [&] {
    return Worker{W, unit_of, m, a, b, epsilon, maxit, warm, settings.reference, {}, {}, {}};
  });
}

BootstrapResult bootstrap_contests(const ContestData& data, item_t K, const ContestSettings& settings, bool by_row,
                                   const BootstrapSettings& bootstrap, const Host& host) {
  if (bootstrap.reference >= long(K)) throw std::invalid_argument("the reference item is not an item");
  const std::size_t n = data.count;
  // the units: rows, or their non-zero cells (first's wins, second's wins, ties)
  const double* cells[3] = {data.first_wins, data.second_wins, data.ties};
  std::vector<std::size_t> place;  // unit u: row place / 3 (by row: place), cell place % 3
  std::vector<double> m;
  for (std::size_t r = 0; r < n; ++r) {
    if (by_row) {
      if (cells[0][r] + cells[1][r] + cells[2][r] > 0) {
        place.push_back(r);
        m.push_back(1);
      }
      continue;
    }
    for (int c = 0; c < 3; ++c)
      if (cells[c][r] > 0) {
        place.push_back(3 * r + std::size_t(c));
        m.push_back(multiplicity_of(cells[c][r]));
      }
  }
  const Resampler resampler(m, bootstrap.type, bootstrap.seed);
  const int p = int(K + data.q + (settings.davidson ? 1 : 0) + settings.r);
  struct Worker {
    const ContestData& data;
    const ContestSettings& settings;
    const std::vector<std::size_t>& place;
    const std::vector<double>& m;
    bool by_row;
    item_t K;
    long reference;
    std::vector<double> values[3];
    std::unique_ptr<ContestSettings> cold_settings;
    std::string fit(const double* k, const Host& host, double* out) {
      const std::size_t n = data.count;
      const double* given[3] = {data.first_wins, data.second_wins, data.ties};
      for (int c = 0; c < 3; ++c) values[c].assign(n, 0.0);
      for (std::size_t u = 0; u < place.size(); ++u) {
        const double share = k[u] / m[u];
        if (by_row) {
          for (int c = 0; c < 3; ++c) values[c][place[u]] = given[c][place[u]] * share;
        } else {
          const std::size_t r = place[u] / 3;
          const int c = int(place[u] % 3);
          values[c][r] = k[u] == m[u] ? given[c][r] : given[c][r] * share;
        }
      }
      // a replicate without ties has no tie parameter (nu = 0), so the fit's solution does not fit it
      double tied = 0;
      for (std::size_t r = 0; r < n; ++r) tied += values[2][r];
      const bool cold = settings.davidson && !(tied > 0) && settings.start.n_elem > 0;
      if (cold && !cold_settings) {
        cold_settings.reset(new ContestSettings(settings));
        cold_settings->start.reset();
      }
      ContestData replicate = data;
      replicate.first_wins = values[0].data();
      replicate.second_wins = values[1].data();
      replicate.ties = values[2].data();
      return failure_of([&]() -> std::string {
        const ContestFit fit = fit_contests(replicate, K, cold ? *cold_settings : settings, host);
        if (!fit.converged) return "the fit did not converge";
        std::copy(fit.theta_fitted.begin(), fit.theta_fitted.end(), out);
        if (!identify(out, K, reference)) return "the reference item has strength 0";
        double* global = out + K;
        for (std::size_t a = 0; a < fit.beta.n_elem; ++a) *global++ = fit.beta[a];
        if (settings.davidson) *global++ = fit.log_tie;
        for (std::size_t a = 0; a < settings.r; ++a) *global++ = a < fit.gamma.n_elem ? fit.gamma[a] : NAN;
        return std::string();
      });
    }
  };
  return run_replicates(resampler, K, p, bootstrap, host, [&] {
    return Worker{data, settings, place, m, by_row, K, bootstrap.reference, {}, nullptr};
  });
}

BootstrapResult bootstrap_rankings(const Rankings& rankings, const RankingSettings& settings,
                                   const BootstrapSettings& bootstrap, const Host& host) {
  const item_t K = rankings.K;
  if (bootstrap.reference >= long(K)) throw std::invalid_argument("the reference item is not an item");
  std::vector<std::size_t> place;  // unit u: ranking place[u]
  for (std::size_t r = 0; r < rankings.count(); ++r)
    if (rankings.weight[r] > 0 && rankings.ranked[r] > 0 && rankings.start[r + 1] - rankings.start[r] > 1)
      place.push_back(r);
  const Resampler resampler(std::vector<double>(place.size(), 1.0), bootstrap.type, bootstrap.seed);
  struct Worker {
    Rankings replicate;  // the rankings with the replicate's weights
    const Rankings& given;
    const RankingSettings& settings;
    const std::vector<std::size_t>& place;
    long reference;
    std::string fit(const double* k, const Host& host, double* out) {
      std::fill(replicate.weight.begin(), replicate.weight.end(), 0.0);
      for (std::size_t u = 0; u < place.size(); ++u) replicate.weight[place[u]] = given.weight[place[u]] * k[u];
      return failure_of([&]() -> std::string {
        const RankingFit fit = plackett_luce_fit(replicate, settings, host);
        if (!fit.converged) return "the fit did not converge";
        std::copy(fit.theta.begin(), fit.theta.end(), out);
        identify(out, replicate.K, reference);
        return std::string();
      });
    }
  };
  return run_replicates(resampler, K, int(K), bootstrap, host,
                        [&] { return Worker{rankings, rankings, settings, place, bootstrap.reference}; });
}

}  // namespace quorvane
