# The comparison-matrix intake, seen through the comparison totals "N" of the EM fit.
totals <- function(W) call_em(W, maxit = 0L)$N

test_that("stored zeros are dropped, NaN stays, the diagonal goes", {
  W <- with_slots(wins(c(1, 2, 3), c(2, 1, 1), K = 3), x = c(0, 2, NaN))
  N <- totals(W)
  expect_identical(N@i, c(1L, 2L, 0L, 0L))
  expect_identical(N@x, c(NaN, 2, NaN, 2))
  D <- wins(c(1, 2, 1, 2, 3), c(1, 1, 2, 2, 3), c(5, 1, 1, NaN, Inf))
  expect_identical(totals(D), totals(wins(c(2, 1), c(1, 2), K = 3)))
  expect_identical(call_ilsr(D + round_robin3), call_ilsr(round_robin3 + wins(c(2, 1), c(1, 2), K = 3)))
})

test_that("other sparse classes are read slot by slot", {
  upper <- wins(c(1, 1, 2), c(2, 3, 3), c(1, 2, 3))
  expect_identical(totals(forceSymmetric(upper)), totals(upper))
  unit <- new("dtCMatrix", i = c(0L, 0L), p = c(0L, 0L, 1L, 2L), x = c(1, 2), Dim = c(3L, 3L), uplo = "U", diag = "U")
  expect_identical(totals(unit), totals(wins(c(1, 1), c(2, 3), c(1, 2), K = 3)))
  logical <- as(wins(c(1, 2, 3), c(2, 3, 1), K = 3) > 0, "CsparseMatrix")
  logical@x <- c(TRUE, FALSE, NA)
  expect_identical(totals(logical)@x, c(1, NaN, 1, NaN))
})

test_that("slots are looked up in the order Dim, i, p, x", {
  cases <- list(
    list(as(round_robin3, "TsparseMatrix"), "No such slot: p."),
    list(as(round_robin3, "RsparseMatrix"), "No such slot: i."),
    list(as(round_robin3, "nMatrix"), "No such slot: x."),
    list(with_slots(as(round_robin3, "TsparseMatrix"), i = letters[1:6]), "Not compatible with requested type: [type=character; target=double]."),
    list(with_slots(round_robin3, x = letters[1:6]), "Not compatible with requested type: [type=character; target=double]."),
    list(with_slots(round_robin3, Dim = c("3", "a")), "Not compatible with requested type: [type=character; target=integer].")
  )
  types <- c("Rcpp::no_such_slot", "Rcpp::no_such_slot", "Rcpp::no_such_slot", "Rcpp::not_compatible",
             "Rcpp::not_compatible", "Rcpp::not_compatible")
  for (k in seq_along(cases)) {
    expect_cpp_error(call_em(cases[[k]][[1]]), types[k], cases[[k]][[2]])
    expect_cpp_error(call_ilsr(cases[[k]][[1]]), types[k], cases[[k]][[2]])
  }
})

test_that("malformed objects are refused with the slot and the fault", {
  W <- wins(c(2, 3, 1), c(1, 1, 3), c(1, 2, 3))  # i = 1 2 0, p = 0 2 2 3
  cases <- list(
    list(with_slots(W, i = c(1L, 2L)), "std::logic_error", "SpMat::SpMat(): number of row indices is not equal to number of values"),
    list(with_slots(W, p = c(0L, 2L, 3L)), "std::logic_error", "SpMat::SpMat(): number of column pointers is not equal to n_cols+1"),
    list(with_slots(W, Dim = 3L), "Rcpp::exception", "slot \"Dim\": must hold two non-negative counts (rows, columns)"),
    list(with_slots(W, Dim = c(3L, NA)), "Rcpp::exception", "slot \"Dim\": must hold two non-negative counts (rows, columns)"),
    list(with_slots(W, i = c(1L, 3L, 0L)), "Rcpp::exception", "slot \"i\": row index 3 of entry 2 is not below the row count 3"),
    list(with_slots(W, i = c(1, -2, 0)), "Rcpp::exception", "slot \"i\": row index -2 of entry 2 is negative or missing"),
    list(with_slots(W, i = c(1L, NA, 0L)), "Rcpp::exception", "slot \"i\": row index NA of entry 2 is negative or missing"),
    list(with_slots(W, i = c(1L, 1L, 0L)), "Rcpp::exception", "slot \"i\": row indices do not increase within column 1"),
    list(with_slots(W, p = c(1L, 2L, 2L, 3L)), "Rcpp::exception", "slot \"p\": pointers must start at 0, not 1"),
    list(with_slots(W, p = c(0L, 3L, 2L, 3L)), "Rcpp::exception", "slot \"p\": pointers decrease at column 2 (3 then 2)"),
    list(with_slots(W, p = c(0L, 1L, 1L, 1L)), "Rcpp::exception", "slot \"p\": last pointer is 1 but there are 3 entries"),
    list(with_slots(W, p = c(0L, 2L, 2L, 4L)), "Rcpp::exception", "slot \"p\": pointer 4 exceeds the number of entries 3")
  )
  for (case in cases) {
    expect_cpp_error(call_em(case[[1]]), case[[2]], case[[3]])
    expect_cpp_error(call_ilsr(case[[1]]), case[[2]], case[[3]])
  }
  expect_match(error_output(call_em(with_slots(W, i = c(1L, 2L)))),
               "\nerror: SpMat::SpMat(): number of row indices is not equal to number of values", fixed = TRUE)
})

test_that("a non-square matrix is read but refused by both fits before any iteration", {
  W <- wins(c(1, 2), c(2, 4), K = 4)[1:3, ]
  msg <- "element-wise multiplication: incompatible matrix dimensions: 3x3 and 3x4"
  expect_cpp_error(call_em(W, maxit = 0L), "std::logic_error", msg)
  expect_cpp_error(call_ilsr(W, maxit = 0L), "std::logic_error", msg)
  expect_match(error_output(call_ilsr(W)), paste0("\nerror: ", msg), fixed = TRUE)
})
