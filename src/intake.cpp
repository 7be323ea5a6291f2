// Reading sparse matrices from R safely.
#include "intake.h"

#include <cstring>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Raises the failure as an R error reading "where: what"; the false keeps the R call out of the
// message. It does not return, so code after a refusing test can rely on the tested condition
// without an else.
[[noreturn]] void refuse(const std::string& where, const std::string& what) {
  throw Rcpp::exception((where + ": " + what).c_str(), false);
}

std::string slot_name(const char* name) { return std::string("slot \"") + name + "\""; }

// Takes a double so that int, R_xlen_t and size_t lengths can all be printed by one function.
// Fifteen significant digits keep a large count such as 4294967295 in plain digits, where the
// default %g would round it to an exponent form. The NaN test comes first because R's NA_real_ is
// a NaN.
std::string count(double v) {
  if (std::isnan(v)) return "NA";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// "Dim" as two non-negative counts.
void read_dim(Rcpp::S4& obj, double& n_rows, double& n_cols) {
  // Rcpp coerces a "Dim" held as doubles to integers here. The length is tested before the
  // elements are read.
  Rcpp::IntegerVector dim = obj.slot("Dim");
  if (dim.size() != 2 || dim[0] == NA_INTEGER || dim[1] == NA_INTEGER || dim[0] < 0 || dim[1] < 0)
    refuse(slot_name("Dim"), "must hold two non-negative counts (rows, columns)");
  // Handed back as doubles so that callers can form n_cols + 1 for the largest int, 2147483647,
  // without overflow.
  n_rows = dim[0];
  n_cols = dim[1];
}

// An index slot as stored: integer storage is read in place, anything else is
// coerced to double the way the sparse-matrix converters coerce it.
struct IndexSlot {
  // Keeps the R vector protected for as long as the struct lives. That matters most for a coerced
  // vector, which nothing else refers to while reals points into it.
  Rcpp::RObject value;
  const int* ints = nullptr;
  const double* reals = nullptr;
  R_xlen_t size = 0;
  double operator[](R_xlen_t k) const {
    // An integer NA is stored as an ordinary negative int, so it is turned into a NaN here. Both
    // storage types then present a missing index in the same form to the isnan tests of
    // check_compressed.
    if (ints) return ints[k] == NA_INTEGER ? NA_REAL : ints[k];
    return reals[k];
  }
};

// Just one of ints and reals is set, and operator[] picks the storage by whether ints is null. The
// size is taken from the vector finally held, so it fits whichever pointer is in use.
IndexSlot index_slot(Rcpp::S4& obj, const char* name) {
  IndexSlot s;
  SEXP v = obj.slot(name);
  if (TYPEOF(v) == INTSXP) {
    s.value = v;
    s.ints = INTEGER(v);
  } else {
    // Allocates a new vector unless v is already double. Assigning d to s.value carries the
    // protection past the end of this block, where d itself goes away.
    Rcpp::NumericVector d(v);
    s.value = d;
    s.reals = REAL(d);
  }
  s.size = Rf_xlength(s.value);
  return s;
}

// Compressed-column structure: pointers from 0 to nnz without decreasing, and within
// each column row indices strictly increasing and below n_rows. `major` names the
// compressed dimension ("column" or "row") for the messages.
template <class Index, class Pointer>
void check_compressed(const Index& idx, const char* idx_slot, const Pointer& ptr, const char* ptr_slot,
                      R_xlen_t n_major, double n_minor, R_xlen_t nnz, const char* major,
                      const char* minor) {
  // Callers must already have compared the lengths: ptr needs n_major + 1 elements and idx needs
  // nnz, since neither is tested here and both are indexed on that basis. The template accepts an
  // Rcpp vector or an IndexSlot. An NA in an integer vector arrives as a large negative number and
  // fails the same tests as any negative value.
  const std::string ps = slot_name(ptr_slot), is = slot_name(idx_slot);
  // Written as a negated equality so that a NaN pointer is refused too.
  if (!(ptr[0] == 0)) refuse(ps, "pointers must start at 0, not " + count(ptr[0]));
  // All pointers are checked before any index is read, because the second loop uses them as bounds
  // into idx. With pointers 0, 2, 1 the second column has lo = 2 and hi = 1 and is refused as
  // decreasing "2 then 1".
  for (R_xlen_t c = 0; c < n_major; ++c) {
    const double lo = ptr[c], hi = ptr[c + 1];
    if (std::isnan(hi) || hi < lo)
      refuse(ps, "pointers decrease at " + std::string(major) + " " + count(c + 1) + " (" + count(lo) +
                     " then " + count(hi) + ")");
    if (hi > nnz) refuse(ps, "pointer " + count(hi) + " exceeds the number of entries " + count(nnz));
  }
  // Pointers that stop short of nnz would leave trailing entries that belong to no column, so the
  // last one has to match exactly.
  if (ptr[n_major] != nnz)
    refuse(ps, "last pointer is " + count(ptr[n_major]) + " but there are " + count(nnz) + " entries");

  // Starting previous at -1 admits index 0 as the first of a column, and the strict comparison
  // rules out duplicates as well as disorder. Indices are compared after truncation because they
  // are later cast to whole numbers: 2 followed by 2.7 would both become row 2, so the pair is
  // refused.
  for (R_xlen_t c = 0; c < n_major; ++c) {
    double previous = -1;
    for (R_xlen_t k = (R_xlen_t)ptr[c]; k < (R_xlen_t)ptr[c + 1]; ++k) {
      const double i = idx[k];
      if (std::isnan(i) || i < 0)
        refuse(is, std::string(minor) + " index " + count(i) + " of entry " + count(k + 1) +
                       " is negative or missing");
      // With 3 rows, an index of 2.5 passes because it truncates to 2, while 3 is refused.
      if (std::trunc(i) >= n_minor)
        refuse(is, std::string(minor) + " index " + count(i) + " of entry " + count(k + 1) +
                       " is not below the " + minor + " count " + count(n_minor));
      if (std::trunc(i) <= previous)
        refuse(is, std::string(minor) + " indices do not increase within " + major + " " + count(c + 1));
      previous = std::trunc(i);
    }
  }
}

// Triplet indices: finite, within [base, base + extent).
template <class Vec>
void check_triplet_index(const Vec& idx, const std::string& where, double base, double extent,
                         const char* what) {
  // Only the range is checked, so triplets may come in any order and may repeat a position. The
  // negated comparisons refuse NaN and infinity along with ordinary outliers. With base 1 and
  // extent 3, 3.9 passes as 3 and 4 is refused; with extent 0 no entry can pass.
  for (R_xlen_t k = 0; k < idx.size(); ++k) {
    const double v = idx[k];
    if (!(v >= base) || !(std::trunc(v) < base + extent))
      refuse(where, std::string(what) + " index " + count(v) + " of entry " + count(k + 1) +
                        " is outside " + count(base) + ".." + count(base + extent - 1));
  }
}

// Works on a list whose i and j count from 1, unlike the S4 triplet slots, which count from 0.
// Lengths are compared before ranges so that a mismatch is reported as such.
void check_triplet_list(SEXP N) {
  Rcpp::List li(N);
  Rcpp::CharacterVector names = li.names();
  auto has = [&](const char* n) {
    for (R_xlen_t k = 0; k < names.size(); ++k)
      if (names[k] == n) return true;
    return false;
  };
  // A list without all five elements is left to the conversion that follows in as_count_matrix.
  if (!has("i") || !has("j") || !has("v") || !has("nrow") || !has("ncol")) return;
  double dims[2];
  const char* dim_names[2] = {"nrow", "ncol"};
  for (int d = 0; d < 2; ++d) {
    Rcpp::NumericVector e(static_cast<SEXP>(li[dim_names[d]]));
    // The upper limit is 2^32 - 1, the largest unsigned 32-bit value. A NaN fails the >= 0 test,
    // and a fractional size that passes is cut down below, so 3.7 rows count as 3 in the range
    // checks.
    if (e.size() != 1 || !(e[0] >= 0) || !std::isfinite(e[0]) || e[0] > 4294967295.0)
      refuse(std::string("element \"") + dim_names[d] + "\"", "must be one non-negative count");
    dims[d] = std::trunc(e[0]);
  }
  Rcpp::NumericVector i(static_cast<SEXP>(li["i"])), j(static_cast<SEXP>(li["j"]));
  // Only the length of v is needed, so the values are neither coerced nor inspected.
  const R_xlen_t nv = Rf_xlength(li["v"]);
  if (i.size() != nv || j.size() != nv)
    refuse("simple_triplet_matrix", "elements \"i\", \"j\" and \"v\" differ in length (" + count(i.size()) +
                                        ", " + count(j.size()) + ", " + count(nv) + ")");
  check_triplet_index(i, "element \"i\"", 1, dims[0], "row");
  check_triplet_index(j, "element \"j\"", 1, dims[1], "column");
}

bool has_slot(Rcpp::S4& obj, const char* name) { return R_has_slot(obj, Rf_install(name)); }

// The checks that make the sparse-matrix converter's copies stay inside its arrays;
// what they skip (a missing slot, an unsupported class) the converter reports itself.
void check_sparse_object(Rcpp::S4 obj) {
  // The position in this table is the family number tested by the branches below: 0 to 2
  // compressed columns, 3 to 5 triplets, 6 to 8 compressed rows, 9 and 10 index matrices, 11
  // diagonal. Adding or moving a class means adjusting those bounds and the 12 in the loop.
  static const char* const classes[] = {"dgCMatrix", "dtCMatrix", "dsCMatrix", "dgTMatrix",
                                        "dtTMatrix", "dsTMatrix", "dgRMatrix", "dtRMatrix",
                                        "dsRMatrix", "indMatrix", "pMatrix",   "ddiMatrix"};
  const std::string type = Rcpp::as<std::string>(obj.attr("class"));
  int family = -1;
  for (int c = 0; c < 12 && family < 0; ++c)
    if (type == classes[c] || obj.is(classes[c])) family = c;
  if (family < 0 || !has_slot(obj, "Dim")) return;
  double n_rows, n_cols;
  read_dim(obj, n_rows, n_cols);
  auto nnz_of = [&](const char* s) { return Rf_xlength(obj.slot(s)); };

  if (family <= 2) {  // compressed columns
    // Symmetric and triangular classes share this layout, so the checks apply to the entries as
    // stored, without regard to which triangle they lie in.
    if (!has_slot(obj, "i") || !has_slot(obj, "p") || !has_slot(obj, "x")) return;
    Rcpp::IntegerVector i = obj.slot("i"), p = obj.slot("p");
    const R_xlen_t nnz = nnz_of("x");
    if (i.size() != nnz)
      refuse(slot_name("i"), "has " + count(i.size()) + " row indices for " + count(nnz) + " values");
    // Has to precede check_compressed, which reads p up to position n_cols. The comparison is made
    // in double, so the + 1 cannot overflow.
    if (p.size() != n_cols + 1)
      refuse(slot_name("p"), "has " + count(p.size()) + " column pointers; a matrix of " + count(n_cols) +
                                 " columns needs " + count(n_cols + 1));
    check_compressed(i, "i", p, "p", (R_xlen_t)n_cols, n_rows, nnz, "column", "row");
  } else if (family <= 5) {  // triplets
    if (!has_slot(obj, "i") || !has_slot(obj, "j") || !has_slot(obj, "x")) return;
    // Coercion to double turns an integer NA into a NaN, which check_triplet_index refuses through
    // its negated comparison.
    Rcpp::NumericVector i = obj.slot("i"), j = obj.slot("j");
    const R_xlen_t nnz = nnz_of("x");
    if (i.size() != nnz || j.size() != nnz)
      refuse(slot_name("x"), "slots \"i\", \"j\" and \"x\" differ in length (" + count(i.size()) + ", " +
                                 count(j.size()) + ", " + count(nnz) + ")");
    check_triplet_index(i, slot_name("i"), 0, n_rows, "row");
    check_triplet_index(j, slot_name("j"), 0, n_cols, "column");
  } else if (family <= 8) {  // compressed rows
    // The mirror image of the first branch: p runs over the rows and j holds columns, so n_rows
    // fixes the number of pointers and n_cols bounds the indices.
    if (!has_slot(obj, "j") || !has_slot(obj, "p") || !has_slot(obj, "x")) return;
    Rcpp::IntegerVector j = obj.slot("j"), p = obj.slot("p");
    const R_xlen_t nnz = nnz_of("x");
    if (j.size() != nnz)
      refuse(slot_name("j"), "has " + count(j.size()) + " column indices for " + count(nnz) + " values");
    if (p.size() != n_rows + 1)
      refuse(slot_name("p"), "has " + count(p.size()) + " row pointers; a matrix of " + count(n_rows) +
                                 " rows needs " + count(n_rows + 1));
    check_compressed(j, "j", p, "p", (R_xlen_t)n_rows, n_cols, nnz, "row", "column");
  } else if (family <= 10) {  // index and permutation matrices
    if (!has_slot(obj, "perm")) return;
    Rcpp::IntegerVector perm = obj.slot("perm");
    const double expected = family == 9 ? n_rows : n_cols;
    if (perm.size() != expected)
      refuse(slot_name("perm"), "has " + count(perm.size()) + " elements for " + count(expected) +
                                    (family == 9 ? " rows" : " columns"));
    // perm counts columns from 1, hence the base of 1 where the i and j slots use 0.
    check_triplet_index(perm, slot_name("perm"), 1, n_cols, "column");
    if (family == 10) {
      std::vector<bool> seen(perm.size() + 1, false);
      for (R_xlen_t k = 0; k < perm.size(); ++k) {
        if (n_rows != n_cols || seen[perm[k]]) refuse(slot_name("perm"), "is not a permutation");
        seen[perm[k]] = true;
      }
    }
  } else {  // diagonal
    if (n_rows != n_cols) refuse(slot_name("Dim"), "a diagonal matrix must be square");
    if (!has_slot(obj, "diag") || !has_slot(obj, "x")) return;
    Rcpp::CharacterVector diag = obj.slot("diag");
    // "U" marks a unit diagonal, whose ones are implied and not stored in x, so the length test
    // below does not apply to it.
    if (diag.size() == 1 && diag[0] == "U") return;
    if (nnz_of("x") != n_cols)
      refuse(slot_name("x"), "has " + count(nnz_of("x")) + " diagonal values for " + count(n_cols) + " columns");
  }
}

}  // namespace

