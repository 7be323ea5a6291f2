// The fits' core: plain C++ over Armadillo and standard types. Nothing here
// calls R; the host (src/exports.cpp) hands in its interrupt check and its
// progress printer as callbacks. Built standalone with QUORVANE_STANDALONE,
// Armadillo is included directly; inside the package it comes through
// RcppArmadillo so that every unit shares one Armadillo configuration and
// Armadillo's messages reach R's error output.
#ifndef QUORVANE_H
#define QUORVANE_H

#ifdef QUORVANE_STANDALONE
#include <armadillo>
#else
#include <RcppArmadillo.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvane {

using item_t = std::uint32_t;

// A std::vector whose elements start uninitialised, for arrays that are
// written in full before they are read: zeroing 10^8 bytes first costs as
// much as a pass over them.
//
// Arrays of many megabytes are also asked to sit on huge pages where the
// system has them: a fit's first pass over fresh memory otherwise takes a
// page fault every 4 kB, and its threads queue on the page table's lock.
constexpr std::size_t huge_page = std::size_t(2) << 20;
inline void* allocate_bytes(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= 2 * huge_page) {
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = nullptr;
    if (posix_memalign(&p, huge_page, rounded) != 0) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: ignored where unsupported
    return p;
  }
#endif
  return ::operator new(bytes);
}
inline void release_bytes(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= 2 * huge_page) {
    std::free(p);
    return;
  }
#endif
  (void)bytes;
  ::operator delete(p);
}

template <class T>
struct uninitialised_allocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = uninitialised_allocator<U>;
  };
  uninitialised_allocator() = default;
  template <class U>
  uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using buffer = std::vector<T, uninitialised_allocator<T>>;

// What a fit needs from its caller besides the data.
struct Host {
  int threads = 1;
  // Raises the host's interrupt (an exception) when the user asked to stop.
  std::function<void()> check_interrupt = [] {};
  // Called after each iteration when tracing: iteration, criterion, CG steps so far.
  std::function<void(int, double, long)> trace;
};

// Fixed blocks of consecutive items of about equal work (items plus stored
// entries). Passes split among threads block by block, and reductions add one
// partial sum per block in block order, so every result is the same for any
// number of threads.
struct Blocks {
  std::vector<item_t> first;  // block b holds items first[b] .. first[b + 1] - 1
  std::size_t count() const { return first.size() - 1; }
};

// About this much work (items plus stored entries) a block: small enough to
// balance threads on skewed degrees, large enough that scheduling is cheap.
constexpr std::size_t block_work = 16384;

// The blocks of K items whose entries sit at [start[i], start[i + 1]).
Blocks make_blocks(const std::size_t* start, item_t K);

// The comparison structure every fit runs on, built once per fit: the
// symmetric totals N = W + W' as compressed rows (item i's partners in
// ascending order and the number of comparisons with each), and each item's
// wins and losses. As N is symmetric its rows are also its columns.
struct Comparisons {
  item_t K = 0;
  buffer<std::size_t> start;  // K + 1 offsets into partner and total
  buffer<item_t> partner;
  buffer<double> total;
  arma::vec wins, losses;  // row and column sums of W, in W's storage order
  Blocks blocks;
  std::size_t entries() const { return partner.size(); }
};

// W in compressed columns where the host keeps it: column j's entries at
// [col_start[j], col_start[j + 1]), rows ascending, no stored zeros. Diagonal
// entries may be present: the fits pass over them.
struct WinsColumns {
  std::size_t n_rows = 0, n_cols = 0;
  const int* col_start = nullptr;
  const int* row = nullptr;
  const double* value = nullptr;
};

