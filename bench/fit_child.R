# One fit in its own process, so that /usr/bin/time can read its peak memory:
# Rscript bench/fit_child.R METHOD K EPSILON MAXIT
args <- commandArgs(TRUE)
method <- args[1]; K <- as.numeric(args[2]); epsilon <- as.numeric(args[3]); maxit <- as.integer(args[4])
source("bench/league.R")
W <- random_league(K)
ns <- asNamespace("Quorvane")
gc(reset = TRUE)
t <- system.time(fit <- switch(method,
  em = .Call(ns$Quorvane_BT_EM, W, 1, 0, maxit, epsilon),
  ilsr = .Call(ns$Quorvane_ILSR, W, maxit, epsilon)))[["elapsed"]]
theta <- log(drop(fit$pi)); theta <- theta - mean(theta)
saveRDS(theta, sprintf("bench/out/theta-%s-%g.rds", method, K))
cat(sprintf("RESULT %s %g %d %.3f %s %d\n", method, K, fit$iters, t, fit$converged,
            2L * length(W@x)))
