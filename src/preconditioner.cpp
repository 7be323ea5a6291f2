#include "preconditioner.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvane {

namespace {

constexpr std::uint32_t unset = 0xFFFFFFFFu;

// A graph in compressed rows with one value per stored entry.
struct Graph {
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> partner;
  std::vector<double> value;
};

// Breadth-first order over all components, each from its lowest item: nearby
// items get nearby positions whatever the items' numbering, so that blocks of
// positions hold connected items and pairing proceeds along the graph.
std::vector<std::uint32_t> breadth_first_order(std::uint32_t n, const std::size_t* start,
                                               const std::uint32_t* partner) {
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::vector<char> seen(n, 0);
  for (std::uint32_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = 1;
    order.push_back(root);
    for (std::size_t next = order.size() - 1; next < order.size(); ++next) {
      const std::uint32_t i = order[next];
      for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
        const std::uint32_t j = partner[k];
        if (!seen[j]) {
          seen[j] = 1;
          order.push_back(j);
        }
      }
    }
  }
  return order;
}

// Pairs each item, in item order (breadth-first on the finest level), with its
// unpaired neighbour of largest strength,
// if that strength is a fair share of the item's largest; the others stay
// alone at first. Returns each item's group; groups are numbered as formed.
std::vector<std::uint32_t> pair_items(std::uint32_t n, const std::size_t* start, const std::uint32_t* partner,
                                      const double* strength, double share, std::uint32_t& n_pairs) {
  std::vector<std::uint32_t> pair(n, unset), size;
  size.reserve(n / 2 + 1);
  n_pairs = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (pair[i] != unset) continue;
    double strongest = 0;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) strongest = std::max(strongest, strength[k]);
    std::uint32_t best = unset;
    double best_strength = 0;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      const std::uint32_t j = partner[k];
      if (pair[j] == unset && strength[k] >= share * strongest && strength[k] > best_strength) {
        best = j;
        best_strength = strength[k];
      }
    }
    pair[i] = n_pairs;
    if (best != unset) pair[best] = n_pairs;
    size.push_back(best != unset ? 2 : 1);
    ++n_pairs;
  }
  // An item left alone because its neighbours were taken (a leaf beside a
  // chain, the spokes of a hub) joins its strongest neighbour's pair, or the
  // coarsening would stall on such graphs.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (size[pair[i]] != 1) continue;
    std::uint32_t best = unset;
    double best_strength = -1;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k)
      if (size[pair[partner[k]]] >= 2 && strength[k] > best_strength) {
        best = partner[k];
        best_strength = strength[k];
      }
    if (best == unset) continue;
    size[pair[i]] = 0;
    pair[i] = pair[best];
  }
  // renumber without the groups emptied, in order of formation
  std::vector<std::uint32_t> number(n_pairs, unset);
  std::uint32_t n_groups = 0;
  for (std::uint32_t g = 0; g < n_pairs; ++g)
    if (size[g] > 0) number[g] = n_groups++;
  for (std::uint32_t i = 0; i < n; ++i) pair[i] = number[pair[i]];
  n_pairs = n_groups;
  return pair;
}

