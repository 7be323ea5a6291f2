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

test_that("items of strength 0 leave the system in as many rounds as it takes", {
  # 1, 2, 3 beat each other once each way; 1 beat 5, 5 beat 4, 4 beat 6. With
  # a = 1, item 6 (no wins) is out at once; then 4's one win is over an item
  # of strength 0, so 4 is out; only then is 5's one win, over 4, worth nothing.
  W <- wins(c(1, 2, 3, 2, 3, 1, 4, 5, 1), c(2, 3, 1, 1, 2, 3, 6, 4, 5))
  newton <- call_newton(W, a = 1, b = 1, epsilon = 1e-10)
  expect_true(newton$converged)
  # By symmetry 1, 2, 3 are equal (1's win over 5 is a sure one): mean 1 over six.
  expect_identical(drop(newton$pi)[4:6], c(0, 0, 0))
  expect_equal(drop(newton$pi)[1:3], c(2, 2, 2), tolerance = 1e-9)
  # The EM fit creeps towards the same limit.
  em <- call_em(W, a = 1, b = 1, maxit = 100000L, epsilon = 1e-10)
  expect_equal(drop(em$pi), drop(newton$pi), tolerance = 1e-5)
})

test_that("counts of any size: one pair compared up to 1e12 times, or every count scaled by 1e300 or 1e-300", {
  # four items on a ring with chords, each pair compared a few times; the
  # counts of pair (3, 4) multiplied by `heavy` (the last partner in both rows,
  # so that the light pairs' terms come first), or all counts by `scale`
  i <- c(1, 2, 2, 3, 3, 4, 4, 1, 1, 3, 2, 4)
  j <- c(2, 1, 3, 2, 4, 3, 1, 4, 3, 1, 4, 2)
  x <- c(3, 2, 1, 1, 2, 1, 1, 1, 1, 2, 1, 1)
  league <- function(heavy = 1, scale = 1)
    sparseMatrix(i = i, j = j, x = x * ifelse(seq_along(x) %in% 5:6, heavy, 1) * scale, dims = c(4, 4))
  loglik <- function(W, theta) {  # sum_ij W_ij log p_ij, from the pairs
    S <- summary(W)
    -sum(S$x * log1p(exp(theta[S$j] - theta[S$i])))
  }
  unscaled <- call_newton(league(), epsilon = 1e-12)
  cases <- list(list(heavy = 1e8), list(heavy = 1e12), list(scale = 1e200), list(scale = 1e300),
                list(scale = 1e-300), list(scale = 2^1000), list(scale = 2^-1000))
  for (case in cases) {
    heavy <- if (is.null(case$heavy)) 1 else case$heavy
    scale <- if (is.null(case$scale)) 1 else case$scale
    W <- league(heavy, scale)
    info <- sprintf("heavy = %g, scale = %g", heavy, scale)
    fit <- call_newton(W, epsilon = 1e-12)
    theta <- log(drop(fit$pi))
    expect_true(fit$converged, info = info)
    if (scale == 1) {
      # items 1 and 2 meet only light pairs: their wins equal their expected wins, to rounding
      expect_lte(max(abs(rowSums(W)[1:2] / dense_expected(W, exp(theta))[1:2] - 1)), 1e-10, label = info)
      em <- call_em(W, maxit = 1000000L, epsilon = 1e-13)
      expect_true(em$converged, info = info)
      expect_lt(max(abs(theta - log(drop(em$pi)))), 1e-8, label = info)
    } else {
      # the likelihood does not see a common factor of the counts
      expect_lt(max(abs(theta - log(drop(unscaled$pi)))), 1e-12, label = info)
      expect_equal(loglik(W, theta) / scale, loglik(league(), log(drop(unscaled$pi))), tolerance = 1e-12,
                   info = info)
      expect_identical(fit$N, W + t(W))
      # by a power of two the counts scale exactly, and so should every step of the fit
      if (log2(scale) == round(log2(scale)))
        expect_identical(fit[c("pi", "iters", "cg_steps")], unscaled[c("pi", "iters", "cg_steps")], info = info)
    }
  }
  # the same holds under a proper prior when its terms scale with the counts: a - 1 and b times 1e300
  prior <- call_newton(league(), a = 3, b = 2, epsilon = 1e-12)
  scaled <- call_newton(league(scale = 1e300), a = 1 + 2e300, b = 2e300, epsilon = 1e-12)
  expect_true(scaled$converged)
  expect_lt(max(abs(log(drop(scaled$pi)) - log(drop(prior$pi)))), 1e-12)
})
