// quorvane-mpi: the maximum-likelihood Bradley-Terry fit of comparisons
// stored in parts (see ?write_comparisons), distributed over MPI ranks on
// PETSc. Items are split among the ranks in contiguous blocks; each rank reads
// its own part files and one all-to-all exchange sends every record to the
// owners of its two rows, where duplicates are summed into the symmetric
// totals N = W + W'. The fit is the package's Newton driver on theta = log pi
// (src/newton.cpp, src/bt_model.cpp): the same step, inexact tolerance, step
// test and change test, each Newton system H d = g (H the weighted
// Laplacian, off-diagonal -N_ij p_ij p_ji) solved by PETSc's CG: with Jacobi
// on the model's own product of H, and, from the first solve that needs more
// than jacobi_steps, with GAMG on a MatMPIAIJ whose structure is built once
// and whose values are rewritten each step.
//
//   mpirun -np N quorvane-mpi --input DIR --output DIR [--resume] [--home]
//          [--ties half|davidson] [--maxit N] [--epsilon E] [--renumber-after N]
//          [--trace]
//
// Of contests (format quorvane-contests 1) the model may have a home
// advantage log alpha and Davidson's tie parameter log nu: global
// parameters the same on every rank, each Newton step's own by the Schur
// complement of the strengths' block, one more solve of that block for each.
//
// On more than one rank the items are renumbered in the order of their
// strengths once the estimate has settled (the change criterion at 0.1, and
// not before --renumber-after Newton steps, 2 by default, 0 never), where that
// cuts the entries between ranks by a quarter: where items meet opponents of
// like strength, each rank's rows then reach mostly its own items and its
// neighbours', and every product exchanges far fewer partners' theta. Results,
// checkpoints and --resume keep the input's ids.
//
// The parts and their exchange (parts.h), the rows (rows.h), the model's
// evaluation and Hessian product (model.h), the Newton systems' solves
// (solver.h) and the output (results.h) are units of their own; this one
// holds the options and the Newton driver.
#include <petscksp.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "results.h"
#include "solver.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the part files are read as little-endian in place"
#endif

namespace quorvane_mpi {

struct Options {
  std::string input, output;
  bool resume = false, trace = false;
  bool home = false, davidson = false;  // a home advantage; Davidson's tie parameter
  int maxit = 10000, renumber_after = 2;
  double epsilon = 1e-8;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw Failure("option " + a + " needs a value");
      return argv[++k];
    };
    if (a == "--input") o.input = value();
    else if (a == "--output") o.output = value();
    else if (a == "--resume") o.resume = true;
    else if (a == "--trace") o.trace = true;
    else if (a == "--home") o.home = true;
    else if (a == "--ties") {
      const std::string v = value();
      if (v != "half" && v != "davidson") throw Failure("--ties must be 'half' or 'davidson', not '" + v + "'");
      o.davidson = v == "davidson";
    }
    else if (a == "--maxit") o.maxit = std::atoi(value().c_str());
    else if (a == "--epsilon") o.epsilon = std::atof(value().c_str());
    else if (a == "--renumber-after") o.renumber_after = std::atoi(value().c_str());
    else if (a.rfind("-", 0) == 0 && (a.rfind("-pc_", 0) == 0 || a.rfind("-ksp_", 0) == 0 || a.rfind("-mg_", 0) == 0 ||
                                       a.rfind("-log", 0) == 0)) {
      if (k + 1 < argc && argv[k + 1][0] != '-') ++k;  // PETSc's own options
    } else {
      throw Failure("unknown argument '" + a + "' (usage: quorvane-mpi --input DIR --output DIR [--resume] [--home] [--ties half|davidson] [--maxit N] [--epsilon E] [--renumber-after N] [--trace])");
    }
  }
  if (o.input.empty() || o.output.empty()) throw Failure("usage: quorvane-mpi --input DIR --output DIR [--resume]");
  if (o.maxit < 1) throw Failure("--maxit must be at least 1");
  if (!(o.epsilon >= 0)) throw Failure("--epsilon must be at least 0");
  if (o.renumber_after < 0) throw Failure("--renumber-after must be at least 0");
  return o;
}

