# Seeded workloads for the benchmark. Every generator draws log-normal strengths,
# a list of compared pairs (i, j) and n games for each, and the outcomes from the
# model: w ~ Binomial(n, pi_i / (pi_i + pi_j)).

# Wins matrix from pairs, games and strengths; item k is stored as row id[k].
league_wins <- function(K, i, j, n, s, id = seq_len(K)) {
  keep <- i != j
  i <- i[keep]; j <- j[keep]; n <- n[keep]
  w <- stats::rbinom(length(i), n, s[i] / (s[i] + s[j]))
  i <- id[i]; j <- id[j]
  Matrix::drop0(Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = c(w, n - w), dims = c(K, K)))
}

# A random league: K items, about `degree` opponents each drawn uniformly, 1 to 4
# games a pair, and (with `ring`) a ring in which neighbours beat each other once
# so that the comparison graph is strongly connected.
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

# A skill-matched league: items ranked by a latent log-normal strength, each
# meeting about `degree` opponents within `window` ranks of its own, 1 to 4 games a
# pair, as in a ladder or an Elo-matched arena. Item ids are a random permutation
# of the ranks, as a user's ids would be, so memory order does not follow rank.
skill_league <- function(K, degree = 10, window = 25, seed = 2) {
  set.seed(seed)
  s <- sort(exp(rnorm(K)))
  id <- sample.int(K)
  rank <- rep(seq_len(K), each = degree / 2)
  opponent <- rank + sample.int(window, length(rank), TRUE)
  keep <- opponent <= K
  rank <- rank[keep]; opponent <- opponent[keep]
  n <- sample.int(4, length(rank), TRUE)
  league_wins(K, rank, opponent, n, s, id)
}

# Heavy-tailed participation: one side of each pair drawn uniformly, the other
# with probability proportional to a Zipf weight 1 / rank^exponent, so that a few
# popular items (products, models in an arena) take part in a large share of the
# comparisons; 1 to 4 games a pair.
zipf_league <- function(K, degree = 10, exponent = 1, seed = 3) {
  set.seed(seed)
  pairs <- K * degree / 2
  i <- sample.int(K, pairs, TRUE)
  j <- sample.int(K, pairs, TRUE, prob = 1 / seq_len(K)^exponent)
  j <- sample.int(K)[j]  # popular items at random ids
  n <- sample.int(4, pairs, TRUE)
  league_wins(K, i, j, n, exp(rnorm(K)))
}

# A path-like league, as a ladder: items along a chain in order of a latent
# log-normal strength, each meeting its neighbour and its next neighbour, 6 to 14
# games a pair (enough that a cut of the chain with every game won on one side is
# rare); with `ring` the chain is closed, the weakest items meeting the strongest.
# The comparison graph has diameter of order K, the hard case for iterative
# solvers. Ids are a random permutation of the positions.
path_league <- function(K, ring = FALSE, seed = 4) {
  set.seed(seed)
  s <- sort(exp(rnorm(K)))
  position <- seq_len(K)
  i <- c(position, position)
  j <- c(position + 1L, position + 2L)
  if (ring) j <- (j - 1L) %% K + 1L
  keep <- j <= K
  i <- i[keep]; j <- j[keep]
  n <- sample.int(9, length(i), TRUE) + 5L
  league_wins(K, i, j, n, s, sample.int(K))
}

# The largest strongly connected component of W, where maximum-likelihood
# strengths exist.
largest_component <- function(W) {
  comp <- Quorvane::strong_components(W)
  keep <- comp == which.max(attr(comp, "sizes"))
  W[keep, keep, drop = FALSE]
}

# The benchmark's random leagues: without the ring, restricted to the largest
# strongly connected component.
bench_league <- function(K, degree = 10, seed = 1) largest_component(random_league(K, degree, seed, ring = FALSE))

# N = W + W' without its diagonal, as a "dgCMatrix".
symmetric_totals <- function(W) {
  N <- as(W + Matrix::t(W), "generalMatrix")
  Matrix::diag(N) <- 0
  Matrix::drop0(N)
}
