// Newton's method for Bradley-Terry strengths with contest covariates (a home
// advantage among them) and Davidson's tie parameter nu. With theta = log pi,
// o = beta'x the covariates' offset and lambda = log nu, a contest of i and j
// has
//   y = (theta_i - theta_j + o) / 2,   D = e^y + e^-y + nu,
//   P(i wins) = e^y / D,  P(j wins) = e^-y / D,  P(tie) = nu / D,
// so that the log-odds of i beating j are theta_i - theta_j + o; a home
// advantage alpha is the covariate h (1: i at home, -1: j at home, 0: neutral)
// with coefficient log alpha. Without the tie model nu is 0 and a tie is half
// a win to each side. The log-likelihood of a group of n contests with net
// wins a = w_i - w_j and t ties is a y + t lambda - n log D; log D is a
// log-sum-exp of linear functions of (theta, beta, lambda), so the
// log-likelihood is concave in all of them.
//
// The negative Hessian is the graph Laplacian of weights
//   c = n (P_i + P_j - (P_i - P_j)^2) / 4
// bordered by the dense columns of beta and lambda: the model on the core's
// Newton driver. Every pass over the pairs is a gather by item over symmetric
// compressed rows (item i reads its own row and writes only its own slots),
// split among threads; sums over items are taken in the core's fixed blocks,
// so the result does not depend on the number of threads. The counts are
// multiplied by a power of two that brings the largest near 1 (exactly, and
// the log-likelihood and the covariance scaled back): the maximiser is the
// same, and no sum of the fit overflows on counts of 1e200 or underflows on
// counts of 1e-300.
#include "contests.h"
#include "newton.h"
#include "item_covariates.h"
#include "prior.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace quorvane {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Covariate rows a fit can index: the row and its sign share 32 bits of an entry's key.
constexpr std::size_t max_pattern = (std::size_t(1) << 31) - 1;

// The contests as symmetric compressed rows: item i's entries at
// [start[i], start[i + 1]), one per partner and covariate row, partners
// ascending; `code` is the covariate row seen from the row's item (row << 1, plus
// 1 when negated; 0: no covariates) and `net` is the item's wins less the
// partner's.
struct ContestRows {
  item_t K = 0;
  std::vector<std::size_t> start;
  buffer<item_t> partner;
  buffer<std::uint32_t> code;
  buffer<double> net, total, ties;
  buffer<double> weight;         // the Laplacian weight c of each entry at the last evaluated point
  buffer<double> half_strength;  // e^(theta_i / 2) up to a common factor, while evaluating
  Blocks blocks;                 // of about equal work (items plus entries)
  // The covariates, q values a row of them: with few rows, the rows
  // themselves (`table`, row r - 1 for code r); with many, each entry's own
  // row in the rows' order (`covariates`), so that a pass over the rows reads
  // them in order, where the rows by contest would be cache lines at random.
  buffer<double> table, covariates;
  // The covariates of entry e, whose code is `code` (not 0).
  const double* covariates_of(std::size_t e, std::uint32_t code, std::size_t q) const {
    return covariates.empty() ? table.data() + std::size_t((code >> 1) - 1) * q : covariates.data() + e * q;
  }
};

