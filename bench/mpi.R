# The distributed fit against the native one, side by side in one run:
# bradley_terry(engine = "mpi") at 1, 2, 4 and 6 ranks and bradley_terry() on
# 6 threads, on the random, skill-matched and Zipf leagues of bench/league.R.
#   R_LIBS=.lib Rscript bench/mpi.R            # 10^6 items
#   BENCH_MPI_K=1e5 BENCH_MPI_RANKS=1,2 R_LIBS=.lib Rscript bench/mpi.R
# Columns: `user` is what bradley_terry() takes (for the MPI engine: writing
# the parts, mpirun's start, the program, reading theta back); `write` the
# parts alone (write_comparisons()); `program` the program's own time from its
# result.txt, reading the parts to writing theta; `mpirun` its run under
# mpirun from parts already written; `max_coef_diff` against the native fit,
# `vs_tight` against a native fit to a change of 1e-13. The machine is shared: ranks and threads
# stay at 6 at most.
suppressMessages({
  library(Quorvane)
  library(Matrix)
})
source(file.path(if (file.exists("bench/league.R")) "bench" else ".", "league.R"))

K <- as.numeric(Sys.getenv("BENCH_MPI_K", "1e6"))
ranks <- as.integer(strsplit(Sys.getenv("BENCH_MPI_RANKS", "1,2,4,6"), ",")[[1]])
threads <- 6L
if (!nzchar(Quorvane:::mpi_program()) || !nzchar(Sys.which("mpirun")))
  stop("quorvane-mpi or mpirun is missing: install petsc-dev and openmpi-bin and reinstall the package")

elapsed <- function(expr) unname(system.time(expr)["elapsed"])
rows <- list()
leagues <- strsplit(Sys.getenv("BENCH_MPI_LEAGUES", "random,skill,zipf"), ",")[[1]]
for (league in leagues) {
  W <- switch(league, random = random_league(K), skill = largest_component(skill_league(K)),
              zipf = largest_component(zipf_league(K)))
  cat(sprintf("%s league: %g items, %d stored wins\n", league, K, length(W@x)))
  native <- NULL
  t_native <- elapsed(native <- bradley_terry(W, threads = threads))
  # both engines stop on the same change test, which on a graph of poor
  # expansion leaves its slow directions loosely fixed: each fit's distance
  # from a fit to 1e-13 shows how far either may be from the maximum
  tight <- coef(bradley_terry(W, threads = threads, epsilon = 1e-13))
  rows[[length(rows) + 1]] <- data.frame(league = league, engine = sprintf("native, %d threads", threads),
                                         user = t_native, write = NA, program = NA, mpirun = NA,
                                         iterations = native$iterations, cg_steps = native$cg_steps,
                                         max_coef_diff = 0, vs_tight = max(abs(coef(native) - tight)))
  dir <- tempfile("bench-mpi-")
  t_write <- elapsed(write_comparisons(W, file.path(dir, "in"), parts = max(ranks)))
  for (r in ranks) {
    fit <- NULL
    t_user <- elapsed(fit <- bradley_terry(W, engine = "mpi", ranks = r))
    out <- file.path(dir, sprintf("out-%d", r))
    t_mpirun <- elapsed(run <- Quorvane:::run_mpi_program(file.path(dir, "in"), out, r))
    result <- Quorvane:::read_result(file.path(out, "result.txt"))
    rows[[length(rows) + 1]] <- data.frame(league = league, engine = sprintf("mpi, %d ranks", r), user = t_user,
                                           write = t_write, program = result$seconds, mpirun = t_mpirun,
                                           iterations = fit$iterations, cg_steps = fit$cg_steps,
                                           max_coef_diff = max(abs(coef(fit) - coef(native))),
                                           vs_tight = max(abs(coef(fit) - tight)))
    print(rows[[length(rows)]], row.names = FALSE)
  }
  unlink(dir, recursive = TRUE)
}
table <- do.call(rbind, rows)
cat("\n")
print(format(table, digits = 3), row.names = FALSE)