// From a square W, its diagonal left out. When `strongly_connected` is given, it
// also receives whether the comparison graph (an edge from j to i when i beat j)
// is strongly connected.
Comparisons build_comparisons(const arma::sp_mat& W, int threads, bool* strongly_connected = nullptr);
Comparisons build_comparisons(const WinsColumns& W, int threads, bool* strongly_connected = nullptr);
// Whether the wins W are strongly connected (every item beats every other
// through a chain of wins), without building N.
bool is_strongly_connected(const WinsColumns& W, int threads);
// The same of K columns whose rows (the items that beat the column's item) sit
// at [col_start[j], col_start[j + 1]) of row, in any order; repeats and the
// item itself may be among them.
bool is_strongly_connected(item_t K, const std::size_t* col_start, const item_t* row, int threads);

// The items in `keep` (in increasing order), numbered 0.. in that order;
// `outside[i]` receives item i's comparisons with the items left out.
Comparisons restrict_comparisons(const Comparisons& c, const std::vector<bool>& keep, arma::vec& outside,
                                 int threads);

// Items in breadth-first order, each component from its lowest item and each
// level in increasing order: order[p] is the item at position p, the same for
// any number of threads.
std::vector<item_t> breadth_first_order(const Comparisons& c, int threads);

// Share of the stored entries whose two items sit within `window` places of each
// other when item i is placed at position[i] (null: where it is).
double locality(const Comparisons& c, const item_t* position, std::size_t window, int threads);

// The structure with item order[p] renumbered p, partners re-sorted; wins and
// losses are not carried.
Comparisons renumber(const Comparisons& c, const std::vector<item_t>& order, int threads);

// Asks for the cache line holding *p ahead of a scattered write to it, so that
// the misses of a scatter overlap; does nothing on compilers without the hint.
template <class T>
inline void prefetch_for_write(const T* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(static_cast<const void*>(p), 1);
#else
  (void)p;
#endif
}

// The same ahead of a scattered read.
template <class T>
inline void prefetch_for_read(const T* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(static_cast<const void*>(p), 0);
#else
  (void)p;
#endif
}

// How many entries ahead a pass over the pairs asks for its partners' values:
// they lie all over memory, and beyond a few 10^5 items they are no longer in
// cache, so the reads must overlap rather than wait one by one.
constexpr std::size_t gather_ahead = 16;

