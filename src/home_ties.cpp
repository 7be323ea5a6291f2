// Newton's method for Bradley-Terry strengths with a home advantage alpha and
// Davidson's tie parameter nu. With theta = log pi, eta = log alpha and
// lambda = log nu, a contest of i and j in which i is at home (h = 1), j is at
// home (h = -1) or neither is (h = 0) has
//   x = (theta_i - theta_j + eta h) / 2,   D = e^x + e^-x + nu,
//   P(i wins) = e^x / D,  P(j wins) = e^-x / D,  P(tie) = nu / D,
// which is alpha^h pi_i / (alpha^h pi_i + pi_j + nu sqrt(alpha^h pi_i pi_j))
// and so on. Without the tie model nu is 0 and a tie is half a win to each side.
// The log-likelihood of a group of n contests with net wins a = w_i - w_j and
// t ties is a x + t lambda - n log D; log D is a log-sum-exp of linear functions
// of (theta, eta, lambda), so the log-likelihood is concave in all of them and
// Newton's method with a backtracking line search finds its maximum.
//
// The negative Hessian is the graph Laplacian of weights
//   c = n (P_i + P_j - (P_i - P_j)^2) / 4
// bordered by one or two dense rows (eta, lambda). Each Newton system is solved
// by conjugate gradients on the whole bordered system, preconditioned by the
// Laplacian's diagonal (or, on graphs of poor expansion, the core's multilevel
// preconditioner) and the exact inverse of the border's own block. Every
// pass over the pairs is a gather by item over symmetric compressed rows (item
// i reads its own row and writes only its own slots), split among threads;
// sums over items are taken in the core's fixed blocks, so the result does not
// depend on the number of threads. The counts are multiplied by a power of two
// that brings the largest near 1 (exactly, and the log-likelihood and the
// covariance scaled back): the maximiser is the same, and no sum of the fit
// overflows on counts of 1e200 or underflows on counts of 1e-300.
#include "home_ties.h"
#include "preconditioner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace quorvane {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The contests as symmetric compressed rows: item i's entries at
// [start[i], start[i + 1]), one per partner and venue, partners ascending; the
// venue is seen from the row's item (1: it was at home) and `net` is its wins
// less the partner's.
struct VenueRows {
  item_t K = 0;
  std::vector<std::size_t> start;
  buffer<item_t> partner;
  buffer<std::int8_t> venue;
  buffer<double> net, total, ties;
  buffer<double> weight;  // the Laplacian weight c of each entry at the last evaluated point
  buffer<double> half_strength;  // e^(theta_i / 2) up to a common factor, while evaluating
  Blocks blocks;          // of about equal work (items plus entries)
};

VenueRows build_rows(const VenueContests& c, item_t K, int threads) {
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
      else if (c.venue[q] < -1 || c.venue[q] > 1)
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
    if (fault[r] == 2) throw std::invalid_argument("a venue is not -1, 0 or 1");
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

  // Unmerged entries, keyed by partner and venue so that sorting a row groups them.
  struct Entry {
    std::uint64_t key;
    double own, other, tie;
  };
  const auto key = [](item_t partner, int venue) { return (std::uint64_t(partner) << 2) | std::uint64_t(venue + 1); };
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
      entries[start[i] + next[i]++] = Entry{key(j, c.venue[q]), w1, w2, t};
      entries[start[j] + next[j]++] = Entry{key(i, -c.venue[q]), w2, w1, t};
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
  VenueRows rows;
  rows.K = K;
  rows.start.assign(std::size_t(K) + 1, 0);
  for (item_t i = 0; i < K; ++i) rows.start[i + 1] = rows.start[i] + kept[i];
  const std::size_t n = rows.start[K];
  rows.partner.resize(n);
  rows.venue.resize(n);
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
      rows.partner[e] = item_t(from.key >> 2);
      rows.venue[e] = std::int8_t(int(from.key & 3) - 1);
      rows.net[e] = from.own - from.other;
      rows.total[e] = from.own + from.other + from.tie;
      rows.ties[e] = from.tie;
    }
  }
  rows.blocks = make_blocks(rows.start.data(), K);
  return rows;
}

