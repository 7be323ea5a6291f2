// Bradley-Terry strengths by Newton's method on theta = log pi, maximising the
// objective of the EM fit, the log-likelihood plus a Gamma(a, b) log-prior:
//   f(theta) = sum_i u_i theta_i - sum_{i<j} N_ij log(pi_i + pi_j) - b sum_i pi_i,
// with u_i = w_i + a - 1. Its gradient is u - e - b pi, e_i = sum_j N_ij p_ij the
// expected wins, and its negative Hessian the graph Laplacian with weights
// N_ij p_ij p_ji plus diag(b pi): f is concave in theta. Each Newton system is
// solved by preconditioned conjugate gradients (Jacobi, or a multilevel
// preconditioner on graphs of poor expansion), in time proportional to the
// compared pairs. Items whose u_i is 0 or below (no wins, a = 1, b > 0) have
// strength 0 and leave the system.
//
// Two things keep the arithmetic independent of the counts' size. The counts
// and the prior's terms are multiplied by a power of two that brings the
// largest of them near 1: f is scaled by it exactly, and so is every sum the
// fit takes, which then neither overflows (counts of 1e200) nor underflows
// (1e-300); on counts of ordinary size the arithmetic is the same to the bit.
// And the gradient is summed from terms that cancel exactly between the two
// items of a pair: with d_ij = p_ij - p_ji,
//   g_i = (w_i - l_i) / 2 + a - 1 - sum_j N_ij d_ij / 2 - b pi_i,
// where N_ij d_ij is computed from the same two numbers in both rows and
// changes sign only, and where counts differ widely each row is summed with
// its rounding errors carried.
// Formed as u_i - e_i, a gradient of items compared 10^12 times carries their
// expected wins' rounding, about 10^-4, into every step; the items compared
// once each, whose equations need 10^-8, would never meet them.
#include "bootstrap.h"
#include "newton.h"
#include "pair_terms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvane {

namespace {

// What an evaluation leaves besides the objective and gradient (pi only under
// a proper prior).
struct State {
  arma::vec pi, expected, curvature;  // curvature: the Hessian's diagonal
};

// Per-pair results of the latest evaluation: the Hessian's weights
// N_ij p_ij p_ji, aligned with the partners, and the scaled strengths. One set
// serves the current point and the line search's trials alike, as the weights
// are read only by the solve at the current point, and the trial evaluated
// last is the one accepted.
struct PairWork {
  std::unique_ptr<double[]> weight;
  arma::vec scaled;
};

// Everything at theta in one gather by item. `outside` (null when none) holds
// the wins that items of the system are expected to take from items of
// strength 0: all their comparisons with them; u_net = u - outside is the
// coefficient of theta in f. `balance` is the gradient's constant part,
// (w_i - l_i) / 2 + a - 1 less half of `outside`: g_i = balance_i -
// sum_j N_ij d_ij / 2 - b pi_i over the system's partners.
// While the log-strengths span less than `direct_span` each pair costs one
// division, beyond it p_ij and log(pi_i + pi_j) come from their difference
// (see pair_terms.h).

template <bool carried>
void evaluate(const Comparisons& c, const arma::vec& u_net, const arma::vec& balance, const double* outside,
              double b, int threads, std::vector<double>& partial, PairWork& work, const arma::vec& theta_at,
              State& x, Evaluation& at) {
  const std::size_t* start = c.start.data();
  const item_t* partner = c.partner.data();
  const double* total = c.total.data();
  const double* theta = theta_at.memptr();
  double* pi = x.pi.memptr();
  double* scaled = work.scaled.memptr();
  double* e = x.expected.memptr();
  double* g = at.gradient.memptr();
  double* h = x.curvature.memptr();
  double* weight = work.weight.get();
  const std::size_t entries = c.partner.size();
  const double top = theta_at.n_elem ? theta_at.max() : 0, bottom = theta_at.n_elem ? theta_at.min() : 0;
  const bool direct = top - bottom < direct_span;
  const double centre = direct ? (top + bottom) / 2 : 0;
  if (direct)
    for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) scaled[i] = std::exp(theta[i] - centre);
    });
  at.objective = block_sum(c.blocks, threads, partial, [&](item_t first, item_t end) {
    double f = 0;
    for (item_t i = first; i < end; ++i) {
      const double theta_i = theta[i];
      double won = outside ? outside[i] : 0.0, curvature = 0, log_sums = 0;
      double gradient = balance[i], carry = 0;
      if (direct) {
        const double pi_i = scaled[i];
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
          if (k + gather_ahead < entries) prefetch_for_read(scaled + partner[k + gather_ahead]);
          const item_t j = partner[k];
          const double n = total[k];
          const StrengthPair pair = pair_from_strengths(pi_i, scaled[j]);
          won += n * pair.p;
          add_to<carried>(gradient, carry, -0.5 * (n * pair.d));
          weight[k] = n * pair.p * pair.q;
          curvature += weight[k];
          if (j > i) log_sums += n * (centre + std::log(pair.sum));
        }
      } else {
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
          if (k + gather_ahead < entries) prefetch_for_read(theta + partner[k + gather_ahead]);
          const item_t j = partner[k];
          const double n = total[k];
          const DifferencePair pair = pair_from_difference(theta_i - theta[j]);
          won += n * pair.p;
          add_to<carried>(gradient, carry, -0.5 * (n * pair.d));
          weight[k] = n * pair.p * pair.q;
          curvature += weight[k];
          if (j > i) log_sums += n * (std::max(theta_i, theta[j]) + std::log1p(pair.t));
        }
      }
      e[i] = won;
      if (b > 0) {
        pi[i] = std::exp(theta_i);
        add_to<carried>(gradient, carry, -b * pi[i]);
        g[i] = gradient + carry;
        h[i] = curvature + b * pi[i];
        f += u_net[i] * theta_i - log_sums - b * pi[i];
      } else {  // pi is not needed and may not be representable
        g[i] = gradient + carry;
        h[i] = curvature;
        f += u_net[i] * theta_i - log_sums;
      }
    }
    return f;
  });
}