// The graph of the aggregates: aggregates I and J are joined when any of their
// items are, with the sum of those entries' values. Also returns each
// aggregate's items.
Graph aggregate_graph(std::uint32_t n, const std::size_t* start, const std::uint32_t* partner, const double* value,
                      const std::vector<std::uint32_t>& aggregate, std::uint32_t n_coarse,
                      std::vector<std::uint32_t>& member_start, std::vector<std::uint32_t>& members) {
  member_start.assign(std::size_t(n_coarse) + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) ++member_start[aggregate[i] + 1];
  for (std::uint32_t I = 0; I < n_coarse; ++I) member_start[I + 1] += member_start[I];
  members.resize(n);
  {
    std::vector<std::uint32_t> fill(member_start.begin(), member_start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) members[fill[aggregate[i]]++] = i;
  }
  Graph coarse;
  coarse.start.assign(std::size_t(n_coarse) + 1, 0);
  coarse.partner.reserve(start[n] / 2);
  // seen[J] == I: J is already among I's partners; slot[J]: its entry
  std::vector<std::uint32_t> seen(n_coarse, unset), slot(n_coarse, 0);
  for (std::uint32_t I = 0; I < n_coarse; ++I) {
    const std::size_t row_start = coarse.partner.size();
    for (std::uint32_t m = member_start[I]; m < member_start[I + 1]; ++m) {
      const std::uint32_t i = members[m];
      for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
        const std::uint32_t J = aggregate[partner[k]];
        if (J != I && seen[J] != I) {
          seen[J] = I;
          coarse.partner.push_back(J);
        }
      }
    }
    std::sort(coarse.partner.begin() + std::ptrdiff_t(row_start), coarse.partner.end());
    for (std::size_t t = row_start; t < coarse.partner.size(); ++t) slot[coarse.partner[t]] = std::uint32_t(t);
    coarse.value.resize(coarse.partner.size(), 0.0);
    for (std::uint32_t m = member_start[I]; m < member_start[I + 1]; ++m) {
      const std::uint32_t i = members[m];
      for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
        const std::uint32_t J = aggregate[partner[k]];
        if (J == I) continue;
        coarse.value[slot[J]] += value[k];
      }
    }
    coarse.start[I + 1] = coarse.partner.size();
    if (coarse.partner.size() >= unset) throw std::length_error("coarse graph too large for 32-bit entry numbers");
  }
  return coarse;
}

}  // namespace

