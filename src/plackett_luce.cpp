// Plackett-Luce strengths by Newton's method on theta = log pi. Ranking r,
// weight w, items x_0 .. x_{m-1}, S choices, contributes to the log-likelihood
//   w sum_{s < S} (theta_{x_s} - log D_s),   D_s = sum_{t >= s} pi_{x_t},
// to the gradient at x_t
//   w (1{t < S} - pi_t A_t),   A_t = sum_{s <= min(t, S - 1)} 1 / D_s,
// and to the negative Hessian w sum_s (diag(p_s) - p_s p_s'), p_s the choice
// probabilities of stage s: a weighted Laplacian on every two items of a
// choice set. Its product with v needs no pair: at x_t it is
//   w pi_t (v_t A_t - C_t),   C_t = sum_{s <= min(t, S - 1)} Q_s / D_s^2,
// Q_s = sum_{u >= s} pi_u v_u, so suffix sums (D, Q) and prefix sums (A, C)
// give every pass in time proportional to the rankings' total length.
//
// Each pass runs in two halves, so that the result does not depend on the
// number of threads: rankings in blocks write one value per position, then
// items in blocks gather their positions' values in a fixed order.
#include "plackett_luce.h"

#include "prior.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvane {

Rankings make_rankings(item_t K, const int* item, std::size_t positions, const int* size, const int* ranked,
                       const double* weight, std::size_t count, int first_item, int threads) {
  if (count >= std::size_t(std::numeric_limits<item_t>::max()))
    throw std::invalid_argument("too many rankings");
  Rankings r;
  r.K = K;
  r.start.resize(count + 1);
  r.ranked.resize(count);
  r.weight.assign(count, 1.0);
  r.start[0] = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (size[k] < 0 || ranked[k] < 0 || ranked[k] > size[k])
      throw std::invalid_argument("ranking " + std::to_string(k + 1) +
                                  ": its size must be non-negative and at least the number ranked");
    r.start[k + 1] = r.start[k] + std::size_t(size[k]);
    r.ranked[k] = std::uint32_t(ranked[k]);
    if (weight) {
      if (!(weight[k] >= 0) || !std::isfinite(weight[k]))
        throw std::invalid_argument("ranking " + std::to_string(k + 1) + ": its weight must be finite and non-negative");
      r.weight[k] = weight[k];
    }
  }
  if (r.start[count] != positions) throw std::invalid_argument("the sizes of the rankings do not add up to their items");
  r.item.resize(positions);
  // Runs of rankings on threads (no more than the positions are items, as
  // each has a record of K marks), each ranking's items marked with its
  // number: an item seen twice is refused, the first such ranking named.
  const std::size_t worth = K > 0 ? positions / K : 1;
  const int team = int(std::max<long>(1, std::min<long>(team_size(threads, long(positions / block_work)), long(worth))));
  std::vector<std::size_t> run_first(std::size_t(team) + 1, count);
  for (int b = 0; b < team; ++b)
    run_first[b] = std::size_t(
        std::lower_bound(r.start.begin(), r.start.end() - 1, positions / std::size_t(team) * std::size_t(b)) -
        r.start.begin());
  std::vector<std::size_t> refused(team, count);  // each run's first ranking refused
  std::vector<std::string> why(team);
  RegionErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(team) if (team > 1)
  for (int b = 0; b < team; ++b)
    errors.run([&] {
      std::vector<std::size_t> seen(K, std::numeric_limits<std::size_t>::max());
      for (std::size_t k = run_first[b]; k < run_first[b + 1] && refused[b] == count; ++k)
        for (std::size_t t = r.start[k]; t < r.start[k + 1]; ++t) {
          const long long i = (long long)item[t] - first_item;
          if (i < 0 || i >= (long long)K) {
            refused[b] = k;
            why[b] = ": an item outside 1.." + std::to_string(K);
            break;
          }
          if (seen[i] == k) {
            refused[b] = k;
            why[b] = ": an item appears twice";
            break;
          }
          seen[i] = k;
          r.item[t] = item_t(i);
        }
    });
  errors.rethrow();
  for (int b = 0; b < team; ++b)
    if (refused[b] < count) throw std::invalid_argument("ranking " + std::to_string(refused[b] + 1) + why[b]);
  return r;
}

namespace {

// Each run of rows counts the rankings that start in it, then numbers them
// from the count of the runs before it.
template <class Id>
bool runs_of(const Id* id, std::size_t m, int* run, std::vector<std::size_t>& first, int threads) {
  const std::vector<std::size_t> cut = row_cuts(m, threads);
  const int team = int(cut.size()) - 1;
  const auto starts = [&](std::size_t q) { return q == 0 || id[q] != id[q - 1]; };
  std::vector<std::size_t> count(std::size_t(team) + 1, 0);
  std::vector<char> ascending(team, 1);
#pragma omp parallel for schedule(static, 1) num_threads(team) if (team > 1)
  for (int b = 0; b < team; ++b) {
    std::size_t c = 0;
    for (std::size_t q = cut[b]; q < cut[b + 1]; ++q) {
      if (q > 0 && id[q] < id[q - 1]) ascending[b] = 0;
      c += starts(q);
    }
    count[b + 1] = c;
  }
  for (int b = 0; b < team; ++b) {
    if (!ascending[b]) return false;
    count[b + 1] += count[b];
  }
  first.resize(count[team]);
#pragma omp parallel for schedule(static, 1) num_threads(team) if (team > 1)
  for (int b = 0; b < team; ++b) {
    std::size_t k = count[b];
    for (std::size_t q = cut[b]; q < cut[b + 1]; ++q) {
      if (starts(q)) first[k++] = q;
      run[q] = int(k);
    }
  }
  return true;
}

// One run's summary, in loops the compiler can vectorise: R's NA_integer_ is
// the least int, so it never raises the greatest and is kept from the least;
// NaN fails every comparison, so it changes neither.
ValueSummary run_summary(const int* x, std::size_t first, std::size_t end) {
  constexpr int na = std::numeric_limits<int>::min();
  int least = std::numeric_limits<int>::max(), greatest = na;
  int any_na = 0;
#pragma omp simd reduction(min : least) reduction(max : greatest) reduction(| : any_na)
  for (std::size_t q = first; q < end; ++q) {
    const int v = x[q];
    any_na |= v == na;
    least = std::min(least, v == na ? std::numeric_limits<int>::max() : v);
    greatest = std::max(greatest, v);
  }
  ValueSummary s;
  s.na = any_na != 0;
  if (greatest != na) {  // some value is not NA
    s.least = least;
    s.greatest = greatest;
  }
  return s;
}

ValueSummary run_summary(const double* x, std::size_t first, std::size_t end) {
  ValueSummary s;
  for (std::size_t q = first; q < end; ++q) {
    const double v = x[q];
    s.na |= v != v;
    s.least = v < s.least ? v : s.least;
    s.greatest = v > s.greatest ? v : s.greatest;
  }
  // whole numbers in a second pass, only when no value is infinite
  s.whole = s.least > s.greatest || (std::isfinite(s.least) && std::isfinite(s.greatest));
  for (std::size_t q = first; q < end && s.whole; ++q)
    if (x[q] == x[q] && x[q] != std::floor(x[q])) s.whole = false;
  return s;
}

template <class T>
ValueSummary summary_of(const T* x, std::size_t n, int threads) {
  const std::vector<std::size_t> cut = row_cuts(n, threads);
  const int team = int(cut.size()) - 1;
  std::vector<ValueSummary> part(team);
#pragma omp parallel for schedule(static, 1) num_threads(team) if (team > 1)
  for (int b = 0; b < team; ++b) part[b] = run_summary(x, cut[b], cut[b + 1]);
  ValueSummary all;
  for (const ValueSummary& s : part) {
    all.na = all.na || s.na;
    all.least = std::min(all.least, s.least);
    all.greatest = std::max(all.greatest, s.greatest);
    all.whole = all.whole && s.whole;
  }
  return all;
}

}  // namespace

