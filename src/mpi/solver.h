// The Newton systems of quorvane-mpi, solved by PETSc's CG on the strengths'
// block L: with Jacobi on the model's own product of L (a shell matrix), and,
// from the first solve that Jacobi does not finish in jacobi_steps, with GAMG
// on an assembled L whose structure is built once, its interpolation kept
// across the Newton steps. Of contests, the bordered system
//   [L B; B' C] (d, d_global) = (g, g_global)
// by its Schur complement S = C - B'Z, Z = L^+ B: one solve of L for the
// items' part of g and one for each column of B (from the last step's Z: it
// changes little from step to step), then S's p x p system.
#ifndef QUORVANE_MPI_SOLVER_H
#define QUORVANE_MPI_SOLVER_H

#include "model.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvane_mpi {

inline double dot(Vec a, Vec b) {
  PetscScalar s;
  CHECK(VecDot(a, b, &s));
  return double(s);
}

// The Hessian as a shell matrix whose product is the model's, for the solves
// under Jacobi: PETSc's assembled product gathers the partners' values one by
// one, and the assembly itself rewrites every entry each Newton step.
inline PetscErrorCode shell_multiply(Mat A, Vec v, Vec y) {
  Model* model;
  PetscFunctionBeginUser;
  PetscCall(MatShellGetContext(A, &model));
  model->multiply(v, y);
  PetscFunctionReturn(0);
}

inline PetscErrorCode shell_diagonal(Mat A, Vec d) {
  Model* model;
  PetscFunctionBeginUser;
  PetscCall(MatShellGetContext(A, &model));
  PetscScalar* dp;
  PetscCall(VecGetArray(d, &dp));
  std::copy(model->curvature.begin(), model->curvature.end(), dp);
  PetscCall(VecRestoreArray(d, &dp));
  PetscFunctionReturn(0);
}

class Solver {
 public:
  // `like`: a vector of the items' layout. The rows, the model and the ghosts
  // are read as they stand at each call (the renumbering rebuilds them).
  Solver(Model& model, const Rows& rows, const Layout& layout, const std::vector<u64>& ghosts, Vec like, u64 K)
      : model_(model), rows_(rows), layout_(layout), ghosts_(ghosts), K_(K),
        cap_(int(std::min<u64>(K + 10, 10000))), p_(model.p) {
    const PetscInt n = PetscInt(rows.n);
    CHECK(MatNullSpaceCreate(PETSC_COMM_WORLD, PETSC_TRUE, 0, nullptr, &constants_));
    CHECK(MatCreateShell(PETSC_COMM_WORLD, n, n, PetscInt(K), PetscInt(K), &model, &shell_));
    CHECK(MatShellSetOperation(shell_, MATOP_MULT, (void (*)(void))shell_multiply));
    CHECK(MatShellSetOperation(shell_, MATOP_GET_DIAGONAL, (void (*)(void))shell_diagonal));
    CHECK(MatSetOption(shell_, MAT_SYMMETRIC, PETSC_TRUE));
    CHECK(MatSetNullSpace(shell_, constants_));
    // the coarsest level of a singular Laplacian is singular too
    CHECK(PetscOptionsSetValue(nullptr, "-mg_coarse_pc_type", "svd"));
    CHECK(PetscOptionsSetValue(nullptr, "-mg_coarse_ksp_type", "preonly"));
    Z_.resize(p_);
    LZ_.resize(p_);
    B_.resize(p_);
    for (int a = 0; a < p_; ++a) {
      CHECK(VecDuplicate(like, &Z_[a]));
      CHECK(VecDuplicate(like, &LZ_[a]));
      CHECK(VecDuplicate(like, &B_[a]));
      CHECK(VecSet(Z_[a], 0.0));
    }
  }
  ~Solver() {
    if (ksp_) KSPDestroy(&ksp_);
    if (H_) MatDestroy(&H_);
    MatDestroy(&shell_);
    MatNullSpaceDestroy(&constants_);
    for (int a = 0; a < p_; ++a)
      for (Vec* v : {&Z_[a], &LZ_[a], &B_[a]}) VecDestroy(v);
  }
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  bool multilevel = false;
  long cg_steps = 0;

  // CG, with Jacobi or (once a solve has needed it) the multilevel preconditioner
  void build() {
    if (ksp_) CHECK(KSPDestroy(&ksp_));
    CHECK(KSPCreate(PETSC_COMM_WORLD, &ksp_));
    CHECK(KSPSetType(ksp_, KSPCG));
    CHECK(KSPGetPC(ksp_, &pc_));
    CHECK(PCSetType(pc_, PCJACOBI));
    CHECK(KSPSetFromOptions(ksp_));
    if (multilevel) use_multilevel();
  }

