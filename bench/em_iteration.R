# Rscript bench/em_iteration.R [K [threads]]: one EM iteration and one Hessian-vector
# product against the floor loop, on the random league of K items.
args <- commandArgs(TRUE)
K <- if (length(args)) as.numeric(args[1]) else 1e6
threads <- if (length(args) > 1) as.integer(args[2]) else 1L
source("bench/league.R")
source("bench/native.R")
time_em_iteration <- native_bench("em_iteration.cpp", "time_em_iteration")
N <- symmetric_totals(bench_league(K))
t <- time_em_iteration(N@p, N@i, N@x, threads, 9L)
cat(sprintf("K = %g, %d threads, stored entries of N = %.3g: floor %.4f s, EM iteration %.4f s (%.2fx), Hessian product %.4f s (%.2fx)\n",
            K, threads, t[["entries"]], t[["floor"]], t[["iteration"]], t[["iteration"]] / t[["floor"]],
            t[["hessian_product"]], t[["hessian_product"]] / t[["floor"]]))