bool ranking_runs(const int* id, std::size_t m, int* run, std::vector<std::size_t>& first, int threads) {
  return runs_of(id, m, run, first, threads);
}

bool ranking_runs(const double* id, std::size_t m, int* run, std::vector<std::size_t>& first, int threads) {
  return runs_of(id, m, run, first, threads);
}

ValueSummary value_summary(const int* x, std::size_t n, int threads) { return summary_of(x, n, threads); }

ValueSummary value_summary(const double* x, std::size_t n, int threads) { return summary_of(x, n, threads); }

namespace {

template <class Place>
RankingCheck check_positions(const int* ranking, const int* item, const Place* place, std::size_t positions,
                             item_t K, std::size_t count, int first, int threads) {
  RankingCheck c;
  c.size.assign(count, 0);
  c.ranked.assign(count, 0);
  // Runs of whole rankings on threads, each with its own record of where it
  // first saw each item: no more of them than the positions are items, so
  // that the records take no more than the positions themselves.
  const std::size_t worth = K > 0 ? positions / K : 1;
  const int team = int(std::max<long>(1, std::min<long>(team_size(threads, long(positions / block_work)), long(worth))));
  std::vector<std::size_t> cut(std::size_t(team) + 1, positions);
  cut[0] = 0;
  for (int b = 1; b < team; ++b) {
    std::size_t q = std::max(cut[b - 1], positions / std::size_t(team) * std::size_t(b));
    while (q > 0 && q < positions && ranking[q] == ranking[q - 1]) ++q;
    cut[b] = q;
  }
  struct Found {
    std::vector<std::size_t> repeated, tied;
    bool ordered = true;
  };
  std::vector<Found> found(team);
  RegionErrors errors;  // a record or a push_back may fail to allocate
#pragma omp parallel for schedule(static, 1) num_threads(team) if (team > 1)
  for (int b = 0; b < team; ++b)
    errors.run([&] {
      Found& f = found[b];
      // one past each item's first position in the latest ranking that holds
      // it: in this ranking when beyond this ranking's first position (the
      // rankings come in runs), so that no far position's ranking is read
      std::vector<std::size_t> seen_after(K, 0);
      for (std::size_t o = cut[b], end; o < cut[b + 1]; o = end) {
        const std::size_t k = std::size_t(ranking[o] - first);
        int ranked = 0;
        for (end = o; end < cut[b + 1] && ranking[end] == ranking[o]; ++end) {
          const item_t i = item_t(item[end] - first);
          if (place[end] > 0) {
            ++ranked;
            if (end > o) {
              if (place[end - 1] == place[end]) {
                f.tied.push_back(end - 1);
                f.tied.push_back(end);
              }
              if (place[end - 1] == 0 || place[end - 1] > place[end]) f.ordered = false;
            }
          }
          if (seen_after[i] > o) {
            f.repeated.push_back(seen_after[i] - 1);
            f.repeated.push_back(end);
          } else {
            seen_after[i] = end + 1;
          }
        }
        // the counts once a ranking, not a read and write of them a position
        c.size[k] += int(end - o);
        c.ranked[k] += ranked;
      }
    });
  errors.rethrow();
  for (const Found& f : found) {
    c.repeated.insert(c.repeated.end(), f.repeated.begin(), f.repeated.end());
    c.tied.insert(c.tied.end(), f.tied.begin(), f.tied.end());
    c.ordered = c.ordered && f.ordered;
  }
  // each marked position once, ascending
  for (auto* marked : {&c.repeated, &c.tied}) {
    std::sort(marked->begin(), marked->end());
    marked->erase(std::unique(marked->begin(), marked->end()), marked->end());
  }
  return c;
}

}  // namespace

RankingCheck check_rankings(const int* ranking, const int* item, const double* place, std::size_t positions,
                            item_t K, std::size_t count, int first, int threads) {
  return check_positions(ranking, item, place, positions, K, count, first, threads);
}

RankingCheck check_rankings(const int* ranking, const int* item, const int* place, std::size_t positions,
                            item_t K, std::size_t count, int first, int threads) {
  return check_positions(ranking, item, place, positions, K, count, first, threads);
}