// Builds the Armadillo matrix by hand in two passes, one to count the entries to keep and one to
// copy them. The slot lengths and the compressed structure are verified first, because both the
// reads and the writes below depend on them.
arma::sp_mat read_comparison_matrix(Rcpp::S4 obj) {
  double n_rows, n_cols;
  read_dim(obj, n_rows, n_cols);
  IndexSlot i = index_slot(obj, "i");
  IndexSlot p = index_slot(obj, "p");
  Rcpp::NumericVector x = obj.slot("x");
  const R_xlen_t nnz = x.size();
  // arma_stop_logic_error throws, so the two length tests guard the call to check_compressed just
  // as refuse would.
  if (i.size != nnz) arma::arma_stop_logic_error("SpMat::SpMat(): number of row indices is not equal to number of values");
  if (p.size != n_cols + 1)
    arma::arma_stop_logic_error("SpMat::SpMat(): number of column pointers is not equal to n_cols+1");
  check_compressed(i, "i", p, "p", (R_xlen_t)n_cols, n_rows, nnz, "column", "row");

  // Copy the entries, dropping stored zeros (NaN compares unequal and stays).
  arma::uword kept = 0;
  // This test must agree with the one that skips entries in the copy loop: kept sizes the arrays,
  // and a value counted differently there would leave a gap or write past the end.
  for (R_xlen_t k = 0; k < nnz; ++k) kept += (x[k] != 0);
  arma::sp_mat W((arma::uword)n_rows, (arma::uword)n_cols);
  // Sizes values and row_indices for the kept entries; the pointers fetched below have to be taken
  // after it, since it may replace the arrays.
  W.mem_resize(kept);
  double* values = arma::access::rwp(W.values);
  arma::uword* rows = arma::access::rwp(W.row_indices);
  arma::uword* col_ptrs = arma::access::rwp(W.col_ptrs);
  arma::uword out = 0;
  for (arma::uword c = 0; c < (arma::uword)n_cols; ++c) {
    // The start of a column is the number of entries kept so far, not the pointer from R. With p =
    // 0, 2, 3 and x = 5, 0, 7 the zero is passed over and the new pointers become 0, 1, 2 for the
    // values 5, 7.
    col_ptrs[c] = out;
    for (R_xlen_t k = (R_xlen_t)p[c]; k < (R_xlen_t)p[c + 1]; ++k) {
      if (x[k] == 0) continue;
      values[out] = x[k];
      rows[out] = (arma::uword)i[k];
      ++out;
    }
  }
  // Closes the last column, and is the only pointer written for a matrix without columns.
  col_ptrs[(arma::uword)n_cols] = out;
  return W;
}

