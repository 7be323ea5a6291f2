# Reference: P[i,j] * N[i,j] at N's stored positions (explicit zeros included), 0 elsewhere.
ref_fitted <- function(pi, N) {
  N <- as(N, "TsparseMatrix")
  out <- matrix(0, nrow(N), ncol(N))
  pos <- cbind(N@i + 1, N@j + 1)
  out[pos] <- ref_prob(pi)[pos] * N@x
  out
}

test_that("fitted counts are P * N at the stored entries of N", {
  spec_N <- wins(c(1, 2), c(2, 1), 3, K = 2)
  cases <- list(
    spec_example = list(c(1, 2), spec_N),
    no_entries = list(c(1, 2, 3), wins(integer(0), integer(0), K = 3)),
    empty = list(numeric(0), wins(integer(0), integer(0), K = 0)),
    diagonal = list(c(1, 2), wins(c(1, 1, 2), c(1, 2, 1), c(4, 3, 3), K = 2)),
    explicit_zero = list(c(1, 2, 3), with_slots(wins(c(1, 2), c(2, 3), K = 3), x = c(0, 2))),
    upper_only = list(c(1, 2, 3), wins(c(1, 1, 2), c(2, 3, 3), c(1, 2, 3))),
    zeros_unpaired = list(c(0, 0, 1), wins(c(1, 3), c(3, 1), c(2, 2), K = 3)),
    zeros_paired = list(c(0, 0, 1), wins(c(1, 2), c(2, 1), c(2, 2), K = 3)),
    one_zero = list(c(0, 49, 2), wins(c(1, 2, 3), c(2, 1, 1), c(5, 5, 1))),
    nan_times_stored_zero = list(c(0, 0, 1), with_slots(wins(c(1, 2), c(2, 1), K = 3), x = c(0, 0))),
    infinite_on_diagonal = list(c(Inf, 1), wins(c(1, 2), c(1, 1), K = 2)),
    fractional = list(c(1, 3), wins(1, 2, 1, K = 2))
  )
  for (name in names(cases)) {
    pi <- cases[[name]][[1]]
    N <- cases[[name]][[2]]
    expect_sparse_identical(call_fitted(pi, N), ref_fitted(pi, N))
  }
  expect_identical(call_fitted(c(1, 2), spec_N)@x, c(2, 1))
  expect_identical(call_fitted(c(1, 3), wins(1, 2, 1, K = 2))@x, 0.25)
  expect_true(is.nan(call_fitted(c(0, 0, 1), cases$nan_times_stored_zero[[2]])@x[1]))
})

test_that("every sparse class the converter accepts gives the same fitted counts", {
  pi <- c(1, 2, 4)
  general <- wins(c(1, 2, 3, 1), c(2, 1, 1, 3), c(1, 2, 3, 4))
  symmetric <- forceSymmetric(wins(c(1, 1, 2), c(2, 3, 3), c(1, 2, 3)))
  triangular <- as(triu(wins(c(1, 1, 2), c(2, 3, 3), c(1, 2, 3))), "triangularMatrix")
  stm <- structure(list(i = c(1L, 2L, 3L, 1L), j = c(2L, 1L, 1L, 3L), v = c(1, 2, 3, 4), nrow = 3L, ncol = 3L),
                   class = "simple_triplet_matrix")
  cases <- list(
    dgC = list(general, general),
    dgT = list(as(general, "TsparseMatrix"), general),
    dgR = list(as(general, "RsparseMatrix"), general),
    dsC = list(symmetric, as(symmetric, "generalMatrix")),
    dsT = list(as(symmetric, "TsparseMatrix"), as(symmetric, "generalMatrix")),
    dtC = list(triangular, as(triangular, "generalMatrix")),
    dtT = list(as(triangular, "TsparseMatrix"), as(triangular, "generalMatrix")),
    ddi = list(Diagonal(3, c(1, 2, 3)), wins(1:3, 1:3, c(1, 2, 3))),
    ind = list(as(c(2L, 3L, 1L), "indMatrix"), wins(1:3, c(2, 3, 1))),
    stm = list(stm, general)
  )
  for (name in names(cases)) {
    got <- call_fitted(pi, cases[[name]][[1]])
    expect_equal(as.matrix(got), ref_fitted(pi, cases[[name]][[2]]), info = name)
  }
})