// An exception must not leave an OpenMP region: the runtime would end the
// process. A region's bodies run through run(), which keeps the first exception
// thrown; the caller rethrows it once the region has ended.
class RegionErrors {
 public:
  template <class F>
  void run(F&& f) noexcept {
    try {
      f();
    } catch (...) {
#pragma omp critical(quorvane_region_errors)
      if (!first_) first_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// Threads worth waking for a pass over `blocks` blocks: each gets eight blocks
// at least, as on small systems waking them costs more than the pass.
inline int team_size(int threads, long blocks) {
  const long worth = blocks / 8;
  return int(worth < 1 ? 1 : (worth < threads ? worth : threads));
}

// Rows 0 .. m cut into one run per thread worth waking (one run for few
// rows): run b is [cut[b], cut[b + 1]).
inline std::vector<std::size_t> row_cuts(std::size_t m, int threads) {
  const int team = team_size(threads, long(m / block_work));
  std::vector<std::size_t> cut(std::size_t(team) + 1);
  for (int b = 0; b < team; ++b) cut[b] = m / std::size_t(team) * std::size_t(b);
  cut[team] = m;
  return cut;
}

// The first q in [0, n) for which bad(q) holds, n when none: one run of
// rows a thread, so that a check of every row of a large input takes no
// longer than a pass. bad must not throw.
template <class Bad>
std::size_t first_failing(std::size_t n, int threads, Bad&& bad) {
  const std::vector<std::size_t> cut = row_cuts(n, threads);
  const int team = int(cut.size()) - 1;
  std::vector<std::size_t> found(std::size_t(team), n);
#pragma omp parallel for schedule(static, 1) num_threads(team) if (team > 1)
  for (int b = 0; b < team; ++b)
    for (std::size_t q = cut[b]; q < cut[b + 1]; ++q)
      if (bad(q)) {
        found[b] = q;
        break;
      }
  return *std::min_element(found.begin(), found.end());
}

// Runs f(first_item, end_item) for every block, split among threads.
template <class F>
void for_each_block(const Blocks& blocks, int threads, F&& f) {
  const long n = static_cast<long>(blocks.count());
  const int team = team_size(threads, n);
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long b = 0; b < n; ++b) errors.run([&] { f(blocks.first[b], blocks.first[b + 1]); });
  errors.rethrow();
}

// f(first_item, end_item) for every block, then the block results combined in
// block order by `combine`, from `initial`. `partial` is the caller's
// workspace, so that iterations allocate nothing.
template <class F, class Combine>
double block_reduce(const Blocks& blocks, int threads, std::vector<double>& partial, double initial, F&& f,
                    Combine&& combine) {
  const long n = static_cast<long>(blocks.count());
  partial.resize(n);
  const int team = team_size(threads, n);
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long b = 0; b < n; ++b) errors.run([&] { partial[b] = f(blocks.first[b], blocks.first[b + 1]); });
  errors.rethrow();
  double result = initial;
  for (long b = 0; b < n; ++b) result = combine(result, partial[b]);
  return result;
}

// Sum over blocks of f(first_item, end_item), partial sums added in block order.
template <class F>
double block_sum(const Blocks& blocks, int threads, std::vector<double>& partial, F&& f) {
  return block_reduce(blocks, threads, partial, 0.0, f, [](double sum, double x) { return sum + x; });
}

// The largest of f(first_item, end_item) over blocks (NaN never wins; -inf for none).
template <class F>
double block_max(const Blocks& blocks, int threads, std::vector<double>& partial, F&& f) {
  return block_reduce(blocks, threads, partial, -std::numeric_limits<double>::infinity(), f,
                      [](double largest, double x) { return x > largest ? x : largest; });
}

// The pair pass of the EM and ILSR fits, a gather by item:
//   e_i = sum_j pi_i N_ij / (pi_i + pi_j) + b pi_i,  d_i = sum_j N_ij / (pi_i + pi_j) + b,
// each sum over the partners in ascending order, a ratio of exactly 0 skipped.
void expected_wins(const Comparisons& c, const arma::vec& pi, double b, arma::vec& e, arma::vec& d, int threads);

// The change test: true when no |observed_i / expected_i - 1| exceeds epsilon
// (NaN passes). `criterion` receives the largest finite change.
bool change_test(const arma::vec& observed, const arma::vec& expected, double epsilon, double& criterion);

// Loop control after iteration k: false when the fit ends; otherwise advances k and
// checks for a user interrupt before every tenth iteration.
bool next_iteration(int& k, int maxit, bool converged, const Host& host);

// Counts work done between checks for a user interrupt, so that loops of any
// size check about every few milliseconds of work rather than every pass.
class InterruptMeter {
 public:
  explicit InterruptMeter(const Host& host) : host_(host) {}
  void add(double work) {
    done_ += work;
    if (done_ >= every_) {
      done_ = 0;
      host_.check_interrupt();
    }
  }

