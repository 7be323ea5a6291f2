# Demo: strengths, win probabilities and fitted counts for a small league.
library(Matrix)
library(Quorvane)
ns <- asNamespace("Quorvane")

teams <- c("Ash", "Birch", "Cedar", "Elm")
W <- sparseMatrix(i = c(1, 1, 2, 2, 3, 4, 1, 3), j = c(2, 3, 3, 4, 4, 1, 4, 2),
                  x = c(3, 2, 2, 1, 2, 1, 1, 1), dims = c(4, 4), dimnames = list(teams, teams))
cat("Wins (row beat column):\n"); print(W)

fit <- .Call(ns$Quorvane_BT_EM, W, 1, 0, 10000L, 1e-10)
pi <- setNames(drop(fit$pi), teams)
cat(sprintf("\nEM fit: %d iterations, converged: %s\n", fit$iters, fit$converged))
print(round(sort(pi, decreasing = TRUE), 4))

ilsr <- .Call(ns$Quorvane_ILSR, W, 10000L, 1e-10)
cat(sprintf("ILSR fit: %d iterations; max |log-strength difference| from EM: %.2e\n", ilsr$iters,
            max(abs(diff(range(log(drop(ilsr$pi)) - log(pi)))))))

cat("\nP(row beats column):\n")
print(round(as.matrix(.Call(ns$Quorvane_btprob_vec, pi)), 3))
cat("\nFitted wins at the compared pairs:\n")
print(round(as.matrix(.Call(ns$Quorvane_fitted_vec, pi, fit$N)), 3))
