// Win probabilities P[i,j] = pi_i / (pi_i + pi_j) and fitted counts N[i,j] P[i,j].
#include "quorvane.h"

namespace quorvane {

namespace {

// P[i,j] rounded as pi_i * (1 / (pi_i + pi_j)); the diagonal is 0 * pi_i, so it is 0
// for a finite strength and NaN for an infinite or NaN one.
inline double win_probability(const double* pi, arma::uword i, arma::uword j) {
  if (i == j) return 0.0 * pi[i];
  return (1.0 / (pi[i] + pi[j])) * pi[i];
}

}  // namespace

// Dense by nature: every element unequal to 0 (NaN included) is stored, built column
// by column straight into the compressed form, with no K x K working matrix.
arma::sp_mat btprob_vec(arma::vec pi) {
  const arma::uword K = pi.n_elem;
  const double* p = pi.memptr();
  arma::uword stored = 0;
  for (arma::uword j = 0; j < K; ++j)
    for (arma::uword i = 0; i < K; ++i) stored += (win_probability(p, i, j) != 0);

  arma::sp_mat P(K, K);
  P.mem_resize(stored);
  double* values = arma::access::rwp(P.values);
  arma::uword* rows = arma::access::rwp(P.row_indices);
  arma::uword* col_ptrs = arma::access::rwp(P.col_ptrs);
  arma::uword n = 0;
  for (arma::uword j = 0; j < K; ++j) {
    col_ptrs[j] = n;
    for (arma::uword i = 0; i < K; ++i) {
      const double v = win_probability(p, i, j);
      if (v == 0) continue;
      values[n] = v;
      rows[n] = i;
      ++n;
    }
  }
  col_ptrs[K] = n;
  return P;
}

// Only N's stored entries can carry a fitted count, so the work is proportional to
// K plus those entries. A stored 0 meeting a NaN probability gives NaN, which is kept.
arma::sp_mat fitted_vec(arma::vec pi, arma::sp_mat N) {
  const arma::uword K = pi.n_elem;
  arma::arma_assert_same_size(K, K, N.n_rows, N.n_cols, "element-wise multiplication");
  const double* p = pi.memptr();
  N.sync();

  arma::sp_mat F(K, K);
  F.mem_resize(N.n_nonzero);  // an upper bound; trimmed below
  double* values = arma::access::rwp(F.values);
  arma::uword* rows = arma::access::rwp(F.row_indices);
  arma::uword* col_ptrs = arma::access::rwp(F.col_ptrs);
  arma::uword n = 0;
  for (arma::uword j = 0; j < K; ++j) {
    col_ptrs[j] = n;
    for (arma::uword k = N.col_ptrs[j]; k < N.col_ptrs[j + 1]; ++k) {
      const arma::uword i = N.row_indices[k];
      const double v = win_probability(p, i, j) * N.values[k];
      if (v == 0) continue;
      values[n] = v;
      rows[n] = i;
      ++n;
    }
  }
  col_ptrs[K] = n;
  if (n != N.n_nonzero) F.mem_resize(n);
  return F;
}

}  // namespace quorvane