ContestRows build_rows(const ContestData& c, item_t K, int threads) {
  const std::size_t R = c.count;
  // The contests cut into runs, one a thread: each run checks and counts its
  // own contests by item, then writes them at its own places in every row, so
  // each row holds its entries in the order of the contests whatever the
  // number of threads, and nothing is shared between runs.
  const int runs = int(std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(threads), R / 65536)));
  std::vector<std::size_t> run_first(runs + 1);
  for (int r = 0; r <= runs; ++r) run_first[r] = R * std::size_t(r) / std::size_t(runs);
  // allocated here, not in the region: a failed allocation must reach R as an error
  std::vector<std::vector<std::uint32_t>> in_run(runs, std::vector<std::uint32_t>(K, 0));
  std::vector<int> fault(runs, 0);
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (int r = 0; r < runs; ++r) {
    std::uint32_t* count = in_run[r].data();
    for (std::size_t q = run_first[r]; q < run_first[r + 1]; ++q) {
      int problem = 0;
      if (c.first[q] < 0)
        problem = 4;
      else if (c.second[q] < 0)
        problem = 5;
      else if (item_t(c.first[q]) >= K || item_t(c.second[q]) >= K)
        problem = 1;
      else if (c.pattern[q] < -int(std::min<std::size_t>(c.P, max_pattern)) ||
               c.pattern[q] > int(std::min<std::size_t>(c.P, max_pattern)))
        problem = 2;
      else {
        const double w1 = c.first_wins[q], w2 = c.second_wins[q], t = c.ties[q];
        if (!(w1 >= 0 && w2 >= 0 && t >= 0) || !std::isfinite(w1 + w2 + t)) problem = 3;
      }
      if (problem) {  // the run's first fault; the earliest run's is reported
        fault[r] = problem;
        break;
      }
      if (c.first[q] == c.second[q] || c.first_wins[q] + c.second_wins[q] + c.ties[q] == 0) continue;
      ++count[c.first[q]];
      ++count[c.second[q]];
    }
  }
  for (int r = 0; r < runs; ++r) {
    if (fault[r] == 1) throw std::invalid_argument("an item index is out of range");
    if (fault[r] == 2) throw std::invalid_argument("pattern: a contest's covariate row is out of range");
    if (fault[r] == 3) throw std::invalid_argument("wins and ties must be non-negative and finite");
    if (fault[r] == 4) throw std::invalid_argument("first: item positions must be non-negative whole numbers");
    if (fault[r] == 5) throw std::invalid_argument("second: item positions must be non-negative whole numbers");
  }
  std::vector<std::size_t> start(std::size_t(K) + 1, 0);
  for (item_t i = 0; i < K; ++i) {
    std::size_t n = 0;
    for (int r = 0; r < runs; ++r) {  // in_run becomes each run's first place in row i, less start[i]
      const std::uint32_t here = in_run[r][i];
      in_run[r][i] = std::uint32_t(n);
      n += here;
    }
    start[i + 1] = start[i] + n;
  }

  // Unmerged entries, keyed by partner and covariate column (seen from the
  // row's item) so that sorting a row groups them.
  struct Entry {
    std::uint64_t key;
    double own, other, tie;
  };
  const auto key = [](item_t partner, std::uint32_t code) { return (std::uint64_t(partner) << 32) | code; };
  buffer<Entry> entries(start[K]);
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (int r = 0; r < runs; ++r) {
    std::uint32_t* next = in_run[r].data();
    const std::size_t end = run_first[r + 1];
    for (std::size_t q = run_first[r]; q < end; ++q) {
      // Every write lands at a random place: the places of the contests 8
      // ahead, and the offsets of those 16 ahead, are fetched early (all
      // positions were checked in the count pass).
      if (q + 16 < end) {
        const item_t a = c.first[q + 16], b = c.second[q + 16];
        prefetch_for_write(&start[a]);
        prefetch_for_write(&next[a]);
        prefetch_for_write(&start[b]);
        prefetch_for_write(&next[b]);
      }
      if (q + 8 < end) {
        const item_t a = c.first[q + 8], b = c.second[q + 8];
        prefetch_for_write(&entries[start[a] + next[a]]);
        prefetch_for_write(&entries[start[b] + next[b]]);
      }
      const item_t i = c.first[q], j = c.second[q];
      const double w1 = c.first_wins[q], w2 = c.second_wins[q], t = c.ties[q];
      if (i == j || w1 + w2 + t == 0) continue;
      const int v = c.pattern[q];
      const std::uint32_t column = std::uint32_t(v < 0 ? -v : v), negated = v < 0;
      entries[start[i] + next[i]++] = Entry{key(j, column ? (column << 1) | negated : 0), w1, w2, t};
      entries[start[j] + next[j]++] = Entry{key(i, column ? (column << 1) | (1 - negated) : 0), w2, w1, t};
    }
  }
  in_run.clear();
  in_run.shrink_to_fit();
  std::vector<std::size_t> kept(K, 0);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 256)
  for (std::int64_t ii = 0; ii < std::int64_t(K); ++ii) {
    const std::size_t lo = start[ii], hi = start[ii + 1];
    // stable: repeated contests of a pair at a venue are summed in the order of
    // the contests; most rows are short, and an insertion sort allocates nothing
    if (hi - lo <= 32) {
      for (std::size_t e = lo + 1; e < hi; ++e) {
        const Entry moving = entries[e];
        std::size_t to = e;
        for (; to > lo && entries[to - 1].key > moving.key; --to) entries[to] = entries[to - 1];
        entries[to] = moving;
      }
    } else {
      std::stable_sort(entries.begin() + lo, entries.begin() + hi,
                       [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }
    std::size_t m = lo;
    for (std::size_t e = lo; e < hi; ++e) {
      if (m > lo && entries[m - 1].key == entries[e].key) {
        entries[m - 1].own += entries[e].own;
        entries[m - 1].other += entries[e].other;
        entries[m - 1].tie += entries[e].tie;
      } else {
        entries[m++] = entries[e];
      }
    }
    kept[ii] = m - lo;
  }
  ContestRows rows;
  rows.K = K;
  rows.start.assign(std::size_t(K) + 1, 0);
  for (item_t i = 0; i < K; ++i) rows.start[i + 1] = rows.start[i] + kept[i];
  const std::size_t n = rows.start[K];
  rows.partner.resize(n);
  rows.code.resize(n);
  rows.net.resize(n);
  rows.total.resize(n);
  rows.ties.resize(n);
  rows.weight.resize(n);
  rows.half_strength.resize(K);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 256)
  for (std::int64_t ii = 0; ii < std::int64_t(K); ++ii) {
    for (std::size_t k = 0; k < kept[ii]; ++k) {
      const Entry& from = entries[start[ii] + k];
      const std::size_t e = rows.start[ii] + k;
      rows.partner[e] = item_t(from.key >> 32);
      rows.code[e] = std::uint32_t(from.key & 0xffffffffu);
      rows.net[e] = from.own - from.other;
      rows.total[e] = from.own + from.other + from.tie;
      rows.ties[e] = from.tie;
    }
  }
  rows.blocks = make_blocks(rows.start.data(), K);
  return rows;
}

// Covariate rows up to which the tables by entry code are kept.
constexpr std::size_t small_table = 4096;

// The covariates as the rows read them, from the caller's P x q matrix (one
// column a covariate, as R holds a design): with few rows the rows
// themselves, otherwise each entry's own row in the rows' order, gathered
// covariate by covariate (each column read at the rows' contests, a block's
// output staying in cache) rather than from a transposed copy of the matrix.
void lay_out_covariates(ContestRows& rows, const ContestData& data, int threads) {
  const std::size_t q = data.q, P = data.P;
  if (q == 0) return;
  const double* X = data.covariates;
  if (P <= small_table) {
    rows.table.resize(P * q);
    for (std::size_t r = 0; r < P; ++r)
      for (std::size_t a = 0; a < q; ++a) rows.table[r * q + a] = X[r + a * P];
    return;
  }
  rows.covariates.resize(rows.start[rows.K] * q);
  double* out = rows.covariates.data();
  for_each_block(rows.blocks, threads, [&](item_t first, item_t end) {
    const std::size_t from = rows.start[first], to = rows.start[end];
    for (std::size_t a = 0; a < q; ++a) {
      const double* column = X + a * P;
      for (std::size_t e = from; e < to; ++e) {
        // the value of an entry a few ahead asked for now: they lie all over memory
        if (e + 16 < to && rows.code[e + 16]) prefetch_for_read(column + ((rows.code[e + 16] >> 1) - 1));
        const std::uint32_t c = rows.code[e];
        out[e * q + a] = c ? column[(c >> 1) - 1] : 0.0;
      }
    }
  });
}

// The power of two 2^shift that brings the largest count of the rows to
// [1, 2), moved where needed so that the smallest stays a normal number: the
// counts scaled by it are then exact.
int count_shift(const ContestRows& rows) {
  double largest = 0, smallest = infinity;
  for (std::size_t e = 0; e < rows.total.size(); ++e) {
    for (const double v : {rows.total[e], std::abs(rows.net[e]), rows.ties[e]}) {
      largest = std::max(largest, v);
      if (v > 0) smallest = std::min(smallest, v);
    }
  }
  if (!(largest > 0) || !std::isfinite(largest)) return 0;
  int shift = std::max(-std::ilogb(largest), std::numeric_limits<double>::min_exponent - 1 - std::ilogb(smallest));
  return std::min(shift, std::numeric_limits<double>::max_exponent - 64 - std::ilogb(largest));
}

// Row i's entries merged by partner (its covariate columns of one partner sit
// side by side): first(e, slot) for the first entry of each partner, more(e, slot) for
// the others, slot counting the row's partners from `slot`.
template <class First, class More>
void merge_partners(const ContestRows& rows, item_t i, std::size_t slot, First&& first, More&& more) {
  for (std::size_t e = rows.start[i]; e < rows.start[i + 1]; ++e) {
    if (e > rows.start[i] && rows.partner[e] == rows.partner[e - 1])
      more(e, slot - 1);
    else
      first(e, slot++);
  }
}

