test_that("a round robin of three items converges at once to equal strengths", {
  fit <- call_em(round_robin3, epsilon = 1e-12)
  expect_named(fit, c("pi", "iters", "converged", "N"))
  expect_identical(dim(fit$pi), c(3L, 1L))
  expect_equal(drop(fit$pi), rep(1, 3), tolerance = 1e-14)
  expect_identical(fit$iters, 1L)
  expect_true(fit$converged)
  expect_identical(as.matrix(fit$N), 2 * (1 - diag(3)))
})

test_that("loop control: maxit, the change test at epsilon, NaN and negative epsilon", {
  # Two items, uniform start: every relative change is exactly 0.5 in iteration 1.
  W <- wins(c(1, 2), c(2, 1), c(3, 1))
  cases <- list(
    list(maxit = 0L, epsilon = 1, iters = 0L, converged = FALSE),
    list(maxit = -5L, epsilon = 1, iters = 0L, converged = FALSE),
    list(maxit = 50L, epsilon = 0.5, iters = 1L, converged = TRUE),
    list(maxit = 1L, epsilon = 0.49, iters = 1L, converged = FALSE),
    list(maxit = 50L, epsilon = NaN, iters = 1L, converged = TRUE),
    list(maxit = 7L, epsilon = -1, iters = 7L, converged = FALSE)
  )
  for (case in cases) {
    fit <- call_em(W, maxit = case$maxit, epsilon = case$epsilon)
    expect_identical(fit$iters, case$iters)
    expect_identical(fit$converged, case$converged)
  }
  expect_identical(drop(call_em(W, maxit = 0L)$pi), c(1, 1))
  # One iteration from (1/2, 1/2): pi = u / d = (3, 1) / 4, then scaled to mean 1.
  expect_equal(drop(call_em(W, maxit = 1L, epsilon = 0.5)$pi), c(1.5, 0.5))
  # The test passes exactly in iteration maxit.
  expect_identical(call_em(W, maxit = 1L, epsilon = 0.5)[c("iters", "converged")], list(iters = 1L, converged = TRUE))
})

test_that("maximum likelihood agrees with BradleyTerry2 on its citation data", {
  skip_if_not_installed("BradleyTerry2")
  data("citations", package = "BradleyTerry2", envir = environment())
  # citations[i, j] counts the wins of journal i over journal j, as BTm reads it.
  W <- Matrix(unclass(citations), sparse = TRUE)
  fit <- call_em(W, epsilon = 1e-12, maxit = 100000L)
  expect_true(fit$converged)
  binomial <- BradleyTerry2::countsToBinomial(citations)
  bt <- BradleyTerry2::BTm(cbind(win1, win2), player1, player2, data = binomial)
  ref <- c(0, coef(bt))  # first journal is the reference level
  ours <- log(drop(fit$pi))
  expect_equal(ours - ours[1], unname(ref), tolerance = 1e-6)
})

test_that("a MAP fit solves the prior-adjusted likelihood equations", {
  W <- random_league(60, seed = 3)
  for (prior in list(c(a = 2, b = 1), c(a = 1.5, b = 4), c(a = 1, b = 0))) {
    a <- prior[["a"]]; b <- prior[["b"]]
    fit <- call_em(W, a = a, b = b, epsilon = 1e-13, maxit = 100000L)
    expect_true(fit$converged)
    pi <- drop(fit$pi)
    expected <- rowSums(fit$N * outer(pi, pi, function(x, y) x / (x + y)))
    # At the fixed point sum(pi) = (a - 1) K / b, so the mean-1 strengths satisfy
    # w + a - 1 = sum_j N pi_i / (pi_i + pi_j) + (a - 1) pi_i whenever b > 0.
    prior_term <- if (b > 0) (a - 1) * pi else 0
    expect_equal(rowSums(W) + a - 1, expected + prior_term, tolerance = 1e-9)
  }
})

test_that("items at the edges of the data meet the arithmetic", {
  # Item 3 never won: with a = 1 its strength is 0 and does not hold back convergence.
  W <- wins(c(1, 2, 1, 2), c(2, 1, 3, 3), c(2, 1, 1, 1))
  fit <- call_em(W, epsilon = 1e-10)
  expect_true(fit$converged)
  expect_identical(fit$pi[3], 0)
  # Item 4 took part in no comparison: its strength is (a - 1) / b.
  W4 <- wins(c(2, 3, 1, 3, 1, 2), c(1, 1, 2, 2, 3, 3), K = 4)
  fit <- call_em(W4, a = 3, b = 2, maxit = 1L)
  expect_equal(fit$pi[4] / mean(fit$pi), fit$pi[4])
  expect_true(all(is.nan(call_em(W4, maxit = 5L)$pi)))
  # An empty comparison matrix has no mean strength.
  expect_cpp_error(call_em(wins(integer(0), integer(0), K = 0)), "std::logic_error", "mean(): object has no elements")
})

test_that("a fit of 70 000 items runs in memory proportional to the data", {
  W <- random_league(70000, games = 70000, seed = 2)
  fit <- call_em(W, maxit = 20L, epsilon = 1e-6)
  expect_identical(dim(fit$N), c(70000L, 70000L))
  expect_identical(fit$iters, 20L)
  expect_true(all(is.finite(fit$pi)) && all(fit$pi > 0))
  expect_equal(mean(fit$pi), 1)
})