  // Before the renumbering: the solver and the assembled L (with a multilevel
  // hierarchy, the larger part of a rank's memory) go, so as not to be held
  // beside both numberings' rows; build() after it. Z starts again from 0.
  void release() {
    CHECK(KSPDestroy(&ksp_));
    if (H_) CHECK(MatDestroy(&H_));
    for (int a = 0; a < p_; ++a) CHECK(VecSet(Z_[a], 0.0));
  }

  // The operators at the model's last evaluation, for the solves that follow.
  void prepare() {
    if (multilevel) {
      use_assembled();
    } else {
      // the shell's values changed with the evaluation: its assembly tells
      // the preconditioner so, and Jacobi takes the diagonal anew
      CHECK(MatAssemblyBegin(shell_, MAT_FINAL_ASSEMBLY));
      CHECK(MatAssemblyEnd(shell_, MAT_FINAL_ASSEMBLY));
      CHECK(KSPSetOperators(ksp_, shell_, shell_));
    }
  }

  // The Newton step (d, d_global) at the last evaluation from its gradient
  // (g, g_global); `rhs` is scratch.
  void newton_step(Vec g, const std::vector<double>& g_global, double tolerance, bool natural, Vec rhs, Vec d,
                   std::vector<double>& d_global) {
    CHECK(VecCopy(g, rhs));
    solve(rhs, d, tolerance, natural, false);
    if (p_ == 0) return;
    const bool identified = schur(tolerance);
    double r[2];
    for (int a = 0; a < p_; ++a) r[a] = g_global[a] - dot(B_[a], d);
    for (int a = 0; a < p_; ++a) {
      d_global[a] = 0;
      if (identified)
        for (int c = 0; c < p_; ++c) d_global[a] += S_inverse_[a * p_ + c] * r[c];
      CHECK(VecAXPY(d, -d_global[a], Z_[a]));
    }
  }

  // The covariance of the global parameters at the last evaluation, S^-1
  // row by row from solves to `tolerance`; NaN where S is singular.
  std::vector<double> global_covariance(double tolerance) {
    prepare();
    const bool identified = schur(tolerance);
    std::vector<double> covariance;
    for (int a = 0; a < p_ * p_; ++a) covariance.push_back(identified ? S_inverse_[a] : NAN);
    return covariance;
  }

 private:
  void use_multilevel() {
    CHECK(PCSetType(pc_, PCGAMG));
    CHECK(PCGAMGSetReuseInterpolation(pc_, PETSC_TRUE));
    CHECK(KSPSetFromOptions(ksp_));
  }

