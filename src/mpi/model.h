// The model on a rank's rows: its evaluation (of wins, or of contests with
// a home advantage and Davidson's ties), the Hessian's product and diagonal
// from the same rows, and the change test.
#ifndef QUORVANE_MPI_MODEL_H
#define QUORVANE_MPI_MODEL_H

#include "rows.h"
#include "../pair_terms.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvane_mpi {

using quorvane::DifferencePair;
using quorvane::StrengthPair;

// the carried sums and the span of direct arithmetic as the package's fit has them
using quorvane::add_to;
using quorvane::carry_ratio;
using quorvane::direct_span;
// the span and the largest |log nu| of the direct arithmetic of contests, as
// the package's fit of them has it: u^2, w^2 and nu u w stay representable
constexpr double contest_direct_span = 800, direct_log_tie = 200;
constexpr int jacobi_steps = 100;
// how many entries ahead a pass asks for its partners' values, as the
// package's passes do: beyond the cache the reads must overlap
constexpr u64 gather_ahead = 16;

// The distributed model: owned rows, the counts scaled by 2^shift, and what an
// evaluation leaves (expected wins, the Hessian's weights and diagonal). Of
// contests, p global parameters too, the same on every rank: log alpha of a
// home advantage (`home`), then log nu of Davidson's ties (`tie`). With
// y = (theta_i - theta_j + log alpha h) / 2, h the venue from i's side, a
// group of n contests of i and j with net wins a and t ties adds
// a y + t log nu - n log D to the log-likelihood (see contest_pair()); the
// negative Hessian is L, the Laplacian of weights n (P_i + P_j - (P_i - P_j)^2) / 4,
// bordered by B (n x p here, the owned rows) and the corner C.
struct Model {
  const Rows& r;
  std::vector<u64> local;  // partners as local indices
  u64 ghosts_below = 0;     // ghosts of lower ids than the owned items'
  std::vector<double> u, balance;  // scaled wins (of contests, points: a tie half); (w - l) / 2 scaled
  bool carried = false;
  double scale = 1;
  std::vector<double> expected, weight, curvature, theta_ext, scaled;
  VecScatter scatter = nullptr;
  Vec ghost = nullptr;
  // contests: the entries' scaled net wins and ties, and the global parameters
  bool home = false, tie = false;
  int p = 0;
  std::vector<double> net, tied;
  // of the direct arithmetic: each item's contests / 2, and the rank's sums
  // over its groups of a h / 2 (net wins and venue) and of the ties
  std::vector<double> half_count;
  double home_net = 0, ties = 0;
  std::vector<double> border;  // column a of B at a * n
  double corner[4] = {0, 0, 0, 0};  // C, p x p
  double observed_global[2] = {0, 0}, expected_global[2] = {0, 0};
  explicit Model(const Rows& rows) : r(rows) {}

  // f at (theta, the global parameters), the gradient into g and g_global;
  // theta's ghosts scattered first.
  double evaluate(Vec theta, const double* global, Vec g, double* g_global) {
    CHECK(VecScatterBegin(scatter, theta, ghost, INSERT_VALUES, SCATTER_FORWARD));
    CHECK(VecScatterEnd(scatter, theta, ghost, INSERT_VALUES, SCATTER_FORWARD));
    const PetscScalar *t, *gh;
    CHECK(VecGetArrayRead(theta, &t));
    CHECK(VecGetArrayRead(ghost, &gh));
    PetscInt ng;
    CHECK(VecGetLocalSize(ghost, &ng));
    std::copy(t, t + r.n, theta_ext.begin());
    std::copy(gh, gh + ng, theta_ext.begin() + r.n);
    CHECK(VecRestoreArrayRead(ghost, &gh));
    CHECK(VecRestoreArrayRead(theta, &t));
    PetscReal top, bottom;
    CHECK(VecMax(theta, nullptr, &top));
    CHECK(VecMin(theta, nullptr, &bottom));
    if (r.contests) {
      // as the package's fit of contests: while the log-strengths and the
      // home advantage span less than contest_direct_span and log nu is moderate,
      // the half-strengths e^(theta / 2) scaled by a common factor are all
      // representable, and each entry costs one division
      const double log_alpha = home ? global[0] : 0, log_nu = tie ? global[p - 1] : 0;
      const bool direct =
          top - bottom + 2 * std::abs(log_alpha) < contest_direct_span && std::abs(log_nu) < direct_log_tie;
      const double centre = direct ? (top + bottom) / 2 : 0;
      if (direct)
        for (size_t i = 0; i < theta_ext.size(); ++i) scaled[i] = std::exp(0.5 * (theta_ext[i] - centre));
      PetscScalar* gp;
      CHECK(VecGetArray(g, &gp));
      const double f = direct ? contest_pass<true>(global, centre, gp, g_global)
                              : contest_pass<false>(global, centre, gp, g_global);
      CHECK(VecRestoreArray(g, &gp));
      return f;
    }
    const bool direct = top - bottom < direct_span;
    const double centre = direct ? (top + bottom) / 2 : 0;
    if (direct)
      for (size_t i = 0; i < theta_ext.size(); ++i) scaled[i] = std::exp(theta_ext[i] - centre);
    PetscScalar* gp;
    CHECK(VecGetArray(g, &gp));
    const double f = carried ? pass<true>(direct, centre, gp) : pass<false>(direct, centre, gp);
    CHECK(VecRestoreArray(g, &gp));
    return all_sum(f);
  }

