// Penalised quasi-likelihood for the variance of the strengths' residual (see
// variance_component.h). With H the negative Hessian of the penalised fit and
// u = J (theta, gamma) = theta_R - Z_R gamma the residuals of the q items R
// that have one, C_uu = J H^-1 J' is their working covariance, and in
// tau = log sigma^2 the restricted likelihood of the working model has
//   score        U = -(q - tr C_uu / sigma^2) / 2 + |u|^2 / (2 sigma^2),
//   information  I = || I_q - C_uu / sigma^2 ||_F^2 / 2;
// at U = 0, sigma^2 = (|u|^2 + tr C_uu) / q (Harville's fixed point). The
// traces come from solves with H by the fit's own solver: one an item (exact)
// or, for many items, random sign vectors z with E z'Az = tr A and
// E |Az|^2 = ||A||_F^2.
#include "variance_component.h"

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

// A sign from (seed, probe, item), the same for any number of threads.
double random_sign(std::uint64_t seed, std::uint64_t probe, std::uint64_t item) {
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (probe * 0x100000001b3ULL + item + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return (z & 1) ? 1.0 : -1.0;
}

}  // namespace

VarianceResult fit_variance_component(PriorModel& prior, arma::vec& precision, const std::vector<char>& covered,
                                      const arma::mat& Z, double scale, int maxit, double epsilon,
                                      const VarianceSettings& settings, const Host& host, NewtonResult& fit) {
  const arma::uword K = prior.items(), n = K + prior.globals(), r = Z.n_cols;
  const arma::uword gamma_at = n - r;
  std::vector<arma::uword> members;
  for (arma::uword i = 0; i < K; ++i)
    if (covered[i]) members.push_back(i);
  const std::size_t q = members.size();
  VarianceResult result;
  result.exact = q <= settings.exact_limit;
  double tau = 2 * std::log(settings.sigma), previous_tau = 0, previous_score = 0;
  bool previous_capped = false;
  double distance = std::numeric_limits<double>::infinity();  // |score| / sqrt(information), last time
  constexpr double loose_change = 1e-4;
  const double lowest_tau = 2 * std::log(1e-6);
  // one solver for every sigma: its multilevel preconditioner, once built, is
  // only updated with the new weights; the probes' vectors allocated once
  InterruptMeter meter(host);
  BorderedSolver solver(prior, host, meter);
  arma::vec rhs(n), y(n), z(q), Cz(q);
  for (int iteration = 1;; ++iteration) {
    const double s2 = std::exp(tau);
    for (arma::uword i = 0; i < K; ++i) precision[i] = covered[i] ? scale / s2 : 0.0;
    prior.precision_changed();
    // Far from sigma's root (more than a standard error away) the fit at a
    // sigma only points the next step: it stops at a looser change test, and
    // any fit that is returned is run to the full one.
    bool loose = settings.estimate && q > 0 && distance > 1;
    const auto fit_at = [&](double change) {
      if (fit.x.n_elem == n) prior.start_from(fit.x);
      const long steps_before = fit.cg_steps;
      fit = newton_maximise(prior, maxit, change, host, false);
      fit.cg_steps += steps_before;
    };
    fit_at(loose ? std::max(epsilon, loose_change) : epsilon);
    result.iterations = iteration;
    result.sigma = std::sqrt(s2);
    // the covariance of the global parameters at the fit that is returned
    const auto finish = [&](BorderedSolver* solver) {
      if (loose) fit_at(epsilon);
      fit.global_covariance =
          solver ? global_covariance(prior, *solver, fit.cg_steps) : global_covariance(prior, host, fit.cg_steps);
      return result;
    };
    if (!settings.estimate || q == 0) {
      result.converged = fit.converged;
      return finish(nullptr);
    }
    // C_uu from solves at the fit: y = H_scaled^-1 J'z, C_uu z = scale J y.
    solver.prepare(true);
    const arma::vec& u = prior.residual();
    double uu = 0;
    for (arma::uword i : members) uu += u[i] * u[i];
    // Over many items a trace averages out, so few probes estimate it well:
    // its relative error is about sqrt(2 / (probes q)). The probes are the
    // same at every sigma, so that the estimated score is a smooth function
    // of sigma whose root the iteration finds.
    const std::size_t columns =
        result.exact ? q
                     : std::max<std::size_t>(2, std::min<std::size_t>(std::size_t(settings.probes),
                                                                      settings.probes * settings.exact_limit / q));
    double trace = 0, frobenius = 0;
    const int cap = int(std::min<arma::uword>(n + 10, 10000));
    for (std::size_t c = 0; c < columns; ++c) {
      if (result.exact) {
        z.zeros();
        z[c] = 1;
      } else {
        for (std::size_t k = 0; k < q; ++k) z[k] = random_sign(settings.seed, c, members[k]);
      }
      rhs.zeros();
      for (std::size_t k = 0; k < q; ++k) {
        rhs[members[k]] = z[k];
        for (arma::uword a = 0; a < r; ++a) rhs[gamma_at + a] -= Z(members[k], a) * z[k];
      }
      // exact traces to the digits BTm reports; estimated ones need less than their own error
      fit.cg_steps += solver.solve(rhs, result.exact ? 1e-10 : 1e-6, cap, y, true);
      for (std::size_t k = 0; k < q; ++k) {
        double v = y[members[k]];
        for (arma::uword a = 0; a < r; ++a) v -= Z(members[k], a) * y[gamma_at + a];
        Cz[k] = scale * v;
      }
      trace += arma::dot(z, Cz);
      frobenius += arma::accu(arma::square(z - Cz / s2));
    }
    trace /= result.exact ? 1.0 : double(columns);
    frobenius /= result.exact ? 1.0 : double(columns);
    const double score = -0.5 * (double(q) - trace / s2) + 0.5 * uu / s2;
    const double information = 0.5 * frobenius;
    result.sigma_se = std::sqrt(s2) / (2 * std::sqrt(information));
    // Estimated traces put sigma's root about its own standard error from the
    // exact one (relative error sqrt(2 / (probes q)) in traces of some q):
    // closer than a hundredth of it is not worth more fits.
    const double tolerance = result.exact ? settings.tolerance : std::max(settings.tolerance, 1e-2);
    if (std::abs(score) < tolerance * std::sqrt(tolerance + information) || information < 1e-20) {
      if (loose) {  // the root's test holds at a loose fit: fitted to the full test at this sigma, and tested again
        distance = 0;
        --iteration;
        continue;
      }
      result.converged = fit.converged;
      return finish(&solver);
    }
    distance = std::abs(score) / std::sqrt(information);
    if (iteration >= settings.maxit) return finish(&solver);
    // Fisher scoring, a step of at most 3 in log sigma^2 (a factor of 4.5 in
    // sigma); once two scores are known, the secant through them, as the
    // expected information can be well off the score's slope, and Fisher
    // scoring then converges only linearly. The score falls as tau rises.
    // A secant through a point a capped step away (a start far from the
    // root: sigma 0.1 by default) lands far from the root, as the score bends
    // over that span: Fisher scoring from the new point first.
    double step = score / information;
    if (iteration > 1 && !previous_capped && score != previous_score) {
      const double secant = (tau - previous_tau) * score / (previous_score - score);
      if ((tau - previous_tau) / (score - previous_score) < 0 && std::isfinite(secant)) step = secant;
    }
    previous_capped = std::abs(step) > 3.0;
    step = std::max(-3.0, std::min(3.0, step));
    previous_tau = tau;
    previous_score = score;
    tau += step;
    if (tau < lowest_tau) {
      // the residual's variance vanishes: the strengths are wholly the covariates'
      result.boundary = "sigma tends to 0: the strengths are explained by the covariates";
      return finish(&solver);
    }
    host.check_interrupt();
  }
}

}  // namespace quorvane