int fit(const Options& o) {
  const double started = MPI_Wtime();
  const std::string out_dir = o.output;
  const std::string result_path = out_dir + "/result.txt", theta_path = out_dir + "/theta.bin",
                    checkpoint_path = out_dir + "/checkpoint.bin";
  {
    std::string error;
    if (rank_ == 0) {
      if (mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST)
        error = out_dir + ": cannot create the output directory (" + std::strerror(errno) + ")";
      // an earlier run's result must not pass for this one's
      std::remove(result_path.c_str());
      std::remove(theta_path.c_str());
      if (!o.resume) std::remove(checkpoint_path.c_str());
    }
    agree(error);
  }

  // meta.txt, the same on every rank, before anything is allocated
  Meta meta;
  run_agreed([&] { meta = read_meta(o.input); });
  {
    u64 mine[2] = {meta.hash, meta.K}, low[2], high[2];
    MPI_Allreduce(mine, low, 2, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(mine, high, 2, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
    if (low[0] != high[0] || low[1] != high[1])
      agree("meta.txt differs between ranks (K from " + std::to_string(low[1]) + " to " + std::to_string(high[1]) +
            "): every rank must read the same " + o.input);
  }
  const u64 K = meta.K;
  if (K < 2) agree("meta.txt: K = " + std::to_string(K) + ": a fit needs at least two items");
  if (K > u64(std::numeric_limits<PetscInt>::max() / 2))
    agree("K = " + std::to_string(K) + " is beyond this PETSc build's index range");

  // each phase's time, printed with --trace
  double mark = MPI_Wtime();
  const auto phase = [&](const char* name) {
    const double now = MPI_Wtime();
    if (o.trace && rank_ == 0) std::printf("%s: %.2f s\n", name, now - mark);
    mark = now;
  };
  if ((o.home || o.davidson) && !meta.contests)
    agree(o.input + " holds wins (format quorvane-comparisons 1), without venues or ties: a home advantage or "
          "Davidson's ties need contests (format quorvane-contests 1; see ?write_comparisons)");
  const Layout layout = make_layout(K);
  Rows rows;
  {
    std::vector<std::vector<Entry>> out(size_);
    std::vector<std::vector<ContestEntry>> contests(meta.contests ? size_ : 0);
    run_agreed([&] { read_parts(o.input, meta, layout, out, contests); });
    phase("read parts");
    if (meta.contests) {
      std::vector<ContestEntry> in = exchange_records(contests);
      phase("exchange");
      run_agreed([&] { rows = build_rows<ContestRecord>(in, layout); });
    } else {
      std::vector<Entry> in = exchange_records(out);
      phase("exchange");
      run_agreed([&] { rows = build_rows<WinRecord>(in, layout); });
    }
  }
  phase("rows of N");

  // PETSc's local matrix counts its entries in PetscInt
  const auto check_index_range = [&] {
    const u64 entries = rows.partner.size() + rows.n;
    agree(entries > u64(std::numeric_limits<PetscInt>::max())
              ? "this rank holds " + std::to_string(entries) + " entries of N, beyond the " +
                    std::to_string(8 * sizeof(PetscInt)) +
                    "-bit indices of this PETSc build: use more ranks, or PETSc with 64-bit indices (petsc64-dev)"
              : std::string());
  };
  check_index_range();
  Model model(rows);
  std::vector<u64> ghosts;
  local_partners(rows, layout, ghosts, model.local);
  const auto count_ghosts_below = [&] {
    model.ghosts_below = u64(std::lower_bound(ghosts.begin(), ghosts.end(), layout.begin) - ghosts.begin());
  };
  count_ghosts_below();
  {
    u64 missing[2];
    unreached(rows, layout, ghosts, model.local, missing);
    if (missing[0] || missing[1]) {
      char msg[512];
      std::snprintf(msg, sizeof msg,
                    "maximum-likelihood strengths do not exist: the comparison graph is not strongly connected "
                    "(%" PRIu64 " items are not reached from item 0 through the items it beat, %" PRIu64
                    " do not reach it)",
                    missing[0], missing[1]);
      if (rank_ == 0) std::fprintf(stderr, "quorvane-mpi: %s\n", msg);
      throw Collective();
    }
  }
  phase("strong connectivity");

  // the counts scaled by a power of two that brings the largest near 1
  double largest = 0, smallest = std::numeric_limits<double>::infinity();
  for (double n : rows.total) {
    largest = std::max(largest, n);
    if (n > 0) smallest = std::min(smallest, n);
  }
  largest = all_max(largest);
  smallest = -all_max(-smallest);
  int shift = 0;
  if (largest > 0 && std::isfinite(largest)) {
    shift = -std::ilogb(largest);
    if (smallest > 0 && std::isfinite(smallest))
      shift = std::max(shift, std::numeric_limits<double>::min_exponent - 1 - std::ilogb(smallest));
    shift = std::min(shift, std::numeric_limits<double>::max_exponent - 64 - std::ilogb(largest));
  }
  const double ratio = smallest > 0 && std::isfinite(smallest) ? largest / smallest : 1;
  model.carried = !(ratio <= carry_ratio);
  model.scale = std::ldexp(1.0, shift);
  // the model's arrays for the rows as they are numbered now
  const auto lay_out_model = [&] {
    for (double& n : rows.total) n *= model.scale;
    model.u.resize(rows.n);
    model.balance.resize(rows.n);
    for (u64 i = 0; i < rows.n; ++i) {
      model.u[i] = rows.wins[i] * model.scale;
      model.balance[i] = 0.5 * (rows.wins[i] - rows.losses[i]) * model.scale;
    }
    model.expected.assign(rows.n, 0);
    model.curvature.assign(rows.n, 0);
    model.weight.assign(model.local.size(), 0);
    model.theta_ext.assign(rows.n + ghosts.size(), 0);
    model.scaled.assign(rows.n + ghosts.size(), 0);
    if (!rows.contests) return;
    // contests: each item's points (a tie half a win), the entries' net wins and ties
    const u64 entries = model.local.size();
    model.net.resize(entries);
    model.tied.resize(entries);
    model.half_count.assign(rows.n, 0);
    model.home_net = model.ties = 0;
    // each group is seen from both its items' rows
    for (u64 i = 0; i < rows.n; ++i)
      for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
        model.net[k] = (rows.won[k] - rows.lost[k]) * model.scale;
        model.tied[k] = rows.tied[k] * model.scale;
        model.u[i] += 0.5 * model.tied[k];
        model.half_count[i] += 0.5 * rows.total[k];
        model.home_net += 0.25 * model.net[k] * rows.code[k];
        model.ties += 0.5 * model.tied[k];
      }
    model.border.assign(std::size_t(model.p) * rows.n, 0);
  };
  // Of contests, the global parameters, and the statistics of their change
  // test: the home sides' points and the ties.
  std::string boundary;
  bool only_ties = false;
  if (rows.contests) {
    double local[3] = {0, 0, 0}, all[3];  // home sides' points, ties (each seen twice), contests (twice)
    for (u64 k = 0; k < rows.total.size(); ++k) {
      if (rows.code[k] == 1) local[0] += rows.won[k] + 0.5 * rows.tied[k];
      local[1] += rows.tied[k];
      local[2] += rows.total[k];
    }
    MPI_Allreduce(local, all, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    u64 at_home = 0, any_home = 0;
    for (signed char c : rows.code) at_home += c != 0;
    MPI_Allreduce(&at_home, &any_home, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (o.home && any_home == 0)
      agree("--home: no contest is marked as played at home (venue 1 or -1); drop --home to fit without a home advantage");
    model.home = o.home;
    model.tie = o.davidson && all[1] > 0;
    if (o.davidson && !(all[1] > 0)) boundary = "no ties: nu is fixed at 0";
    only_ties = o.davidson && all[1] > 0 && all[1] >= all[2];
    if (only_ties) boundary = "only ties: nu is infinite";
    model.p = int(model.home) + int(model.tie);
    if (model.home) model.observed_global[0] = all[0] * model.scale;
    if (model.tie) model.observed_global[model.p - 1] = 0.5 * all[1] * model.scale;
  }
  lay_out_model();
  const int p = model.p;
  // the global parameters' start: no home advantage, and P(tie) = nu / (2 + nu)
  // at equal strengths as the observed share of ties
  std::vector<double> x_global(p, 0), trial_global(p, 0), g_global(p, 0), g_trial_global(p, 0), step_global(p, 0);
  if (model.tie) {
    double local[2] = {0, 0}, all[2];
    for (u64 k = 0; k < rows.total.size(); ++k) {
      local[0] += rows.tied[k];
      local[1] += rows.won[k] + rows.lost[k] + rows.tied[k];
    }
    MPI_Allreduce(local, all, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    const double share = all[0] / all[1];
    x_global[p - 1] = std::log(2 * share / (1 - share));
  }

  // PETSc's vectors
  const PetscInt n_local = PetscInt(rows.n);
  Vec x, trial, g, g_trial, step, rhs;
  CHECK(VecCreateMPI(PETSC_COMM_WORLD, n_local, PetscInt(K), &x));
  CHECK(VecDuplicate(x, &trial));
  CHECK(VecDuplicate(x, &g));
  CHECK(VecDuplicate(x, &g_trial));
  CHECK(VecDuplicate(x, &step));
  CHECK(VecDuplicate(x, &rhs));
  // theta's ghosts, for the rows as they are numbered now
  const auto build_scatter = [&] {
    if (model.scatter) CHECK(VecScatterDestroy(&model.scatter));
    if (model.ghost) CHECK(VecDestroy(&model.ghost));
    std::vector<PetscInt> idx(ghosts.begin(), ghosts.end());
    IS from;
    CHECK(ISCreateGeneral(PETSC_COMM_SELF, PetscInt(idx.size()), idx.data(), PETSC_COPY_VALUES, &from));
    CHECK(VecCreateSeq(PETSC_COMM_SELF, PetscInt(idx.size()), &model.ghost));
    CHECK(VecScatterCreate(x, from, model.ghost, nullptr, &model.scatter));
    CHECK(ISDestroy(&from));
  };
  build_scatter();
  Solver solver(model, rows, layout, ghosts, x, K);

  // start: zeros, or the checkpoint
  Checkpoint state;
  if (o.resume) {
    std::string error;
    struct stat st;
    if (rank_ == 0 && stat(checkpoint_path.c_str(), &st) != 0)
      error = checkpoint_path + ": no checkpoint to resume from";
    else if (rank_ == 0 && u64(st.st_size) != (checkpoint_header + K) * 8)
      error = checkpoint_path + ": its size does not match K = " + std::to_string(K);
    agree(error);
    MPI_File fh;
    run_agreed([&] { mpi_file_open(checkpoint_path, MPI_MODE_RDONLY, &fh); });
    MPI_File_read_at_all(fh, 0, &state, checkpoint_header, MPI_DOUBLE, MPI_STATUS_IGNORE);
    if (state.K != double(K)) agree(checkpoint_path + ": written for another K");
    PetscScalar* t;
    CHECK(VecGetArray(x, &t));
    read_doubles(fh, checkpoint_header * 8, layout.begin, t, rows.n);
    CHECK(VecRestoreArray(x, &t));
    MPI_File_close(&fh);
    solver.multilevel = state.multilevel != 0;
    solver.cg_steps = long(state.cg_steps);
    for (int a = 0; a < p; ++a) x_global[a] = state.global[a];
  } else {
    CHECK(VecSet(x, 0.0));
  }
  solver.build();

  // The renumbering by strength: each item's new id, its rows moved to the
  // new id's owner, theta carried along; `order` maps theta back to the
  // input's ids for the checkpoints and the result.
  VecScatter order = nullptr;
  Vec input_order = nullptr;
  const auto renumber = [&] {
    const PetscScalar* t;
    CHECK(VecGetArrayRead(x, &t));
    std::vector<u64> place;
    run_agreed([&] { place = strength_order(t, layout); });
    CHECK(VecRestoreArrayRead(x, &t));
    // the partners' new ids through theta's ghost scatter (exact as doubles below 2^53)
    PetscScalar* p;
    CHECK(VecGetArray(rhs, &p));
    for (u64 i = 0; i < rows.n; ++i) p[i] = double(place[i]);
    CHECK(VecRestoreArray(rhs, &p));
    CHECK(VecScatterBegin(model.scatter, rhs, model.ghost, INSERT_VALUES, SCATTER_FORWARD));
    CHECK(VecScatterEnd(model.scatter, rhs, model.ghost, INSERT_VALUES, SCATTER_FORWARD));
    std::vector<u64> ghost_place(ghosts.size());
    CHECK(VecGetArrayRead(model.ghost, &t));
    for (std::size_t q = 0; q < ghosts.size(); ++q) ghost_place[q] = u64(t[q]);
    CHECK(VecRestoreArrayRead(model.ghost, &t));
    // worth it only where it cuts the entries whose two items sit on
    // different ranks (a product's exchange) by a quarter at least
    u64 crossing[2] = {0, 0}, all[2];
    for (u64 i = 0; i < rows.n; ++i) {
      const int owner = layout.owner(place[i]);
      for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
        const u64 j = model.local[k];
        crossing[0] += j >= rows.n;
        crossing[1] += layout.owner(j < rows.n ? place[j] : ghost_place[j - rows.n]) != owner;
      }
    }
    MPI_Allreduce(crossing, all, 2, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (!(4 * all[1] <= 3 * all[0])) {
      if (o.trace && rank_ == 0)
        std::printf("not renumbered by strength: entries between ranks %" PRIu64 " as numbered, %" PRIu64
                    " in strength order\n", all[0], all[1]);
      return false;
    }
    solver.release();
    // each entry as it stands, under its items' new ids
    const auto move_rows = [&](auto push, auto& moved, auto record) {
      using Record = decltype(record);
      run_agreed([&] {
        for (u64 i = 0; i < rows.n; ++i) {
          const u64 row = place[i];
          auto& to = moved[layout.owner(row)];
          for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
            const u64 j = model.local[k];
            push(to, row, j < rows.n ? place[j] : ghost_place[j - rows.n], k);
          }
        }
        rows = Rows();
      });
      auto in = exchange_records(moved);
      run_agreed([&] { rows = build_rows<Record>(in, layout); });
    };
    if (rows.contests) {
      std::vector<std::vector<ContestEntry>> moved(size_);
      move_rows([&](std::vector<ContestEntry>& to, u64 row, u64 col, u64 k) {
        to.push_back({row, col, rows.won[k], rows.lost[k], rows.tied[k], rows.code[k]});
      }, moved, ContestRecord());
    } else {
      std::vector<std::vector<Entry>> moved(size_);
      move_rows([&](std::vector<Entry>& to, u64 row, u64 col, u64 k) {
        if (rows.won[k] > 0) to.push_back({row, col, rows.won[k]});
        if (rows.lost[k] > 0) to.push_back({row, col, -rows.lost[k]});
      }, moved, WinRecord());
    }
    check_index_range();
    {
      std::vector<PetscInt> to(place.begin(), place.end());
      IS from_is, to_is;
      CHECK(ISCreateStride(PETSC_COMM_SELF, PetscInt(rows.n), PetscInt(layout.begin), 1, &from_is));
      CHECK(ISCreateGeneral(PETSC_COMM_SELF, PetscInt(to.size()), to.data(), PETSC_COPY_VALUES, &to_is));
      CHECK(VecDuplicate(x, &input_order));
      CHECK(VecScatterCreate(x, from_is, input_order, to_is, &order));
      CHECK(ISDestroy(&from_is));
      CHECK(ISDestroy(&to_is));
      CHECK(VecScatterBegin(order, x, input_order, INSERT_VALUES, SCATTER_FORWARD));
      CHECK(VecScatterEnd(order, x, input_order, INSERT_VALUES, SCATTER_FORWARD));
      CHECK(VecCopy(input_order, x));
    }
    ghosts.clear();
    run_agreed([&] {
      local_partners(rows, layout, ghosts, model.local);
      lay_out_model();
    });
    count_ghosts_below();
    build_scatter();
    solver.build();
    crossing[1] = 0;
    for (u64 j : model.local) crossing[1] += j >= rows.n;
    MPI_Allreduce(crossing, all, 2, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (o.trace && rank_ == 0)
      std::printf("renumbered by strength: entries between ranks %" PRIu64 " before, %" PRIu64 " after\n", all[0],
                  all[1]);
    return true;
  };
  // theta in the input's ids (x itself until the renumbering)
  const auto in_input_order = [&](Vec v) {
    if (!order) return v;
    CHECK(VecScatterBegin(order, v, input_order, INSERT_VALUES, SCATTER_REVERSE));
    CHECK(VecScatterEnd(order, v, input_order, INSERT_VALUES, SCATTER_REVERSE));
    return input_order;
  };

  phase("set-up");
  const auto evaluate = [&](Vec at, const std::vector<double>& at_global, Vec gradient, std::vector<double>& g_at) {
    return model.evaluate(at, at_global.data(), gradient, g_at.data());
  };
  double f = only_ties ? 0 : evaluate(x, x_global, g, g_global), f_trial = 0;
  // g'd over the items and the global parameters
  const auto full_dot = [&](Vec a, const std::vector<double>& a_global, Vec b, const std::vector<double>& b_global) {
    double s = dot(a, b);
    for (int c = 0; c < p; ++c) s += a_global[c] * b_global[c];
    return s;
  };
  int k = 1;
  double criterion = 0;
  const double initial_norm =
      o.resume ? state.initial_norm : only_ties ? 0 : std::sqrt(full_dot(g, g_global, g, g_global));
  bool converged = only_ties || model.converged(o.epsilon, criterion);
  bool evaluated_at_x = true;
  bool more = !converged;
  if (o.resume) {  // steps taken so far, the next one numbered after them
    k = std::max(1, int(state.step));
    more = more && k < o.maxit;
    if (more) ++k;
  }
  bool renumbering_tried = false;
  while (more) {
    // tried once, when the estimate has settled: the order of a first
    // step's theta is mostly noise
    if (!renumbering_tried && size_ > 1 && o.renumber_after > 0 && k > o.renumber_after && criterion <= 0.1) {
      renumbering_tried = true;
      mark = MPI_Wtime();
      if (renumber()) f = evaluate(x, x_global, g, g_global);
      phase("renumbering");
    }
    const double norm = std::sqrt(full_dot(g, g_global, g, g_global));
    const double tolerance = std::min(0.1, std::sqrt(norm / (initial_norm > 0 ? initial_norm : 1)));
    solver.prepare();
    solver.newton_step(g, g_global, tolerance, false, rhs, step, step_global);
    if ((solver.multilevel || rows.contests) && !(full_dot(g, g_global, step, step_global) > 0))
      solver.newton_step(g, g_global, tolerance, true, rhs, step, step_global);

    const double slope = full_dot(g, g_global, step, step_global);
    bool accepted = false;
    for (double t = 1; t > 1e-10 && slope > 0; t /= 2) {
      CHECK(VecWAXPY(trial, t, step, x));
      for (int a = 0; a < p; ++a) trial_global[a] = x_global[a] + t * step_global[a];
      f_trial = evaluate(trial, trial_global, g_trial, g_trial_global);
      evaluated_at_x = false;
      if (!std::isfinite(f_trial)) continue;
      const double slope_at_t = full_dot(g_trial, g_trial_global, step, step_global);
      const double rounding = 1e-10 * (std::abs(f) + std::abs(f_trial));
      if (slope_at_t >= -0.5 * slope && f_trial >= f + 1e-4 * t * slope - rounding) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    // the largest change relative to the parameters' size
    double change = 0, size = 1;
    {
      const PetscScalar *a, *b;
      CHECK(VecGetArrayRead(x, &a));
      CHECK(VecGetArrayRead(trial, &b));
      for (u64 i = 0; i < rows.n; ++i) {
        change = std::max(change, std::abs(b[i] - a[i]));
        size = std::max(size, std::abs(b[i]));
      }
      CHECK(VecRestoreArrayRead(trial, &b));
      CHECK(VecRestoreArrayRead(x, &a));
      for (int c = 0; c < p; ++c) {
        change = std::max(change, std::abs(trial_global[c] - x_global[c]));
        size = std::max(size, std::abs(trial_global[c]));
      }
    }
    const bool still_moving = all_max(change) / all_max(size) > 1e-15;
    std::swap(x, trial);
    std::swap(g, g_trial);
    std::swap(x_global, trial_global);
    std::swap(g_global, g_trial_global);
    f = f_trial;
    evaluated_at_x = true;
    if (!still_moving) break;
    converged = model.converged(o.epsilon, criterion);
    if (o.trace && rank_ == 0)
      std::printf("iteration %d: criterion %.3g, %ld CG steps, %.2f s\n", k, criterion, solver.cg_steps,
                  MPI_Wtime() - started);
    Checkpoint c{double(k), double(K), double(solver.cg_steps), initial_norm, solver.multilevel ? 1.0 : 0.0, {0, 0}};
    for (int a = 0; a < p; ++a) c.global[a] = x_global[a];
    write_theta_file(checkpoint_path + ".tmp", &c, in_input_order(x), layout.begin, K);
    rename_on_rank0(checkpoint_path + ".tmp", checkpoint_path);
    MPI_Barrier(MPI_COMM_WORLD);
    maybe_die(k);
    if (k == o.maxit || converged) break;
    ++k;
  }
  if (!evaluated_at_x) f = evaluate(x, x_global, g, g_global);
  // the covariance of the global parameters at the estimate, S^-1 of the
  // counts as given (the information of the scaled counts is S), from solves
  // to 1e-8
  std::vector<double> covariance;
  if (p > 0 && !only_ties) {
    covariance = solver.global_covariance(1e-8);
    for (double& v : covariance) v *= model.scale;
  }

  // theta shifted so that exp(theta) has mean 1
  {
    PetscReal top;
    CHECK(VecMax(x, nullptr, &top));
    const PetscScalar* t;
    CHECK(VecGetArrayRead(x, &t));
    double sum = 0;
    for (u64 i = 0; i < rows.n; ++i) sum += std::exp(t[i] - top);
    CHECK(VecRestoreArrayRead(x, &t));
    CHECK(VecShift(x, -(top + std::log(all_sum(sum) / double(K)))));
  }
  write_theta_file(theta_path + ".tmp", nullptr, in_input_order(x), layout.begin, K);
  const double seconds = MPI_Wtime() - started;
  // the largest resident set of any rank so far (Linux reports kilobytes)
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mb = all_max(double(usage.ru_maxrss) / 1024);
  {
    std::string error;
    if (rank_ == 0) {
      FILE* r = std::fopen((result_path + ".tmp").c_str(), "w");
      if (!r) {
        error = result_path + ".tmp: cannot write (" + std::strerror(errno) + ")";
      } else {
        std::fprintf(r, "format = quorvane-result 1\nK = %" PRIu64 "\nranks = %d\niterations = %d\nconverged = %d\n"
                        "loglik = %.17g\ncriterion = %.17g\ncg_steps = %ld\nmultilevel = %d\nseconds = %.6f\n"
                        "peak_rank_mb = %.1f\nindex_bytes = %d\n",
                     K, size_, k, converged ? 1 : 0, f / model.scale, criterion, solver.cg_steps,
                     solver.multilevel ? 1 : 0, seconds,
                     peak_mb, int(sizeof(PetscInt)));
        // of contests: log alpha, log nu (-Inf: no ties, Inf: only ties), the
        // covariance of those estimated, row by row, and a boundary met
        if (rows.contests) {
          if (o.home) std::fprintf(r, "home = %.17g\n", only_ties ? 0.0 : x_global[0]);
          if (o.davidson)
            std::fprintf(r, "tie = %.17g\n", only_ties ? INFINITY : model.tie ? x_global[p - 1] : -INFINITY);
          std::fprintf(r, "globals = %d\n", int(covariance.size() == std::size_t(p * p) ? p : 0));
          for (std::size_t a = 0; a < covariance.size(); ++a) std::fprintf(r, "vcov.%zu = %.17g\n", a, covariance[a]);
          if (!boundary.empty()) std::fprintf(r, "boundary = %s\n", boundary.c_str());
        }
        if (std::fclose(r) != 0) error = result_path + ".tmp: write failed";
      }
    }
    agree(error);
  }
  // result.txt last: its presence says the output is complete
  rename_on_rank0(theta_path + ".tmp", theta_path);
  rename_on_rank0(result_path + ".tmp", result_path);
  if (rank_ == 0 && o.trace) std::printf("done: %d iterations, %s, %.2f s\n", k, converged ? "converged" : "not converged", seconds);

  CHECK(VecScatterDestroy(&model.scatter));
  CHECK(VecDestroy(&model.ghost));
  if (order) {
    CHECK(VecScatterDestroy(&order));
    CHECK(VecDestroy(&input_order));
  }
  for (Vec* v : {&x, &trial, &g, &g_trial, &step, &rhs}) CHECK(VecDestroy(v));
  return 0;
}

}  // namespace quorvane_mpi

using namespace quorvane_mpi;

int main(int argc, char** argv) {
  PetscCall(PetscInitialize(&argc, &argv, nullptr, nullptr));
  MPI_Comm_rank(PETSC_COMM_WORLD, &rank_);
  MPI_Comm_size(PETSC_COMM_WORLD, &size_);
  int status = 1;
  try {
    Options o;
    run_agreed([&] { o = parse(argc, argv); });
    status = fit(o);
  } catch (const Collective&) {
    status = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-mpi: rank %d: %s\n", rank_, e.what());
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  PetscCall(PetscFinalize());
  return status;
}