namespace {

// Rankings whose log-strengths span less than this take every pi relative to
// their best item's, and 1 / D_s^2 stays representable; the rare ranking
// beyond it (a trial step of the line search, far out) is taken choice by
// choice on the log scale instead.
constexpr double direct_span = 300;

// Items whose log-strength lies within this of 0 have their strength taken
// once an evaluation, so that a ranking among them needs no exponential a
// position: pi relative to the best is e^theta times e^-top, both in range.
constexpr double table_limit = 300;

// How many of the next ranking's items a pass asks for ahead, and from how
// many items on: below it the items' values stay in the cache and asking
// ahead only costs instructions (10^4 items: 5-20 % slower with it).
constexpr std::size_t next_ranking_ahead = 32;
constexpr item_t fetch_ahead_items = item_t(1) << 18;

std::uint32_t choices(const Rankings& r, std::size_t k) {
  const std::size_t m = r.start[k + 1] - r.start[k];
  return m == 0 ? 0 : std::uint32_t(std::min<std::size_t>(r.ranked[k], m - 1));
}

// log D_s for every choice s of a ranking whose items' log-strengths are
// theta[0 .. m), from the end.
void log_suffix_sums(const double* theta, std::size_t m, std::uint32_t S, double* log_D) {
  double running = -std::numeric_limits<double>::infinity();
  for (std::size_t t = m; t-- > 0;) {
    const double hi = std::max(running, theta[t]), lo = std::min(running, theta[t]);
    running = hi + std::log1p(std::exp(lo - hi));
    if (t < S) log_D[t] = running;
  }
}

// The sketch that the connectivity check and the largest component read: a
// chain through each ranking's choices, x_s beating x_{s+1}, and the last
// chosen item beating every item never chosen (a ranking of weight 0 is not
// there). It has the "ranked above" relation's reachability, so its strong
// components are the relation's, and its strong connectivity the condition
// for maximum-likelihood strengths. As compressed columns (by loser); when
// `merged`, rows ascending and repeats summed, else rows as they come and no
// values (enough for a search).
struct SketchColumns {
  std::vector<int> col_start;
  buffer<int> row;
  std::vector<double> value;
  WinsColumns columns(item_t K) const {
    WinsColumns W;
    W.n_rows = W.n_cols = K;
    W.col_start = col_start.data();
    W.row = row.data();
    W.value = value.data();
    return W;
  }
};

// The item that beat position t > 0 of ranking k, of S > 0 choices: the
// choice before it, or the last choice for the unranked.
item_t beaten_by(const Rankings& r, std::size_t k, std::size_t t, std::uint32_t S) {
  return r.item[r.start[k] + std::min<std::size_t>(t - 1, S - 1)];
}

SketchColumns sketch_columns(const Rankings& r, int threads, bool merged = true) {
  const item_t K = r.K;
  const std::size_t n = r.count();
  // each item's column: the items it lost to, ranking by ranking
  std::vector<std::size_t> start;
  buffer<int> rows;
  group_by_key(r.start.data(), n, K, threads, [&](std::size_t first, std::size_t end, auto&& emit) {
    for (std::size_t k = first; k < end; ++k) {
      const std::uint32_t S = r.weight[k] > 0 ? choices(r, k) : 0;
      if (S == 0) continue;
      const std::size_t m = r.start[k + 1] - r.start[k];
      for (std::size_t t = 1; t < m; ++t) emit(r.item[r.start[k] + t], int(beaten_by(r, k, t, S)));
    }
  }, start, rows);
  if (start[K] > std::size_t(std::numeric_limits<int>::max()))
    throw std::invalid_argument("too many ranked positions for one fit");
  SketchColumns out;
  if (!merged) {
    out.col_start.assign(start.begin(), start.end());
    out.row = std::move(rows);
    return out;
  }
  // each column sorted, then its repeats merged into one entry of their count
  const Blocks columns = make_blocks(start.data(), K);
  std::vector<int> unique(K);
  for_each_block(columns, threads, [&](item_t first, item_t end) {
    for (item_t j = first; j < end; ++j) {
      std::sort(rows.begin() + std::ptrdiff_t(start[j]), rows.begin() + std::ptrdiff_t(start[j + 1]));
      int count = 0;
      for (std::size_t q = start[j]; q < start[j + 1]; ++q) count += q == start[j] || rows[q] != rows[q - 1];
      unique[j] = count;
    }
  });
  out.col_start.assign(std::size_t(K) + 1, 0);
  for (item_t j = 0; j < K; ++j) out.col_start[j + 1] = out.col_start[j] + unique[j];
  out.row.resize(std::size_t(out.col_start[K]));
  out.value.resize(std::size_t(out.col_start[K]));
  for_each_block(columns, threads, [&](item_t first, item_t end) {
    for (item_t j = first; j < end; ++j) {
      std::size_t to = std::size_t(out.col_start[j]);
      for (std::size_t q = start[j]; q < start[j + 1]; ++q) {
        if (q > start[j] && rows[q] == rows[q - 1]) {
          out.value[to - 1] += 1;
        } else {
          out.row[to] = rows[q];
          out.value[to++] = 1;
        }
      }
    }
  });
  return out;
}

class PlackettLuceModel : public NewtonModel {
 public:
  PlackettLuceModel(const Rankings& r, double a, double b, int threads) : r_(r), a_(a), b_(b), threads_(threads) {
    const item_t K = r.K;
    const std::size_t n = r.count(), positions = r.item.size();
    // positions are numbered in 32 bits, half the reads of every gather
    if (positions > std::numeric_limits<std::uint32_t>::max())
      throw std::invalid_argument("too many ranked positions for one fit");
    ranking_blocks_ = make_blocks(r.start.data(), item_t(n));
    // each item's positions, in ranking order: the gather half of every pass,
    // which passes on one thread do without (they need only the counts)
    const auto group_positions = [&] {
      group_by_key(r.start.data(), n, K, threads, [&](std::size_t first, std::size_t end, auto&& emit) {
        for (std::size_t t = r.start[first]; t < r.start[end]; ++t) emit(r.item[t], std::uint32_t(t));
      }, item_start_, item_position_);
      graph_.blocks = make_blocks(item_start_.data(), K);
    };
    if (team_size(threads, long(ranking_blocks_.count())) > 1) {
      group_positions();
    } else {
      item_start_.assign(std::size_t(K) + 1, 0);
      for (std::size_t t = 0; t < positions; ++t) ++item_start_[r.item[t] + 1];
      for (item_t i = 0; i < K; ++i) item_start_[i + 1] += item_start_[i];
      graph_.blocks = make_blocks(item_start_.data(), K);
      if (!one_thread()) group_positions();
    }
    extreme_.assign(n, 0);
    pi_.resize(positions);
    choice_start_.resize(n + 1);
    choice_start_[0] = 0;
    for (std::size_t k = 0; k < n; ++k) choice_start_[k + 1] = choice_start_[k] + choices(r, k);
    inverse_sum_.resize(choice_start_[n]);
    position_pair_.resize(2 * positions);
    count_choices();
    observed_ += a - 1;
    build_sketch();
    expected_.zeros(K);
    diagonal_.zeros(K);
    strength_.zeros(K);
    exp_theta_.zeros(K);
  }