// N, the comparison totals over all contests, in the core's comparison structure
// (its wins and losses left empty): item i's row is column i of the symmetric
// matrix, built on the threads by a count pass and a fill pass by item.
Comparisons comparison_totals(const ContestRows& rows, int threads) {
  const item_t K = rows.K;
  Comparisons c;
  c.K = K;
  c.start.resize(std::size_t(K) + 1);
  c.start[0] = 0;
  for_each_block(rows.blocks, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) {
      std::size_t partners = 0;
      merge_partners(rows, i, 0, [&](std::size_t, std::size_t) { ++partners; }, [](std::size_t, std::size_t) {});
      c.start[i + 1] = partners;
    }
  });
  for (item_t i = 0; i < K; ++i) c.start[i + 1] += c.start[i];
  c.partner.resize(c.start[K]);
  c.total.resize(c.start[K]);
  for_each_block(rows.blocks, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i)
      merge_partners(
          rows, i, c.start[i],
          [&](std::size_t e, std::size_t to) {
            c.partner[to] = rows.partner[e];
            c.total[to] = rows.total[e];
          },
          [&](std::size_t e, std::size_t to) { c.total[to] += rows.total[e]; });
  });
  c.blocks = make_blocks(c.start.data(), K);
  return c;
}

// While the log-strengths (with the covariates' offsets) span less than
// `direct_span` and log nu is moderate, the half-strengths r_i = e^(theta_i / 2),
// scaled by a common factor, are all representable and an entry costs one
// division: with u = r_i e^(o / 4) and w = r_j e^(-o / 4), e^y = u / w and
// D = (u^2 + w^2 + nu u w) / (u w), where log u w = (theta_i + theta_j) / 2 up
// to the common factor, linear in theta and summed item by item. Beyond that
// the probabilities come from q = e^-|y|, so nothing overflows however far
// apart the strengths are.
constexpr double direct_span = 800, direct_log_tie = 200;

// A row is taken in chunks: first the partners' values are gathered, a tight
// loop whose cache misses overlap, then the chunk's arithmetic runs from the
// cache. Interleaved, each miss would wait behind the arithmetic of the entry
// before it, and a pass would cost many Hessian products.
constexpr std::size_t chunk_entries = 64;

// Sums of a block kept on the stack up to this many (1 + 2 p + p^2 for p
// global parameters: p = 17, sixteen covariates and the tie), and a row's
// border up to this many covariates.
constexpr std::size_t local_sums = 1 + 17 + 17 * 17 + 17, local_border = 16;

// Up to this many covariates, their own block of C is summed in the
// evaluation, from the covariates it reads anyway: a pass of its own, once a
// Newton step, read them again from all over memory. Beyond, its q^2 / 2
// terms a group outweigh the reads, and they wait for that pass.
constexpr std::size_t corner_in_evaluation = 16;

// The observed points of each item (a tie counting half), of the sides each
// covariate favours (weighted by the covariate) and the ties and contests;
// and, per covariate, whether any contest has it other than 0.
struct Observed {
  arma::vec points, favoured;
  double ties = 0, contests = 0;
  std::vector<bool> identified;
};

Observed observe(const ContestRows& rows, const ContestData& data, int threads) {
  const std::size_t q = data.q;
  const Blocks& blocks = rows.blocks;
  const long n_blocks = long(blocks.count());
  const std::size_t width = q + 2;
  std::vector<double> sums(std::size_t(n_blocks) * width, 0.0);
  Observed o;
  o.points.zeros(rows.K);
  o.favoured.zeros(q);
  const int team = team_size(threads, n_blocks);
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long b = 0; b < n_blocks; ++b)
    errors.run([&] {
      // the block's sums on the thread's own stack while they fit: its
      // neighbours' sums share cache lines with its slot, written by other threads
      double local[local_sums];
      double* const slot = &sums[std::size_t(b) * width];
      double* __restrict out = width <= local_sums ? local : slot;
      for (std::size_t s = 0; s < width; ++s) out[s] = 0;
      for (item_t i = blocks.first[b]; i < blocks.first[b + 1]; ++i) {
        double points = 0;
        for (std::size_t e = rows.start[i]; e < rows.start[i + 1]; ++e) {
          const double won = 0.5 * (rows.total[e] + rows.net[e]);
          points += won;
          const std::uint32_t code = rows.code[e];
          if (code) {
            const double* x = rows.covariates_of(e, code, q);
            const double sign = 1.0 - 2.0 * double(code & 1);
            // without a branch: whether a covariate favours this side looks random
            for (std::size_t a = 0; a < q; ++a) out[a] += std::max(sign * x[a], 0.0) * won;
          }
          out[q] += 0.5 * rows.ties[e];  // each group is seen from both sides
          out[q + 1] += 0.5 * rows.total[e];
        }
        o.points[i] = points;
      }
      if (out != slot)
        for (std::size_t s = 0; s < width; ++s) slot[s] = out[s];
    });
  errors.rethrow();
  for (long b = 0; b < n_blocks; ++b) {
    const double* in = &sums[std::size_t(b) * width];
    for (std::size_t a = 0; a < q; ++a) o.favoured[a] += in[a];
    o.ties += in[q];
    o.contests += in[q + 1];
  }
  // a covariate is identified when some contest has it other than 0
  // (a scattered read of every entry's covariates, serial: stopped as soon as
  // every covariate is known identified, nearly always at the first entries)
  o.identified.assign(q, false);
  std::size_t unknown = q;
  for (std::size_t r = 0; r < rows.start[rows.K] && unknown > 0; ++r) {
    const std::uint32_t code = rows.code[r];
    if (!code) continue;
    const double* x = rows.covariates_of(r, code, q);
    for (std::size_t a = 0; a < q; ++a)
      if (x[a] != 0 && !o.identified[a]) {
        o.identified[a] = true;
        --unknown;
      }
  }
  return o;
}