// Returns a view, not an owner. Its pointers lead either into the slots of obj or into copy, so
// whichever is in use must outlive the result and stay unchanged. The in-place route avoids
// duplicating the matrix and is open only when the slots have the needed types and hold no zero.
quorvane::WinsColumns read_wins_columns(Rcpp::S4 obj, WinsCopy& copy) {
  quorvane::WinsColumns W;
  // An absent slot is reported as NILSXP, which matches none of the wanted types and so sends the
  // object down the copying route.
  const auto slot_type = [&](const char* name) {
    return has_slot(obj, name) ? TYPEOF(R_do_slot(obj, Rf_install(name))) : NILSXP;
  };
  bool in_place = has_slot(obj, "Dim") && slot_type("i") == INTSXP && slot_type("p") == INTSXP &&
                  slot_type("x") == REALSXP;
  if (in_place) {
    SEXP i = obj.slot("i"), p = obj.slot("p"), x = obj.slot("x");
    double n_rows, n_cols;
    read_dim(obj, n_rows, n_cols);
    // Both slots are known to be integer here, so index_slot reads them without coercion, and what
    // is checked is the same memory that W will point to.
    IndexSlot rows = index_slot(obj, "i"), cols = index_slot(obj, "p");
    const R_xlen_t nnz = Rf_xlength(x);
    if (rows.size != nnz)
      arma::arma_stop_logic_error("SpMat::SpMat(): number of row indices is not equal to number of values");
    if (cols.size != n_cols + 1)
      arma::arma_stop_logic_error("SpMat::SpMat(): number of column pointers is not equal to n_cols+1");
    check_compressed(rows, "i", cols, "p", (R_xlen_t)n_cols, n_rows, nnz, "column", "row");
    const double* values = REAL(x);
    // A single stored zero clears in_place and ends the scan, after which control falls through to
    // the copy, where zeros are dropped. A NaN differs from 0 and does not prevent reading in
    // place.
    for (R_xlen_t k = 0; k < nnz && in_place; ++k) in_place = values[k] != 0;
    if (in_place) {
      W.n_rows = std::size_t(n_rows);
      W.n_cols = std::size_t(n_cols);
      W.col_start = INTEGER(p);
      W.row = INTEGER(i);
      W.value = values;
      return W;
    }
  }
  // Other storage types, or stored zeros: the checked copy, in 32-bit indices.
  const arma::sp_mat M = read_comparison_matrix(obj);
  // M is local and disappears on return, so its arrays are moved into the caller's vectors. The
  // pointers in W are taken only after all three assignments, because assign may reallocate.
  copy.col_start.assign(M.col_ptrs, M.col_ptrs + M.n_cols + 1);
  copy.row.assign(M.row_indices, M.row_indices + M.n_nonzero);
  copy.value.assign(M.values, M.values + M.n_nonzero);
  W.n_rows = M.n_rows;
  W.n_cols = M.n_cols;
  W.col_start = copy.col_start.data();
  W.row = copy.row.data();
  W.value = copy.value.data();
  return W;
}

