# A seeded random league: K items with log-normal strengths, about `degree`
# opponents each, 1 to 4 games a pair, and (with `ring`) a ring in which
# neighbours beat each other once so that the comparison graph is strongly
# connected.
random_league <- function(K, degree = 10, seed = 1, ring = TRUE) {
  set.seed(seed)
  pairs <- K * degree / 2
  i <- sample.int(K, pairs, TRUE)
  j <- sample.int(K, pairs, TRUE)
  keep <- i != j
  i <- i[keep]; j <- j[keep]
  s <- exp(rnorm(K))
  n <- sample.int(4, length(i), TRUE)
  w <- rbinom(length(i), n, s[i] / (s[i] + s[j]))
  if (!ring)
    return(Matrix::drop0(Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = c(w, n - w), dims = c(K, K))))
  next_item <- c(2:K, 1)
  Matrix::drop0(Matrix::sparseMatrix(i = c(seq_len(K), next_item, i, j), j = c(next_item, seq_len(K), j, i),
                                     x = c(rep(1, 2 * K), w, n - w), dims = c(K, K)))
}

# The benchmark's workloads: the same league without the ring, restricted to its
# largest strongly connected component, where maximum-likelihood strengths exist.
bench_league <- function(K, degree = 10, seed = 1) {
  W <- random_league(K, degree, seed, ring = FALSE)
  comp <- Quorvane::strong_components(W)
  keep <- comp == which.max(attr(comp, "sizes"))
  W[keep, keep, drop = FALSE]
}