Preconditioner::Preconditioner(std::uint32_t K, const std::size_t* start, const std::uint32_t* partner,
                               const double* total, const PreconditionerSettings& settings)
    : settings_(settings), caller_start_(start) {
  // The finest level is a copy of the graph with the items renumbered in
  // breadth-first order: the cycle then reads rows in storage order and finds
  // most partners' values nearby, whatever the caller's numbering. Its weights
  // are held in single precision, which is ample for a preconditioner and
  // keeps the copy at 8 bytes an entry.
  order_ = breadth_first_order(K, start, partner);
  std::vector<double> strength(start[K]);
  levels_.emplace_back();
  {
    Level& top = levels_.back();
    top.n = K;
    std::vector<std::uint32_t> position(K);
    for (std::uint32_t p = 0; p < K; ++p) position[order_[p]] = p;
    top.own_start.assign(std::size_t(K) + 1, 0);
    for (std::uint32_t p = 0; p < K; ++p)
      top.own_start[p + 1] = top.own_start[p] + (start[order_[p] + 1] - start[order_[p]]);
    top.own_partner.resize(start[K]);
    for (std::uint32_t p = 0; p < K; ++p) {
      const std::uint32_t i = order_[p];
      for (std::size_t k = start[i], t = top.own_start[p]; k < start[i + 1]; ++k, ++t) {
        top.own_partner[t] = position[partner[k]];
        strength[t] = total[k];
      }
    }
    top.own_weight.resize(start[K]);
    top.own_shift.resize(K);
    top.start = top.own_start.data();
    top.partner = top.own_partner.data();
    top.weight = top.own_weight.data();
    top.shift = top.own_shift.data();
  }
  while (true) {
    Level& L = levels_.back();
    if (L.n <= settings_.coarsest_items) break;

    // Two rounds of pairing: aggregates of up to four items. Where weak links
    // leave too many items alone, pair them regardless of strength.
    std::uint32_t n_coarse = 0;
    std::vector<std::uint32_t> aggregate;
    for (double share : {settings_.strength_share, 0.0}) {
      std::uint32_t n_pairs = 0;
      const std::vector<std::uint32_t> pairs =
          pair_items(L.n, L.start, L.partner, strength.data(), share, n_pairs);
      std::vector<std::uint32_t> member_start, members;
      const Graph paired = aggregate_graph(L.n, L.start, L.partner, strength.data(), pairs, n_pairs,
                                           member_start, members);
      const std::vector<std::uint32_t> pairs_of_pairs = pair_items(
          n_pairs, paired.start.data(), paired.partner.data(), paired.value.data(), share, n_coarse);
      aggregate.resize(L.n);
      for (std::uint32_t i = 0; i < L.n; ++i) aggregate[i] = pairs_of_pairs[pairs[i]];
      if (double(n_coarse) <= 0.5 * double(L.n)) break;
    }
    // Items that pair with nothing (leaves of a star) stall the coarsening;
    // the level then stays the coarsest.
    if (double(n_coarse) > 0.8 * double(L.n)) break;
    std::vector<std::uint32_t> member_start, members;
    Graph coarse = aggregate_graph(L.n, L.start, L.partner, strength.data(), aggregate, n_coarse,
                                   member_start, members);
    // On an expander the aggregates' graph hardly thins out: coarse levels
    // would cost as much as the fine one, and the fine level's smoother already
    // does well there.
    if (double(coarse.partner.size()) > settings_.entry_share * double(L.start[L.n])) break;
    L.corrections = double(coarse.partner.size()) * settings_.corrections <= double(L.start[L.n])
                        ? settings_.corrections
                        : 1;
    L.aggregate = std::move(aggregate);
    L.member_start = std::move(member_start);
    L.members = std::move(members);
    strength = std::move(coarse.value);
    coarse.value.clear();

    Level next;
    next.n = n_coarse;
    next.own_start = std::move(coarse.start);
    next.own_partner = std::move(coarse.partner);
    next.own_weight.resize(next.own_partner.size());
    next.own_shift.resize(n_coarse);
    next.start = next.own_start.data();
    next.partner = next.own_partner.data();
    next.weight = next.own_weight.data();
    next.shift = next.own_shift.data();
    levels_.push_back(std::move(next));
  }
  for (std::size_t l = 0; l < levels_.size(); ++l) {
    Level& L = levels_[l];
    L.residual.resize(L.n);
    L.rhs.resize(L.n);
    L.solution.resize(L.n);
    if (l > 0) {
      if (levels_[l - 1].corrections > 1) {
        L.correction_rhs.resize(L.n);
        L.correction.resize(L.n);
      }
    }
  }
  // The scaled correction stays within the cycle's contraction when the
  // coarse level is solved exactly or by a W-cycle (its cycle's operator then
  // has eigenvalues in (0, 1] against the coarse operator); under a V-cycle
  // they reach up to 2, and the correction is left unscaled.
  for (std::size_t l = 0; l + 1 < levels_.size(); ++l)
    levels_[l].coarse_scale =
        l + 2 == levels_.size() || levels_[l + 1].corrections > 1 ? settings_.coarse_scale : 1.0;
  if (levels_.back().n <= settings_.coarsest_items)
    factor_.resize(std::size_t(levels_.back().n) * levels_.back().n);
}

std::size_t Preconditioner::bytes() const {
  std::size_t total = factor_.capacity() * sizeof(double) + order_.capacity() * sizeof(std::uint32_t);
  for (const Level& L : levels_) {
    total += L.own_start.capacity() * sizeof(std::size_t);
    total += (L.own_partner.capacity() + L.aggregate.capacity() +
              L.member_start.capacity() + L.members.capacity()) *
             sizeof(std::uint32_t);
    total += L.own_weight.capacity() * sizeof(float);
    total += (L.own_shift.capacity() + L.rhs.capacity() + L.solution.capacity() +
              L.residual.capacity() + L.correction_rhs.capacity() + L.correction.capacity()) *
             sizeof(double);
  }
  return total;
}

void Preconditioner::update(const double* weight, const double* shift) {
  Level& top = levels_.front();
#pragma omp parallel for schedule(static) num_threads(team(top.n)) if (team(top.n) > 1)
  for (std::uint32_t p = 0; p < top.n; ++p) {
    const std::uint32_t i = order_[p];
    const std::size_t length = top.own_start[p + 1] - top.own_start[p];
    const double* from = weight + caller_start_[i];
    float* to = top.own_weight.data() + top.own_start[p];
    for (std::size_t t = 0; t < length; ++t) to[t] = float(from[t]);
    top.own_shift[p] = shift[i];
  }
  for (std::size_t l = 0; l + 1 < levels_.size(); ++l) coarse_values(l);
  if (!factor_.empty()) factor_coarsest();
}

