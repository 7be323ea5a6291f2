# Two groups, each strongly connected inside, joined one way: the first group
# beat the second but never lost to it.
two_groups <- wins_matrix(data.frame(
  winner = c("a", "b", "c", "d", "e", "f", "a"),
  loser  = c("b", "c", "a", "e", "f", "d", "d")))

test_that("components of a hand-made graph", {
  comp <- strong_components(two_groups)
  expect_identical(unname(comp[c("a", "b", "c")] == comp[["a"]]), rep(TRUE, 3))
  expect_identical(unname(comp[c("d", "e", "f")] == comp[["d"]]), rep(TRUE, 3))
  expect_false(comp[["a"]] == comp[["d"]])
  # No component beats an earlier one: the winners' group comes first.
  expect_true(comp[["a"]] < comp[["d"]])
  expect_identical(attr(comp, "sizes"), c(3L, 3L))
  expect_identical(attr(strong_components(round_robin3), "sizes"), 3L)
  expect_identical(length(attr(strong_components(wins(1, 2, K = 4)), "sizes")), 4L)
})

test_that("maximum likelihood is refused on a graph that is not strongly connected", {
  expect_error(bradley_terry(two_groups), "2 strongly connected components \\(sizes 3, 3\\).*component = \"largest\"")
  largest <- bradley_terry(two_groups, component = "largest")
  expect_length(largest$pi, 3)
  expect_equal(unname(largest$pi), rep(1, 3), tolerance = 1e-6)
  map <- bradley_terry(two_groups, a = 2, b = 1)
  expect_true(map$converged)
  expect_true(all(map$pi[c("a", "b", "c")] > map$pi[c("d", "e", "f")]))
})

test_that("components take the data-frame forms of wins_matrix", {
  games <- data.frame(home = c("a", "b", "c", "d", "e"), away = c("b", "a", "d", "e", "c"), r = c(1, 1, 0.5, 1, 1))
  comp <- strong_components(games, item1 = "home", item2 = "away", outcome = "r")
  expect_identical(attr(comp, "sizes"), c(2L, 3L))
  expect_identical(names(comp), c("a", "b", "c", "d", "e"))
  expect_error(strong_components(games, item1 = "home"), "'x' needs columns")
})

test_that("a league large enough for the searches on threads has the components Tarjan's search gives", {
  # 3 * 10^4 items and 3 * 10^5 games: the forward and backward searches run on
  # two threads; items 1 to 5 never win, so the graph is not strongly connected
  set.seed(11)
  K <- 30000
  games <- 3e5
  p1 <- sample.int(K, games, TRUE)
  p2 <- (p1 + sample.int(K - 1, games, TRUE) - 1) %% K + 1
  won <- runif(games) < 0.5
  winner <- ifelse(won, p1, p2)
  loser <- ifelse(won, p2, p1)
  keep <- !(winner %in% 1:5)
  W <- sparseMatrix(i = winner[keep], j = loser[keep], x = 1, dims = c(K, K))
  # the component of item 6, from repeated products: what it reaches and what reaches it
  reach <- function(A, from) {
    seen <- seq_len(nrow(A)) == from
    repeat {
      grown <- seen | as.vector(A %*% seen) > 0
      if (identical(grown, seen)) return(seen)
      seen <- grown
    }
  }
  core <- reach(W, 6) & reach(t(W), 6)
  threaded <- Quorvane:::components_of(W, 2L)
  expect_identical(threaded, Quorvane:::components_of(W, 1L))
  expect_identical(max(attr(threaded, "sizes")), sum(core))
  expect_true(all(threaded[core] == threaded[6]))
  expect_false(any(threaded[!core] == threaded[6]))
  expect_identical(unname(threaded[1:5] == threaded[6]), rep(FALSE, 5))
  # the core alone is strongly connected
  inside <- Quorvane:::components_of(W[core, core], 2L)
  expect_identical(attr(inside, "sizes"), sum(core))
  # the rest strongly connected (a cycle through it) but for a block of 2 000
  # that wins among itself (a cycle) and loses to the rest but never beats it:
  # each of its items has games both ways, and the searches' large levels
  # (searched bottom-up) must still not take it for reached
  A <- 1:28000
  B <- 28001:30000
  keep <- !(winner %in% B & !(loser %in% B))
  W2 <- sparseMatrix(i = c(winner[keep], A, B), j = c(loser[keep], c(A[-1], A[1]), c(B[-1], B[1])), x = 1,
                     dims = c(K, K))
  expect_true(all(rowSums(W2[B, ]) > 0 & colSums(W2[, B]) > 0))
  core2 <- reach(W2, 6) & reach(t(W2), 6)
  expect_identical(sum(core2), length(A))
  for (threads in c(1L, 4L)) {
    split <- Quorvane:::components_of(W2, threads)
    expect_identical(sort(attr(split, "sizes")), c(length(B), length(A)))
    expect_false(any(split[B] == split[6]))
  }
  # joined by one game the other way, the whole league is one component
  joined <- Quorvane:::components_of(W2 + sparseMatrix(i = B[1], j = A[1], x = 1, dims = c(K, K)), 4L)
  expect_identical(attr(joined, "sizes"), as.integer(K))
})
