// Sparse matrices from R, checked before anything reads them.
#ifndef QUORVANE_INTAKE_H
#define QUORVANE_INTAKE_H

#include "quorvane.h"

#include <vector>

// The wins matrix W from a "dgCMatrix"-like object: slots checked, stored zeros dropped.
arma::sp_mat read_comparison_matrix(Rcpp::S4 W);
// W's compressed columns for the fits that only read them: R's own arrays when
// they hold 32-bit indices and doubles without stored zeros, else a checked copy
// kept in `copy`. Checked and refused exactly as read_comparison_matrix does.
struct WinsCopy {
  std::vector<int> col_start, row;
  std::vector<double> value;
};
quorvane::WinsColumns read_wins_columns(Rcpp::S4 W, WinsCopy& copy);
// A count matrix of any sparse class the converter accepts, checked before it is converted.
arma::sp_mat as_count_matrix(SEXP N);

#endif