// The structural checks come before the conversion, which is where the indices get used. An object
// that is neither a simple_triplet_matrix nor S4 goes straight to the conversion.
arma::sp_mat as_count_matrix(SEXP N) {
  if (Rf_inherits(N, "simple_triplet_matrix"))
    check_triplet_list(N);
  else if (Rf_isS4(N))
    check_sparse_object(Rcpp::S4(N));
  return Rcpp::as<arma::sp_mat>(N);
}

// Differs from read_comparison_matrix in that stored zeros are kept, the matrix must be square and
// not empty, and each value must be finite and non-negative.
quorvane::ComparisonTotals read_comparison_totals(SEXP N) {
  if (!Rf_isS4(N)) refuse("N", "the comparison totals must be a \"dgCMatrix\"");
  Rcpp::S4 obj(N);
  double n_rows, n_cols;
  read_dim(obj, n_rows, n_cols);
  if (n_rows != n_cols)
    refuse(slot_name("Dim"), "the comparison totals must be square, not " + count(n_rows) + " x " + count(n_cols));
  if (n_rows == 0 || n_rows > std::numeric_limits<std::uint32_t>::max())
    refuse(slot_name("Dim"), "the comparison totals need from 1 to 2^32 - 1 items");
  IndexSlot i = index_slot(obj, "i");
  IndexSlot p = index_slot(obj, "p");
  Rcpp::NumericVector x = obj.slot("x");
  const R_xlen_t nnz = x.size();
  if (i.size != nnz) refuse(slot_name("i"), "has " + count(i.size) + " row indices for " + count(nnz) + " values");
  if (p.size != n_cols + 1)
    refuse(slot_name("p"), "has " + count(p.size) + " column pointers for " + count(n_cols) + " columns");
  check_compressed(i, "i", p, "p", (R_xlen_t)n_cols, n_rows, nnz, "column", "row");
  // one copy, in the layout the information is built from
  quorvane::ComparisonTotals out;
  // One more start than there are columns, so the entries of column c are those from
  // column_start[c] up to column_start[c + 1]; the loop therefore includes n_cols itself.
  out.column_start.resize(std::size_t(n_cols) + 1);
  for (R_xlen_t c = 0; c <= (R_xlen_t)n_cols; ++c) out.column_start[c] = std::size_t(p[c]);
  out.row.resize(nnz);
  out.total.resize(nnz);
  for (R_xlen_t k = 0; k < nnz; ++k) {
    // Values are tested as they are copied. The first bad one, NaN included, throws and the partly
    // filled result is discarded.
    if (!(x[k] >= 0) || !std::isfinite(x[k]))
      refuse(slot_name("x"), "comparison totals must be non-negative and finite; entry " + count(k + 1) + " is " +
                                 count(x[k]));
    out.row[k] = std::uint32_t(i[k]);
    out.total[k] = x[k];
  }
  return out;
}

