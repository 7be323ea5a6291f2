test_that("the routine table names the four routines first, with their argument counts", {
  routines <- getDLLRegisteredRoutines("Quorvane")$.Call
  expect_identical(names(routines),
                   c("Quorvane_BT_EM", "Quorvane_btprob_vec", "Quorvane_fitted_vec", "Quorvane_ILSR",
                     "Quorvane_components", "Quorvane_BT_newton", "Quorvane_fit", "Quorvane_centred_covariance",
                     "Quorvane_centred_variances", "Quorvane_contests", "Quorvane_contrast_variances",
                     "Quorvane_bootstrap", "Quorvane_rankings", "Quorvane_ranking_loglik",
                     "Quorvane_ranking_derivatives", "Quorvane_ranking_components", "Quorvane_fnv1a64",
                     "Quorvane_ranking_checks", "Quorvane_ranking_runs", "Quorvane_value_summary"))
  expect_identical(vapply(routines, `[[`, 0L, "numParameters", USE.NAMES = FALSE),
                   c(5L, 1L, 2L, 3L, 2L, 5L, 8L, 6L, 9L, 19L, 7L, 11L, 14L, 6L, 8L, 6L, 1L, 6L, 2L, 2L))
  expect_length(getDLLRegisteredRoutines("Quorvane")$.C, 0)
})

test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call(Quorvane:::Quorvane_btprob_vec), "Incorrect number of arguments \\(0\\), expecting 1")
  expect_error(.Call(Quorvane:::Quorvane_ILSR, round_robin3, 1L), "expecting 3")
})

test_that("routines are found through the table only", {
  expect_false(getLoadedDLLs()[["Quorvane"]][["dynamicLookup"]])
  expect_error(getNativeSymbolInfo("R_init_Quorvane", "Quorvane"), "no such symbol")
  expect_s4_class(.Call("Quorvane_btprob_vec", c(1, 3), PACKAGE = "Quorvane"), "dgCMatrix")
})

test_that("argument conversions fail with Rcpp's messages and classes", {
  cases <- list(
    list(quote(call_em(round_robin3, epsilon = c(1, 2))), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(quote(call_em(round_robin3, epsilon = NULL)), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(quote(call_em(round_robin3, epsilon = "x")), "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=double]."),
    list(quote(call_ilsr(round_robin3, maxit = "x")), "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(call_em(as.matrix(round_robin3))), "Rcpp::not_s4", "Not an S4 object."),
    list(quote(call_prob("a")), "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=double]."),
    list(quote(call_fitted(1:2, matrix(1, 2, 2))), "Rcpp::not_s4", "Not an S4 object."),
    list(quote(call_fitted(1:2, Matrix(matrix(1:4, 2), sparse = FALSE))), "Rcpp::exception", "dgeMatrix is not supported."),
    list(quote(call_fitted(1:2, structure(list(i = 1, j = 2, nrow = 2, ncol = 2), class = "simple_triplet_matrix"))),
         "Rcpp::index_out_of_bounds", "Index out of bounds: [index='v']."),
    list(quote(call_fitted(1:2, with_slots(as(wins(1, 2, K = 2), "TsparseMatrix"), Dim = 2L))),
         "Rcpp::exception", "slot \"Dim\": must hold two non-negative counts (rows, columns)")
  )
  for (case in cases) expect_cpp_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("maxit given as TRUE means one iteration", {
  expect_identical(call_ilsr(round_robin3, maxit = TRUE, epsilon = -1)$iters, 1L)
})
