// Registration of the .Call routines and their wrappers: each converts its arguments,
// calls one native function and converts the result; Rcpp turns exceptions into R
// errors and interrupts.
#include "quorvane.h"
#include "standard_errors.h"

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

// The comparison totals of a fit ("dgCMatrix", symmetric) as compressed columns.
static quorvane::ComparisonTotals as_comparison_totals(SEXP N) {
  Rcpp::S4 N_(N);
  const Rcpp::IntegerVector p = N_.slot("p"), i = N_.slot("i");
  const Rcpp::NumericVector x = N_.slot("x");
  quorvane::ComparisonTotals totals;
  totals.column_start.assign(p.begin(), p.end());
  totals.row.assign(i.begin(), i.end());
  totals.total.assign(x.begin(), x.end());
  return totals;
}

static quorvane::SolveSettings as_solve_settings(SEXP tolerance, SEXP threads) {
  quorvane::SolveSettings settings;
  settings.tolerance = Rcpp::as<double>(tolerance);
  settings.threads = Rcpp::as<int>(threads);
  return settings;
}

SEXP Quorvane_centred_covariance(SEXP N, SEXP theta, SEXP extra_diagonal, SEXP items, SEXP tolerance, SEXP threads) {
  BEGIN_RCPP
  const quorvane::ComparisonTotals N_ = as_comparison_totals(N);
  const arma::vec theta_ = Rcpp::as<arma::vec>(theta);
  const arma::vec extra_ = Rcpp::as<arma::vec>(extra_diagonal);
  const Rcpp::IntegerVector items_r(items);
  std::vector<std::uint32_t> items_;
  for (int item : items_r) items_.push_back(static_cast<std::uint32_t>(item - 1));
  InterruptCheck interrupt;
  int cg_steps = 0;
  arma::mat covariance = quorvane::centred_covariance_columns(N_, theta_, extra_, items_,
                                                             as_solve_settings(tolerance, threads),
                                                             [&](double work) { interrupt.add(work); }, cg_steps);
  return Rcpp::List::create(Rcpp::Named("covariance") = covariance, Rcpp::Named("cg_steps") = cg_steps);
  END_RCPP
}

SEXP Quorvane_centred_variances(SEXP N, SEXP theta, SEXP extra_diagonal, SEXP relative_error, SEXP min_probes,
                                SEXP max_probes, SEXP seed, SEXP tolerance, SEXP threads) {
  BEGIN_RCPP
  const quorvane::ComparisonTotals N_ = as_comparison_totals(N);
  const arma::vec theta_ = Rcpp::as<arma::vec>(theta);
  const arma::vec extra_ = Rcpp::as<arma::vec>(extra_diagonal);
  InterruptCheck interrupt;
  const quorvane::VarianceEstimate estimate = quorvane::estimate_centred_variances(
      N_, theta_, extra_, Rcpp::as<double>(relative_error), Rcpp::as<int>(min_probes), Rcpp::as<int>(max_probes),
      static_cast<std::uint64_t>(Rcpp::as<double>(seed)), as_solve_settings(tolerance, threads),
      [&](double work) { interrupt.add(work); });
  return Rcpp::List::create(Rcpp::Named("variance") = Rcpp::NumericVector(estimate.variance.begin(), estimate.variance.end()),
                            Rcpp::Named("standard_error") = Rcpp::NumericVector(estimate.standard_error.begin(),
                                                                                 estimate.standard_error.end()),
                            Rcpp::Named("probes") = estimate.probes, Rcpp::Named("cg_steps") = estimate.cg_steps);
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"Quorvane_BT_EM", (DL_FUNC)&Quorvane_BT_EM, 5},
    {"Quorvane_btprob_vec", (DL_FUNC)&Quorvane_btprob_vec, 1},
    {"Quorvane_fitted_vec", (DL_FUNC)&Quorvane_fitted_vec, 2},
    {"Quorvane_ILSR", (DL_FUNC)&Quorvane_ILSR, 3},
    {"Quorvane_components", (DL_FUNC)&Quorvane_components, 1},
    {"Quorvane_BT_newton", (DL_FUNC)&Quorvane_BT_newton, 5},
    {"Quorvane_centred_covariance", (DL_FUNC)&Quorvane_centred_covariance, 6},
    {"Quorvane_centred_variances", (DL_FUNC)&Quorvane_centred_variances, 9},
    {NULL, NULL, 0}};

void R_init_Quorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
