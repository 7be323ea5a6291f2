# Runs every test against the installed package and ends with one summary line.
library(testthat)
library(Quorvane)
results <- as.data.frame(test_dir("tests/testthat", package = "Quorvane", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