// The power of two 2^shift that brings the largest count of the rows to
// [1, 2), moved where needed so that the smallest stays a normal number: the
// counts scaled by it are then exact.
int count_shift(const VenueRows& rows) {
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

// Row i's entries merged by partner (its venues of one partner sit side by
// side): first(e, slot) for the first entry of each partner, more(e, slot) for
// the others, slot counting the row's partners from `slot`.
template <class First, class More>
void merge_partners(const VenueRows& rows, item_t i, std::size_t slot, First&& first, More&& more) {
  for (std::size_t e = rows.start[i]; e < rows.start[i + 1]; ++e) {
    if (e > rows.start[i] && rows.partner[e] == rows.partner[e - 1])
      more(e, slot - 1);
    else
      first(e, slot++);
  }
}

// N, the comparison totals over all venues, in the core's comparison structure
// (its wins and losses left empty): item i's row is column i of the symmetric
// matrix, built on the threads by a count pass and a fill pass by item.
Comparisons comparison_totals(const VenueRows& rows, int threads) {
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

// Which global parameters are estimated, and where they sit after the K
// log-strengths in the vectors of the Newton system.
struct Layout {
  item_t K = 0;
  bool home = false, tie = false;
  arma::uword home_at = 0, tie_at = 0;
  arma::uword size() const { return K + home + tie; }
};

// The fit's state at one point.
struct Point {
  arma::vec theta;
  double eta = 0, lambda = -infinity;
  arma::vec gradient;             // of the log-likelihood, in the layout's order
  arma::vec expected;             // each item's expected wins, a tie counting half
  arma::vec diagonal;             // the Laplacian's diagonal
  arma::vec home_border, tie_border;  // the border's columns over the items
  double home_home = 0, home_tie = 0, tie_tie = 0;  // the border's own block
  double expected_home = 0, expected_ties = 0;       // expected points of home sides and expected ties
  double objective = 0;                              // the log-likelihood
};

// Sums over items in fixed blocks: per-block partials, then added in block order.
struct BlockSums {
  static constexpr int width = 8;
  std::vector<double> partial;  // width per block
  void resize(std::size_t blocks) { partial.assign(blocks * width, 0.0); }
  double total(int slot) const {
    double s = 0;
    for (std::size_t b = 0; b * width < partial.size(); ++b) s += partial[b * width + slot];
    return s;
  }
};

// While the log-strengths (with the home advantage) span less than
// `direct_span` and log nu is moderate, the half-strengths r_i = e^(theta_i / 2),
// scaled by a common factor, are all representable and an entry costs one
// division: with u = r_i alpha^(h/4) and w = r_j alpha^(-h/4), e^x = u / w and
// D = (u^2 + w^2 + nu u w) / (u w), where log u w = (theta_i + theta_j) / 2 up
// to the common factor, linear in theta and summed item by item. Beyond that
// the probabilities come from q = e^-|x|, so nothing overflows however far
// apart the strengths are.
constexpr double direct_span = 800, direct_log_tie = 200;

// A row is taken in chunks: first the partners' values are gathered, a tight
// loop whose cache misses overlap, then the chunk's arithmetic runs from the
// cache. Interleaved, each miss would wait behind the arithmetic of the entry
// before it, and a pass would cost many Hessian products.
constexpr std::size_t chunk_entries = 64;

void evaluate(VenueRows& rows, const Layout& layout, int threads, BlockSums& sums, Point& x) {
  const Blocks& blocks = rows.blocks;
  const double nu = layout.tie ? std::exp(x.lambda) : 0.0;
  const double tie_coefficient = layout.tie ? x.lambda : 0.0;
  const double eta = x.eta;
  const double* theta = x.theta.memptr();
  double* gradient = x.gradient.memptr();
  double* expected = x.expected.memptr();
  double* diagonal = x.diagonal.memptr();
  double* home_border = x.home_border.memptr();
  double* tie_border = x.tie_border.memptr();
  double* half_strength = rows.half_strength.data();
  double* weight = rows.weight.data();
  const double top = rows.K ? x.theta.max() : 0, bottom = rows.K ? x.theta.min() : 0;
  const bool direct = top - bottom + 2 * std::abs(eta) < direct_span && !(std::abs(tie_coefficient) > direct_log_tie);
  const double centre = direct ? (top + bottom) / 2 : 0;
  const double home_factor[3] = {std::exp(-0.25 * eta), 1.0, std::exp(0.25 * eta)};  // alpha^(h/4)
  if (direct)
    for_each_block(blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) half_strength[i] = std::exp(0.5 * (theta[i] - centre));
    });
  const long n_blocks = long(blocks.count());
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(threads, n_blocks)) if (team_size(threads, n_blocks) > 1)
  for (long b = 0; b < n_blocks; ++b) {
    double objective = 0, g_home = 0, g_tie = 0, hh = 0, ht = 0, tt = 0, e_home = 0, e_ties = 0;
    double all_ties = 0, home_net = 0;  // over both sides of every group
    double gathered[chunk_entries], p_own[chunk_entries], p_other[chunk_entries], p_tie[chunk_entries];
    const item_t first = blocks.first[b], last = blocks.first[b + 1];
    for (item_t i = first; i < last; ++i) {
      double g = 0, d_i = 0, bh = 0, bt = 0, e_i = 0, n_i = 0, net_i = 0;
      const double theta_i = theta[i];
      for (std::size_t from = rows.start[i], end = rows.start[i + 1]; from < end; from += chunk_entries) {
        const std::size_t m = std::min(chunk_entries, end - from);
        const item_t* partner = rows.partner.data() + from;
        const std::int8_t* venue = rows.venue.data() + from;
        const double* n = rows.total.data() + from;
        const double* net = rows.net.data() + from;
        const double* ties = rows.ties.data() + from;
        // Each group is seen from both of its items: the log-likelihood's
        // nonlinear part is summed from the side of the smaller item.
        if (direct) {
          for (std::size_t k = 0; k < m; ++k) gathered[k] = half_strength[partner[k]];
          const double r_i = half_strength[i];
          for (std::size_t k = 0; k < m; ++k) {
            const double u = r_i * home_factor[venue[k] + 1], w = gathered[k] * home_factor[1 - venue[k]];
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
            const double half_difference = 0.5 * (theta_i - gathered[k] + eta * venue[k]);
            // D / e^|x| = 1 + q^2 + nu q with q = e^-|x|: no overflow for any x
            const double y = std::abs(half_difference), q = std::exp(-y);
            const double rest = q * q + nu * q;
            const double larger = 1 / (1 + rest), smaller = q * q * larger;
            p_own[k] = half_difference >= 0 ? larger : smaller;
            p_other[k] = half_difference >= 0 ? smaller : larger;
            p_tie[k] = nu * q * larger;
            if (partner[k] > i) objective += net[k] * half_difference - n[k] * (y + std::log1p(rest));
          }
        }
        for (std::size_t k = 0; k < m; ++k) {
          const double h = venue[k], d = p_own[k] - p_other[k];
          const double c = 0.25 * n[k] * (p_own[k] + p_other[k] - d * d);
          const double score = 0.5 * (net[k] - n[k] * d);  // d log L / d theta_i from this entry
          const double tie_score = -0.5 * n[k] * d * p_tie[k];
          const double won = n[k] * (p_own[k] + 0.5 * p_tie[k]);
          weight[from + k] = c;
          g += score;
          d_i += c;
          bh += h * c;
          bt += tie_score;
          e_i += won;
          n_i += n[k];
          net_i += net[k];
          // the global parameters' terms, halved over the group's two sides
          g_home += 0.5 * h * score;
          hh += 0.5 * h * h * c;
          ht += 0.5 * h * tie_score;
          e_home += h > 0 ? won : 0.0;
          g_tie += 0.5 * (ties[k] - n[k] * p_tie[k]);
          tt += 0.5 * n[k] * p_tie[k] * (1 - p_tie[k]);
          e_ties += 0.5 * n[k] * p_tie[k];
          all_ties += ties[k];
          home_net += h * net[k];
        }
      }
      // the linear part of the log-likelihood in the direct evaluation: theta_i
      // times i's points, less log u w, and below eta h (w_i - w_j) / 2 per group
      if (direct) objective += theta_i * 0.5 * (net_i + n_i) - 0.5 * centre * n_i;
      gradient[i] = g;
      diagonal[i] = d_i;
      home_border[i] = bh;
      tie_border[i] = bt;
      expected[i] = e_i;
    }
    objective += 0.5 * tie_coefficient * all_ties + (direct ? 0.25 * eta * home_net : 0.0);
    double* out = &sums.partial[b * BlockSums::width];
    out[0] = objective;
    out[1] = g_home;
    out[2] = g_tie;
    out[3] = hh;
    out[4] = ht;
    out[5] = tt;
    out[6] = e_home;
    out[7] = e_ties;
  }
  x.objective = sums.total(0);
  if (layout.home) x.gradient[layout.home_at] = sums.total(1);
  if (layout.tie) x.gradient[layout.tie_at] = sums.total(2);
  x.home_home = sums.total(3);
  x.home_tie = sums.total(4);
  x.tie_tie = sums.total(5);
  x.expected_home = sums.total(6);
  x.expected_ties = sums.total(7);
}