// The contest model on the driver: K log-strengths, then q covariate
// coefficients, then log nu under Davidson's model.
class ContestModel : public NewtonModel {
 public:
  ContestModel(ContestRows& rows, const Comparisons& graph, const ContestData& data, const Observed& observed,
               bool tie, double start_tie, int threads)
      : rows_(rows), graph_(graph), covariate_table_(rows.table.data()), q_(data.q), P_(data.P), tie_(tie),
        p_(data.q + (tie ? 1 : 0)), start_tie_(start_tie), threads_(threads) {
    const item_t K = rows.K;
    diagonal_.zeros(K);
    border_.zeros(K, p_);
    corner_.zeros(p_, p_);
    expected_.zeros(K + p_);
    observed_.zeros(K + p_);
    observed_.head(K) = observed.points;
    for (std::size_t a = 0; a < q_; ++a) observed_[K + a] = observed.favoured[a];
    if (tie_) observed_[K + q_] = observed.ties;
    if (P_ <= small_table) {
      offset_.zeros(P_ + 1);
      up_.ones(P_ + 1);
      down_.ones(P_ + 1);
      code_offset_.zeros(2 * (P_ + 1));
      code_own_.ones(2 * (P_ + 1));
      code_other_.ones(2 * (P_ + 1));
    } else {
      largest_covariate_.zeros(q_);
      double* largest = largest_covariate_.memptr();
      const std::size_t q = q_, P = P_;
      const double* X = data.covariates;
#pragma omp parallel for schedule(static) reduction(max : largest[:q]) num_threads(team_size(threads, long(P / 4096))) if (team_size(threads, long(P / 4096)) > 1)
      for (std::size_t r = 0; r < P; ++r)
        for (std::size_t a = 0; a < q; ++a) largest[a] = std::max(largest[a], std::abs(X[r + a * P]));
    }
    width_ = 1 + p_ + p_ * p_ + p_;
    partial_.assign(rows.blocks.count() * width_, 0.0);
    merged_weight_.resize(graph.entries());
    no_shift_.assign(K, 0.0);
    // The sums of the counts the evaluation reads, which do not depend on the
    // point: each item's contests and net wins, each block's ties, summed in
    // the evaluation's order.
    item_count_.zeros(K);
    item_points_.zeros(K);
    block_ties_.zeros(rows.blocks.count());
    const long n_blocks = long(rows.blocks.count());
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(threads, n_blocks)) if (team_size(threads, n_blocks) > 1)
    for (long b = 0; b < n_blocks; ++b) {
      const item_t first = rows.blocks.first[b], end = rows.blocks.first[b + 1];
      double all_ties = 0;
      for (item_t i = first; i < end; ++i) {
        double n_i = 0, net_i = 0;
        for (std::size_t e = rows.start[i]; e < rows.start[i + 1]; ++e) {
          n_i += rows.total[e];
          net_i += rows.net[e];
          all_ties += rows.ties[e];
        }
        item_count_[i] = n_i;
        item_points_[i] = 0.5 * (net_i + n_i);
      }
      block_ties_[b] = all_ties;
    }
  }

  item_t items() const override { return rows_.K; }
  arma::uword globals() const override { return p_; }
  const Comparisons& graph() const override { return graph_; }
  bool shift_invariant() const override { return true; }
  void start(arma::vec& x) const override {
    x.zeros(rows_.K + p_);
    if (tie_) x[rows_.K + q_] = start_tie_;
  }
  // The covariates' loops unrolled for none and for one (a venue), the
  // common cases, and general otherwise.
  void evaluate(const arma::vec& x, Evaluation& at) override {
    if (q_ == 0)
      evaluate_with<0>(x, at);
    else if (q_ == 1)
      evaluate_with<1>(x, at);
    else
      evaluate_with<-1>(x, at);
  }
  void item_product(const arma::vec& v, arma::vec& out) const override {
    for_each_block(rows_.blocks, threads_,
                   [&](item_t first, item_t end) { row_product(v.memptr(), out.memptr(), first, end); });
  }
  bool offers_row_product() const override { return true; }
  void row_product(const double* v, double* out, item_t first, item_t end) const override {
    const std::size_t* start = rows_.start.data();
    const item_t* partner = rows_.partner.data();
    const double* weight = rows_.weight.data();
    const std::size_t entries = rows_.partner.size();
    for (item_t i = first; i < end; ++i) {
      const double v_i = v[i];
      double s = 0;
      for (std::size_t e = start[i]; e < start[i + 1]; ++e) {
        if (e + gather_ahead < entries) prefetch_for_read(v + partner[e + gather_ahead]);
        s += weight[e] * (v_i - v[partner[e]]);
      }
      out[i] = s;
    }
  }
  const arma::vec& diagonal() const override { return diagonal_; }
  const arma::mat& border() const override { return border_; }
  const arma::mat& corner() const override {
    if (corner_stale_) fill_covariate_corner();
    return corner_;
  }
  void level_values(const double*& weight, const double*& shift) override {
    double* merged = merged_weight_.data();
    for_each_block(rows_.blocks, threads_, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i)
        merge_partners(
            rows_, i, graph_.start[i], [&](std::size_t e, std::size_t to) { merged[to] = rows_.weight[e]; },
            [&](std::size_t e, std::size_t to) { merged[to] += rows_.weight[e]; });
    });
    weight = merged;
    shift = no_shift_.data();
  }
  // The change test's statistics: each item's points (a tie counting half),
  // the points of the sides each covariate favours, and the ties.
  const arma::vec& observed() const override { return observed_; }
  const arma::vec& expected() const override { return expected_; }
  bool scaled_stop() const override { return false; }
  double work() const override { return double(rows_.partner.size()) * (1 + double(q_) / 2); }

 private:
  template <int fixed_q>
  void evaluate_with(const arma::vec& x, Evaluation& at);
  template <bool tie>
  void venue_block(long b, bool direct, double centre, double nu, double tie_coefficient, const double* theta,
                   double* gradient,
                   double* diagonal, double* expected);
  void fill_covariate_corner() const;
  // The covariate row an entry's code names; the code's low bit is its sign seen from the row's item.
  const double* column(std::size_t e, std::uint32_t code) const { return rows_.covariates_of(e, code, q_); }

  ContestRows& rows_;
  const Comparisons& graph_;
  const double* covariate_table_;  // the distinct covariate rows, q values each, when they are few
  const std::size_t q_, P_;
  const bool tie_;
  const arma::uword p_;
  const double start_tie_;
  const int threads_;
  std::size_t width_ = 0;
  arma::vec diagonal_, observed_, expected_;
  arma::mat border_;
  mutable arma::mat corner_;
  mutable bool corner_stale_ = false;
  mutable std::vector<double> corner_partial_;
  // While there are few columns (a venue, factors), per column: beta'x,
  // e^(beta'x / 4), e^(-beta'x / 4), and the same by an entry's code (its
  // column and sign), which an entry reads without a branch.
  arma::vec offset_, up_, down_;
  arma::vec code_offset_, code_own_, code_other_;
  // With many columns an entry computes its own beta'x from the covariates it
  // reads anyway (tables by column would be three more scattered reads an
  // entry), and |beta'x| is bounded by these largest |x_a|.
  arma::vec largest_covariate_;
  std::vector<double> partial_;
  arma::vec item_count_, item_points_, block_ties_;  // n_i, (net_i + n_i) / 2, a block's ties
  buffer<double> merged_weight_;
  std::vector<double> no_shift_;
};

