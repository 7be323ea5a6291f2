// Sparse matrices from R, checked before anything reads them.
#ifndef QUORVANE_INTAKE_H
#define QUORVANE_INTAKE_H

#include "quorvane.h"
#include "contests.h"
#include "plackett_luce.h"
#include "standard_errors.h"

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

// What the standard errors read: the comparison totals N (a square "dgCMatrix"
// of non-negative finite counts, slots checked as for W), the log-strengths
// (one finite value an item), the extra diagonal (none, or one value an item),
// the chosen items (1-based positions) and the solves' settings.
quorvane::ComparisonTotals read_comparison_totals(SEXP N);
arma::vec read_log_strengths(SEXP theta, std::size_t K);
arma::vec read_extra_diagonal(SEXP extra, std::size_t K);
std::vector<std::uint32_t> read_item_positions(SEXP items, std::size_t K);
double read_positive(SEXP value, const char* name);
int read_count(SEXP value, const char* name, int lowest);
// The contests' covariates: a numeric (double) matrix, one column a covariate
// pattern, one row a covariate; its values are checked by the fit.
Rcpp::NumericMatrix read_covariates(SEXP covariates);
// The items' covariates for structured strengths: a numeric matrix of K rows,
// finite except in the rows of items that have their own strength, which are
// NA throughout; `covered` receives which rows are complete.
Rcpp::NumericMatrix read_item_covariates(SEXP Z, std::size_t K, std::vector<char>& covered);
double read_non_negative(SEXP value, const char* name);
// What is asked of a fit's information: list(kind = "variances", relative_error,
// min_probes, max_probes, seed, tolerance), list(kind = "columns", items,
// tolerance) or list(kind = "contrasts", first, second, X, tolerance), items
// as 1-based positions among the K items and X one row a contrast.
quorvane::InformationRequest read_information_request(SEXP information, std::size_t K, int threads);

// The contests and the contest fit's settings from the arguments of the
// contest routines, checked; `data` points into the vectors kept here.
struct ContestArguments {
  Rcpp::IntegerVector first, second, pattern;
  Rcpp::NumericVector first_wins, second_wins, ties;
  Rcpp::NumericMatrix covariates, Z;
  quorvane::ContestData data;
  quorvane::ContestSettings settings;
  quorvane::item_t K = 0;
};
void read_contest_arguments(ContestArguments& out, SEXP first, SEXP second, SEXP pattern, SEXP covariates,
                            SEXP first_wins, SEXP second_wins, SEXP ties, SEXP K, SEXP davidson, SEXP ridge,
                            SEXP ridge_coefficients, SEXP Z, SEXP sigma, SEXP maxit, SEXP epsilon);

// Rankings from R: `item` (integer, 1-based, each ranking's items in order),
// `size` and `ranked` (integer, one a ranking), `weight` (double, one a
// ranking, or NULL) and K, checked.
quorvane::Rankings read_rankings(SEXP item, SEXP size, SEXP ranked, SEXP weight, SEXP K, int threads = 1);

// Rankings position by position for the intake's checks, checked and read in
// place: `ranking` (integer, 1..count, non-decreasing), `item` (integer, 1..K)
// and `place` (integer or double, finite and non-negative) one each a position.
struct RankingPositions {
  const int* ranking = nullptr;
  const int* item = nullptr;
  const int* int_place = nullptr;  // the places, integer or double
  const double* double_place = nullptr;
  std::size_t positions = 0;
  quorvane::item_t K = 0;
  std::size_t count = 0;
};
RankingPositions read_ranking_positions(SEXP ranking, SEXP item, SEXP place, SEXP K, SEXP count, int threads);

// A numeric column, integer or double, read in place.
struct NumericColumn {
  const int* ints = nullptr;
  const double* reals = nullptr;
  std::size_t m = 0;
};
// Any length, NA allowed.
NumericColumn read_numeric_column(SEXP x, const char* name);
// A column of ranking ids: no NA, and at most 2^31 - 1 rows (checked on threads).
using RankingIds = NumericColumn;
RankingIds read_ranking_ids(SEXP id, int threads);

// An element of a named list, refused when it is missing.
SEXP list_element(SEXP list, const char* name);
// A logical flag: TRUE or FALSE.
bool read_flag(SEXP value, const char* name);

#endif
