# Failed calls and interrupted fits, repeated in one R process, must not grow it:
# the child measures its resident memory after a warm-up and at the end.
test_that("repeated errors and interrupts leave no memory behind", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"))
  # AddressSanitizer holds freed memory in quarantine, so resident memory grows there
  skip_if(nzchar(Sys.getenv("QUORVANE_SANITIZED")), "memory growth is not measured under a sanitizer")
  dir <- tempfile("memory"); dir.create(dir)
  progress <- file.path(dir, "progress")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("Quorvane")))),
    "suppressMessages({ library(Matrix); library(Quorvane) })",
    "rss <- function() { invisible(gc()); as.numeric(gsub('[^0-9]', '', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) }",
    "K <- 50000; set.seed(1)",
    "W <- sparseMatrix(i = c(1:K, sample.int(K, 5 * K, TRUE)), j = c(c(2:K, 1), sample.int(K, 5 * K, TRUE)), x = 1)",
    # each failing call converts megabytes before it is refused
    "wide <- sparseMatrix(i = c(1:K, c(2:K, 1)), j = c(c(2:K, 1), 1:K), x = 1, dims = c(K, K + 1))",
    "fail <- function() {",
    "  try(.Call('Quorvane_BT_EM', wide, 1, 0, 10L, 1e-8, PACKAGE = 'Quorvane'), silent = TRUE)",
    "  try(.Call('Quorvane_fitted_vec', runif(K), wide, PACKAGE = 'Quorvane'), silent = TRUE)",
    "}",
    "for (k in 1:20) fail(); before <- rss()",
    "for (k in 1:300) fail(); errors <- rss() - before",
    "fit <- function(k) {",
    sprintf("  writeLines(paste('fit', k), %s)", deparse(progress)),
    "  tryCatch(.Call('Quorvane_BT_EM', W, 1, 0, .Machine$integer.max, -1, PACKAGE = 'Quorvane'),",
    "           interrupt = function(e) NULL)",
    "}",
    "for (k in 1:5) fit(k); before <- rss()",
    "for (k in 6:30) fit(k); interrupts <- rss() - before",
    sprintf("writeLines(paste('done', errors, interrupts), %s)", deparse(progress))
  ), script)

  pid <- as.integer(system(sprintf("%s --vanilla %s >%s 2>&1 & echo $!", file.path(R.home("bin"), "Rscript"),
                                   shQuote(script), shQuote(file.path(dir, "log"))), intern = TRUE))
  seen <- ""
  deadline <- Sys.time() + 120
  repeat {
    state <- if (file.exists(progress)) readLines(progress, warn = FALSE) else character(0)
    if (length(state) && startsWith(state, "done")) break
    if (Sys.time() > deadline) break
    if (length(state) && state != seen) {
      seen <- state
      Sys.sleep(0.2)  # inside the fit by now
      tools::pskill(pid, tools::SIGINT)
    }
    Sys.sleep(0.02)
  }
  tools::pskill(pid, tools::SIGKILL)
  expect_true(length(state) == 1 && startsWith(state, "done"), info = paste(readLines(file.path(dir, "log")), collapse = "\n"))
  growth_kb <- as.numeric(strsplit(state, " ")[[1]][2:3])
  # one leaked copy of W per call would be over 1 MB each, hundreds of MB in all
  expect_lt(growth_kb[1], 20000)
  expect_lt(growth_kb[2], 20000)
})