// Integer input is accepted and converted. An integer NA becomes a NaN on the way, so the
// finiteness test after the conversion covers both types.
arma::vec read_log_strengths(SEXP theta, std::size_t K) {
  if (!Rf_isReal(theta) && !Rf_isInteger(theta)) refuse("theta", "the log-strengths must be numeric");
  const arma::vec out = Rcpp::as<arma::vec>(theta);
  if (out.n_elem != K)
    refuse("theta", "one log-strength an item is needed: " + count(out.n_elem) + " for " + count(K) + " items");
  if (!out.is_finite()) refuse("theta", "the log-strengths must be finite");
  return out;
}

arma::vec read_extra_diagonal(SEXP extra, std::size_t K) {
  if (!Rf_isReal(extra) && !Rf_isInteger(extra)) refuse("extra diagonal", "must be numeric");
  const arma::vec out = Rcpp::as<arma::vec>(extra);
  // An empty vector is a valid way of passing no extra diagonal, and it is returned empty, not
  // filled with zeros.
  if (out.n_elem != 0 && out.n_elem != K)
    refuse("extra diagonal", "needs no value or one an item: " + count(out.n_elem) + " for " + count(K) + " items");
  if (!out.is_finite() || arma::any(out < 0)) refuse("extra diagonal", "must be non-negative and finite");
  return out;
}

// Turns R's positions from 1 into positions from 0, keeping order and repeats: with K = 5, the
// input 5, 1, 5 gives 4, 0, 4, while 0 and 6 are refused.
std::vector<std::uint32_t> read_item_positions(SEXP items, std::size_t K) {
  if (!Rf_isInteger(items)) refuse("items", "item positions must be integers");
  const Rcpp::IntegerVector positions(items);
  std::vector<std::uint32_t> out;
  out.reserve(positions.size());
  for (R_xlen_t k = 0; k < positions.size(); ++k) {
    const int item = positions[k];
    // item < 1 is tested before the cast to size_t, since a negative value would wrap to a huge
    // one there.
    if (item == NA_INTEGER || item < 1 || std::size_t(item) > K)
      refuse("items", "position " + count(item == NA_INTEGER ? NA_REAL : item) + " is not an item from 1 to " +
                          count(K));
    out.push_back(std::uint32_t(item - 1));
  }
  return out;
}

