# One fit in its own R process: Rscript bench/child.R METHOD WORKLOAD.rds EPSILON MAXIT THETA.rds
# Prints "RESULT iterations seconds converged fit_MB": fit_MB is the rise of the
# process's peak resident memory during the fit over its resident memory before
# it, with the data loaded (the peak is reset just before the fit).
args <- commandArgs(TRUE)
method <- args[1]; epsilon <- as.numeric(args[3]); maxit <- as.integer(args[4])
suppressMessages({ library(Matrix); library(Quorvane) })
source("bench/baselines.R")
W <- readRDS(args[2])
status_kb <- function(field) as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)))
ns <- asNamespace("Quorvane")
invisible(gc())
before <- status_kb("VmRSS")
writeLines("5", "/proc/self/clear_refs")
fit_once <- function() switch(method,
  em = .Call(ns$Quorvane_BT_EM, W, 1, 0, maxit, epsilon),
  ilsr = .Call(ns$Quorvane_ILSR, W, maxit, epsilon),
  newton = .Call(ns$Quorvane_BT_newton, W, 1, 0, maxit, epsilon),
  mm_r = mm_r(W, maxit, epsilon),
  newton_cg_r = newton_cg_r(W, maxit, epsilon),
  btm = btm_fit(W, epsilon),
  btmodel = btmodel_fit(W, epsilon))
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
theta <- log(drop(fit$pi)); theta <- theta - mean(theta)
saveRDS(theta, args[5])
cat(sprintf("RESULT %s %.6f %s %.1f\n", fit$iters, t, fit$converged, (peak - before) / 1024))