  // Whether the "ranked above" graph is strongly connected.
  bool strongly_connected() const { return connected_; }

  item_t items() const override { return r_.K; }
  arma::uword globals() const override { return 0; }
  const Comparisons& graph() const override { return graph_; }
  bool shift_invariant() const override { return b_ == 0; }
  // Hunter's MM step from equal strengths: pi_i = w_i / d_i, w_i the choices
  // item i won and d_i the sum over the choices it faced of one over the
  // number of items it faced them among. One pass, and the Newton steps start
  // near the answer's scale (an item that never won starts at half a win).
  void start(arma::vec& x) const override {
    const item_t K = r_.K;
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < r_.count(); ++k)
      if (choices(r_, k) > 0 && r_.weight[k] > 0) least = std::min(least, r_.weight[k]);
    x.zeros(K);
    if (!std::isfinite(least)) return;
    for (item_t i = 0; i < K; ++i) {
      const double won = observed_[i] - (a_ - 1);
      if (faced_[i] > 0) x[i] = std::log(std::max(won, 0.5 * least) / faced_[i]);
    }
    if (K) x -= arma::mean(x);
  }

  void evaluate(const arma::vec& theta_at, Evaluation& at) override {
    theta_ = theta_at;  // the extreme rankings' products read it
    const double* theta = theta_at.memptr();
    const std::size_t* start = r_.start.data();
    const item_t* item = r_.item.data();
    double* expected = expected_.memptr();
    double* curvature_sum = diagonal_.memptr();
    const bool fused = one_thread();
    if (fused) {
      expected_.zeros();
      diagonal_.zeros();
    }
    double* exp_theta = exp_theta_.memptr();
    const double largest = block_max(graph_.blocks, threads_, partial_, [&](item_t first, item_t end) {
      double largest = 0;
      for (item_t i = first; i < end; ++i) {
        exp_theta[i] = std::abs(theta[i]) <= table_limit ? std::exp(theta[i]) : 0;
        largest = std::max(largest, std::abs(theta[i]));
      }
      return largest;
    });
    // With every |theta| within half the span, pi = e^theta as it is serves
    // every ranking (1 / D_s^2 stays representable, as relative to a
    // ranking's best): no ranking looks for its own best and worst.
    const bool as_they_are = largest < 0.5 * direct_span;
    const std::size_t ahead = r_.K >= fetch_ahead_items ? next_ranking_ahead : 0;
    at.objective = block_sum(ranking_blocks_, threads_, partial_, [&](item_t first, item_t end) {
      double f = 0;
      std::vector<double> local;  // the log-strengths of an extreme ranking
      for (item_t k = first; k < end; ++k) {
        const std::size_t o = start[k], m = start[k + 1] - o;
        // the next ranking's strengths (and on one thread its items' sums) asked for ahead
        for (std::size_t q = start[k + 1], last = std::min(start[k + 1] + ahead, start[r_.count()]); q < last; ++q) {
          prefetch_for_read(theta + item[q]);
          prefetch_for_read(exp_theta + item[q]);
          if (fused) {
            prefetch_for_write(expected + item[q]);
            prefetch_for_write(curvature_sum + item[q]);
          }
        }
        const std::uint32_t S = choices(r_, k);
        const double w = r_.weight[k];
        double* pi = pi_.data() + o;
        double* inverse = inverse_sum_.data() + choice_start_[k];
        // each position's expected wins and curvature side by side, read together by the gather
        double* pair = position_pair_.data() + 2 * o;
        if (S == 0) {
          for (std::size_t t = 0; t < m; ++t) pi[t] = pair[2 * t] = pair[2 * t + 1] = 0;
          extreme_[k] = 0;
          continue;
        }
        double top = 0, bottom = 0;
        if (!as_they_are) {
          top = -std::numeric_limits<double>::infinity();
          bottom = -top;
          for (std::size_t t = 0; t < m; ++t) {
            top = std::max(top, theta[item[o + t]]);
            bottom = std::min(bottom, theta[item[o + t]]);
          }
        }
        extreme_[k] = !(top - bottom < direct_span);
        if (!extreme_[k]) {
          double D = 0;
          if (top <= table_limit && bottom >= -table_limit) {
            const double scale = as_they_are ? 1.0 : std::exp(-top);
            for (std::size_t t = m; t-- > 0;) {
              pi[t] = exp_theta[item[o + t]] * scale;
              D += pi[t];
              if (t < S) inverse[t] = 1 / D;
            }
          } else {
            for (std::size_t t = m; t-- > 0;) {
              pi[t] = std::exp(theta[item[o + t]] - top);
              D += pi[t];
              if (t < S) inverse[t] = 1 / D;
            }
          }
          // sum_s log(1 / D_s) as the log of running products: one log for
          // many choices (1 / D_s lies within [1 / m, e^300])
          double A = 0, B = 0, sum = 0, product = 1;
          for (std::size_t t = 0; t < m; ++t) {
            if (t < S) {
              A += inverse[t];
              B += inverse[t] * inverse[t];
              sum += theta[item[o + t]] - top;
              product *= inverse[t];
              if (!(product < 1e150 && product > 1e-150)) {
                sum += std::log(product);
                product = 1;
              }
            }
            const double won = w * pi[t] * A, curvature = w * (pi[t] * A - pi[t] * pi[t] * B);
            if (fused) {
              expected[item[o + t]] += won;
              curvature_sum[item[o + t]] += curvature;
            } else {
              pair[2 * t] = won;
              pair[2 * t + 1] = curvature;
            }
          }
          f += w * (sum + std::log(product));
          continue;
        } else {
          // choice by choice: p_{t,s} = exp(theta_t - log D_s); inverse holds log D_s
          local.resize(m);
          for (std::size_t t = 0; t < m; ++t) local[t] = theta[item[o + t]];
          log_suffix_sums(local.data(), m, S, inverse);
          double sum = 0;
          for (std::uint32_t s = 0; s < S; ++s) sum += local[s] - inverse[s];
          for (std::size_t t = 0; t < m; ++t) {
            double e = 0, c = 0;
            for (std::size_t s = 0; s <= std::min<std::size_t>(t, S - 1); ++s) {
              const double p = std::exp(local[t] - inverse[s]);
              e += p;
              c += p - p * p;
            }
            pi[t] = 0;
            pair[2 * t] = w * e;
            pair[2 * t + 1] = w * c;
          }
          f += w * sum;
        }
        if (fused)
          for (std::size_t t = 0; t < m; ++t) {
            expected[item[o + t]] += pair[2 * t];
            curvature_sum[item[o + t]] += pair[2 * t + 1];
          }
      }
      return f;
    });
    // the items' sums of their positions, and the prior
    const std::size_t positions = r_.item.size();
    double* g = at.gradient.memptr();
    double* strength = strength_.memptr();
    const double prior = block_sum(graph_.blocks, threads_, partial_, [&](item_t first, item_t end) {
      double f = 0;
      for (item_t i = first; i < end; ++i) {
        double won = fused ? expected[i] : 0, curvature = fused ? curvature_sum[i] : 0;
        if (!fused)
          for (std::size_t q = item_start_[i]; q < item_start_[i + 1]; ++q) {
            if (ahead && q + gather_ahead < positions)
              prefetch_for_read(position_pair_.data() + 2 * item_position_[q + gather_ahead]);
            const std::size_t t = item_position_[q];
            won += position_pair_[2 * t];
            curvature += position_pair_[2 * t + 1];
          }
        if (b_ > 0) {
          strength[i] = std::abs(theta[i]) <= table_limit ? exp_theta[i] : std::exp(theta[i]);
          f += (a_ - 1) * theta[i] - b_ * strength[i];
          won += b_ * strength[i];
          curvature += b_ * strength[i];
        }
        expected[i] = won;
        curvature_sum[i] = curvature;
        g[i] = observed_[i] - won;
      }
      return f;
    });
    at.objective += prior;
  }

