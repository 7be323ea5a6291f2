// What quorvane-mpi writes: theta and the checkpoints through MPI-IO, each
// under a temporary name renamed when whole.
#ifndef QUORVANE_MPI_RESULTS_H
#define QUORVANE_MPI_RESULTS_H

#include "common.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane_mpi {

// transfer(from, count) over n elements in pieces below 2^31, as many
// pieces on every rank (the file calls are collective).
template <class Transfer>
inline void in_pieces(u64 n, Transfer&& transfer) {
  const u64 piece = u64(1) << 27;
  u64 rounds_local = (n + piece - 1) / piece, rounds = 0;
  MPI_Allreduce(&rounds_local, &rounds, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  for (u64 k = 0; k < rounds; ++k) {
    const u64 from = std::min(n, k * piece);
    transfer(from, std::min(piece, n - from));
  }
}

// Writes `n` doubles at element offset `at` past `base` bytes of an open file, collectively.
inline void write_doubles(MPI_File fh, MPI_Offset base, u64 at, const double* x, u64 n) {
  in_pieces(n, [&](u64 from, u64 count) {
    MPI_File_write_at_all(fh, base + MPI_Offset((at + from) * 8), x + from, int(count), MPI_DOUBLE, MPI_STATUS_IGNORE);
  });
}

inline void read_doubles(MPI_File fh, MPI_Offset base, u64 at, double* x, u64 n) {
  in_pieces(n, [&](u64 from, u64 count) {
    MPI_File_read_at_all(fh, base + MPI_Offset((at + from) * 8), x + from, int(count), MPI_DOUBLE, MPI_STATUS_IGNORE);
  });
}

// checkpoint.bin: a header (steps taken, K, CG steps so far, the first
// gradient norm, whether the multilevel preconditioner was on, the global
// parameters) and theta; written to a temporary name and renamed, so a
// checkpoint is whole or absent.
struct Checkpoint {
  double step = 0, K = 0, cg_steps = 0, initial_norm = 0, multilevel = 0;
  double global[2] = {0, 0};
};
constexpr int checkpoint_header = 7;

inline void mpi_file_open(const std::string& path, int mode, MPI_File* fh) {
  if (MPI_File_open(MPI_COMM_WORLD, path.c_str(), mode, MPI_INFO_NULL, fh) != MPI_SUCCESS)
    throw Failure(path + ": cannot open");
}

inline void write_theta_file(const std::string& path, const Checkpoint* header, Vec theta, u64 first, u64 K) {
  MPI_File fh;
  run_agreed([&] { mpi_file_open(path, MPI_MODE_CREATE | MPI_MODE_WRONLY, &fh); });
  const MPI_Offset base = header ? checkpoint_header * 8 : 0;
  MPI_File_set_size(fh, base + MPI_Offset(K * 8));
  if (header && rank_ == 0) MPI_File_write_at(fh, 0, header, checkpoint_header, MPI_DOUBLE, MPI_STATUS_IGNORE);
  const PetscScalar* t;
  PetscInt n;
  CHECK(VecGetLocalSize(theta, &n));
  CHECK(VecGetArrayRead(theta, &t));
  write_doubles(fh, base, first, t, u64(n));
  CHECK(VecRestoreArrayRead(theta, &t));
  MPI_File_close(&fh);
}

inline void rename_on_rank0(const std::string& from, const std::string& to) {
  MPI_Barrier(MPI_COMM_WORLD);
  std::string error;
  if (rank_ == 0 && std::rename(from.c_str(), to.c_str()) != 0)
    error = "cannot rename " + from + " to " + to + " (" + std::strerror(errno) + ")";
  agree(error);
}

// QUORVANE_MPI_TEST_ABORT=R:S: rank R is killed once the checkpoint of step S
// is complete, as a rank that dies mid-fit (the package's tests use it).
inline void maybe_die(int step) {
  const char* s = std::getenv("QUORVANE_MPI_TEST_ABORT");
  int r = -1, k = -1;
  if (s && std::sscanf(s, "%d:%d", &r, &k) == 2 && r == rank_ && k == step) std::raise(SIGKILL);
}

}  // namespace quorvane_mpi

#endif
