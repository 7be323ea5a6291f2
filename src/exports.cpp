// Registration of the .Call routines and their wrappers: each converts its arguments,
// calls one native function and converts the result; Rcpp turns exceptions into R
// errors and interrupts.
#include "quorvane.h"
#include "home_ties.h"

#include <R_ext/Rdynload.h>

extern "C" {

SEXP Quorvane_BT_EM(SEXP W, SEXP a, SEXP b, SEXP maxit, SEXP epsilon) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const double a_ = Rcpp::as<double>(a);
  const double b_ = Rcpp::as<double>(b);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  result = Rcpp::wrap(BT_EM(W_, a_, b_, maxit_, epsilon_));
  return result;
  END_RCPP
}

SEXP Quorvane_btprob_vec(SEXP pi) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  arma::vec pi_ = Rcpp::as<arma::vec>(pi);
  result = Rcpp::wrap(btprob_vec(std::move(pi_)));
  return result;
  END_RCPP
}

SEXP Quorvane_fitted_vec(SEXP pi, SEXP N) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  arma::vec pi_ = Rcpp::as<arma::vec>(pi);
  arma::sp_mat N_ = as_count_matrix(N);
  result = Rcpp::wrap(fitted_vec(std::move(pi_), std::move(N_)));
  return result;
  END_RCPP
}

SEXP Quorvane_ILSR(SEXP W, SEXP maxit, SEXP epsilon) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  result = Rcpp::wrap(ILSR(W_, maxit_, epsilon_));
  return result;
  END_RCPP
}

SEXP Quorvane_components(SEXP W) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  result = Rcpp::wrap(arma::conv_to<std::vector<double> >::from(strong_components(W_)));
  return result;
  END_RCPP
}

SEXP Quorvane_BT_newton(SEXP W, SEXP a, SEXP b, SEXP maxit, SEXP epsilon) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const double a_ = Rcpp::as<double>(a);
  const double b_ = Rcpp::as<double>(b);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  result = Rcpp::wrap(BT_newton(W_, a_, b_, maxit_, epsilon_));
  return result;
  END_RCPP
}

SEXP Quorvane_home_ties(SEXP first, SEXP second, SEXP venue, SEXP first_wins, SEXP second_wins, SEXP ties, SEXP K,
                        SEXP home, SEXP davidson, SEXP maxit, SEXP epsilon, SEXP threads) {
  BEGIN_RCPP
  Rcpp::RObject result;
  quorvane::VenueContests contests;
  contests.first = Rcpp::as<std::vector<std::uint32_t> >(first);
  contests.second = Rcpp::as<std::vector<std::uint32_t> >(second);
  contests.venue = Rcpp::as<std::vector<int> >(venue);
  contests.first_wins = Rcpp::as<std::vector<double> >(first_wins);
  contests.second_wins = Rcpp::as<std::vector<double> >(second_wins);
  contests.ties = Rcpp::as<std::vector<double> >(ties);
  const std::uint32_t K_ = Rcpp::as<std::uint32_t>(K);
  quorvane::HomeTiesSettings settings;
  settings.home = Rcpp::as<bool>(home);
  settings.davidson = Rcpp::as<bool>(davidson);
  settings.maxit = Rcpp::as<int>(maxit);
  settings.epsilon = Rcpp::as<double>(epsilon);
  settings.threads = Rcpp::as<int>(threads);
  settings.check_interrupt = [] { Rcpp::checkUserInterrupt(); };
  const quorvane::HomeTiesFit fit = quorvane::fit_home_ties(contests, K_, settings);
  result = Rcpp::List::create(
      Rcpp::Named("pi") = fit.pi, Rcpp::Named("theta") = fit.theta, Rcpp::Named("iters") = fit.iterations,
      Rcpp::Named("converged") = fit.converged, Rcpp::Named("N") = fit.N, Rcpp::Named("log_home") = fit.log_home,
      Rcpp::Named("log_tie") = fit.log_tie, Rcpp::Named("global_covariance") = fit.global_covariance,
      Rcpp::Named("boundary") = fit.boundary, Rcpp::Named("loglik") = fit.log_likelihood,
      Rcpp::Named("cg_steps") = double(fit.cg_steps));
  return result;
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"Quorvane_BT_EM", (DL_FUNC)&Quorvane_BT_EM, 5},
    {"Quorvane_btprob_vec", (DL_FUNC)&Quorvane_btprob_vec, 1},
    {"Quorvane_fitted_vec", (DL_FUNC)&Quorvane_fitted_vec, 2},
    {"Quorvane_ILSR", (DL_FUNC)&Quorvane_ILSR, 3},
    {"Quorvane_components", (DL_FUNC)&Quorvane_components, 1},
    {"Quorvane_BT_newton", (DL_FUNC)&Quorvane_BT_newton, 5},
    {"Quorvane_home_ties", (DL_FUNC)&Quorvane_home_ties, 12},
    {NULL, NULL, 0}};

void R_init_Quorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