// Galerkin values of the next level: for piecewise-constant aggregation the
// coarse weight of (I, J) is the sum of the fine weights between them, and the
// coarse shift the sum of the members' shifts. Each aggregate sums its entries
// towards later aggregates, in a fixed order, and copies those towards earlier
// ones from their rows: the coarse operator is exactly symmetric.
void Preconditioner::coarse_values(std::size_t l) {
  const Level& L = levels_[l];
  Level& C = levels_[l + 1];
  // the coarse rows are sorted and short: a search costs less than storing
  // each fine entry's coarse place
  const auto entry = [&C](std::uint32_t I, std::uint32_t J) {
    return std::size_t(std::lower_bound(C.partner + C.start[I], C.partner + C.start[I + 1], J) - C.partner);
  };
#pragma omp parallel for schedule(static) num_threads(team(C.n)) if (team(C.n) > 1)
  for (std::uint32_t I = 0; I < C.n; ++I) {
    for (std::size_t t = C.start[I]; t < C.start[I + 1]; ++t) C.own_weight[t] = 0;
    double shift = 0;
    for (std::uint32_t m = L.member_start[I]; m < L.member_start[I + 1]; ++m) {
      const std::uint32_t i = L.members[m];
      shift += L.shift[i];
      for (std::size_t k = L.start[i]; k < L.start[i + 1]; ++k) {
        const std::uint32_t J = L.aggregate[L.partner[k]];
        if (J > I) C.own_weight[entry(I, J)] += L.weight[k];
      }
    }
    C.own_shift[I] = shift;
  }
#pragma omp parallel for schedule(static) num_threads(team(C.n)) if (team(C.n) > 1)
  for (std::uint32_t I = 0; I < C.n; ++I)
    for (std::size_t t = C.start[I]; t < C.start[I + 1] && C.partner[t] < I; ++t)
      C.own_weight[t] = C.own_weight[entry(C.partner[t], I)];
}

// Cholesky factor of the coarsest operator. Without shift it is a connected
// Laplacian's (or a nearly so) and singular along the constant vector; adding
// c 1 1' with c n = its mean diagonal makes it definite without changing its
// action on centred vectors, which are all it receives then.
void Preconditioner::factor_coarsest() {
  const Level& L = levels_.back();
  const std::uint32_t n = L.n;
  if (n == 0) return;
  std::vector<double> diagonal(n);
  double trace = 0, shift_sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    diagonal[i] = L.shift[i];
    for (std::size_t k = L.start[i]; k < L.start[i + 1]; ++k) diagonal[i] += L.weight[k];
    trace += diagonal[i];
    shift_sum += L.shift[i];
  }
  const double mean_diagonal = trace > 0 ? trace / n : 1;
  bool ground = !(shift_sum > 1e-10 * trace);
  for (int attempt = 0; attempt < 3; ++attempt) {
    double* A = factor_.data();
    const double grounding = ground ? mean_diagonal / n : 0;
    std::fill(factor_.begin(), factor_.end(), grounding);
    for (std::uint32_t i = 0; i < n; ++i) {
      // a decoupled item (zero diagonal) gets a unit pivot
      A[std::size_t(i) * n + i] += diagonal[i] > 0 ? diagonal[i] : (attempt == 2 ? mean_diagonal : 0);
        for (std::size_t k = L.start[i]; k < L.start[i + 1]; ++k) A[std::size_t(L.partner[k]) * n + i] -= L.weight[k];
    }
    // column-major lower factor, in place
    bool definite = true;
    for (std::uint32_t j = 0; j < n && definite; ++j) {
      double* column = A + std::size_t(j) * n;
      for (std::uint32_t k = 0; k < j; ++k) {
        const double* previous = A + std::size_t(k) * n;
        const double f = previous[j];
        for (std::uint32_t i = j; i < n; ++i) column[i] -= f * previous[i];
      }
      if (!(column[j] > 1e-14 * mean_diagonal)) {
        definite = false;
        break;
      }
      const double root = std::sqrt(column[j]);
      for (std::uint32_t i = j; i < n; ++i) column[i] /= root;
    }
    if (definite) return;
    // rounding made a nearly singular operator indefinite: ground it, then
    // also give decoupled items a pivot
    ground = true;
  }
  throw std::runtime_error("coarsest operator could not be factored");
}

