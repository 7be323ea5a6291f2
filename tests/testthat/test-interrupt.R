# A long fit in a child R process, interrupted with SIGINT: the fit stops and the
# process goes on to its next command.
run_interrupted <- function(fit_call,
                            setup = "W <- sparseMatrix(i = c(1:500, c(2:500, 1)), j = c(c(2:500, 1), 1:500), x = 1)") {
  dir <- tempfile("interrupt")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("Quorvane")))),
    "library(Matrix)",
    setup,
    sprintf("file.create(%s)", deparse(file.path(dir, "started"))),
    sprintf("r <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", fit_call),
    sprintf("writeLines(r, %s)", deparse(file.path(dir, "result")))
  ), script)
  pid <- as.integer(system(sprintf("%s --vanilla %s >/dev/null 2>&1 & echo $!",
                                   file.path(R.home("bin"), "Rscript"), shQuote(script)), intern = TRUE))
  for (k in 1:200) if (file.exists(file.path(dir, "started"))) break else Sys.sleep(0.05)
  Sys.sleep(0.5)
  tools::pskill(pid, tools::SIGINT)
  for (k in 1:200) if (file.exists(file.path(dir, "result"))) break else Sys.sleep(0.05)
  tools::pskill(pid, tools::SIGKILL)
  if (file.exists(file.path(dir, "result"))) readLines(file.path(dir, "result")) else "no result"
}

test_that("an interrupted fit returns control to R", {
  skip_on_os("windows")
  expect_identical(run_interrupted(".Call(Quorvane:::Quorvane_BT_EM, W, 1, 0, .Machine$integer.max, -1)"), "interrupted")
  expect_identical(run_interrupted(".Call(Quorvane:::Quorvane_ILSR, W, .Machine$integer.max, -1)"), "interrupted")
  # threaded passes: the check runs on R's thread between them
  expect_identical(run_interrupted(".Call(Quorvane:::Quorvane_fit, W, 'em', 1, 0, .Machine$integer.max, -1, 2L, FALSE)"),
                   "interrupted")
})

test_that("an interrupt reaches a Newton fit inside its conjugate-gradient solve", {
  skip_on_os("windows")
  # A ring of 10^6 items with unequal wins (equal ones would be solved at the
  # start): its Laplacian is so ill-conditioned that the first Newton system
  # alone takes thousands of conjugate-gradient steps, tens of seconds.
  ring <- paste("K <- 1e6; W <- sparseMatrix(i = c(1:K, c(2:K, 1)), j = c(c(2:K, 1), 1:K),",
                "x = c(1 + (1:K) %% 7, rep(1, K)))")
  expect_identical(run_interrupted(".Call(Quorvane:::Quorvane_BT_newton, W, 1, 0, .Machine$integer.max, -1)", ring),
                   "interrupted")
  expect_identical(run_interrupted(".Call(Quorvane:::Quorvane_fit, W, 'newton', 1, 0, .Machine$integer.max, -1, 2L, FALSE)",
                                   ring), "interrupted")
})

test_that("an interrupt reaches the fit with home advantage and ties inside its solve", {
  skip_on_os("windows")
  # the same ill-conditioned ring, every game with a home side and some ties
  ring <- paste("K <- 1e6; i <- c(1:K, c(2:K, 1)) - 1L; j <- c(c(2:K, 1), 1:K) - 1L;",
                "w <- c(1 + (1:K) %% 7, rep(1, K)); v <- rep(c(1L, -1L), K); t <- rep(c(0, 0.5), K)")
  expect_identical(run_interrupted(paste(".Call(Quorvane:::Quorvane_contests, i, j, v, matrix(1, 1, 1), w, 0 * w, t,",
                                         "as.integer(K), TRUE, 0, FALSE, NULL, NA_real_, .Machine$integer.max, -1, 1L, FALSE, NULL, NULL)"), ring),
                   "interrupted")
})