  // The assembled L, for the multilevel preconditioner only: made at its
  // first assembly (each row its diagonal, then its partners), its structure
  // kept and its values rewritten after. A row's columns and values go
  // through one row's buffer, so L is the only copy of the entries beside
  // the rows'. Of contests a partner's entries (one a venue) sit side by
  // side, and are summed into its one column.
  void assemble() {
    const Rows& rows = rows_;
    const bool first = H_ == nullptr;
    const auto global = [&](u64 j) { return PetscInt(j < rows.n ? layout_.begin + j : ghosts_[j - rows.n]); };
    const auto new_partner = [&](u64 i, u64 k) { return k == rows.start[i] || model_.local[k] != model_.local[k - 1]; };
    if (first) {
      std::vector<PetscInt> d_nnz(rows.n, 1), o_nnz(rows.n, 0);
      u64 longest = 0;
      for (u64 i = 0; i < rows.n; ++i) {
        for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k)
          if (new_partner(i, k)) (model_.local[k] < rows.n ? d_nnz[i] : o_nnz[i])++;
        longest = std::max(longest, rows.start[i + 1] - rows.start[i]);
      }
      const PetscInt n = PetscInt(rows.n);
      CHECK(MatCreateAIJ(PETSC_COMM_WORLD, n, n, PetscInt(K_), PetscInt(K_), 0, d_nnz.data(), 0, o_nnz.data(), &H_));
      CHECK(MatSetOption(H_, MAT_NO_OFF_PROC_ENTRIES, PETSC_TRUE));
      CHECK(MatSetOption(H_, MAT_SYMMETRIC, PETSC_TRUE));
      CHECK(MatSetOption(H_, MAT_SYMMETRY_ETERNAL, PETSC_TRUE));
      CHECK(MatSetNullSpace(H_, constants_));
      CHECK(MatSetNearNullSpace(H_, constants_));
      columns_.resize(longest + 1);
      values_.resize(longest + 1);
    }
    for (u64 i = 0; i < rows.n; ++i) {
      const PetscInt row = PetscInt(layout_.begin + i);
      columns_[0] = row;
      values_[0] = model_.curvature[i];
      PetscInt at = 0;
      for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
        if (new_partner(i, k)) {
          columns_[++at] = global(model_.local[k]);
          values_[at] = 0;
        }
        values_[at] -= model_.weight[k];
      }
      CHECK(MatSetValues(H_, 1, &row, at + 1, columns_.data(), values_.data(), INSERT_VALUES));
    }
    CHECK(MatAssemblyBegin(H_, MAT_FINAL_ASSEMBLY));
    CHECK(MatAssemblyEnd(H_, MAT_FINAL_ASSEMBLY));
    if (first) CHECK(MatSetOption(H_, MAT_NEW_NONZERO_LOCATION_ERR, PETSC_TRUE));
  }

  void use_assembled() {
    assemble();
    CHECK(KSPSetOperators(ksp_, H_, H_));
  }

  // the systems are consistent: the items' part of the right-hand side centred
  void centre(Vec v) const {
    PetscScalar total;
    CHECK(VecSum(v, &total));
    CHECK(VecShift(v, -total / double(K_)));
  }

  // The stop: under Jacobi on the natural norm r' D^-1 r, each row on the
  // scale of its own counts, as the package's fit of wins stops; under GAMG
  // (and of contests, as the package's fit of them) the natural norm r' B r
  // would weigh the slow directions of a graph of poor expansion by B's
  // large eigenvalues, and the residual's own norm is taken, solved again on
  // the natural norm when its step does not ascend (counts that differ by
  // orders of magnitude).
  KSPConvergedReason solve_once(Vec b, Vec solution, double tolerance, int max_steps, bool natural, bool warm) {
    CHECK(KSPSetNormType(ksp_, natural ? KSP_NORM_NATURAL : KSP_NORM_UNPRECONDITIONED));
    CHECK(KSPSetTolerances(ksp_, tolerance, 1e-300, PETSC_DEFAULT, max_steps));
    CHECK(KSPSetInitialGuessNonzero(ksp_, warm ? PETSC_TRUE : PETSC_FALSE));
    CHECK(KSPSolve(ksp_, b, solution));
    PetscInt its;
    KSPConvergedReason reason;
    CHECK(KSPGetIterationNumber(ksp_, &its));
    CHECK(KSPGetConvergedReason(ksp_, &reason));
    cg_steps += its;
    return reason;
  }

  // L solution = b, b centred: under Jacobi first, and from the first solve
  // that Jacobi does not finish in jacobi_steps, the multilevel
  // preconditioner
  void solve(Vec b, Vec solution, double tolerance, bool natural, bool warm) {
    centre(b);
    const KSPConvergedReason reason =
        multilevel ? solve_once(b, solution, tolerance, cap_, natural, warm)
                   : solve_once(b, solution, tolerance, std::min(jacobi_steps, cap_), natural || !rows_.contests, warm);
    if (!multilevel && reason == KSP_DIVERGED_ITS && cap_ > jacobi_steps) {
      // a graph of poor expansion
      multilevel = true;
      use_multilevel();
      use_assembled();
      solve_once(b, solution, tolerance, cap_, natural, warm);
    }
    centre(solution);
  }

  // Z = L^+ B for the current B, and S = C - (B'Z + Z'B - Z'LZ), whose error
  // is the product of the solves' errors; false where S is not positive
  // definite (the global parameters not identified given the strengths)
  bool schur(double tolerance) {
    const int p = p_;
    for (int a = 0; a < p; ++a) {
      PetscScalar* bp;
      CHECK(VecGetArray(B_[a], &bp));
      const auto column = model_.border.begin() + std::ptrdiff_t(std::size_t(a) * rows_.n);
      std::copy(column, column + std::ptrdiff_t(rows_.n), bp);
      CHECK(VecRestoreArray(B_[a], &bp));
      solve(B_[a], Z_[a], tolerance, false, true);
      model_.multiply(Z_[a], LZ_[a]);
    }
    double S[4];
    for (int a = 0; a < p; ++a)
      for (int c = 0; c < p; ++c)
        S[a * p + c] = model_.corner[a * p + c] - (dot(B_[a], Z_[c]) + dot(Z_[a], B_[c]) - dot(Z_[a], LZ_[c]));
    if (p == 1) {
      S_inverse_[0] = 1 / S[0];
      return S[0] > 0;
    }
    const double det = S[0] * S[3] - S[1] * S[2];
    S_inverse_[0] = S[3] / det;
    S_inverse_[3] = S[0] / det;
    S_inverse_[1] = S_inverse_[2] = -0.5 * (S[1] + S[2]) / det;
    return S[0] > 0 && det > 0;
  }

  Model& model_;
  const Rows& rows_;
  const Layout& layout_;
  const std::vector<u64>& ghosts_;
  const u64 K_;
  const int cap_, p_;
  MatNullSpace constants_ = nullptr;
  Mat shell_ = nullptr, H_ = nullptr;
  KSP ksp_ = nullptr;
  PC pc_ = nullptr;
  std::vector<PetscInt> columns_;
  std::vector<PetscScalar> values_;
  std::vector<Vec> Z_, LZ_, B_;
  double S_inverse_[4] = {0, 0, 0, 0};
};

}  // namespace quorvane_mpi

#endif
