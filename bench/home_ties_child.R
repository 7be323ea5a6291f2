# One native home-and-ties fit in its own R process, for bench/home_ties.R's
# side-by-side run against an earlier version:
#   Rscript bench/home_ties_child.R LIBRARY INPUTS.rds THREADS REPEATS
# LIBRARY holds the version to time; it is called through its own routine (the
# contests fit, or the home-and-ties fit of the versions before it). Prints one
# line "RESULT seconds iterations cg_steps log_home log_tie" a repeat.
args <- commandArgs(TRUE)
suppressMessages(library(Quorvane, lib.loc = args[1]))
d <- readRDS(args[2])
threads <- as.integer(args[3]); repeats <- as.integer(args[4])
ns <- asNamespace("Quorvane")
fit <- function() {
  if (exists("Quorvane_contests", ns))
    .Call(ns$Quorvane_contests, d$first, d$second, d$venue, matrix(1, 1, 1), d$wins1, d$wins2, d$ties,
          as.integer(d$K), TRUE, 0, FALSE, NULL, NA_real_, 1000L, d$eps, threads, nzchar(Sys.getenv("TRACE")))
  else
    .Call(ns$Quorvane_home_ties, d$first, d$second, d$venue, d$wins1, d$wins2, d$ties, as.integer(d$K), TRUE, TRUE,
          1000L, d$eps, threads, nzchar(Sys.getenv("TRACE")))
}
for (r in seq_len(repeats)) {
  gc()
  t <- system.time(f <- fit())[["elapsed"]]
  log_home <- if (!is.null(f$log_home)) f$log_home else f$beta[1]
  cat(sprintf("RESULT %.3f %d %d %.12f %.12f\n", t, f$iters, as.integer(f$cg_steps), log_home, f$log_tie))
}