 private:
  static constexpr double every_ = 4e6;  // pair visits, a few milliseconds on one thread
  const Host& host_;
  double done_ = 0;
};

// Groups by key what produce(first, end, emit) emits for the sources
// [first, end), emit(key, value) with keys below K: key i's values, in the
// order emitted, end up in out[start[i] .. start[i + 1]). The sources are cut
// into runs of about equal work (work_start: their cumulative work, one entry
// more than the sources) on threads; each run counts its keys first, then
// writes its own places after the earlier runs', so that the result is the same
// for any number of threads.
template <class Value, class Produce>
void group_by_key(const std::size_t* work_start, std::size_t sources, item_t K, int threads, Produce&& produce,
                  std::vector<std::size_t>& start, buffer<Value>& out) {
  const std::size_t total = work_start[sources];
  const int runs = team_size(threads, long((total + K) / block_work));
  std::vector<std::size_t> run_first(std::size_t(runs) + 1, sources);
  for (int r = 0; r < runs; ++r)
    run_first[r] = std::size_t(
        std::lower_bound(work_start, work_start + sources, total / std::size_t(runs) * std::size_t(r)) - work_start);
  // each run's count of each key, zeroed by the run itself
  buffer<std::size_t> at(std::size_t(runs) * K);
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (int r = 0; r < runs; ++r) {
    std::size_t* count = at.data() + std::size_t(r) * K;
    std::fill(count, count + K, std::size_t(0));
    produce(run_first[r], run_first[r + 1], [count](item_t key, const Value&) { ++count[key]; });
  }
  // each key's total, their offsets, then each run's first place in each
  // key's group after the earlier runs': by keys on the runs' threads but
  // for the one sum along the keys
  start.assign(std::size_t(K) + 1, 0);
  const long K_long = long(K), key_step = long(K / std::size_t(runs)) + 1;
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (long first = 0; first < K_long; first += key_step)
    for (long i = first, last = std::min(K_long, first + key_step); i < last; ++i) {
      std::size_t n = 0;
      for (int r = 0; r < runs; ++r) n += at[std::size_t(r) * K + std::size_t(i)];
      start[std::size_t(i) + 1] = n;
    }
  for (item_t i = 0; i < K; ++i) start[i + 1] += start[i];
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (long first = 0; first < K_long; first += key_step)
    for (long i = first, last = std::min(K_long, first + key_step); i < last; ++i) {
      std::size_t next = start[std::size_t(i)];
      for (int r = 0; r < runs; ++r) {
        std::size_t& place = at[std::size_t(r) * K + std::size_t(i)];
        const std::size_t n = place;
        place = next;
        next += n;
      }
    }
  out.resize(start[K]);
  Value* to = out.data();
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (int r = 0; r < runs; ++r) {
    std::size_t* next = at.data() + std::size_t(r) * K;
    produce(run_first[r], run_first[r + 1], [next, to](item_t key, const Value& v) { to[next[key]++] = v; });
  }
}

// Blocked vector arithmetic for the conjugate-gradient solves: each pass runs
// block by block and each reduction adds its block sums in order.
inline double block_dot(const Blocks& blocks, int threads, std::vector<double>& partial, const arma::vec& x,
                        const arma::vec& y) {
  const double* xp = x.memptr();
  const double* yp = y.memptr();
  return block_sum(blocks, threads, partial, [&](item_t first, item_t end) {
    double s = 0;
    for (item_t i = first; i < end; ++i) s += xp[i] * yp[i];
    return s;
  });
}

// Work vectors of a conjugate-gradient solve, sized once per fit.
struct CgSpace {
  arma::vec r, z, p, Ap;
  std::vector<double> partial;
};

// Preconditioned conjugate gradients for A x = rhs from x = 0, stopped once the
// residual's norm is at most `tolerance` times the right-hand side's, or after
// `max_steps`. The norm is the Euclidean one, or with `norm_weight` (one
// positive weight an element, 1 / A_ii for the Jacobi-scaled norm) the root of
// sum_i weight_i r_i^2: each element then counts on its own scale, so that
// rows of large counts, whose residuals are large in size but cost little in
// the solution, do not hold up the stop. multiply(v, out) sets out = A v;
// precondition(r, z) sets z = M^-1 r, M symmetric positive definite. With
// `centred`, A is singular along the constant vector (a Laplacian): the
// right-hand side is centred, so the system is consistent, and so is the
// solution. Returns the steps taken.
template <class Multiply, class Precondition>
int conjugate_gradients(Multiply&& multiply, Precondition&& precondition, const Blocks& blocks, int threads,
                        const arma::vec& rhs, bool centred, double tolerance, int max_steps, CgSpace& ws,
                        arma::vec& x, InterruptMeter& meter, double work_per_step,
                        const double* norm_weight = nullptr) {
  const arma::uword n = rhs.n_elem;
  ws.r = rhs;
  ws.z.set_size(n);
  ws.Ap.set_size(n);
  if (centred && n > 0) ws.r -= arma::mean(ws.r);
  x.zeros(n);
  const double* rp0 = ws.r.memptr();
  double rr = norm_weight ? block_sum(blocks, threads, ws.partial,
                                      [&](item_t first, item_t end) {
                                        double s = 0;
                                        for (item_t i = first; i < end; ++i) s += norm_weight[i] * rp0[i] * rp0[i];
                                        return s;
                                      })
                          : block_dot(blocks, threads, ws.partial, ws.r, ws.r);
  const double stop = tolerance * tolerance * rr;
  precondition(ws.r, ws.z);
  ws.p = ws.z;
  double rz = block_dot(blocks, threads, ws.partial, ws.r, ws.z);
  int steps = 0;
  while (steps < max_steps && rr > stop && rr > 0) {
    multiply(ws.p, ws.Ap);
    const double curvature = block_dot(blocks, threads, ws.partial, ws.p, ws.Ap);
    if (!(curvature > 0)) break;
    const double alpha = rz / curvature;
    double* xp = x.memptr();
    double* rp = ws.r.memptr();
    const double* pp = ws.p.memptr();
    const double* app = ws.Ap.memptr();
    rr = block_sum(blocks, threads, ws.partial, [&](item_t first, item_t end) {
      double s = 0;
      for (item_t i = first; i < end; ++i) {
        xp[i] += alpha * pp[i];
        rp[i] -= alpha * app[i];
        s += (norm_weight ? norm_weight[i] * rp[i] : rp[i]) * rp[i];
      }
      return s;
    });
    precondition(ws.r, ws.z);
    const double rz_next = block_dot(blocks, threads, ws.partial, ws.r, ws.z);
    const double beta = rz_next / rz;
    rz = rz_next;
    double* pw = ws.p.memptr();
    const double* zp = ws.z.memptr();
    for_each_block(blocks, threads, [&](item_t first, item_t end) {
      for (item_t i = first; i < end; ++i) pw[i] = zp[i] + beta * pw[i];
    });
    ++steps;
    meter.add(work_per_step);
  }
  if (centred && n > 0) x -= arma::mean(x);
  return steps;
}

// Drops W's diagonal in place; a non-square W is refused as the element-wise mask
// product would.
void drop_diagonal(arma::sp_mat& W);

// |v| of the eigenvector of M for the eigenvalue of largest magnitude; false (with the
// solver's warning printed) when the solve fails, leaving pi untouched.
bool leading_eigenvector(const arma::sp_mat& M, arma::vec& pi);

// Component of each item (1, 2, ...) for a wins matrix without its diagonal, numbered
// so that no component beats an earlier one.
arma::uvec component_labels(const arma::sp_mat& W);
arma::uvec component_labels(const WinsColumns& W);

// What the fits return. theta (log-strengths) is filled by the fits that work on
// it; pi is scaled to mean 1 (sum 1 for ILSR), theta shifted to match.
struct Fit {
  arma::vec pi, theta;
  int iterations = 0;
  bool converged = false;
  long cg_steps = 0;
  // the objective at the estimate (the log-likelihood, plus the log-prior
  // under a prior), from the Newton fit; NaN from the others
  double objective = std::numeric_limits<double>::quiet_NaN();
  Comparisons comparisons;  // holds N for the result
};

// The fits take W as read (its diagonal is dropped first).
Fit em_fit(arma::sp_mat W, double a, double b, int maxit, double epsilon, const Host& host);
Fit ilsr_fit(arma::sp_mat W, int maxit, double epsilon, const Host& host);
Fit newton_fit(const WinsColumns& W, double a, double b, int maxit, double epsilon, const Host& host);

// Win probabilities P[i,j] = pi_i / (pi_i + pi_j), and the fitted counts N[i,j] P[i,j].
arma::sp_mat btprob_vec(arma::vec pi);
arma::sp_mat fitted_vec(arma::vec pi, arma::sp_mat N);

}  // namespace quorvane

#endif