  void item_product(const arma::vec& v_at, arma::vec& out) const override {
    const double* v = v_at.memptr();
    double* value = position_pair_.data();  // free between evaluations
    double* result = out.memptr();
    const double* strength = strength_.memptr();
    if (one_thread()) {
      if (&v_at == &out) {  // the sweep writes the result as it reads v
        v_copy_ = v_at;
        v = v_copy_.memptr();
      }
      // One sweep: each ranking's terms go to its items at once, in the order
      // of its positions, as the items' gather below adds them.
      for (item_t i = 0; i < r_.K; ++i) result[i] = b_ > 0 ? b_ * strength[i] * v[i] : 0.0;
      for (std::size_t k = 0; k < r_.count(); ++k) {
        prefetch_next(k, v, result);
        if (ordinary(k)) {
          ProductSweep sweep = product_sweep(k, v, value);
          for (std::size_t t = sweep.m; t-- > 0;) sweep.back(t);
          for (std::size_t t = 0; t < sweep.m; ++t) result[sweep.item[t]] += sweep.term(t);
        } else {
          ranking_product(k, v, value);
          add_terms(k, value, result);
        }
      }
      return;
    }
    for_each_block(ranking_blocks_, threads_, [&](item_t first, item_t end) {
      for (item_t k = first; k < end; ++k) {
        prefetch_next(k, v, nullptr);
        ranking_product(k, v, value);
      }
    });
    const std::size_t positions = r_.item.size();
    const bool ahead = r_.K >= fetch_ahead_items;
    for_each_block(graph_.blocks, threads_, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) {
        double sum = b_ > 0 ? b_ * strength[i] * v[i] : 0.0;
        for (std::size_t q = item_start_[i]; q < item_start_[i + 1]; ++q) {
          if (ahead && q + gather_ahead < positions) prefetch_for_read(value + item_position_[q + gather_ahead]);
          sum += value[item_position_[q]];
        }
        result[i] = sum;
      }
    });
  }

  const arma::vec& diagonal() const override { return diagonal_; }
  const arma::mat& border() const override { return none_; }
  const arma::mat& corner() const override { return none_; }

  // The multilevel preconditioner coarsens L's own pairs, every two items of
  // a choice set: a chain through each ranking is too weak a sketch of them
  // for the slow modes of skill-matched fields, the graphs that need it. Built
  // when a solve first needs it, so that fits that Jacobi serves never hold
  // the pairs.
  const Comparisons& level_graph() override {
    if (!pairs_built_) {
      std::vector<std::size_t> row_start;
      std::vector<std::uint32_t> partner;
      hessian_pairs(row_start, partner, pair_weight_, pair_shift_);
      pairs_.K = r_.K;
      pairs_.start.assign(row_start.begin(), row_start.end());
      pairs_.partner.assign(partner.begin(), partner.end());
      pairs_.total.assign(pair_weight_.begin(), pair_weight_.end());
      pairs_.blocks = make_blocks(pairs_.start.data(), r_.K);
      // each pair's two entries, in the order for_each_pair visits them
      const auto entry = [&](item_t i, item_t j) {
        const auto first = pairs_.partner.begin() + std::ptrdiff_t(pairs_.start[i]);
        const auto last = pairs_.partner.begin() + std::ptrdiff_t(pairs_.start[i + 1]);
        return std::size_t(std::lower_bound(first, last, j) - pairs_.partner.begin());
      };
      pair_entry_.clear();
      for_each_pair([&](item_t i, item_t j, double) {
        pair_entry_.push_back(entry(i, j));
        pair_entry_.push_back(entry(j, i));
      });
      pairs_built_ = true;
    }
    return pairs_;
  }

  // L's pair weights at the last evaluated point, on the pairs of
  // level_graph().
  void level_values(const double*& weight, const double*& shift) override {
    level_graph();
    std::fill(pair_weight_.begin(), pair_weight_.end(), 0.0);
    std::size_t q = 0;
    for_each_pair([&](item_t, item_t, double value) {
      pair_weight_[pair_entry_[q++]] += value;
      pair_weight_[pair_entry_[q++]] += value;
    });
    pair_shift_ = b_ > 0 ? arma::vec(b_ * strength_) : arma::vec(r_.K, arma::fill::zeros);
    weight = pair_weight_.data();
    shift = pair_shift_.memptr();
  }

  const arma::vec& observed() const override { return observed_; }
  const arma::vec& expected() const override { return expected_; }
  bool scaled_stop() const override { return true; }
  double work() const override { return 2.0 * double(r_.item.size()); }

  bool graph_sketches_hessian() const override { return true; }
  // A winner of long rankings looks far stronger to the first quadratic model
  // than it is; unbounded, the next step can throw it so far back that its
  // choice probabilities underflow. Near the optimum steps are far smaller.
  double step_bound() const override { return 3; }

  // f(i, j, w) for every two items x_t, x_u (t < u) of every ranking, in
  // order, w their pair's weight in L at the last evaluated point.
  template <class F>
  void for_each_pair(F&& f) const {
    std::vector<double> local, B;
    for (std::size_t k = 0; k < r_.count(); ++k) {
      const std::uint32_t S = choices(r_, k);
      if (S == 0) continue;
      const std::size_t o = r_.start[k], m = r_.start[k + 1] - o;
      const double w = r_.weight[k];
      const double* pi = pi_.data() + o;
      const double* inverse = inverse_sum_.data() + choice_start_[k];
      B.assign(m, 0.0);
      if (!extreme_[k]) {
        double sum = 0;
        for (std::size_t t = 0; t < m; ++t) {
          if (t < S) sum += inverse[t] * inverse[t];
          B[t] = sum;
        }
      } else {
        local.resize(m);
        for (std::size_t t = 0; t < m; ++t) local[t] = theta_of(k, t);
      }
      for (std::size_t t = 0; t < m; ++t)
        for (std::size_t u = t + 1; u < m; ++u) {
          double value;
          if (!extreme_[k]) {
            value = w * pi[t] * pi[u] * B[t];
          } else {
            value = 0;
            for (std::size_t s = 0; s <= std::min<std::size_t>(t, S - 1); ++s)
              value += std::exp(local[t] + local[u] - 2 * inverse[s]);
            value *= w;
          }
          f(r_.item[o + t], r_.item[o + u], value);
        }
    }
  }

  // L's pairs: items x_t, x_u (t < u) of one ranking share the choices s <=
  // min(t, S - 1), with weight w pi_t pi_u sum_s 1 / D_s^2.
  void hessian_pairs(std::vector<std::size_t>& row_start, std::vector<std::uint32_t>& partner,
                     std::vector<double>& weight, arma::vec& shift) const override {
    const item_t K = r_.K;
    const std::size_t n = r_.count();
    std::vector<std::size_t> degree(std::size_t(K) + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
      if (choices(r_, k) == 0) continue;
      const std::size_t m = r_.start[k + 1] - r_.start[k];
      for (std::size_t t = r_.start[k]; t < r_.start[k + 1]; ++t) degree[r_.item[t] + 1] += m - 1;
    }
    for (item_t i = 0; i < K; ++i) degree[i + 1] += degree[i];
    std::vector<std::uint32_t> raw_partner(degree[K]);
    std::vector<double> raw_weight(degree[K]);
    std::vector<std::size_t> at(degree.begin(), degree.end() - 1);
    for_each_pair([&](item_t i, item_t j, double value) {
      raw_partner[at[i]] = j;
      raw_weight[at[i]++] = value;
      raw_partner[at[j]] = i;
      raw_weight[at[j]++] = value;
    });
    // each row sorted by partner, repeats summed
    row_start.assign(std::size_t(K) + 1, 0);
    std::vector<std::size_t> kept(K, 0);
    for_each_block(graph_.blocks, threads_, [&](item_t first, item_t end) {
      std::vector<std::pair<std::uint32_t, double>> row;
      for (item_t i = first; i < end; ++i) {
        row.clear();
        for (std::size_t q = degree[i]; q < degree[i + 1]; ++q) row.emplace_back(raw_partner[q], raw_weight[q]);
        std::sort(row.begin(), row.end(),
                  [](const std::pair<std::uint32_t, double>& x, const std::pair<std::uint32_t, double>& y) {
                    return x.first < y.first;
                  });
        std::size_t out = degree[i];
        for (std::size_t q = 0; q < row.size(); ++q) {
          if (q > 0 && row[q].first == row[q - 1].first) {
            raw_weight[out - 1] += row[q].second;
          } else {
            raw_partner[out] = row[q].first;
            raw_weight[out++] = row[q].second;
          }
        }
        kept[i] = out - degree[i];
      }
    });
    for (item_t i = 0; i < K; ++i) row_start[i + 1] = row_start[i] + kept[i];
    partner.resize(row_start[K]);
    weight.resize(row_start[K]);
    for (item_t i = 0; i < K; ++i) {
      std::copy(raw_partner.begin() + degree[i], raw_partner.begin() + degree[i] + kept[i],
                partner.begin() + row_start[i]);
      std::copy(raw_weight.begin() + degree[i], raw_weight.begin() + degree[i] + kept[i],
                weight.begin() + row_start[i]);
    }
    shift = b_ > 0 ? arma::vec(b_ * strength_) : arma::vec(K, arma::fill::zeros);
  }

  // The log-strength last evaluated at position t of ranking k.
  double theta_of(std::size_t k, std::size_t t) const { return theta_[r_.item[r_.start[k] + t]]; }

  // The items' values that ranking k + 1's product reads (and on one thread
  // the sums it adds to), asked for while ranking k's are worked out: its
  // items lie all over v once K's vectors leave the cache.
  void prefetch_next(std::size_t k, const double* v, const double* result) const {
    if (r_.K < fetch_ahead_items) return;
    for (std::size_t q = r_.start[k + 1], last = std::min(r_.start[k + 1] + next_ranking_ahead, r_.start[r_.count()]);
         q < last; ++q) {
      prefetch_for_read(v + r_.item[q]);
      if (result) prefetch_for_write(result + r_.item[q]);
    }
  }

  // A ranking with choices whose strengths were taken directly (not choice by choice).
  bool ordinary(std::size_t k) const { return choices(r_, k) > 0 && !extreme_[k]; }

  // One ordinary ranking's Hessian product, position by position: back(t)
  // from the end keeps Q_s = sum_{u >= s} pi_u v_u in the output slot of s,
  // until term(t), from the start, gives the position's term
  // w pi_t (v_t A_t - C_t), A_t = sum_{s <= t} 1 / D_s, C_t = sum_{s <= t} Q_s / D_s^2.
  struct ProductSweep {
    const double* pi;
    const double* inverse;
    const item_t* item;
    const double* v;
    double* here;
    std::size_t m;
    std::uint32_t S;
    double w;
    double Q = 0, A = 0, C = 0;
    void back(std::size_t t) {
      Q += pi[t] * v[item[t]];
      if (t < S) here[t] = Q;
    }
    double term(std::size_t t) {
      if (t < S) {
        A += inverse[t];
        C += here[t] * inverse[t] * inverse[t];
      }
      return w * pi[t] * (v[item[t]] * A - C);
    }
  };
  ProductSweep product_sweep(std::size_t k, const double* v, double* value) const {
    const std::size_t o = r_.start[k];
    return ProductSweep{pi_.data() + o, inverse_sum_.data() + choice_start_[k], r_.item.data() + o, v, value + o,
                        r_.start[k + 1] - o, choices(r_, k), r_.weight[k]};
  }

  // Ranking k's terms of the Hessian product, one a position, into value.
  void ranking_product(std::size_t k, const double* v, double* value) const {
    const std::size_t o = r_.start[k], m = r_.start[k + 1] - o;
    const std::uint32_t S = choices(r_, k);
    double* here = value + o;
    if (S == 0) {
      for (std::size_t t = 0; t < m; ++t) here[t] = 0;
    } else if (!extreme_[k]) {
      ProductSweep sweep = product_sweep(k, v, value);
      for (std::size_t t = m; t-- > 0;) sweep.back(t);
      for (std::size_t t = 0; t < m; ++t) here[t] = sweep.term(t);
    } else {
      const double w = r_.weight[k];
      const double* inverse = inverse_sum_.data() + choice_start_[k];
      const item_t* item = r_.item.data() + o;
      for (std::size_t t = 0; t < m; ++t) here[t] = 0;
      for (std::uint32_t s = 0; s < S; ++s) {
        double mean = 0;
        for (std::size_t u = s; u < m; ++u) mean += std::exp(theta_of(k, u) - inverse[s]) * v[item[u]];
        for (std::size_t u = s; u < m; ++u) here[u] += w * std::exp(theta_of(k, u) - inverse[s]) * (v[item[u]] - mean);
      }
    }
  }

  // Ranking k's terms added to its items, in the order of its positions.
  void add_terms(std::size_t k, const double* value, double* result) const {
    const item_t* item = r_.item.data();
    for (std::size_t t = r_.start[k]; t < r_.start[k + 1]; ++t) result[item[t]] += value[t];
  }

  // Whether both halves of a pass run on one thread. Each ranking then adds
  // its positions to its items at once: in ranking order, the order in which
  // the items' half gathers them, so that the sums are the same either way.
  bool one_thread() const {
    return team_size(threads_, long(ranking_blocks_.count())) == 1 && team_size(threads_, long(graph_.blocks.count())) == 1;
  }

 private:
  // Each item's choices won, weighted (observed_), and the denominators of
  // the start's MM step (faced_): position t of a ranking of weight w, m
  // items and S choices adds w 1{t < S} and w sum_{s <= min(t, S - 1)} 1 / (m - s)
  // to its item, in ranking order on either route, as the passes add.
  void count_choices() {
    const item_t K = r_.K;
    observed_.zeros(K);
    faced_.zeros(K);
    const auto terms = [&](std::size_t k, double* pair) {
      const std::uint32_t S = choices(r_, k);
      const double w = r_.weight[k];
      const std::size_t m = r_.start[k + 1] - r_.start[k];
      double sum = 0;
      for (std::size_t t = 0; t < m; ++t) {
        if (t < S) sum += 1.0 / double(m - t);
        pair[2 * t] = t < S ? w : 0.0;
        pair[2 * t + 1] = S > 0 && w > 0 ? w * sum : 0.0;
      }
    };
    double* pair = position_pair_.data();
    if (item_position_.empty()) {
      for (std::size_t k = 0; k < r_.count(); ++k) {
        terms(k, pair + 2 * r_.start[k]);
        for (std::size_t t = r_.start[k]; t < r_.start[k + 1]; ++t) {
          observed_[r_.item[t]] += pair[2 * t];
          faced_[r_.item[t]] += pair[2 * t + 1];
        }
      }
      return;
    }
    for_each_block(ranking_blocks_, threads_, [&](item_t first, item_t end) {
      for (item_t k = first; k < end; ++k) terms(k, pair + 2 * r_.start[k]);
    });
    for_each_block(graph_.blocks, threads_, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) {
        double won = 0, faced = 0;
        for (std::size_t q = item_start_[i]; q < item_start_[i + 1]; ++q) {
          won += pair[2 * item_position_[q]];
          faced += pair[2 * item_position_[q] + 1];
        }
        observed_[i] = won;
        faced_[i] = faced;
      }
    });
  }

  // The sketch answers whether the strengths exist. The graph the driver
  // passes over holds the items and their blocks (by their positions) only:
  // L's pairs come through level_graph() and hessian_pairs().
  void build_sketch() {
    const item_t K = r_.K;
    connected_ = K <= 1 || (item_position_.empty()
                                ? is_strongly_connected(sketch_columns(r_, threads_, false).columns(K), threads_)
                                : sketch_connected());
    graph_.K = K;
    graph_.start.assign(std::size_t(K) + 1, 0);
    graph_.wins.zeros(K);
    graph_.losses.zeros(K);
  }

  // The sketch's strong connectivity from the items' positions, grouped
  // already: column i holds, position by position, the item that beat i there
  // (its ranking's choice before, or its last choice for the unranked), or i
  // itself where none did (a first place, a ranking of weight 0). Such a loop
  // changes no item's reach, so the columns need no compaction, and no second
  // grouping of the positions is made.
  bool sketch_connected() const {
    const std::size_t positions = r_.item.size();
    buffer<item_t> winner(positions);
    for_each_block(ranking_blocks_, threads_, [&](item_t first, item_t end) {
      for (item_t k = first; k < end; ++k) {
        const std::size_t o = r_.start[k], m = r_.start[k + 1] - o;
        const std::uint32_t S = r_.weight[k] > 0 ? choices(r_, k) : 0;
        for (std::size_t t = 0; t < m; ++t) winner[o + t] = t == 0 || S == 0 ? r_.item[o + t] : beaten_by(r_, k, t, S);
      }
    });
    buffer<item_t> row(positions);
    const bool ahead = r_.K >= fetch_ahead_items;
    for_each_block(graph_.blocks, threads_, [&](item_t first, item_t end) {
      for (std::size_t q = item_start_[first]; q < item_start_[end]; ++q) {
        if (ahead && q + gather_ahead < positions) prefetch_for_read(winner.data() + item_position_[q + gather_ahead]);
        row[q] = winner[item_position_[q]];
      }
    });
    return is_strongly_connected(r_.K, item_start_.data(), row.data(), threads_);
  }

  const Rankings& r_;
  const double a_, b_;
  const int threads_;
  Blocks ranking_blocks_;
  Comparisons graph_;
  bool connected_ = true;
  std::vector<std::size_t> item_start_;
  buffer<std::uint32_t> item_position_;
  arma::vec observed_, expected_, diagonal_, strength_, exp_theta_, theta_;
  arma::vec faced_;  // the start's MM denominators (see count_choices())
  // per position, from the last evaluation: pi relative to the ranking's best
  // item, or pi itself when every |theta| is moderate (the passes read only
  // its ratios within a ranking); per choice, 1 / D_s (log D_s in an extreme
  // ranking), ranking k's from choice_start_[k]
  buffer<double> pi_, inverse_sum_;
  buffer<std::size_t> choice_start_;
  // per position: the evaluation's expected wins and curvature (interleaved),
  // or a product's values, each read back by the pass that writes it
  mutable buffer<double> position_pair_;
  mutable arma::vec v_copy_;
  std::vector<char> extreme_;
  // L's pairs, for the preconditioner of fits that need it
  bool pairs_built_ = false;
  Comparisons pairs_;
  std::vector<double> pair_weight_;
  std::vector<std::size_t> pair_entry_;
  arma::vec pair_shift_;
  std::vector<double> partial_;
  const arma::mat none_;
};

}  // namespace

