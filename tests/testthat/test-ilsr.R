test_that("a round robin of three items converges at once to equal strengths", {
  fit <- call_ilsr(round_robin3, epsilon = 0)
  expect_named(fit, c("pi", "iters", "converged"))
  expect_equal(drop(fit$pi), rep(1 / 3, 3), tolerance = 1e-14)
  expect_identical(fit$iters, 1L)
  expect_true(fit$converged)
})

test_that("loop control: maxit, the test at epsilon, NaN and negative epsilon", {
  # Uniform start: the discrepancies are exactly 0.25, 0.25 and 0.
  W <- wins(c(1, 2, 1, 3, 2, 3), c(2, 1, 3, 1, 3, 2), c(3, 1, 2, 2, 2, 2))
  cases <- list(
    list(maxit = 0L, epsilon = 1, iters = 0L, converged = FALSE),
    list(maxit = 50L, epsilon = 0.25, iters = 1L, converged = TRUE),
    list(maxit = 1L, epsilon = 0.24, iters = 1L, converged = FALSE),
    list(maxit = 50L, epsilon = NaN, iters = 1L, converged = TRUE),
    list(maxit = 6L, epsilon = -1, iters = 6L, converged = FALSE)
  )
  for (case in cases) {
    fit <- call_ilsr(W, maxit = case$maxit, epsilon = case$epsilon)
    expect_identical(fit$iters, case$iters)
    expect_identical(fit$converged, case$converged)
    expect_equal(sum(fit$pi), 1)
  }
  expect_identical(drop(call_ilsr(wins(1, 2, K = 2), maxit = 0L)$pi), c(0.5, 0.5))
})

test_that("two items or fewer cannot be solved for", {
  msg <- "eigs_gen(): n_eigvals + 1 must be less than the number of rows in the matrix"
  expect_cpp_error(call_ilsr(wins(c(1, 2), c(2, 1))), "std::logic_error", msg)
  expect_cpp_error(call_ilsr(wins(integer(0), integer(0), K = 0)), "std::logic_error", msg)
})

test_that("a failed eigen solve ends the fit with the strengths it had", {
  # Item 1 never lost: its out-rate is 0 and the chain holds infinite entries.
  W <- wins(c(1, 1, 2, 3), c(2, 3, 3, 2), c(2, 1, 1, 1))
  out <- error_output(fit <- call_ilsr(W, maxit = 50L))
  expect_match(out, "\nwarning: eigs_gen(): decomposition failed", fixed = TRUE)
  expect_identical(fit$iters, 1L)
  expect_false(fit$converged)
  expect_identical(drop(fit$pi), rep(1 / 3, 3))
})

test_that("ILSR and EM reach the same maximum-likelihood strengths", {
  for (seed in 1:3) {
    W <- random_league(200, seed = seed)
    em <- drop(call_em(W, epsilon = 1e-12, maxit = 100000L)$pi)
    ilsr <- call_ilsr(W, epsilon = 1e-12, maxit = 10000L)
    expect_true(ilsr$converged)
    expect_equal(log(drop(ilsr$pi)) - mean(log(drop(ilsr$pi))), log(em) - mean(log(em)), tolerance = 1e-8)
  }
})

test_that("items without comparisons or wins do not block convergence", {
  W <- wins(c(1, 2, 1, 3, 2, 3, 1), c(2, 1, 3, 1, 3, 2, 4), c(1, 1, 1, 1, 1, 1, 1), K = 5)
  fit <- call_ilsr(W, maxit = 200L, epsilon = 1e-8)
  expect_length(fit$pi, 5)
  expect_true(all(fit$pi >= 0))
})