  template <bool carried_sum>
  double pass(bool direct, double centre, PetscScalar* g) {
    double f = 0;
    const u64 entries = local.size();
    for (u64 i = 0; i < r.n; ++i) {
      const double theta_i = theta_ext[i];
      double won = 0, curv = 0, log_sums = 0, gradient = balance[i], carry = 0;
      for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
        // the partners' values lie all over memory: asked for ahead
        if (k + gather_ahead < entries)
          __builtin_prefetch(direct ? &scaled[local[k + gather_ahead]] : &theta_ext[local[k + gather_ahead]]);
        const u64 j = local[k];
        const double n = r.total[k];
        const bool once = j < r.n ? j > i : j - r.n >= ghosts_below;  // each pair's log term at its lower item
        if (direct) {
          const StrengthPair pair = quorvane::pair_from_strengths(scaled[i], scaled[j]);
          won += n * pair.p;
          add_to<carried_sum>(gradient, carry, -0.5 * (n * pair.d));
          weight[k] = n * pair.p * pair.q;
          if (once) log_sums += n * (centre + std::log(pair.sum));
        } else {
          const DifferencePair pair = quorvane::pair_from_difference(theta_i - theta_ext[j]);
          won += n * pair.p;
          add_to<carried_sum>(gradient, carry, -0.5 * (n * pair.d));
          weight[k] = n * pair.p * pair.q;
          if (once) log_sums += n * (std::max(theta_i, theta_ext[j]) + std::log1p(pair.t));
        }
        curv += weight[k];
      }
      expected[i] = won;
      g[i] = gradient + carry;
      curvature[i] = curv;
      f += u[i] * theta_i - log_sums;
    }
    return f;
  }

  // The pass over contests: every entry's probabilities from its own y, by
  // contest_pair(); each group's log-likelihood and its global terms at the
  // lower item of its pair.
  template <bool direct>
  double contest_pass(const double* global, double centre, PetscScalar* g, double* g_global) {
    const double log_alpha = home ? global[0] : 0, log_nu = tie ? global[p - 1] : -INFINITY;
    // the venue's factor on the home side's half-strength, and its inverse on the other's
    const double nu = std::exp(log_nu), up = std::exp(0.25 * log_alpha), down = 1 / up;
    const int h = 0, v = p - 1;  // positions of the home and tie parameters
    // f, then the gradient of the globals, then C, summed over all ranks at once
    double sums[1 + 2 + 4] = {0, 0, 0, 0, 0, 0, 0};
    double* gs = sums + 1;
    double* cs = sums + 1 + p;
    const u64 entries = local.size();
    // Direct, the log-likelihood's terms linear in the parameters are summed
    // item by item, and an entry reads no partner's value but its
    // half-strength: sum over the groups of a y = sum_i theta_i a_i / 2 +
    // log alpha sum a h / 2 (a_i the item's net wins), and log D = log(u^2 +
    // w^2 + nu u w) - (theta_i + theta_j) / 2 + centre.
    if (direct) sums[0] += log_alpha * home_net + (tie ? log_nu * ties : 0);
    for (u64 i = 0; i < r.n; ++i) {
      const double theta_i = theta_ext[i];
      if (direct) sums[0] += theta_i * balance[i] + (theta_i - centre) * half_count[i];
      double gradient = balance[i], points = 0, curv = 0, b_home = 0, b_tie = 0;
      for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
        if (k + gather_ahead < entries)
          __builtin_prefetch(direct ? &scaled[local[k + gather_ahead]] : &theta_ext[local[k + gather_ahead]]);
        const u64 j = local[k];
        const double n = r.total[k], code = r.code[k];
        quorvane::ContestPair P;
        double sum = 0;  // direct: u^2 + w^2 + nu u w, D times u w
        if (direct) {
          const double own = code > 0 ? up : code < 0 ? down : 1.0;
          const double u = scaled[i] * own, w = scaled[j] / own, uu = u * u, ww = w * w, t = nu * u * w;
          sum = uu + ww + t;
          const double inverse = 1 / sum;
          P = {uu * inverse, ww * inverse, t * inverse, 0};
        } else {
          P = quorvane::contest_pair(0.5 * (theta_i - theta_ext[j] + log_alpha * code), log_nu);
        }
        const double d = P.first - P.second;
        gradient -= 0.5 * n * d;
        points += n * (P.first + 0.5 * P.tie);
        const double w = 0.25 * n * (P.first + P.second - d * d), w_tie = -0.5 * n * d * P.tie;
        weight[k] = w;
        curv += w;
        b_home += code * w;
        b_tie += w_tie;
        if (j < r.n ? j > i : j - r.n >= ghosts_below) {  // the group's own terms, once
          const double a = net[k];
          if (direct) {
            sums[0] -= n * std::log(sum);
          } else {
            const double y = 0.5 * (theta_i - theta_ext[j] + log_alpha * code);
            sums[0] += a * y - n * P.log_D + (tie ? tied[k] * log_nu : 0);
          }
          if (home) {
            gs[h] += 0.5 * code * (a - n * d);
            cs[h * p + h] += code * code * w;
          }
          if (tie) {
            gs[v] += tied[k] - n * P.tie;
            cs[v * p + v] += n * P.tie * (1 - P.tie);
          }
          if (home && tie) cs[h * p + v] += code * w_tie;
        }
      }
      g[i] = gradient;
      expected[i] = points;
      curvature[i] = curv;
      if (home) border[std::size_t(h) * r.n + i] = b_home;
      if (tie) border[std::size_t(v) * r.n + i] = b_tie;
    }
    double all[1 + 2 + 4];
    const int width = 1 + p + p * p;
    MPI_Allreduce(sums, all, width, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    for (int a = 0; a < p; ++a) {
      g_global[a] = all[1 + a];
      expected_global[a] = observed_global[a] - g_global[a];
    }
    for (int a = 0; a < p * p; ++a) corner[a] = all[1 + p + a];
    if (home && tie) corner[v * p + h] = corner[h * p + v];
    return all[0];
  }

  // y = H v, H the weighted Laplacian of the last evaluation (diagonal
  // curvature, off-diagonal -weight), from the rows as they stand: v's ghosts
  // scattered first, the partners' values fetched ahead.
  std::vector<double> v_ext;
  void multiply(Vec v, Vec y) {
    CHECK(VecScatterBegin(scatter, v, ghost, INSERT_VALUES, SCATTER_FORWARD));
    CHECK(VecScatterEnd(scatter, v, ghost, INSERT_VALUES, SCATTER_FORWARD));
    const PetscScalar *vp, *gh;
    PetscInt ng;
    CHECK(VecGetArrayRead(v, &vp));
    CHECK(VecGetArrayRead(ghost, &gh));
    CHECK(VecGetLocalSize(ghost, &ng));
    v_ext.resize(r.n + u64(ng));
    std::copy(vp, vp + r.n, v_ext.begin());
    std::copy(gh, gh + ng, v_ext.begin() + r.n);
    CHECK(VecRestoreArrayRead(ghost, &gh));
    CHECK(VecRestoreArrayRead(v, &vp));
    PetscScalar* yp;
    CHECK(VecGetArray(y, &yp));
    const u64 entries = local.size();
    for (u64 i = 0; i < r.n; ++i) {
      double sum = curvature[i] * v_ext[i];
      for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
        if (k + gather_ahead < entries) __builtin_prefetch(&v_ext[local[k + gather_ahead]]);
        sum -= weight[k] * v_ext[local[k]];
      }
      yp[i] = sum;
    }
    CHECK(VecRestoreArray(y, &yp));
  }

  // The change test: no |observed / expected - 1| beyond epsilon (NaN
  // passes), of each item and each global parameter's statistic.
  bool converged(double epsilon, double& criterion) const {
    int passed = 1;
    double largest = 0;
    const auto test = [&](double observed, double expected_) {
      const double change = std::abs(observed / expected_ - 1.0);
      if (change > epsilon) passed = 0;
      if (change > largest) largest = change;
    };
    for (u64 i = 0; i < r.n; ++i) test(u[i], expected[i]);
    for (int a = 0; a < p; ++a) test(observed_global[a], expected_global[a]);
    int all = 0;
    MPI_Allreduce(&passed, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    criterion = all_max(largest);
    return all == 1;
  }
};

}  // namespace quorvane_mpi

#endif