arma::uvec ranking_components(const Rankings& rankings, int threads) {
  const SketchColumns sketch = sketch_columns(rankings, threads);
  return component_labels(sketch.columns(rankings.K));
}

RankingDerivatives ranking_derivatives(const Rankings& rankings, double a, double b, const arma::vec& theta,
                                       const arma::vec& v, int threads) {
  if (theta.n_elem != rankings.K || v.n_elem != rankings.K)
    throw std::invalid_argument("theta and v need one value an item");
  PlackettLuceModel model(rankings, a, b, threads);
  Evaluation at;
  at.gradient.zeros(rankings.K);
  model.evaluate(theta, at);
  RankingDerivatives out;
  out.objective = at.objective;
  out.gradient = at.gradient;
  out.diagonal = model.diagonal();
  out.product.zeros(rankings.K);
  model.item_product(v, out.product);
  return out;
}

arma::vec ranking_log_likelihoods(const Rankings& r, const arma::vec& theta, int threads) {
  if (theta.n_elem != r.K) throw std::invalid_argument("theta needs one value an item");
  const std::size_t n = r.count();
  arma::vec loglik(n);
  const Blocks blocks = make_blocks(r.start.data(), item_t(n));
  for_each_block(blocks, threads, [&](item_t first, item_t end) {
    std::vector<double> local, log_D;
    for (item_t k = first; k < end; ++k) {
      const std::size_t o = r.start[k], m = r.start[k + 1] - o;
      const std::uint32_t S = choices(r, k);
      local.resize(m);
      log_D.resize(m);
      for (std::size_t t = 0; t < m; ++t) local[t] = theta[r.item[o + t]];
      log_suffix_sums(local.data(), m, S, log_D.data());
      double sum = 0;
      for (std::uint32_t s = 0; s < S; ++s) sum += local[s] - log_D[s];
      loglik[k] = sum;
    }
  });
  return loglik;
}

