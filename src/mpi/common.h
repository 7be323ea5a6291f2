// What every unit of quorvane-mpi shares: the rank and the number of ranks,
// PETSc's error check, and errors agreed among the ranks so that none is
// left waiting in a collective call.
#ifndef QUORVANE_MPI_COMMON_H
#define QUORVANE_MPI_COMMON_H

#include <petscksp.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace quorvane_mpi {

using u64 = std::uint64_t;

#define CHECK(call) PetscCallAbort(PETSC_COMM_WORLD, (call))

// An error of this rank's, reported with the file or check it names.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every rank's local errors gathered at a point all ranks reach: each failing
// rank prints its own message and every rank then stops, so no rank is left
// waiting in a collective call.
struct Collective : std::runtime_error {
  Collective() : std::runtime_error("stopped: another rank failed") {}
};

// this process's rank and the number of ranks, set once at start-up
static int rank_ = 0, size_ = 1;

inline void agree(const std::string& error) {
  int bad = error.empty() ? 0 : 1, any = 0;
  MPI_Allreduce(&bad, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (bad) std::fprintf(stderr, "quorvane-mpi: rank %d: %s\n", rank_, error.c_str());
  if (any) throw Collective();
}

template <class F>
inline void run_agreed(F&& f) {
  std::string error;
  try {
    f();
  } catch (const Failure& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  agree(error);
}

inline double all_max(double x) {
  double y;
  MPI_Allreduce(&x, &y, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return y;
}
inline double all_sum(double x) {
  double y;
  MPI_Allreduce(&x, &y, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return y;
}

}  // namespace quorvane_mpi

#endif
