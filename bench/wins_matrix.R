# Rscript bench/wins_matrix.R [n]: seconds for wins_matrix() on n contests among
# n / 10 items, with numeric ids and with text ids, and the seconds of the one
# sparseMatrix() call that any R user would make from the same indices.
library(Quorvane)
args <- commandArgs(TRUE)
n <- if (length(args)) as.numeric(args[1]) else 1e7
K <- n / 10
set.seed(1)
w <- sample.int(K, n, TRUE)
l <- (w + sample.int(K - 1, n, TRUE) - 1) %% K + 1
numeric_ids <- data.frame(winner = w, loser = l)
text_ids <- data.frame(winner = sprintf("p%07d", w), loser = sprintf("p%07d", l))
timed <- function(expr) system.time(expr)[["elapsed"]]
t_floor <- timed(Matrix::sparseMatrix(i = w, j = l, x = rep(1, n), dims = c(K, K)))
t_num <- timed(W1 <- wins_matrix(numeric_ids))
t_txt <- timed(W2 <- wins_matrix(text_ids))
stopifnot(sum(W1) == n, sum(W2) == n)
cat(sprintf("wins_matrix, %g contests, %g items: numeric ids %.1f s, text ids %.1f s; sparseMatrix alone %.1f s (ratios %.1f, %.1f)\n",
            n, K, t_num, t_txt, t_floor, t_num / t_floor, t_txt / t_floor))