RankingFit plackett_luce_fit(const Rankings& rankings, const RankingSettings& settings, const Host& host) {
  const double a = settings.a, b = settings.b;
  if (!(a >= 1) || !(b >= 0) || !std::isfinite(a) || !std::isfinite(b))
    throw std::invalid_argument("the prior needs a shape 'a' >= 1 and a rate 'b' >= 0, both finite");
  if ((b == 0) != (a == 1))
    throw std::invalid_argument("a Gamma prior needs both a shape 'a' > 1 and a rate 'b' > 0 (or neither)");
  if (!(settings.ridge >= 0) || !std::isfinite(settings.ridge))
    throw std::invalid_argument("the ridge must be finite and non-negative");
  if (settings.ridge > 0 && b > 0) throw std::invalid_argument("give a Gamma prior or a ridge, not both");
  const item_t K = rankings.K;
  if (K == 0) throw std::invalid_argument("the rankings hold no items: a fit needs at least one");
  PlackettLuceModel model(rankings, a, b, host.threads);
  if (b == 0 && settings.ridge == 0 && !model.strongly_connected())
    throw std::invalid_argument(
        "maximum-likelihood strengths do not exist: the rankings' \"ranked above\" graph is not strongly connected "
        "(use a prior, or fit one strongly connected component)");
  const arma::vec precision(K, arma::fill::value(settings.ridge));
  const arma::mat Z;
  const arma::vec global_precision;
  std::unique_ptr<PriorModel> ridged;
  if (settings.ridge > 0) ridged.reset(new PriorModel(model, precision, Z, global_precision, host.threads));
  NewtonModel& fitted = ridged ? static_cast<NewtonModel&>(*ridged) : model;
  const arma::vec* start = nullptr;
  if (settings.start.n_elem) {
    if (settings.start.n_elem != K) throw std::invalid_argument("the start needs one log-strength an item");
    if (!settings.start.is_finite()) throw std::invalid_argument("the start must be finite");
    start = &settings.start;
  }
  NewtonResult solved = newton_maximise(fitted, settings.maxit, settings.epsilon, host, false, start);
  if (settings.at_optimum) settings.at_optimum(fitted);
  RankingFit fit;
  fit.theta = solved.x;
  fit.objective = solved.objective;
  fit.iterations = solved.iterations;
  fit.converged = solved.converged;
  fit.cg_steps = solved.cg_steps;
  // the log-likelihood is the objective less the prior's terms
  double prior = 0;
  for (double theta : fit.theta) {
    if (b > 0) prior += (a - 1) * theta - b * std::exp(theta);
    if (settings.ridge > 0) prior -= 0.5 * settings.ridge * theta * theta;
  }
  fit.loglik = fit.objective - prior;
  if (b == 0 && settings.ridge == 0 && K > 0) fit.theta -= arma::mean(fit.theta);
  return fit;
}

}  // namespace quorvane
