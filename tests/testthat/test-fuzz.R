test_that("random valid and malformed inputs end in a result or an R error, never a crash", {
  skip_on_os("windows")
  run <- fuzz_run(300, first = 1e6, batch = 150, helper = test_path("helper-fuzz.R"))
  expect_identical(run$failures, character(0))
  # every case made all twenty calls, and the malformed matrices were refused
  expect_identical(nrow(run$outcomes), 300L * 20L)
  broken <- run$outcomes$breaker %in% c("p_short", "p_long", "dim_negative", "dim_na", "nonsquare")
  matrix_free <- c("prob", "contests", "bootstrap", "checksum", "rankings", "ranking_loglik", "ranking_derivatives",
                   "ranking_components", "ranking_checks", "ranking_runs", "value_summary")
  expect_true(all(run$outcomes$result[broken & !run$outcomes$routine %in% matrix_free] != "ok"))
  # the contest fit ran on valid contests and refused the others
  contests <- run$outcomes$result[run$outcomes$routine == "contests"]
  expect_true(any(contests == "ok") && any(contests != "ok"))
  # so did the standard errors, on the matrix as comparison totals
  # and the checksum took bytes (and numbers coerced to them) but no matrix
  for (routine in c("covariance", "variances", "contrasts", "bootstrap", "checksum", "rankings", "ranking_loglik",
                    "ranking_derivatives", "ranking_components", "ranking_checks", "ranking_runs",
                    "value_summary")) {
    result <- run$outcomes$result[run$outcomes$routine == routine]
    expect_true(any(result == "ok") && any(result != "ok"), info = routine)
  }
})
