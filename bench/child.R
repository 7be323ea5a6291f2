# One fit in its own R process:
#   Rscript bench/child.R METHOD WORKLOAD.rds EPSILON MAXIT THREADS THETA.rds [LIBRARY]
# Prints "RESULT iterations seconds converged fit_MB cg_steps": fit_MB is the rise
# of the process's peak resident memory during the fit over its resident memory
# before it, with the data loaded (the peak is reset just before the fit). The
# package's fits run with THREADS threads; LIBRARY, when given, is where the
# package is loaded from (the landed version, for a side-by-side run).
args <- commandArgs(TRUE)
method <- args[1]; epsilon <- as.numeric(args[3]); maxit <- as.integer(args[4]); threads <- as.integer(args[5])
library_path <- if (length(args) >= 7) args[7] else NULL
suppressMessages({ library(Matrix); library(Quorvane, lib.loc = library_path) })
source("bench/baselines.R")
W <- readRDS(args[2])
status_kb <- function(field) as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)))
ns <- asNamespace("Quorvane")
# the one routine taking a thread count, or the single-threaded routines of a
# version without it
package_fit <- function(method) {
  if (exists("Quorvane_fit", ns))
    return(.Call(ns$Quorvane_fit, W, method, 1, 0, maxit, epsilon, threads, FALSE))
  switch(method,
    em = .Call(ns$Quorvane_BT_EM, W, 1, 0, maxit, epsilon),
    ilsr = .Call(ns$Quorvane_ILSR, W, maxit, epsilon),
    newton = .Call(ns$Quorvane_BT_newton, W, 1, 0, maxit, epsilon))
}
# the plain-R fits stop, not converged, after these many seconds
budget <- as.numeric(Sys.getenv("BENCH_R_SECONDS", "Inf"))
mm_budget <- as.numeric(Sys.getenv("BENCH_MM_SECONDS", "Inf"))
fit_once <- function() switch(method,
  em = , ilsr = , newton = package_fit(method),
  mm_r = mm_r(W, maxit, epsilon, seconds = mm_budget),
  newton_cg_r = newton_cg_r(W, maxit, epsilon, seconds = budget),
  btm = btm_fit(W, epsilon),
  btmodel = btmodel_fit(W, epsilon))
invisible(gc())
before <- status_kb("VmRSS")
writeLines("5", "/proc/self/clear_refs")
t <- system.time(fit <- fit_once())[["elapsed"]]
peak <- status_kb("VmHWM")
# a fit under half a second is repeated until half a second has passed, for a
# time finer than the clock's millisecond
if (t < 0.5) {
  reps <- 0L
  start <- proc.time()[["elapsed"]]
  total <- system.time(while ((reps <- reps + 1L) <= 1000L) {
    fit_once()
    if (proc.time()[["elapsed"]] - start >= 0.5) break
  }, gcFirst = FALSE)
  t <- total[["elapsed"]] / min(reps, 1000L)
}
theta <- if (!is.null(fit$theta)) drop(fit$theta) else log(drop(fit$pi))
theta <- theta - mean(theta[is.finite(theta)])
saveRDS(theta, args[6])
cg_steps <- if (is.null(fit$cg_steps)) NA else fit$cg_steps
cat(sprintf("RESULT %s %.6f %s %.1f %s\n", fit$iters, t, fit$converged, (peak - before) / 1024, cg_steps))