template <int fixed_q>
void ContestModel::evaluate_with(const arma::vec& x, Evaluation& at) {
  const item_t K = rows_.K;
  const Blocks& blocks = rows_.blocks;
  const double lambda = tie_ ? x[K + q_] : -infinity;
  const double nu = tie_ ? std::exp(lambda) : 0.0;
  const double tie_coefficient = tie_ ? lambda : 0.0;
  const double* theta = x.memptr();
  const double* beta = x.memptr() + K;
  const bool by_code = P_ <= small_table;
  double largest_offset = 0;
  if (by_code) {
    for (std::size_t r = 1; r <= P_; ++r) {
      const double* xr = covariate_table_ + (r - 1) * q_;
      double o = 0;
      for (std::size_t a = 0; a < q_; ++a) o += xr[a] * beta[a];
      offset_[r] = o;
      largest_offset = std::max(largest_offset, std::abs(o));
    }
  } else {
    for (std::size_t a = 0; a < q_; ++a) largest_offset += largest_covariate_[a] * std::abs(beta[a]);
  }
  double* gradient = at.gradient.memptr();
  double* expected = expected_.memptr();
  double* diagonal = diagonal_.memptr();
  double* half_strength = rows_.half_strength.data();
  double* __restrict weight = rows_.weight.data();
  double top = 0, bottom = 0;
  if (K > 0) {
    top = bottom = theta[0];
    for (item_t i = 1; i < K; ++i) {
      top = std::max(top, theta[i]);
      bottom = std::min(bottom, theta[i]);
    }
  }
  const bool direct =
      top - bottom + 2 * largest_offset < direct_span && !(std::abs(tie_coefficient) > direct_log_tie);
  const double centre = direct ? (top + bottom) / 2 : 0;
  if (direct && by_code) {
    for (std::size_t r = 1; r <= P_; ++r) {
      up_[r] = std::exp(0.25 * offset_[r]);
      down_[r] = std::exp(-0.25 * offset_[r]);
    }
  }
  if (by_code)
    for (std::size_t r = 1; r <= P_; ++r) {
      code_offset_[r << 1] = offset_[r];
      code_offset_[(r << 1) | 1] = -offset_[r];
      code_own_[r << 1] = code_other_[(r << 1) | 1] = up_[r];
      code_own_[(r << 1) | 1] = code_other_[r << 1] = down_[r];
    }
  const double* code_offset = by_code ? code_offset_.memptr() : nullptr;
  const double* code_own = by_code ? code_own_.memptr() : nullptr;
  const double* code_other = by_code ? code_other_.memptr() : nullptr;
  if (direct) {
    for_each_block(blocks, threads_, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) half_strength[i] = std::exp(0.5 * (theta[i] - centre));
    });
  }
  const std::size_t q = fixed_q >= 0 ? std::size_t(fixed_q) : q_, p = p_, width = width_;
  const bool corner_now = q <= corner_in_evaluation;
  double* border = border_.memptr();
  const double* item_count = item_count_.memptr();
  const double* item_points = item_points_.memptr();
  const double* block_ties = block_ties_.memptr();
  const long n_blocks = long(blocks.count());
  const int team = team_size(threads_, n_blocks);
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long b = 0; b < n_blocks; ++b)
    errors.run([&] {
      if (fixed_q == 1 && P_ == 1) {
        if (tie_)
          venue_block<true>(b, direct, centre, nu, tie_coefficient, theta, gradient, diagonal, expected);
        else
          venue_block<false>(b, direct, centre, nu, tie_coefficient, theta, gradient, diagonal, expected);
        return;
      }
      double* out = &partial_[std::size_t(b) * width];
      // the block's sums in the thread's own stack while they fit, so that
      // the stores to the entries' weights cannot be taken to touch them
      double local[local_sums];
      double* __restrict sums = width <= local_sums ? local : out;
      for (std::size_t s = 0; s < width; ++s) sums[s] = 0;
      double* __restrict g_global = sums + 1;
      double* __restrict C = sums + 1 + p;  // column-major p x p, the lower triangle and the tie row
      double* __restrict e_global = sums + 1 + p + p * p;
      double row_border[local_border];  // the row's border, while it fits
      const bool local_row = q <= local_border;
      double* __restrict border_of = local_row ? row_border : nullptr;
      double objective = 0, linear_offset = 0;
      double gathered[chunk_entries], p_own[chunk_entries], p_other[chunk_entries], p_tie[chunk_entries],
          entry_offset[chunk_entries], own_factor[chunk_entries], other_factor[chunk_entries];
      for (item_t i = blocks.first[b]; i < blocks.first[b + 1]; ++i) {
        double g = 0, d_i = 0, bt = 0, e_i = 0;
        if (local_row)
          for (std::size_t a = 0; a < q; ++a) border_of[a] = 0;
        else
          for (std::size_t a = 0; a < q; ++a) border[a * K + i] = 0;
        const double theta_i = theta[i];
        for (std::size_t from = rows_.start[i], end = rows_.start[i + 1]; from < end; from += chunk_entries) {
          const std::size_t m = std::min(chunk_entries, end - from);
          const item_t* partner = rows_.partner.data() + from;
          const std::uint32_t* code = rows_.code.data() + from;
          const double* n = rows_.total.data() + from;
          const double* net = rows_.net.data() + from;
          const double* ties = rows_.ties.data() + from;
          if (by_code) {
            for (std::size_t k = 0; k < m; ++k) entry_offset[k] = code_offset[code[k]];
            if (direct)
              for (std::size_t k = 0; k < m; ++k) {
                own_factor[k] = code_own[code[k]];
                other_factor[k] = code_other[code[k]];
              }
          }
          if (direct)
            for (std::size_t k = 0; k < m; ++k) gathered[k] = half_strength[partner[k]];
          else
            for (std::size_t k = 0; k < m; ++k) gathered[k] = theta[partner[k]];
          if (!by_code) {
            // beta'x of the chunk's entries, laid out in the rows' order (an
            // entry without covariates holds zeros), covariate by covariate:
            // the entries' sums are independent, where one entry's terms wait
            // on each other
            const double* x = rows_.covariates.data() + from * q;
            for (std::size_t k = 0; k < m; ++k) entry_offset[k] = 0;
            for (std::size_t a = 0; a < q; ++a) {
              const double beta_a = beta[a];
              for (std::size_t k = 0; k < m; ++k) entry_offset[k] += x[k * q + a] * beta_a;
            }
            for (std::size_t k = 0; k < m; ++k) {
              if (code[k] & 1) entry_offset[k] = -entry_offset[k];
              if (direct) {
                own_factor[k] = std::exp(0.25 * entry_offset[k]);
                other_factor[k] = std::exp(-0.25 * entry_offset[k]);
              }
            }
          }
          // Each group is seen from both of its items: the log-likelihood's
          // nonlinear part is summed from the side of the smaller item.
          if (direct) {
            const double r_i = half_strength[i];
            for (std::size_t k = 0; k < m; ++k) {
              const double u = r_i * own_factor[k], w = gathered[k] * other_factor[k];
              const double uu = u * u, ww = w * w, tied = nu * u * w;
              const double sum = uu + ww + tied, inverse = 1 / sum;
              p_own[k] = uu * inverse;
              p_other[k] = ww * inverse;
              p_tie[k] = tied * inverse;
              if (partner[k] > i) objective -= n[k] * std::log(sum);
            }
          } else {
            for (std::size_t k = 0; k < m; ++k) {
              const double half_difference = 0.5 * (theta_i - gathered[k] + entry_offset[k]);
              // D / e^|y| = 1 + q^2 + nu q with q = e^-|y|: no overflow for any y
              const double y = std::abs(half_difference), e = std::exp(-y);
              const double rest = e * e + nu * e;
              const double larger = 1 / (1 + rest), smaller = e * e * larger;
              p_own[k] = half_difference >= 0 ? larger : smaller;
              p_other[k] = half_difference >= 0 ? smaller : larger;
              p_tie[k] = nu * e * larger;
              if (partner[k] > i) objective += net[k] * half_difference - n[k] * (y + std::log1p(rest));
            }
          }
          for (std::size_t k = 0; k < m; ++k) {
            const double d = p_own[k] - p_other[k];
            const double cw = 0.25 * n[k] * (p_own[k] + p_other[k] - d * d);
            const double score = 0.5 * (net[k] - n[k] * d);  // d log L / d theta_i from this entry
            const double tie_score = -0.5 * n[k] * d * p_tie[k];
            const double won = n[k] * (p_own[k] + 0.5 * p_tie[k]);
            weight[from + k] = cw;
            g += score;
            d_i += cw;
            bt += tie_score;
            e_i += won;
            const std::uint32_t c = code[k];
            if (c) {
              const double* xc = column(from + k, c);
              const double sign = 1.0 - 2.0 * double(c & 1);  // the venue's side looks random: no branch
              const double signed_weight = sign * cw;
              if (local_row)
                for (std::size_t a = 0; a < q; ++a) border_of[a] += xc[a] * signed_weight;
              else
                for (std::size_t a = 0; a < q; ++a) border[a * K + i] += xc[a] * signed_weight;
              // the group's own terms once, from the side of its smaller item
              // (the other side's score and covariates are both negated),
              // without a branch: which side is the smaller item's looks random
              const double once = partner[k] > i ? sign : 0.0;
              const double signed_score = once * score;
              for (std::size_t a = 0; a < q; ++a) g_global[a] += xc[a] * signed_score;
              if (tie_) {
                const double signed_tie_score = once * tie_score;
                for (std::size_t a = 0; a < q; ++a) C[a * p + q] += xc[a] * signed_tie_score;
              }
              // a few covariates' own block of C too: a pass of its own would
              // cost more than these terms
              // (a row's partners ascend: the branch changes once a row)
              if (corner_now && partner[k] > i)
                for (std::size_t a = 0; a < q; ++a) {
                  const double wa = cw * xc[a];  // the sign squares away
                  for (std::size_t a2 = 0; a2 <= a; ++a2) C[a2 * p + a] += wa * xc[a2];
                }
              linear_offset += entry_offset[k] * net[k];
            }
            if (tie_) {
              g_global[q] += 0.5 * (ties[k] - n[k] * p_tie[k]);
              C[q * p + q] += 0.5 * n[k] * p_tie[k] * (1 - p_tie[k]);
              e_global[q] += 0.5 * n[k] * p_tie[k];
            }
          }
        }
        // the linear part of the log-likelihood in the direct evaluation: theta_i
        // times i's points, less log u w, and below o (w_i - w_j) / 2 per group
        if (direct) objective += theta_i * item_points[i] - 0.5 * centre * item_count[i];
        gradient[i] = g;
        diagonal[i] = d_i;
        if (local_row)
          for (std::size_t a = 0; a < q; ++a) border[a * K + i] = border_of[a];
        if (tie_) border[q * K + i] = bt;
        expected[i] = e_i;
      }
      objective += 0.5 * tie_coefficient * block_ties[b] + (direct ? 0.25 * linear_offset : 0.0);
      sums[0] = objective;
      if (sums != out)
        for (std::size_t s = 0; s < width; ++s) out[s] = sums[s];
    });
  errors.rethrow();
  double objective = 0;
  std::fill(gradient + K, gradient + K + p, 0.0);
  corner_.zeros();
  double* expected_global = expected + K;
  std::fill(expected_global, expected_global + p, 0.0);
  for (long b = 0; b < n_blocks; ++b) {
    const double* in = &partial_[std::size_t(b) * width];
    objective += in[0];
    for (std::size_t a = 0; a < p; ++a) gradient[K + a] += in[1 + a];
    for (std::size_t s = 0; s < p * p; ++s) corner_[s] += in[1 + p + s];
    for (std::size_t a = 0; a < p; ++a) expected_global[a] += in[1 + p + p * p + a];
  }
  // The points expected of the sides each covariate favours: a group's side
  // expects its observed points less its score, so over the groups they are
  // the observed points less the covariate's score, its gradient.
  for (std::size_t a = 0; a < q; ++a) expected_global[a] = observed_[K + a] - gradient[K + a];
  // the tie row mirrored; the covariates' own block, unless summed here, waits until it is read
  if (tie_)
    for (std::size_t a = 0; a < q; ++a) corner_(a, q) = corner_(q, a);
  if (corner_now)
    for (std::size_t a = 0; a < q; ++a)
      for (std::size_t a2 = 0; a2 < a; ++a2) corner_(a2, a) = corner_(a, a2);
  corner_stale_ = !corner_now;
  at.objective = objective;
}

