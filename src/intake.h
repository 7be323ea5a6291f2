// Sparse matrices from R, checked before anything reads them.
#ifndef QUORVANE_INTAKE_H
#define QUORVANE_INTAKE_H

#include <RcppArmadillo.h>

// The wins matrix W from a "dgCMatrix"-like object: slots checked, stored zeros dropped.
arma::sp_mat read_comparison_matrix(Rcpp::S4 W);
// A count matrix of any sparse class the converter accepts, checked before it is converted.
arma::sp_mat as_count_matrix(SEXP N);

#endif