// Integers and logicals count as numeric here as well. An NA among them becomes NaN in the
// conversion and fails v > 0, as does a double NaN.
double read_positive(SEXP value, const char* name) {
  if (!Rf_isNumeric(value) || Rf_xlength(value) != 1) refuse(name, "must be one number");
  const double v = Rcpp::as<double>(value);
  if (!(v > 0) || !std::isfinite(v)) refuse(name, "must be positive and finite");
  return v;
}

// Read as a double so that the range can be tested before the cast: converting an out-of-range
// double to int is undefined. A value such as 3.5 is refused because it differs from its floor, 3.
int read_count(SEXP value, const char* name, int lowest) {
  if (!Rf_isNumeric(value) || Rf_xlength(value) != 1) refuse(name, "must be one whole number");
  const double v = Rcpp::as<double>(value);
  if (!(v >= lowest) || v > std::numeric_limits<int>::max() || v != std::floor(v))
    refuse(name, "must be a whole number of at least " + count(lowest));
  return int(v);
}

// Insists on double storage, so the returned matrix wraps the caller's memory without a coerced
// copy; an integer matrix is refused.
Rcpp::NumericMatrix read_covariates(SEXP covariates) {
  if (TYPEOF(covariates) != REALSXP || !Rf_isMatrix(covariates))
    throw std::invalid_argument("covariates: a numeric matrix is needed, one row a pattern and one column a covariate");
  return Rcpp::NumericMatrix(covariates);
}

// Sets covered[i] to 1 for an item whose row of Z is filled in and to 0 for one whose row is NA
// throughout. With two columns, the row (NA, NA) gives 0, (0.5, 2) gives 1, and (0.5, NA) throws.
Rcpp::NumericMatrix read_item_covariates(SEXP Z, std::size_t K, std::vector<char>& covered) {
  if (TYPEOF(Z) != REALSXP || !Rf_isMatrix(Z) || std::size_t(Rf_nrows(Z)) != K)
    throw std::invalid_argument("Z: a numeric matrix with one row an item is needed");
  Rcpp::NumericMatrix M(Z);
  const std::size_t r = std::size_t(M.ncol());
  covered.assign(K, 1);
  for (std::size_t i = 0; i < K; ++i) {
    std::size_t missing = 0;
    for (std::size_t a = 0; a < r; ++a) {
      // R stores matrices by column, so the entry of item i in column a lies at a * K + i.
      const double v = M[a * K + i];
      if (std::isnan(v)) ++missing;
      else if (!std::isfinite(v)) throw std::invalid_argument("Z: item covariates must be finite or NA");
    }
    // The r > 0 condition matters when Z has no columns: missing and r are then both 0, and
    // without it every item would be marked as not covered.
    if (missing == r && r > 0) covered[i] = 0;
    else if (missing > 0) throw std::invalid_argument("Z: a row is NA throughout (an item with its own strength) or not at all");
  }
  return M;
}

double read_non_negative(SEXP value, const char* name) {
  // The type and length tests must stay in front, because REAL(value)[0] may be read only from a
  // double vector that has an element.
  if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1 || !(REAL(value)[0] >= 0) || !std::isfinite(REAL(value)[0]))
    throw std::invalid_argument(std::string(name) + ": a single non-negative finite number is needed");
  return REAL(value)[0];
}