// out = H v for the bordered negative Hessian at x; with `bordered` false, the
// item block (the Laplacian) alone on the first K elements.
void hessian_times(const VenueRows& rows, const Layout& layout, const Point& x, bool bordered, int threads,
                   BlockSums& sums, const arma::vec& v, arma::vec& out) {
  const Blocks& blocks = rows.blocks;
  const double* pv = v.memptr();
  double* po = out.memptr();
  const bool home = bordered && layout.home, tie = bordered && layout.tie;
  const double v_home = home ? v[layout.home_at] : 0.0, v_tie = tie ? v[layout.tie_at] : 0.0;
  const double* home_border = x.home_border.memptr();
  const double* tie_border = x.tie_border.memptr();
  const long n_blocks = long(blocks.count());
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(threads, n_blocks)) if (team_size(threads, n_blocks) > 1)
  for (long b = 0; b < n_blocks; ++b) {
    double to_home = 0, to_tie = 0;
    const item_t first = blocks.first[b], last = blocks.first[b + 1];
    for (item_t i = first; i < last; ++i) {
      const double v_i = pv[i];
      double s = 0;
      for (std::size_t e = rows.start[i]; e < rows.start[i + 1]; ++e) s += rows.weight[e] * (v_i - pv[rows.partner[e]]);
      po[i] = s + home_border[i] * v_home + tie_border[i] * v_tie;
      to_home += home_border[i] * v_i;
      to_tie += tie_border[i] * v_i;
    }
    sums.partial[b * BlockSums::width + 1] = to_home;
    sums.partial[b * BlockSums::width + 2] = to_tie;
  }
  if (layout.home) out[layout.home_at] = home ? sums.total(1) + x.home_home * v_home + x.home_tie * v_tie : 0.0;
  if (layout.tie) out[layout.tie_at] = tie ? sums.total(2) + x.home_tie * v_home + x.tie_tie * v_tie : 0.0;
}