test_that("a count matrix of the wrong size is refused with the library's message", {
  msg <- function(k, r, c) sprintf("element-wise multiplication: incompatible matrix dimensions: %dx%d and %dx%d", k, k, r, c)
  for (d in list(c(4, 4), c(3, 4), c(4, 3)))
    expect_cpp_error(call_fitted(1:3, sparseMatrix(i = 1, j = 1, x = 1, dims = d)), "std::logic_error", msg(3, d[1], d[2]))
  expect_match(error_output(call_fitted(1:3, wins(1, 1, K = 4))), paste0("\nerror: ", msg(3, 4, 4)), fixed = TRUE)
})

test_that("malformed count matrices are refused before anything reads their arrays", {
  N <- wins(c(2, 3, 1), c(1, 1, 3), c(1, 2, 3))  # i = 1 2 0, p = 0 2 2 3
  T <- as(N, "TsparseMatrix")
  R <- as(N, "RsparseMatrix")
  stm <- function(i, j) structure(list(i = i, j = j, v = 1, nrow = 3L, ncol = 3L), class = "simple_triplet_matrix")
  cases <- list(
    list(with_slots(N, i = c(1L, 2L, 0L, 1L)), "slot \"i\": has 4 row indices for 3 values"),
    list(with_slots(N, p = c(0L, 2L, 3L)), "slot \"p\": has 3 column pointers; a matrix of 3 columns needs 4"),
    list(with_slots(N, i = c(1L, 3L, 0L)), "slot \"i\": row index 3 of entry 2 is not below the row count 3"),
    list(with_slots(N, i = c(1L, -1L, 0L)), "slot \"i\": row index -1 of entry 2 is negative or missing"),
    list(with_slots(N, i = c(2L, 1L, 0L)), "slot \"i\": row indices do not increase within column 1"),
    list(with_slots(N, p = c(1L, 2L, 2L, 3L)), "slot \"p\": pointers must start at 0, not 1"),
    list(with_slots(N, p = c(0L, 2L, 1L, 3L)), "slot \"p\": pointers decrease at column 2 (2 then 1)"),
    list(with_slots(N, p = c(0L, 2L, 2L, 2L)), "slot \"p\": last pointer is 2 but there are 3 entries"),
    list(with_slots(N, p = c(0L, 2L, 2L, 9L)), "slot \"p\": pointer 9 exceeds the number of entries 3"),
    list(with_slots(N, Dim = c(-3L, 3L)), "slot \"Dim\": must hold two non-negative counts (rows, columns)"),
    list(with_slots(T, i = c(1L, 5L, 0L)), "slot \"i\": row index 5 of entry 2 is outside 0..2"),
    list(with_slots(T, j = c(0L, 0L)), "slot \"x\": slots \"i\", \"j\" and \"x\" differ in length (3, 2, 3)"),
    list(with_slots(R, j = c(0L, 7L, 0L)), "slot \"j\": column index 7 of entry 2 is not below the column count 3"),
    list(with_slots(R, p = c(0L, 1L, 2L)), "slot \"p\": has 3 row pointers; a matrix of 3 rows needs 4"),
    list(stm(0L, 1L), "element \"i\": row index 0 of entry 1 is outside 1..3"),
    list(stm(1L, NA), "element \"j\": column index NA of entry 1 is outside 1..3"),
    list(with_slots(as(c(2L, 3L, 1L), "indMatrix"), perm = c(2L, 4L, 1L)), "slot \"perm\": column index 4 of entry 2 is outside 1..3"),
    list(with_slots(Diagonal(3, c(1, 2, 3)), x = 1), "slot \"x\": has 1 diagonal values for 3 columns")
  )
  for (case in cases) expect_cpp_error(call_fitted(1:3, case[[1]]), "Rcpp::exception", case[[2]])
})
