// Native API of Quorvane and the helpers its fits share.
#ifndef QUORVANE_H
#define QUORVANE_H

#include <RcppArmadillo.h>

// The routines behind the registered .Call entries.
Rcpp::List BT_EM(Rcpp::S4 W, double a, double b, int maxit, double epsilon);
Rcpp::List ILSR(Rcpp::S4 W, int maxit, double epsilon);
arma::sp_mat btprob_vec(arma::vec pi);
arma::sp_mat fitted_vec(arma::vec pi, arma::sp_mat N);
// Added after the four: strongly connected components of the comparison graph.
arma::uvec strong_components(Rcpp::S4 W);
// Added after those: Newton's method on log-strengths, same arguments and result as BT_EM.
Rcpp::List BT_newton(Rcpp::S4 W, double a, double b, int maxit, double epsilon);

// Intake (intake.cpp).
// The wins matrix W from a "dgCMatrix"-like object: slots checked, stored zeros dropped.
arma::sp_mat read_comparison_matrix(Rcpp::S4 W);
// A count matrix of any sparse class the converter accepts, checked before it is converted.
arma::sp_mat as_count_matrix(SEXP N);

// Pieces of the fits (intake.cpp).
// W without its diagonal; a non-square W is refused as the element-wise mask product would.
arma::sp_mat drop_diagonal(const arma::sp_mat& W);
// Comparison totals N = W + W'.
arma::sp_mat comparison_totals(const arma::sp_mat& W);
// Row sums (wins) and column sums (losses) of W, in storage order.
void wins_and_losses(const arma::sp_mat& W, arma::vec& wins, arma::vec& losses);
// The pair walk over N: e_i = sum_j pi_i N_ij / (pi_i + pi_j), d_i = sum_j N_ij / (pi_i + pi_j).
void expected_wins(const arma::sp_mat& N, const arma::vec& pi, arma::vec& e, arma::vec& d);
// True when no |observed_i / expected_i - 1| exceeds epsilon (NaN passes).
bool change_test(const arma::vec& observed, const arma::vec& expected, double epsilon);
// Loop control after iteration k: false when the fit ends; otherwise advances k and
// checks for a user interrupt before every tenth iteration.
bool next_iteration(int& k, int maxit, bool converged);
// |v| of the eigenvector of M for the eigenvalue of largest magnitude; false (with the
// solver's warning printed) when the solve fails, leaving pi untouched.
bool leading_eigenvector(const arma::sp_mat& M, arma::vec& pi);

// Component of each item (1, 2, ...) for a wins matrix without its diagonal
// (components.cpp).
arma::uvec component_labels(const arma::sp_mat& W);

// Counts work done between checks for a user interrupt, so that loops of any
// size check about every few milliseconds of work rather than every pass.
class InterruptCheck {
 public:
  void add(double work) {
    done_ += work;
    if (done_ >= every_) {
      done_ = 0;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  static constexpr double every_ = 4e6;  // pair visits, a few milliseconds
  double done_ = 0;
};

#endif