// Reads the elements common to all kinds first, then only those of the chosen kind, so a list for
// "columns" need not carry probes or contrasts. An element that is needed but absent is refused by
// name through field.
quorvane::InformationRequest read_information_request(SEXP information, std::size_t K, int threads) {
  if (!Rf_isNewList(information)) refuse("information", "must be a list");
  const Rcpp::List request_list(information);
  const auto field = [&](const char* name) -> SEXP {
    if (!request_list.containsElementNamed(name)) refuse("information", std::string("has no element ") + name);
    return request_list[name];
  };
  quorvane::InformationRequest request;
  const SEXP kind = field("kind");
  if (!Rf_isString(kind) || Rf_xlength(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING)
    refuse("information$kind", "must be one of \"variances\", \"columns\", \"contrasts\"");
  const std::string kind_name = CHAR(STRING_ELT(kind, 0));
  request.settings.tolerance = read_positive(field("tolerance"), "information$tolerance");
  request.settings.threads = threads;
  if (kind_name == "variances") {
    request.kind = quorvane::InformationRequest::Kind::variances;
    request.relative_error = read_positive(field("relative_error"), "information$relative_error");
    request.min_probes = read_count(field("min_probes"), "information$min_probes", 1);
    request.max_probes = read_count(field("max_probes"), "information$max_probes", 1);
    // The lower bound of 0 keeps the conversion to an unsigned seed from wrapping.
    request.seed = std::uint64_t(read_count(field("seed"), "information$seed", 0));
  } else if (kind_name == "columns") {
    request.kind = quorvane::InformationRequest::Kind::columns;
    request.items = read_item_positions(field("items"), K);
  } else if (kind_name == "contrasts") {
    request.kind = quorvane::InformationRequest::Kind::contrasts;
    // The two vectors are paired by position, contrast k taking first[k] and second[k], which is
    // why their lengths must agree.
    request.first = read_item_positions(field("first"), K);
    request.second = read_item_positions(field("second"), K);
    if (request.first.size() != request.second.size())
      refuse("information", "first and second must have the same length");
    const SEXP X = field("X");
    if (!Rf_isMatrix(X) || !Rf_isReal(X)) refuse("information$X", "must be a numeric (double) matrix");
    const Rcpp::NumericMatrix Xm(X);
    // An X without columns is accepted whatever its row count, so contrasts can be requested
    // without covariates.
    if (Xm.ncol() > 0 && std::size_t(Xm.nrow()) != request.first.size())
      refuse("information$X", "must have one row a contrast");
    for (R_xlen_t k = 0; k < Xm.size(); ++k)
      if (!std::isfinite(Xm[k])) refuse("information$X", "must be finite");
    request.X = arma::mat(Xm.nrow(), Xm.ncol());
    // Both sides store their elements by column, so a straight copy keeps each in its place.
    std::copy(Xm.begin(), Xm.end(), request.X.begin());
  } else {
    refuse("information$kind", "must be one of \"variances\", \"columns\", \"contrasts\"");
  }
  return request;
}

void read_contest_arguments(ContestArguments& out, SEXP first, SEXP second, SEXP pattern, SEXP covariates,
                            SEXP first_wins, SEXP second_wins, SEXP ties, SEXP K, SEXP davidson, SEXP ridge,
                            SEXP ridge_coefficients, SEXP Z, SEXP sigma, SEXP maxit, SEXP epsilon) {
  // read in place when R already holds them as integers and doubles
  out.first = Rcpp::IntegerVector(first);
  out.second = Rcpp::IntegerVector(second);
  out.pattern = Rcpp::IntegerVector(pattern);
  out.first_wins = Rcpp::NumericVector(first_wins);
  out.second_wins = Rcpp::NumericVector(second_wins);
  out.ties = Rcpp::NumericVector(ties);
  out.covariates = read_covariates(covariates);
  const R_xlen_t count = out.first.size();
  if (out.second.size() != count || out.pattern.size() != count || out.first_wins.size() != count ||
      out.second_wins.size() != count || out.ties.size() != count)
    throw std::invalid_argument("the contest vectors differ in length");
  // The pointers set below lead into the R vectors held by out, which also keep any coerced copies
  // alive. out therefore has to outlive each use of out.data, and replacing one of its vectors
  // would leave the matching pointer stale.
  quorvane::ContestData& contests = out.data;
  contests.count = std::size_t(count);
  contests.first = out.first.begin();
  contests.second = out.second.begin();
  contests.pattern = out.pattern.begin();
  contests.first_wins = out.first_wins.begin();
  contests.second_wins = out.second_wins.begin();
  contests.ties = out.ties.begin();
  contests.covariates = out.covariates.begin();
  contests.q = std::size_t(out.covariates.ncol());
  contests.P = std::size_t(out.covariates.nrow());
  quorvane::ContestSettings& settings = out.settings;
  settings.davidson = Rcpp::as<bool>(davidson);
  settings.maxit = Rcpp::as<int>(maxit);
  settings.epsilon = Rcpp::as<double>(epsilon);
  // K is taken as a double so that NaN, fractions and values beyond int are refused before the
  // conversion to item_t.
  const double items = Rcpp::as<double>(K);
  if (!(items >= 0 && items <= std::numeric_limits<int>::max() && items == std::floor(items)))
    throw std::invalid_argument("K: the number of items must be a whole number from 0 to 2^31 - 1");
  out.K = quorvane::item_t(items);
  settings.ridge = read_non_negative(ridge, "ridge");
  settings.ridge_coefficients = Rcpp::as<bool>(ridge_coefficients);
  // structured strengths: Z with one row an item, NA in the rows of items that have their own strength
  if (!Rf_isNull(Z)) {
    // Done only when Z is given; with a NULL Z the structured-strength settings keep the values
    // they came with. settings.Z points into out.Z, so it shares the lifetime of the other views.
    out.Z = read_item_covariates(Z, std::size_t(items), settings.covered);
    settings.Z = out.Z.begin();
    settings.r = std::size_t(out.Z.ncol());
    // One argument selects among three cases. NA gives estimate true and residual true, since NaN
    // != 0 holds. 0 gives both false and leaves variance.sigma untouched. A value such as 0.5
    // gives estimate false, residual true and variance.sigma 0.5.
    const double s = Rcpp::as<double>(sigma);
    settings.variance.estimate = std::isnan(s);
    settings.residual = s != 0;
    if (!settings.variance.estimate && !(s >= 0 && std::isfinite(s)))
      throw std::invalid_argument("sigma: a non-negative finite number (0: no residual), or NA to estimate it");
    if (!settings.variance.estimate && s > 0) settings.variance.sigma = s;
    // sigma's score to BTm's 1e-6 at the default epsilon, tighter with it
    settings.variance.tolerance = std::min(1e-6, 100 * settings.epsilon);
  }
}

// Returns the first element with the given name. The result is still owned by the list, so it
// stays valid only while the list is protected. A list without names has no match and ends in the
// throw.
SEXP list_element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) throw std::invalid_argument("a named list is needed");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP)
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
      if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  throw std::invalid_argument(std::string("the list has no element \"") + name + "\"");
}