// The smoother's diagonal is H's diagonal plus the item's weights into other
// blocks (l1-Gauss-Seidel): with it the blockwise sweep converges in H's
// energy whatever the blocks are. Computed during the sweep, from the row it
// reads anyway. An item whose weights all underflowed is decoupled: any
// positive scale does.
inline double smoother_scale(double diagonal, double outside) {
  const double d = diagonal + outside;
  return d > 0 ? 1 / d : 1;
}

// x_new = x_old + (D1 + L_B)^-1 (b - H x_old): Gauss-Seidel in sweep order
// within each block, with the other blocks' values held at x_old (x_old null:
// zero). Reads of x_new stay within the item's own block, so blocks run in any
// order on any thread with the same result.
void Preconditioner::forward_sweep(const Level& L, const double* b, const double* x_old, double* x_new) const {
  const std::uint32_t block = settings_.block_items;
  const std::uint32_t n_blocks = (L.n + block - 1) / block;
#pragma omp parallel for schedule(static) num_threads(team(L.n)) if (team(L.n) > 1)
  for (std::uint32_t B = 0; B < n_blocks; ++B) {
    const std::uint32_t first = B * block, last = std::min(L.n, first + block);
    for (std::uint32_t p = first; p < last; ++p) {
      double total = 0, outside = 0, sum = 0;
      for (std::size_t k = L.start[p]; k < L.start[p + 1]; ++k) {
        const std::uint32_t q = L.partner[k];
        const double w = L.weight[k];
        total += w;
        if (q < first || q >= last) outside += w;
        if (q >= first && q < p)
          sum += w * x_new[q];
        else if (x_old)
          sum += w * x_old[q];
      }
      const double diagonal = total + L.shift[p];
      const double scale = smoother_scale(diagonal, outside);
      x_new[p] = x_old ? x_old[p] + (b[p] - diagonal * x_old[p] + sum) * scale : (b[p] + sum) * scale;
    }
  }
}

// The adjoint of forward_sweep: x_new = x_old + (D1 + U_B)^-1 (b - H x_old),
// each block in reverse sweep order.
void Preconditioner::backward_sweep(const Level& L, const double* b, const double* x_old, double* x_new) const {
  const std::uint32_t block = settings_.block_items;
  const std::uint32_t n_blocks = (L.n + block - 1) / block;
#pragma omp parallel for schedule(static) num_threads(team(L.n)) if (team(L.n) > 1)
  for (std::uint32_t B = 0; B < n_blocks; ++B) {
    const std::uint32_t first = B * block, last = std::min(L.n, first + block);
    for (std::uint32_t p = last; p-- > first;) {
      double total = 0, outside = 0, sum = 0;
      for (std::size_t k = L.start[p]; k < L.start[p + 1]; ++k) {
        const std::uint32_t q = L.partner[k];
        const double w = L.weight[k];
        total += w;
        if (q < first || q >= last) outside += w;
        sum += w * (q > p && q < last ? x_new[q] : x_old[q]);
      }
      const double diagonal = total + L.shift[p];
      x_new[p] = x_old[p] + (b[p] - diagonal * x_old[p] + sum) * smoother_scale(diagonal, outside);
    }
  }
}

void Preconditioner::residual(const Level& L, const double* b, const double* x, double* r) const {
#pragma omp parallel for schedule(static) num_threads(team(L.n)) if (team(L.n) > 1)
  for (std::uint32_t p = 0; p < L.n; ++p) {
    double sum = b[p] - L.shift[p] * x[p];
    for (std::size_t k = L.start[p]; k < L.start[p + 1]; ++k) sum -= L.weight[k] * (x[p] - x[L.partner[k]]);
    r[p] = sum;
  }
}