// evaluate_with's block b for a venue alone (one covariate taking one value,
// x, or -x from the other side, or 0: a home side or none), the common case:
// the same sums in the same order, every sum of the block in a register.
template <bool tie>
void ContestModel::venue_block(long b, bool direct, double centre, double nu, double tie_coefficient,
                               const double* theta, double* gradient, double* diagonal, double* expected) {
  const Blocks& blocks = rows_.blocks;
  const item_t K = rows_.K;
  const double x = covariate_table_[0];
  // an entry's side of the venue by its code: 0 neutral, +1 its item at home, -1 away
  const double side_of[4] = {0.0, 0.0, 1.0, -1.0};
  const double* code_offset = code_offset_.memptr();
  const double* code_own = code_own_.memptr();
  const double* code_other = code_other_.memptr();
  const double* half_strength = rows_.half_strength.data();
  double* __restrict weight = rows_.weight.data();
  double* __restrict home_border = border_.memptr();
  double* __restrict tie_border = border_.memptr() + K;
  double objective = 0, linear_offset = 0;
  double g_home = 0, hh = 0, ht = 0, g_tie = 0, tt = 0, e_tie = 0;
  double gathered[chunk_entries], p_own[chunk_entries], p_other[chunk_entries], p_tie[chunk_entries];
  for (item_t i = blocks.first[b]; i < blocks.first[b + 1]; ++i) {
    double g = 0, d_i = 0, bh = 0, bt = 0, e_i = 0;
    const double theta_i = theta[i];
    for (std::size_t from = rows_.start[i], end = rows_.start[i + 1]; from < end; from += chunk_entries) {
      const std::size_t m = std::min(chunk_entries, end - from);
      const item_t* partner = rows_.partner.data() + from;
      const std::uint32_t* code = rows_.code.data() + from;
      const double* n = rows_.total.data() + from;
      const double* net = rows_.net.data() + from;
      const double* ties = rows_.ties.data() + from;
      if (direct) {
        for (std::size_t k = 0; k < m; ++k) gathered[k] = half_strength[partner[k]];
        const double r_i = half_strength[i];
        for (std::size_t k = 0; k < m; ++k) {
          const std::uint32_t c = code[k];
          const double u = r_i * code_own[c], w = gathered[k] * code_other[c];
          const double uu = u * u, ww = w * w, tied = nu * u * w;
          const double sum = uu + ww + tied, inverse = 1 / sum;
          p_own[k] = uu * inverse;
          p_other[k] = ww * inverse;
          p_tie[k] = tied * inverse;
          if (partner[k] > i) objective -= n[k] * std::log(sum);
        }
      } else {
        for (std::size_t k = 0; k < m; ++k) gathered[k] = theta[partner[k]];
        for (std::size_t k = 0; k < m; ++k) {
          const double half_difference = 0.5 * (theta_i - gathered[k] + code_offset[code[k]]);
          const double y = std::abs(half_difference), e = std::exp(-y);
          const double rest = e * e + nu * e;
          const double larger = 1 / (1 + rest), smaller = e * e * larger;
          p_own[k] = half_difference >= 0 ? larger : smaller;
          p_other[k] = half_difference >= 0 ? smaller : larger;
          p_tie[k] = nu * e * larger;
          if (partner[k] > i) objective += net[k] * half_difference - n[k] * (y + std::log1p(rest));
        }
      }
      // the item's own sums, then the global parameters': fewer sums live at
      // once, all of them in registers
      double score[chunk_entries], tie_score[chunk_entries], won[chunk_entries];
      for (std::size_t k = 0; k < m; ++k) {
        const double d = p_own[k] - p_other[k];
        const double cw = 0.25 * n[k] * (p_own[k] + p_other[k] - d * d);
        score[k] = 0.5 * (net[k] - n[k] * d);
        tie_score[k] = -0.5 * n[k] * d * p_tie[k];
        won[k] = n[k] * (p_own[k] + 0.5 * p_tie[k]);
        weight[from + k] = cw;
        g += score[k];
        d_i += cw;
        bt += tie_score[k];
        e_i += won[k];
        bh += side_of[code[k]] * x * cw;  // a neutral entry adds zeros: no branch
      }
      for (std::size_t k = 0; k < m; ++k) {
        const std::uint32_t c = code[k];
        const double sign = side_of[c], cw = weight[from + k];
        const double once = partner[k] > i ? 1.0 : 0.0;
        const double xa = once * sign * x;
        g_home += xa * score[k];
        if (tie) ht += xa * tie_score[k];
        const double wa = (once * cw) * (sign * x);
        hh += wa * (sign * x);
        linear_offset += code_offset[c] * net[k];
        if (tie) {
          g_tie += 0.5 * (ties[k] - n[k] * p_tie[k]);
          tt += 0.5 * n[k] * p_tie[k] * (1 - p_tie[k]);
          e_tie += 0.5 * n[k] * p_tie[k];
        }
      }
    }
    if (direct) objective += theta_i * item_points_[i] - 0.5 * centre * item_count_[i];
    gradient[i] = g;
    diagonal[i] = d_i;
    home_border[i] = bh;
    if (tie) tie_border[i] = bt;
    expected[i] = e_i;
  }
  objective += 0.5 * tie_coefficient * block_ties_[b] + (direct ? 0.25 * linear_offset : 0.0);
  // as evaluate_with lays out a block's sums
  const std::size_t p = p_;
  double* out = &partial_[std::size_t(b) * width_];
  for (std::size_t s = 0; s < width_; ++s) out[s] = 0;
  out[0] = objective;
  out[1] = g_home;
  double* C = out + 1 + p;
  C[0] = hh;
  // the venue's expected points follow from its gradient, in evaluate_with
  if (tie) {
    out[2] = g_tie;
    C[1] = ht;
    C[p + 1] = tt;
    out[1 + p + p * p + 1] = e_tie;
  }
}

