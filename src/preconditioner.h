// Multilevel aggregation preconditioner for the Newton systems of the fit,
//   H = Laplacian of the pair weights N_ij p_ij p_ji + diag(b pi),
// on comparison graphs of any shape. Jacobi is enough on random leagues, whose
// graphs are expanders; on leagues that are long and thin (skill-matched
// leagues, chains of items) its conjugate-gradient steps grow with the graph's
// diameter, and a multilevel correction removes that growth.
//
// The hierarchy is built once per fit from the graph and the comparison totals:
// items are paired with their most compared neighbour, twice per level
// (aggregates of about four items), and each coarse level is the comparison
// graph of the aggregates. Aggregating by piecewise constants keeps every
// coarse operator a weighted Laplacian plus a diagonal shift, so update()
// recomputes the coarse weights from the new fine weights in one pass over
// the entries, with no new pattern. apply() is one symmetric cycle (W where
// the coarse level is small enough, V otherwise) with l1-Gauss-Seidel
// smoothing over fixed blocks of items, a scaled coarse correction and a dense
// Cholesky solve on the coarsest level: a fixed linear operator, symmetric
// positive definite, so plain conjugate gradients can use it.
//
// On a random league (an expander) aggregation does not thin the graph and
// the hierarchy stops at the finest level: the preconditioner is then
// symmetric Gauss-Seidel, which takes fewer steps than Jacobi but costs more
// per step. Callers should start with Jacobi and build this preconditioner
// only once Jacobi needs many steps.
//
// Threads: every pass is split over fixed blocks of items that write only their
// own values; the blocks do not depend on the number of threads, so neither do
// the results.
#ifndef QUORVANE_PRECONDITIONER_H
#define QUORVANE_PRECONDITIONER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

struct PreconditionerSettings {
  // a neighbour is paired only if its total is at least this share of the item's largest
  double strength_share = 0.25;
  // levels stop once this small; the last one is solved exactly
  std::uint32_t coarsest_items = 200;
  // coarse corrections per level: 1 gives a V-cycle, 2 a W-cycle; a level
  // makes more than one only if its coarse level has at most 1/corrections of
  // its entries, so that a cycle costs a bounded multiple of the fine level
  int corrections = 2;
  // Piecewise-constant interpolation is too stiff: its coarse correction
  // undershoots smooth errors, increasingly so with each level. Scaling it by a
  // factor below 2 keeps the cycle a contraction, so still positive definite.
  double coarse_scale = 1.8;
  // coarsening stops where the aggregates' graph keeps more than this share of
  // the entries
  double entry_share = 0.6;
  // symmetric sweep pairs on a coarsest level too large for the dense solve
  int coarsest_sweeps = 2;
  // items per smoothing block: Gauss-Seidel inside a block, Jacobi across blocks
  std::uint32_t block_items = 512;
  // threads the passes are split among (the results do not depend on it)
  int threads = 1;
};

class Preconditioner {
 public:
  // The graph as compressed rows: item i's partners at [start[i], start[i+1]),
  // ascending, symmetric, without the diagonal; total holds N_ij for each stored
  // entry. start must outlive the preconditioner; partner and total are read only
  // here.
  Preconditioner(std::uint32_t K, const std::size_t* start, const std::uint32_t* partner, const double* total,
                 const PreconditionerSettings& settings = PreconditionerSettings());

  // New values at a new Newton point: weight per stored entry (the same at (i,j)
  // and (j,i)), shift = b pi_i >= 0 per item. Both are copied: the caller may
  // change them afterwards.
  void update(const double* weight, const double* shift);

  // z = M^-1 r. Uses work space held by the object: one apply at a time.
  void apply(const double* r, double* z) const;

  std::size_t levels() const { return levels_.size(); }
  std::uint32_t level_items(std::size_t l) const { return levels_[l].n; }
  std::size_t level_entries(std::size_t l) const { return levels_[l].start[levels_[l].n]; }
  // bytes held by the preconditioner (the fine graph, weights and shift are the caller's)
  std::size_t bytes() const;

 private:
  struct Level {
    std::uint32_t n = 0;
    // the level's graph (views of own_*); the smoother's blocks are runs of items
    const std::size_t* start = nullptr;
    const std::uint32_t* partner = nullptr;
    const float* weight = nullptr;
    const double* shift = nullptr;
    std::vector<std::size_t> own_start;
    std::vector<std::uint32_t> own_partner;
    std::vector<float> own_weight;
    std::vector<double> own_shift;
    // coarse corrections made by the cycle on this level, and their scale
    int corrections = 1;
    double coarse_scale = 1;
    // the map to the next level: each item's aggregate and each aggregate's items
    std::vector<std::uint32_t> aggregate, member_start, members;
    // work space of the cycle
    mutable std::vector<double> rhs, solution, residual, correction_rhs, correction;
  };

  // Threads worth waking for a pass over a level of n items: each takes
  // items_per_thread at least, as on smaller levels waking them costs more
  // than the pass.
  static constexpr std::uint32_t items_per_thread = 32768;
  int team(std::uint32_t n) const {
    const int worth = int(n / items_per_thread);
    return worth < 1 ? 1 : (worth < settings_.threads ? worth : settings_.threads);
  }
  void coarse_values(std::size_t l);
  void factor_coarsest();
  void cycle(std::size_t l, const double* b, double* x) const;
  void solve_coarsest(const double* b, double* x) const;
  void forward_sweep(const Level& L, const double* b, const double* x_old, double* x_new) const;
  void backward_sweep(const Level& L, const double* b, const double* x_old, double* x_new) const;
  void residual(const Level& L, const double* b, const double* x, double* r) const;

  PreconditionerSettings settings_;
  // the caller's row starts, for copying the weights in update()
  const std::size_t* caller_start_;
  // the caller's item at each position of the finest level
  std::vector<std::uint32_t> order_;
  std::vector<Level> levels_;
  // lower Cholesky factor of the coarsest operator (grounded along the
  // constant vector when it is a Laplacian without shift), column-major
  std::vector<double> factor_;
};

}  // namespace quorvane

#endif
