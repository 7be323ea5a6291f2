# Rscript bench/em_iteration.R [K]: one EM iteration against the floor loop.
args <- commandArgs(TRUE)
K <- if (length(args)) as.numeric(args[1]) else 1e6
source("bench/league.R")
source("bench/native.R")
time_em_iteration <- native_bench("em_iteration.cpp", "time_em_iteration")
W <- random_league(K)
t <- time_em_iteration(W, 9L)
cat(sprintf("K = %g, stored entries of N = %.3g: floor %.4f s, EM iteration %.4f s, ratio %.2f\n",
            K, 2 * t[["pairs"]], t[["floor"]], t[["iteration"]], t[["iteration"]] / t[["floor"]]))