// NA has to be refused explicitly: it is stored as a nonzero int and would otherwise read as true.
bool read_flag(SEXP value, const char* name) {
  if (TYPEOF(value) != LGLSXP || Rf_xlength(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
    throw std::invalid_argument(std::string(name) + ": TRUE or FALSE is needed");
  return LOGICAL(value)[0] != 0;
}

quorvane::Rankings read_rankings(SEXP item, SEXP size, SEXP ranked, SEXP weight, SEXP K, int threads) {
  if (TYPEOF(item) != INTSXP) refuse("item", "must be an integer vector");
  if (TYPEOF(size) != INTSXP) refuse("size", "must be an integer vector");
  if (TYPEOF(ranked) != INTSXP || Rf_xlength(ranked) != Rf_xlength(size))
    refuse("ranked", "must be an integer vector, one value a ranking");
  if (!Rf_isNull(weight) && (TYPEOF(weight) != REALSXP || Rf_xlength(weight) != Rf_xlength(size)))
    refuse("weight", "must be NULL or a numeric (double) vector, one value a ranking");
  const int items = read_count(K, "K", 0);
  // items 1-based, read in place; NA refused
  const int* given = INTEGER(item);
  const std::size_t positions = std::size_t(Rf_xlength(item));
  if (quorvane::first_failing(positions, threads, [&](std::size_t t) { return given[t] == NA_INTEGER; }) < positions)
    refuse("item", "must not be NA");
  for (R_xlen_t k = 0; k < Rf_xlength(size); ++k)
    if (INTEGER(size)[k] == NA_INTEGER || INTEGER(ranked)[k] == NA_INTEGER)
      refuse("size", "and ranked must not be NA");
  return quorvane::make_rankings(quorvane::item_t(items), given, positions, INTEGER(size), INTEGER(ranked),
                                 Rf_isNull(weight) ? nullptr : REAL(weight), std::size_t(Rf_xlength(size)), 1,
                                 threads);
}

RankingPositions read_ranking_positions(SEXP ranking, SEXP item, SEXP place, SEXP K, SEXP count, int threads) {
  if (TYPEOF(ranking) != INTSXP) refuse("ranking", "must be an integer vector");
  const R_xlen_t m = Rf_xlength(ranking);
  if (TYPEOF(item) != INTSXP || Rf_xlength(item) != m) refuse("item", "must be an integer vector, one value a position");
  if ((TYPEOF(place) != INTSXP && TYPEOF(place) != REALSXP) || Rf_xlength(place) != m)
    refuse("place", "must be a numeric vector, one value a position");
  RankingPositions out;
  out.K = quorvane::item_t(read_count(K, "K", 0));
  out.count = std::size_t(read_count(count, "count", 0));
  out.positions = std::size_t(m);
  out.ranking = INTEGER(ranking);
  out.item = INTEGER(item);
  if (TYPEOF(place) == INTSXP) out.int_place = INTEGER(place);
  else out.double_place = REAL(place);
  const int* r = out.ranking;
  const int* i = out.item;
  const auto bad_ranking = [&](std::size_t q) {
    return r[q] == NA_INTEGER || r[q] < 1 || std::size_t(r[q]) > out.count || (q > 0 && r[q] < r[q - 1]);
  };
  const auto bad_item = [&](std::size_t q) { return i[q] == NA_INTEGER || i[q] < 1 || std::size_t(i[q]) > out.K; };
  const auto bad_place = [&](std::size_t q) {
    return out.int_place ? out.int_place[q] == NA_INTEGER || out.int_place[q] < 0
                         : !(out.double_place[q] >= 0) || !std::isfinite(out.double_place[q]);
  };
  // the first position at fault, refused for the first of its faults
  const std::size_t q = quorvane::first_failing(out.positions, threads, [&](std::size_t q) {
    return bad_ranking(q) || bad_item(q) || bad_place(q);
  });
  if (q < out.positions) {
    if (bad_ranking(q)) refuse("ranking", "must number the rankings 1..count, in non-decreasing order");
    if (bad_item(q)) refuse("item", "must lie in 1..K");
    refuse("place", "must be finite and non-negative");
  }
  return out;
}

NumericColumn read_numeric_column(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) refuse(name, "must be a numeric vector");
  NumericColumn out;
  out.m = std::size_t(Rf_xlength(x));
  if (TYPEOF(x) == INTSXP)
    out.ints = INTEGER(x);
  else
    out.reals = REAL(x);
  return out;
}

RankingIds read_ranking_ids(SEXP id, int threads) {
  const RankingIds out = read_numeric_column(id, "id");
  if (out.m > std::size_t(std::numeric_limits<int>::max())) refuse("id", "must have at most 2^31 - 1 rows");
  if (quorvane::first_failing(out.m, threads, [&](std::size_t q) {
        return out.ints ? out.ints[q] == NA_INTEGER : std::isnan(out.reals[q]);
      }) < out.m)
    refuse("id", "must not be NA");
  return out;
}