// out = H v, H = Laplacian of the pair weights + diag(b pi), row by row.
void hessian_times(const Comparisons& c, const State& x, const PairWork& work, double b, int threads,
                   const arma::vec& v, arma::vec& out) {
  const std::size_t* start = c.start.data();
  const item_t* partner = c.partner.data();
  const double* weight = work.weight.get();
  const double* pi = x.pi.memptr();
  const double* vp = v.memptr();
  double* o = out.memptr();
  const std::size_t entries = c.partner.size();
  for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) {
      const double v_i = vp[i];
      double sum = b > 0 ? b * pi[i] * v_i : 0.0;
      for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
        if (k + gather_ahead < entries) prefetch_for_read(vp + partner[k + gather_ahead]);
        sum += weight[k] * (v_i - vp[partner[k]]);
      }
      o[i] = sum;
    }
  });
}

// Items of strength 0: u_i <= 0, then any item whose u_i does not exceed its
// comparisons with items already out (it would be expected to win all of them).
std::vector<bool> items_in_system(const Comparisons& c, const arma::vec& u, int threads) {
  const item_t K = c.K;
  std::vector<char> in(K);
  for (item_t i = 0; i < K; ++i) in[i] = u[i] > 0;
  std::vector<char> leaves(K, 0);
  bool changed = true;
  while (changed) {
    for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) {
        if (!in[i]) continue;
        double outside = 0;
        for (std::size_t k = c.start[i]; k < c.start[i + 1]; ++k)
          if (!in[c.partner[k]]) outside += c.total[k];
        leaves[i] = u[i] - outside <= 0;
      }
    });
    changed = false;
    for (item_t i = 0; i < K; ++i)
      if (in[i] && leaves[i]) {
        in[i] = 0;
        changed = true;
      }
  }
  return std::vector<bool>(in.begin(), in.end());
}

