test_that("Newton agrees with the converged EM fit, for maximum likelihood and under priors", {
  hockey <- icehockey_wins()  # strongly connected
  cases <- list(
    list(W = random_league(40, seed = 2), a = 1, b = 0),
    list(W = random_league(300, seed = 3), a = 1, b = 0),
    list(W = random_league(300, seed = 3), a = 2, b = 1),
    list(W = random_league(300, seed = 4), a = 1.5, b = 0.1),
    list(W = random_league(50, games = 20, seed = 5), a = 3, b = 2),
    list(W = hockey, a = 1, b = 0),
    list(W = icehockey_wins(), a = 2, b = 0.5)
  )
  for (case in cases) {
    em <- call_em(case$W, case$a, case$b, maxit = 200000L, epsilon = 1e-10)
    newton <- call_newton(case$W, case$a, case$b, epsilon = 1e-10)
    info <- sprintf("K = %d, a = %g, b = %g", nrow(case$W), case$a, case$b)
    expect_true(em$converged, info = info)
    expect_true(newton$converged, info = info)
    expect_lt(newton$iters, 30)
    expect_lt(max(abs(log(newton$pi) - log(em$pi))), 1e-6)
    expect_equal(mean(newton$pi), 1)
    expect_equal(newton$N, em$N)
  }
})

test_that("at convergence the likelihood equations hold to epsilon", {
  W <- random_league(200, seed = 7)
  fit <- call_newton(W, epsilon = 1e-9)
  u <- rowSums(W)
  expect_true(fit$converged)
  expect_lte(max(abs(u / dense_expected(W, drop(fit$pi)) - 1)), 1e-9)
})

test_that("an item with no positive prior-adjusted wins gets strength 0; the others solve their equations", {
  # item 4 never won, so with a = 1 its u is 0; item 5 was never compared
  W <- wins(c(1, 2, 3, 1, 2, 1, 3), c(2, 3, 1, 4, 4, 3, 2), K = 5)
  fit <- call_newton(W, a = 1, b = 1, epsilon = 1e-10)
  pi <- drop(fit$pi)
  expect_true(fit$converged)
  expect_identical(pi[4:5], c(0, 0))
  # with a = 1 the prior only shrinks the scale, so the others meet the likelihood
  # equations, item 4 (strength 0) losing every comparison
  expect_lte(max(abs(rowSums(W)[1:3] / dense_expected(W, pi)[1:3] - 1)), 1e-9)
  # with a = 2 every item has a mode: an uncompared one at the prior's, as in the EM fit
  em <- call_em(W, 2, 1, maxit = 100000L, epsilon = 1e-12)
  newton <- call_newton(W, 2, 1, epsilon = 1e-12)
  expect_lt(max(abs(log(newton$pi) - log(em$pi))), 1e-8)
  # a shape below 1 has no maximum at all: its density is unbounded at 0
  expect_error(call_newton(W, 0.5, 1), "with shape 'a' below 1 the objective has no maximum")
})

test_that("without a rate, a graph that is not strongly connected has no maximum and is refused", {
  # two strongly connected groups, {1, 2} and {3, 4}; the first beat the second
  W <- wins(c(1, 2, 3, 4, 1, 2), c(2, 1, 4, 3, 3, 4))
  expect_error(call_newton(W), "maximum-likelihood strengths do not exist: the comparison graph is not strongly connected")
  expect_error(call_newton(round_robin3, a = 2, b = 0), "with rate 'b' = 0 the objective has no maximum")
  # a proper prior gives a proper fit, the EM's
  newton <- call_newton(W, 2, 1, epsilon = 1e-12)
  em <- call_em(W, 2, 1, maxit = 100000L, epsilon = 1e-12)
  expect_true(newton$converged)
  expect_lt(max(abs(log(newton$pi) - log(em$pi))), 1e-8)
  expect_gt(min(newton$pi[1:2]), max(newton$pi[3:4]))
})

test_that("loop control and the shared intake", {
  start <- call_newton(random_league(20), maxit = 0L)
  expect_identical(list(drop(start$pi), start$iters, start$converged), list(rep(1, 20), 0L, FALSE))
  single <- call_newton(wins(1, 1, 0, K = 1))
  expect_identical(list(drop(single$pi), single$converged), list(1, TRUE))
  # a tolerance that cannot be met ends the fit unconverged without iterating forever
  stuck <- call_newton(random_league(30), maxit = 1000L, epsilon = -1)
  expect_false(stuck$converged)
  expect_lt(stuck$iters, 1000L)
  # the intake is the EM's: same refusals, same messages
  expect_identical(error_output(call_newton(wins(1, 2, K = 3)[, 1:2])),
                   error_output(call_em(wins(1, 2, K = 3)[, 1:2])))
  expect_error(call_newton(with_slots(round_robin3, p = c(0L, 2L, 1L, 6L))), "slot \"p\"")
  expect_error(call_newton(round_robin3, a = NaN), "shape 'a' > 0")
  expect_error(call_newton(round_robin3, b = NaN), "rate 'b' >= 0")
})