// The coarsest level: a dense solve when small; otherwise (coarsening stopped
// on a graph that does not thin out, which is well conditioned) pairs of
// forward and backward sweeps from zero, a symmetric operator as well.
void Preconditioner::solve_coarsest(const double* b, double* x) const {
  const Level& L = levels_.back();
  if (factor_.empty()) {
    double* old = L.residual.data();
    forward_sweep(L, b, nullptr, old);
    backward_sweep(L, b, old, x);
    for (int sweep = 1; sweep < settings_.coarsest_sweeps; ++sweep) {
      forward_sweep(L, b, x, old);
      backward_sweep(L, b, old, x);
    }
    return;
  }
  const std::uint32_t n = L.n;
  const double* A = factor_.data();
  for (std::uint32_t i = 0; i < n; ++i) x[i] = b[i];
  // L y = b by columns, then L' x = y by rows of L'
  for (std::uint32_t j = 0; j < n; ++j) {
    const double* column = A + std::size_t(j) * n;
    x[j] /= column[j];
    for (std::uint32_t i = j + 1; i < n; ++i) x[i] -= column[i] * x[j];
  }
  for (std::uint32_t j = n; j-- > 0;) {
    const double* column = A + std::size_t(j) * n;
    double sum = x[j];
    for (std::uint32_t i = j + 1; i < n; ++i) sum -= column[i] * x[i];
    x[j] = sum / column[j];
  }
}

// x = B_l b from a zero start: forward sweep, coarse correction(s), backward
// sweep. The backward sweep being the forward one's adjoint, and the coarse
// corrections symmetric, B_l is symmetric; both parts converge in H's energy,
// so it is also positive definite.
void Preconditioner::cycle(std::size_t l, const double* b, double* x) const {
  const Level& L = levels_[l];
  if (l + 1 == levels_.size()) {
    solve_coarsest(b, x);
    return;
  }
  const Level& C = levels_[l + 1];
  double* r = L.residual.data();
  const double scale = L.coarse_scale;
  forward_sweep(L, b, nullptr, x);
  residual(L, b, x, r);
#pragma omp parallel for schedule(static) num_threads(team(C.n)) if (team(C.n) > 1)
  for (std::uint32_t I = 0; I < C.n; ++I) {
    double sum = 0;
    for (std::uint32_t m = L.member_start[I]; m < L.member_start[I + 1]; ++m) sum += r[L.members[m]];
    C.rhs[I] = scale * sum;
  }
  cycle(l + 1, C.rhs.data(), C.solution.data());
  for (int again = 1; again < L.corrections; ++again) {
    residual(C, C.rhs.data(), C.solution.data(), C.correction_rhs.data());
    cycle(l + 1, C.correction_rhs.data(), C.correction.data());
    for (std::uint32_t I = 0; I < C.n; ++I) C.solution[I] += C.correction[I];
  }
  // the residual's space holds the corrected x while the sweep writes the new one
#pragma omp parallel for schedule(static) num_threads(team(L.n)) if (team(L.n) > 1)
  for (std::uint32_t i = 0; i < L.n; ++i) r[i] = x[i] + C.solution[L.aggregate[i]];
  backward_sweep(L, b, r, x);
}

void Preconditioner::apply(const double* r, double* z) const {
  const Level& top = levels_.front();
  double* b = top.rhs.data();
  double* x = top.solution.data();
  const std::uint32_t* order = order_.data();
#pragma omp parallel for schedule(static) num_threads(team(top.n)) if (team(top.n) > 1)
  for (std::uint32_t p = 0; p < top.n; ++p) b[p] = r[order[p]];
  cycle(0, b, x);
#pragma omp parallel for schedule(static) num_threads(team(top.n)) if (team(top.n) > 1)
  for (std::uint32_t p = 0; p < top.n; ++p) z[order[p]] = x[p];
}

}  // namespace quorvane