// C's block of the covariates, sum over groups of c x x', from the weights of
// the last evaluation: wanted once a Newton step, not at every trial point.
void ContestModel::fill_covariate_corner() const {
  const Blocks& blocks = rows_.blocks;
  const std::size_t q = q_;
  const long n_blocks = long(blocks.count());
  corner_partial_.assign(std::size_t(n_blocks) * q * q, 0.0);
  const int team = team_size(threads_, n_blocks);
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long b = 0; b < n_blocks; ++b)
    errors.run([&] {
      double* C = &corner_partial_[std::size_t(b) * q * q];
      for (item_t i = blocks.first[b]; i < blocks.first[b + 1]; ++i) {
        // each group once, from its smaller item: the row's partners are
        // ascending, so its groups with larger partners are the row's tail
        std::size_t e = rows_.start[i];
        const std::size_t end = rows_.start[i + 1];
        while (e < end && rows_.partner[e] < i) ++e;
        for (; e < end; ++e) {
          if (rows_.covariates.empty() && e + 8 < end && rows_.code[e + 8]) {
            prefetch_for_read(column(e + 8, rows_.code[e + 8]));
            if (q > 4) prefetch_for_read(column(e + 8, rows_.code[e + 8]) + q - 1);
          }
          const std::uint32_t c = rows_.code[e];
          if (!c) continue;
          const double* xc = column(e, c);
          const double cw = rows_.weight[e];
          for (std::size_t a = 0; a < q; ++a) {
            const double wa = cw * xc[a];  // the sign squares away
            for (std::size_t a2 = 0; a2 <= a; ++a2) C[a2 * q + a] += wa * xc[a2];
          }
        }
      }
    });
  errors.rethrow();
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t a2 = 0; a2 <= a; ++a2) {
      double s = 0;
      for (long b = 0; b < n_blocks; ++b) s += corner_partial_[std::size_t(b) * q * q + a2 * q + a];
      corner_(a, a2) = corner_(a2, a) = s;
    }
  corner_stale_ = false;
}

}  // namespace