// Work vectors of the conjugate-gradient solves, allocated once per fit.
struct SolverSpace {
  CgSpace cg;
  arma::vec rhs, inverse_diagonal, norm_weight;
  arma::mat22 border_inverse;
  Blocks system_blocks;  // the items' blocks, the last extended over the global parameters
  // The item block's multilevel preconditioner, built once Jacobi needs many
  // steps; it runs on N's graph, with the weights of a partner's venues summed.
  std::unique_ptr<Preconditioner> multilevel;
  buffer<double> merged_weight;
  std::vector<double> no_shift;
};

// Jacobi first: on leagues whose graphs are expanders (random pairings, heavy-
// tailed participation) it needs few steps. A solve that needs more than this
// marks a graph of poor expansion (skill-matched pairings, chains), whose
// steps grow with its diameter: from then on the multilevel preconditioner
// serves the item block.
constexpr int jacobi_steps = 50;

// Preconditioned conjugate gradients (the core's) for H step = rhs, stopped
// once the residual is below `tolerance` times the right-hand side's norm. H is
// singular along the constant log-strengths (only differences of theta enter
// the model); the log-strengths' part of rhs is centred, so the system is
// consistent, and so is that part of the step. The preconditioner is block
// diagonal: Jacobi or multilevel on the item block, the exact inverse of the
// border's own block. With `bordered` false, the item block alone.
int solve(const VenueRows& rows, const Comparisons& totals, const Layout& layout, const Point& x, bool bordered,
          const arma::vec& rhs, double tolerance, int max_steps, int threads, BlockSums& sums, InterruptMeter& meter,
          SolverSpace& ws, arma::vec& step, bool scaled_norm = false) {
  const item_t K = rows.K;
  ws.inverse_diagonal = 1 / x.diagonal;
  // an item whose curvature vanished (pairs so unequal that the weights underflow) is left unscaled
  ws.inverse_diagonal.elem(arma::find_nonfinite(ws.inverse_diagonal)).ones();
  const bool home = bordered && layout.home, tie = bordered && layout.tie;
  if (home && tie) {
    const arma::mat22 C = {{x.home_home, x.home_tie}, {x.home_tie, x.tie_tie}};
    ws.border_inverse = arma::inv_sympd(C);
  } else {
    ws.border_inverse.zeros();
    if (home) ws.border_inverse(0, 0) = 1 / x.home_home;
    if (tie) ws.border_inverse(1, 1) = 1 / x.tie_tie;
  }
  // With `scaled_norm` the solve stops on the residual scaled by the diagonal,
  // each row on the scale of its own counts, so that rows of large counts do
  // not hold up the stop.
  ws.norm_weight.set_size(layout.size());
  ws.norm_weight.head(K) = ws.inverse_diagonal;
  if (layout.home) ws.norm_weight[layout.home_at] = home && x.home_home > 0 ? 1 / x.home_home : 1.0;
  if (layout.tie) ws.norm_weight[layout.tie_at] = tie && x.tie_tie > 0 ? 1 / x.tie_tie : 1.0;
  const auto update_multilevel = [&] {
    double* merged = ws.merged_weight.data();
    for_each_block(rows.blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i)
        merge_partners(
            rows, i, totals.start[i], [&](std::size_t e, std::size_t to) { merged[to] = rows.weight[e]; },
            [&](std::size_t e, std::size_t to) { merged[to] += rows.weight[e]; });
    });
    ws.multilevel->update(merged, ws.no_shift.data());
  };
  const auto precondition = [&](const arma::vec& r, arma::vec& z) {
    const double* rp = r.memptr();
    double* zp = z.memptr();
    if (ws.multilevel) {
      ws.multilevel->apply(rp, zp);
    } else {
      const double* inverse = ws.inverse_diagonal.memptr();
      for_each_block(rows.blocks, threads, [&](item_t first, item_t end) {
        for (item_t i = first; i < end; ++i) zp[i] = rp[i] * inverse[i];
      });
    }
    const double r_home = home ? r[layout.home_at] : 0.0, r_tie = tie ? r[layout.tie_at] : 0.0;
    if (layout.home) z[layout.home_at] = ws.border_inverse(0, 0) * r_home + ws.border_inverse(0, 1) * r_tie;
    if (layout.tie) z[layout.tie_at] = ws.border_inverse(1, 0) * r_home + ws.border_inverse(1, 1) * r_tie;
  };
  const auto multiply = [&](const arma::vec& v, arma::vec& out) {
    hessian_times(rows, layout, x, bordered, threads, sums, v, out);
  };
  ws.rhs = rhs;
  ws.rhs.head(K) -= arma::mean(ws.rhs.head(K));
  const auto run = [&](int cap) {
    if (ws.multilevel) update_multilevel();
    return conjugate_gradients(multiply, precondition, ws.system_blocks, threads, ws.rhs, false, tolerance, cap,
                               ws.cg, step, meter, double(rows.partner.size()) + double(layout.size()),
                               scaled_norm ? ws.norm_weight.memptr() : nullptr);
  };
  int steps = run(ws.multilevel ? max_steps : std::min(jacobi_steps, max_steps));
  if (!ws.multilevel && steps >= jacobi_steps && max_steps > jacobi_steps) {
    PreconditionerSettings settings;
    settings.threads = threads;
    ws.multilevel.reset(
        new Preconditioner(K, totals.start.data(), totals.partner.data(), totals.total.data(), settings));
    ws.merged_weight.resize(totals.entries());
    ws.no_shift.assign(K, 0.0);
    steps += run(max_steps);
  }
  step.head(K) -= arma::mean(step.head(K));
  return steps;
}

