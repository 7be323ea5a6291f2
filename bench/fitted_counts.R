# Rscript bench/fitted_counts.R: fitted counts for 100 000 items and a sparse N of
# a few hundred thousand entries, timed in this process.
source("bench/league.R")
N <- random_league(1e5, degree = 3)
N <- N + Matrix::t(N)
pi <- exp(rnorm(nrow(N)))
gc(reset = TRUE)
t <- system.time(F <- .Call(asNamespace("Quorvane")$Quorvane_fitted_vec, pi, N))[["elapsed"]]
cat(sprintf("K = %d, %d stored entries of N: %.3f s, result %d entries, R heap peak %.0f MB\n",
            nrow(N), length(N@x), t, length(F@x), sum(gc()[, 6])))
