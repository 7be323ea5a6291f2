test_that("win probabilities follow the arithmetic, NaN and infinite strengths included", {
  cases <- list(
    empty = numeric(0),
    one = 5,
    spec_pair = c(1, 3),
    positive = c(0.5, 2, 7, 1e-3),
    one_zero = c(0, 49, 2),
    two_zeros = c(0, 0, 1),
    nan = c(1, NaN, 2),
    infinite = c(1, Inf, 3),
    negative = c(-1, 2, 1),
    underflow = c(1e-300, 1e300, 1)
  )
  for (name in names(cases)) {
    pi <- cases[[name]]
    expect_sparse_identical(call_prob(pi), ref_prob(pi))
  }
})

test_that("the documented examples hold", {
  P <- call_prob(c(1, 3))
  expect_identical(P@x, c(0.75, 0.25))
  expect_identical(P@i, c(1L, 0L))
  # A zero strength: its column holds pi_j * (1 / pi_j), which is 1 - 2^-53 for 49.
  P <- call_prob(c(0, 49))
  expect_identical(P[2, 1], 1 - 2^-53)
  expect_identical(P[1, 2], 0)
  # NaN strength: row, column and diagonal element are NaN and stored.
  P <- call_prob(c(1, NaN, 2))
  expect_equal(sum(is.na(P@x)), 5)
  # Positive finite strengths: every off-diagonal element stored, none on the diagonal.
  P <- call_prob(1:6)
  expect_identical(length(P@x), 30L)
  expect_true(all(diag(P) == 0))
})

test_that("a matrix of strengths is read in column-major order", {
  expect_identical(call_prob(matrix(c(1, 3), 1, 2)), call_prob(c(1, 3)))
})