// True when no item's expected wins, nor the home sides' expected points, nor
// the expected ties, differ from the observed by more than epsilon relatively
// (NaN passes); `criterion` receives the largest change.
bool change_test(const arma::vec& observed, const Point& x, const Layout& layout, double observed_home,
                 double observed_ties, double epsilon, double& criterion) {
  criterion = 0;
  const auto note = [&criterion](double observed, double expected) {
    const double change = std::abs(observed / expected - 1);
    if (change > criterion) criterion = change;
  };
  for (arma::uword i = 0; i < observed.n_elem; ++i) note(observed[i], x.expected[i]);
  if (layout.home) note(observed_home, x.expected_home);
  if (layout.tie) note(observed_ties, x.expected_ties);
  return !(criterion > epsilon);
}

}  // namespace

HomeTiesFit fit_home_ties(const VenueContests& contests, item_t K, const HomeTiesSettings& settings, const Host& host) {
  const int threads = std::max(1, host.threads);
  VenueRows rows = build_rows(contests, K, threads);
  HomeTiesFit fit;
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

  // Observed wins (a tie half to each side), home points and ties; all from the rows.
  arma::vec observed(K);
  BlockSums sums;
  sums.resize(rows.blocks.count());
  const long n_blocks = long(rows.blocks.count());
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(threads, n_blocks)) if (team_size(threads, n_blocks) > 1)
  for (long b = 0; b < n_blocks; ++b) {
    double home_points = 0, tie_count = 0, contest_count = 0, home_count = 0;
    for (item_t i = rows.blocks.first[b]; i < rows.blocks.first[b + 1]; ++i) {
      double points = 0;
      for (std::size_t e = rows.start[i]; e < rows.start[i + 1]; ++e) {
        const double won = 0.5 * (rows.total[e] + rows.net[e]);
        points += won;
        if (rows.venue[e] > 0) {
          home_points += won;
          home_count += rows.total[e];
        }
        tie_count += 0.5 * rows.ties[e];  // each group is seen from both sides
        contest_count += 0.5 * rows.total[e];
      }
      observed[i] = points;
    }
    double* out = &sums.partial[b * BlockSums::width];
    out[0] = home_points;
    out[1] = tie_count;
    out[2] = contest_count;
    out[3] = home_count;
  }
  const double observed_home = sums.total(0), ties = sums.total(1), total = sums.total(2),
               home_games = sums.total(3);

  Layout layout;
  layout.K = K;
  layout.home = settings.home;
  layout.tie = settings.davidson;
  if (layout.home && !(home_games > 0))
    throw std::invalid_argument("no contest has a home side: the home advantage cannot be estimated");
  fit.log_tie = settings.davidson ? 0.0 : -infinity;
  if (settings.davidson && !(ties > 0)) {
    // P(tie) -> 0 maximises the likelihood: nu is fixed at 0
    layout.tie = false;
    fit.boundary = "no ties: nu is fixed at 0";
  }
  layout.home_at = K;
  layout.tie_at = K + layout.home;
  const arma::uword m = layout.home + layout.tie;

  if (K == 0) {  // nothing to fit
    if (settings.davidson) fit.log_tie = -infinity;
    fit.converged = settings.maxit >= 1;
    fit.iterations = settings.maxit >= 1 ? 1 : 0;
    fit.global_covariance.set_size(0, 0);
    return fit;
  }
  if (settings.davidson && total > 0 && ties >= total) {
    // Every contest a tie: the likelihood rises to 1 as nu grows without bound,
    // with all strengths equal and no home advantage.
    fit.boundary = "only ties: nu is infinite";
    fit.theta.zeros(K);
    fit.pi.ones(K);
    fit.log_tie = infinity;
    fit.converged = true;
    fit.iterations = settings.maxit >= 1 ? 1 : 0;
    fit.global_covariance.set_size(0, 0);
    return fit;
  }

  Point x, trial;
  for (Point* p : {&x, &trial}) {
    p->theta.zeros(K);
    p->gradient.zeros(layout.size());
    p->expected.zeros(K);
    p->diagonal.zeros(K);
    p->home_border.zeros(K);
    p->tie_border.zeros(K);
  }
  if (layout.tie) {
    // at equal strengths P(tie) = nu / (2 + nu): start from the observed share of ties
    const double share = ties / total;
    x.lambda = std::log(2 * share / (1 - share));
  }
  SolverSpace ws;
  // the global parameters ride in the last block of items
  ws.system_blocks = rows.blocks;
  ws.system_blocks.first.back() = item_t(K + m);
  InterruptMeter work(host);
  arma::vec step(layout.size()), gradient_centred;
  const auto take_step = [&](const Point& from, double t, Point& to) {
    to.theta = from.theta + t * step.head(K);
    to.eta = from.eta + (layout.home ? t * step[layout.home_at] : 0.0);
    to.lambda = from.lambda + (layout.tie ? t * step[layout.tie_at] : 0.0);
  };
  const auto moved = [&](const Point& from, const Point& to) {
    double change = std::max(std::abs(to.eta - from.eta), layout.tie ? std::abs(to.lambda - from.lambda) : 0.0);
    double size = std::max({1.0, std::abs(to.eta), layout.tie ? std::abs(to.lambda) : 0.0});
    for (arma::uword i = 0; i < K; ++i) {
      change = std::max(change, std::abs(to.theta[i] - from.theta[i]));
      size = std::max(size, std::abs(to.theta[i]));
    }
    return change / size;
  };

  evaluate(rows, layout, threads, sums, x);
  work.add(double(rows.partner.size()));
  bool converged = false, weights_at_x = true;
  int k = 0;
  if (settings.maxit >= 1) {
    k = 1;
    const double initial_norm = arma::norm(x.gradient);
    double criterion = 0;
    converged = change_test(observed, x, layout, observed_home, ties, settings.epsilon, criterion);
    while (!converged) {
      // Inexact Newton: a loose solve far from the optimum, tighter near it.
      const double norm = arma::norm(x.gradient);
      const double tolerance = std::min(0.1, std::sqrt(norm / (initial_norm > 0 ? initial_norm : 1)));
      const int cap = int(std::min<arma::uword>(layout.size() + 10, 10000));
      fit.cg_steps += solve(rows, fit.totals, layout, x, true, x.gradient, tolerance, cap, threads, sums, work, ws, step);
      // Where counts differ by 10^8 and more, a residual held to the rows of the
      // largest counts leaves the step to their rounding, and it may not even
      // ascend: solved again, the residual each row on its own scale.
      if (!(block_dot(ws.system_blocks, threads, ws.cg.partial, x.gradient, step) > 0))
        fit.cg_steps +=
            solve(rows, fit.totals, layout, x, true, x.gradient, tolerance, cap, threads, sums, work, ws, step, true);
      // The step test reads the directional derivative g(x + t d)'d, exact and
      // decreasing in t as the log-likelihood is concave, so rounding cannot
      // refuse a good step near the optimum, where the change in the
      // log-likelihood is lost in the rounding of its sum; the log-likelihood
      // only vetoes a step whose loss is plainly real.
      const double slope = block_dot(ws.system_blocks, threads, ws.cg.partial, x.gradient, step);
      bool accepted = false;
      for (double t = 1; t > 1e-10 && slope > 0; t /= 2) {
        take_step(x, t, trial);
        evaluate(rows, layout, threads, sums, trial);
        weights_at_x = false;
        work.add(double(rows.partner.size()));
        if (!std::isfinite(trial.objective)) continue;
        const double slope_at_t = block_dot(ws.system_blocks, threads, ws.cg.partial, trial.gradient, step);
        const double rounding = 1e-10 * (std::abs(x.objective) + std::abs(trial.objective));
        if (slope_at_t >= -0.5 * slope && trial.objective >= x.objective + 1e-4 * t * slope - rounding) {
          accepted = true;
          break;
        }
      }
      if (!accepted) break;  // no ascent left within rounding: the last point stands
      const bool still_moving = moved(x, trial) > 1e-15;
      std::swap(x, trial);
      weights_at_x = true;
      if (!still_moving) break;
      converged = change_test(observed, x, layout, observed_home, ties, settings.epsilon, criterion);
      if (host.trace) host.trace(k, criterion, fit.cg_steps);
      if (!next_iteration(k, settings.maxit, converged, host)) break;
    }
  }
  // The entries' weights belong to the last point evaluated, which may be a rejected trial.
  if (!weights_at_x) evaluate(rows, layout, threads, sums, x);

  // Covariance of the estimated global parameters: the inverse of the Schur complement
  // C - B' L^+ B of the item block, one item-block solve per global parameter.
  // With approximate solutions z_a of L z = B_a, the form B_a' z_b + B_b' z_a - z_a' L z_b
  // differs from B_a' L^+ B_b by the errors' product only, so a relative residual
  // of 1e-5 gives it to about 1e-10.
  fit.global_covariance.zeros(m, m);
  if (m > 0) {
    arma::mat Z(layout.size(), m, arma::fill::zeros);
    arma::mat B(K, m);
    arma::vec rhs(layout.size(), arma::fill::zeros), z;
    arma::uword col = 0;
    if (layout.home) B.col(col++) = x.home_border;
    if (layout.tie) B.col(col++) = x.tie_border;
    for (arma::uword c = 0; c < m; ++c) {
      rhs.head(K) = B.col(c);
      fit.cg_steps += solve(rows, fit.totals, layout, x, false, rhs, 1e-5, int(std::min<item_t>(K + 10, 100000)), threads,
                            sums, work, ws, z);
      Z.col(c) = z;
    }
    arma::mat C(m, m);
    if (layout.home) C(0, 0) = x.home_home;
    if (layout.tie) C(m - 1, m - 1) = x.tie_tie;
    if (m == 2) C(0, 1) = C(1, 0) = x.home_tie;
    arma::mat LZ(K, m);
    arma::vec product(layout.size());
    for (arma::uword c = 0; c < m; ++c) {
      hessian_times(rows, layout, x, false, threads, sums, Z.col(c), product);
      LZ.col(c) = product.head(K);
    }
    const arma::mat BZ = B.t() * Z.head_rows(K);
    arma::mat S = C - (BZ + BZ.t() - Z.head_rows(K).t() * LZ);
    S = 0.5 * (S + S.t());
    // a singular S: the global parameters are not identified given the strengths
    if (!arma::inv_sympd(fit.global_covariance, S)) {
      fit.global_covariance.set_size(m, m);
      fit.global_covariance.fill(arma::datum::nan);
    }
    fit.global_covariance *= scale;  // the information of the counts as given is S / scale
  }

  // exp(theta) of mean 1, computed from the largest theta so that it neither overflows nor underflows
  const double top = K > 0 ? x.theta.max() : 0.0;
  const double log_mean = top + std::log(arma::mean(arma::exp(x.theta - top)));
  fit.theta = x.theta - log_mean;
  fit.pi = arma::exp(fit.theta);
  fit.iterations = k;
  fit.converged = converged;
  fit.log_home = layout.home ? x.eta : 0.0;
  if (layout.tie) fit.log_tie = x.lambda;
  else if (settings.davidson) fit.log_tie = -infinity;
  fit.log_likelihood = x.objective / scale;
  return fit;
}

}  // namespace quorvane