// theta shifted so that exp(theta) has mean 1, computed without forming exp(theta).
void centre_on_mean_strength(arma::vec& theta) {
  const double top = theta.max();
  if (!std::isfinite(top)) return;
  double sum = 0;
  for (double t : theta) sum += std::exp(t - top);
  theta -= top + std::log(sum / theta.n_elem);
}

// The power of two 2^shift that brings the largest count, or a - 1 or b if
// larger, to [1, 2), so that sums over items neither overflow nor underflow,
// moved where needed so that the smallest count stays a normal number: the
// counts scaled by it, and scaled back, are then exact.
int count_shift(const Comparisons& c, double a, double b, int threads, std::vector<double>& partial,
                double& ratio) {
  const double* total = c.total.data();
  const double largest = block_max(c.blocks, threads, partial, [&](item_t first, item_t end) {
    double top = 0;
    for (std::size_t k = c.start[first]; k < c.start[end]; ++k) top = std::max(top, total[k]);
    return top;
  });
  const double smallest = -block_max(c.blocks, threads, partial, [&](item_t first, item_t end) {
    double bottom = std::numeric_limits<double>::infinity();
    for (std::size_t k = c.start[first]; k < c.start[end]; ++k)
      if (total[k] > 0) bottom = std::min(bottom, total[k]);
    return -bottom;
  });
  const double top = std::max({largest, a - 1, b});
  ratio = smallest > 0 ? largest / smallest : 1;
  if (!(top > 0) || !std::isfinite(top)) return 0;
  int shift = -std::ilogb(top);
  if (smallest > 0 && std::isfinite(smallest))
    shift = std::max(shift, std::numeric_limits<double>::min_exponent - 1 - std::ilogb(smallest));
  return std::min(shift, std::numeric_limits<double>::max_exponent - 64 - std::ilogb(top));
}

// The comparison totals multiplied by `factor`, a power of two.
void scale_totals(Comparisons& c, double factor, int threads) {
  double* total = c.total.data();
  for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
    for (std::size_t k = c.start[first]; k < c.start[end]; ++k) total[k] *= factor;
  });
}


// The plain model on the driver: the items in the system, no global parameters.
class BtModel : public NewtonModel {
 public:
  BtModel(const Comparisons& c, const arma::vec& u, const arma::vec& u_net, const arma::vec& balance,
          const double* outside, double b, bool carried, int threads)
      : c_(c), u_(u), u_net_(u_net), balance_(balance), outside_(outside), b_(b), carried_(carried),
        threads_(threads) {
    const arma::uword m = c.K;
    if (b > 0) state_.pi.ones(m);
    state_.expected.zeros(m);
    state_.curvature.zeros(m);
    work_.weight.reset(new double[c.entries()]);  // written by every evaluation before it is read
    work_.scaled.zeros(m);
    if (b > 0) expected_with_prior_.set_size(m);
  }
  item_t items() const override { return c_.K; }
  arma::uword globals() const override { return 0; }
  const Comparisons& graph() const override { return c_; }
  bool shift_invariant() const override { return b_ == 0; }
  void start(arma::vec& x) const override { x.zeros(c_.K); }
  void evaluate(const arma::vec& theta, Evaluation& at) override {
    if (carried_)
      quorvane::evaluate<true>(c_, u_net_, balance_, outside_, b_, threads_, partial_, work_, theta, state_, at);
    else
      quorvane::evaluate<false>(c_, u_net_, balance_, outside_, b_, threads_, partial_, work_, theta, state_, at);
  }
  void item_product(const arma::vec& v, arma::vec& out) const override {
    hessian_times(c_, state_, work_, b_, threads_, v, out);
  }
  const arma::vec& diagonal() const override { return state_.curvature; }
  const arma::mat& border() const override { return none_; }
  const arma::mat& corner() const override { return none_; }
  void level_values(const double*& weight, const double*& shift) override {
    prior_shift_ = b_ > 0 ? arma::vec(b_ * state_.pi) : arma::vec(c_.K, arma::fill::zeros);
    weight = work_.weight.get();
    shift = prior_shift_.memptr();
  }
  const arma::vec& observed() const override { return u_; }
  const arma::vec& expected() const override {
    if (b_ == 0) return state_.expected;
    expected_with_prior_ = state_.expected + b_ * state_.pi;
    return expected_with_prior_;
  }
  bool scaled_stop() const override { return true; }
  double work() const override { return double(c_.entries()); }