ContestFit fit_contests(const ContestData& data, item_t K, const ContestSettings& settings, const Host& host) {
  const int threads = std::max(1, host.threads);
  for (std::size_t s = 0; s < data.q * data.P; ++s)
    if (!std::isfinite(data.covariates[s])) throw std::invalid_argument("covariates must be finite");
  if (data.P > max_pattern) throw std::invalid_argument("too many covariate rows");
  ContestRows rows = build_rows(data, K, threads);
  lay_out_covariates(rows, data, threads);
  ContestFit fit;
  fit.totals = comparison_totals(rows, threads);  // N as given; the fit runs on the counts scaled
  const int shift = count_shift(rows);
  const double scale = std::ldexp(1.0, shift);
  if (shift != 0)
    for_each_block(rows.blocks, threads, [&](item_t first, item_t end) {
      for (std::size_t e = rows.start[first]; e < rows.start[end]; ++e) {
        rows.net[e] *= scale;
        rows.total[e] *= scale;
        rows.ties[e] *= scale;
      }
    });
  bool tie = settings.davidson;
  const Observed observed = observe(rows, data, threads);
  for (std::size_t a = 0; a < data.q; ++a)
    if (!observed.identified[a])
      throw std::invalid_argument("covariate " + std::to_string(a + 1) +
                                  " is 0 in every contest: its coefficient cannot be estimated");
  const double ties = observed.ties, total = observed.contests;
  fit.log_tie = settings.davidson ? 0.0 : -infinity;
  if (settings.davidson && !(ties > 0)) {
    // P(tie) -> 0 maximises the likelihood: nu is fixed at 0
    tie = false;
    fit.boundary = "no ties: nu is fixed at 0";
  }
  fit.beta.zeros(data.q);
  if (K == 0) {  // nothing to fit
    if (settings.davidson) fit.log_tie = -infinity;
    fit.converged = settings.maxit >= 1;
    fit.iterations = settings.maxit >= 1 ? 1 : 0;
    fit.global_covariance.set_size(0, 0);
    return fit;
  }
  if (settings.davidson && total > 0 && ties >= total) {
    // Every contest a tie: the likelihood rises to 1 as nu grows without bound,
    // with all strengths equal and no covariate effect.
    fit.boundary = "only ties: nu is infinite";
    fit.theta.zeros(K);
    fit.pi.ones(K);
    fit.log_tie = infinity;
    fit.converged = true;
    fit.iterations = settings.maxit >= 1 ? 1 : 0;
    fit.global_covariance.set_size(0, 0);
    return fit;
  }
  // at equal strengths P(tie) = nu / (2 + nu): start from the observed share of ties
  const double share = tie ? ties / total : 0.0;
  ContestModel model(rows, fit.totals, data, observed, tie, tie ? std::log(2 * share / (1 - share)) : 0.0, threads);
  NewtonResult solved;
  const bool structured = settings.Z != nullptr || !settings.covered.empty();
  if (structured && settings.covered.size() != K) throw std::invalid_argument("covered: one value an item is needed");
  arma::vec theta;
  const arma::vec* start = settings.start.n_elem > 0 ? &settings.start : nullptr;
  if (structured && !settings.residual) {
    const arma::mat Z(const_cast<double*>(settings.Z), K, settings.r, false, true);
    ItemCovariateModel covariates(model, settings.covered, Z, threads);
    solved = newton_maximise(covariates, settings.maxit, settings.epsilon, host, true, start);
    fit.solution = solved.x;
    if (settings.at_optimum) settings.at_optimum(covariates, scale);
    arma::vec full;
    covariates.expand(solved.x, full);
    theta = full.head(K);
    fit.gamma = solved.x.tail(Z.n_cols);
    // beta and log nu where the other fits keep them
    arma::vec x(K + model.globals() + Z.n_cols);
    x.head(K) = theta;
    x.tail(model.globals() + Z.n_cols) = solved.x.tail(model.globals() + Z.n_cols);
    solved.x = x;
  } else if (structured || settings.ridge > 0) {
    // the prior on the counts' scale: its terms are multiplied as the counts are
    arma::vec precision(K);
    precision.fill(settings.ridge * scale);
    arma::vec global_precision;
    if (settings.ridge > 0 && settings.ridge_coefficients) {
      global_precision.zeros(model.globals());
      global_precision.head(data.q).fill(settings.ridge * scale);
    }
    const arma::mat Z = settings.Z ? arma::mat(const_cast<double*>(settings.Z), K, settings.r, false, true)
                                   : arma::mat(K, 0);
    PriorModel prior(model, precision, Z, global_precision, threads);
    if (structured) {
      if (start) {
        if (start->n_elem != prior.items() + prior.globals())
          throw std::invalid_argument("the start has the wrong length for the model");
        prior.start_from(*start);
      }
      fit.variance = fit_variance_component(prior, precision, settings.covered, Z, scale, settings.maxit,
                                            settings.epsilon, settings.variance, host, solved);
    } else {
      solved = newton_maximise(prior, settings.maxit, settings.epsilon, host, true, start);
    }
    fit.solution = solved.x;
    if (settings.at_optimum) settings.at_optimum(prior, scale);
    if (Z.n_cols > 0) fit.gamma = solved.x.tail(Z.n_cols);
    theta = solved.x.head(K);
  } else {
    solved = newton_maximise(model, settings.maxit, settings.epsilon, host, true, start);
    fit.solution = solved.x;
    if (settings.at_optimum) settings.at_optimum(model, scale);
    theta = solved.x.head(K);
  }
  fit.cg_steps = solved.cg_steps;
  fit.global_covariance = solved.global_covariance * scale;  // the information of the counts as given is S / scale
  fit.theta_fitted = theta;
  // exp(theta) of mean 1, computed from the largest theta so that it neither overflows nor underflows
  const double top = theta.max();
  const double log_mean = top + std::log(arma::mean(arma::exp(theta - top)));
  fit.theta = theta - log_mean;
  fit.pi = arma::exp(fit.theta);
  fit.iterations = solved.iterations;
  fit.converged = solved.converged;
  if (data.q > 0) fit.beta = solved.x.subvec(K, K + data.q - 1);
  if (tie) fit.log_tie = solved.x[K + data.q];
  else if (settings.davidson) fit.log_tie = -infinity;
  fit.log_likelihood = solved.objective / scale;
  return fit;
}

}  // namespace quorvane