 private:
  const Comparisons& c_;
  const arma::vec &u_, &u_net_, &balance_;
  const double* outside_;
  const double b_;
  const bool carried_;
  const int threads_;
  State state_;
  PairWork work_;
  std::vector<double> partial_;
  arma::vec prior_shift_;
  mutable arma::vec expected_with_prior_;
  const arma::mat none_;
};
}  // namespace

Fit newton_fit(const WinsColumns& W, double a, double b, int maxit, double epsilon, const Host& host) {
  return newton_fit_from(W, a, b, maxit, epsilon, host, nullptr);
}

Fit newton_fit_from(const WinsColumns& W, double a, double b, int maxit, double epsilon, const Host& host,
                    const arma::vec* start) {
  arma::arma_assert_same_size(W.n_rows, W.n_rows, W.n_rows, W.n_cols, "element-wise multiplication");
  const arma::uword K = W.n_rows;
  if (!(a > 0) || !(b >= 0) || !std::isfinite(a) || !std::isfinite(b))
    throw std::invalid_argument("the prior needs a shape 'a' > 0 and a rate 'b' >= 0, both finite");
  if (K > std::numeric_limits<item_t>::max()) throw std::invalid_argument("too many items");
  if (a < 1)
    throw std::invalid_argument(
        "with shape 'a' below 1 the objective has no maximum: the prior's density is unbounded at 0");
  if (b == 0 && a != 1)
    throw std::invalid_argument(
        "with rate 'b' = 0 the objective has no maximum unless the shape 'a' is 1: use 'b' > 0");
  const int threads = host.threads;
  Fit fit;
  bool connected = true;
  fit.comparisons = build_comparisons(W, threads, b == 0 && K > 1 ? &connected : nullptr);
  if (!connected)
    throw std::invalid_argument(
        "maximum-likelihood strengths do not exist: the comparison graph is not strongly connected "
        "(use a prior with 'b' > 0, or fit one strongly connected component)");
  // The fit runs on the counts and the prior's terms scaled by 2^shift (the
  // totals in place, scaled back at the end, both exactly): b becomes
  // b_scaled, and u and the gradient's constant part are formed scaled.
  std::vector<double> partial;
  double ratio = 1;
  const int shift = count_shift(fit.comparisons, a, b, threads, partial, ratio);
  const bool carried = !(ratio <= carry_ratio);
  const double scale = std::ldexp(1.0, shift);
  if (shift != 0) scale_totals(fit.comparisons, scale, threads);
  // a rate lost below the smallest normal number still marks a proper prior
  const double b_scaled = b > 0 ? std::max(b * scale, std::numeric_limits<double>::min()) : 0.0;
  // the structure is kept only for N: its wins become u, its losses enter balance
  arma::vec u_all = std::move(fit.comparisons.wins);
  arma::vec balance_all = 0.5 * (u_all - fit.comparisons.losses) + (a - 1.0);
  balance_all *= scale;
  u_all += a - 1.0;
  u_all *= scale;
  fit.comparisons.losses.reset();
  const Comparisons& all = fit.comparisons;

  // The items in the system, numbered locally; the comparisons of each with
  // items outside it are constant expected wins.
  const std::vector<bool> in = b > 0 ? items_in_system(all, u_all, threads) : std::vector<bool>(K, true);
  const arma::uword m = std::count(in.begin(), in.end(), true);
  // Only when some items leave: the system's own numbering, structure and wins.
  std::vector<arma::uword> members;
  Comparisons restricted;
  arma::vec outside, u_restricted, u_net_restricted, balance_restricted;
  if (m < K) {
    for (arma::uword i = 0; i < K; ++i)
      if (in[i]) members.push_back(i);
    restricted = restrict_comparisons(all, in, outside, threads);
    u_restricted.set_size(m);
    balance_restricted.set_size(m);
    for (arma::uword l = 0; l < m; ++l) {
      u_restricted[l] = u_all[members[l]];
      balance_restricted[l] = balance_all[members[l]] - 0.5 * outside[l];
    }
    u_net_restricted = u_restricted - outside;
  }
  const Comparisons& system = m < K ? restricted : all;
  const arma::vec& u_system = m < K ? u_restricted : u_all;
  const arma::vec& u_net_system = m < K ? u_net_restricted : u_all;
  const arma::vec& balance_system = m < K ? balance_restricted : balance_all;

  // Items renumbered in breadth-first order where that brings partners close
  // in memory: leagues of poor expansion (skill-matched pairings, chains) whose
  // items come in an order unrelated to the graph, as ids usually do. Every
  // pass then reads its partners' values from a few nearby cache lines. The
  // random league gains nothing from it and keeps its order.
  std::vector<item_t> order;
  Comparisons renumbered;
  arma::vec u_ordered, u_net_ordered, outside_ordered, balance_ordered;
  {
    constexpr std::size_t window = 4096;
    const double now = locality(system, nullptr, window, threads);
    if (now < 0.5) {
      order = breadth_first_order(system, threads);
      std::vector<item_t> position(m);
      for (item_t p = 0; p < m; ++p) position[order[p]] = p;
      const double then = locality(system, position.data(), window, threads);
      if (then >= 0.5 && then >= 2 * now) {
        renumbered = renumber(system, order, threads);
        u_ordered = u_system.elem(arma::conv_to<arma::uvec>::from(order));
        u_net_ordered = u_net_system.elem(arma::conv_to<arma::uvec>::from(order));
        balance_ordered = balance_system.elem(arma::conv_to<arma::uvec>::from(order));
        if (m < K) outside_ordered = outside.elem(arma::conv_to<arma::uvec>::from(order));
      } else {
        order.clear();
      }
    }
  }
  const bool reordered = !order.empty();
  const Comparisons& c = reordered ? renumbered : system;
  const arma::vec& u = reordered ? u_ordered : u_system;
  const arma::vec& u_net = reordered ? u_net_ordered : u_net_system;
  const arma::vec& balance = reordered ? balance_ordered : balance_system;
  const double* outside_wins = m < K ? (reordered ? outside_ordered.memptr() : outside.memptr()) : nullptr;

  BtModel model(c, u, u_net, balance, outside_wins, b_scaled, carried, threads);
  // a warm start in the system's numbering; an item without a finite start starts at 0
  arma::vec warm;
  if (start) {
    if (start->n_elem != K) throw std::invalid_argument("the start needs one log-strength an item");
    warm.set_size(m);
    for (arma::uword p = 0; p < m; ++p) {
      const arma::uword l = reordered ? order[p] : p;
      const double t = (*start)[m < K ? members[l] : l];
      warm[p] = std::isfinite(t) ? t : 0.0;
    }
  }
  NewtonResult solved = newton_maximise(model, maxit, epsilon, host, true, start ? &warm : nullptr);
  fit.cg_steps = solved.cg_steps;
  fit.objective = solved.objective / scale;
  const arma::vec& theta = solved.x;
  const int k = solved.iterations;
  const bool converged = solved.converged;

  if (shift != 0) scale_totals(fit.comparisons, std::ldexp(1.0, -shift), threads);  // N as given

  fit.theta.set_size(K);
  fit.theta.fill(-std::numeric_limits<double>::infinity());
  for (arma::uword p = 0; p < m; ++p) {
    const arma::uword l = reordered ? order[p] : p;
    fit.theta[m < K ? members[l] : l] = theta[p];
  }
  if (m == 0) {  // no item has a positive strength: the mean scaling is 0 / 0, as the EM's
    fit.pi.zeros(K);
    fit.pi /= arma::mean(fit.pi);
    fit.theta = arma::log(fit.pi);
  } else {
    centre_on_mean_strength(fit.theta);
    fit.pi = arma::exp(fit.theta);
  }
  fit.iterations = k;
  fit.converged = converged;
  return fit;
}

}  // namespace quorvane
