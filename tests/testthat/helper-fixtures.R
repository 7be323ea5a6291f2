# Small fixtures and reference computations shared by the tests.
library(Matrix)

call_em <- function(W, a = 1, b = 0, maxit = 1000L, epsilon = 1e-8)
  .Call(Quorvane:::Quorvane_BT_EM, W, a, b, maxit, epsilon)
call_ilsr <- function(W, maxit = 1000L, epsilon = 1e-8)
  .Call(Quorvane:::Quorvane_ILSR, W, maxit, epsilon)
call_prob <- function(pi) .Call(Quorvane:::Quorvane_btprob_vec, pi)
call_fitted <- function(pi, N) .Call(Quorvane:::Quorvane_fitted_vec, pi, N)
call_newton <- function(W, a = 1, b = 0, maxit = 100L, epsilon = 1e-8)
  .Call(Quorvane:::Quorvane_BT_newton, W, a, b, maxit, epsilon)

# Expected wins e_i = sum_j N_ij pi_i / (pi_i + pi_j), written out densely.
dense_expected <- function(W, pi) {
  N <- as.matrix(W + t(W)); diag(N) <- 0
  rowSums(N * outer(pi, pi, function(x, y) x / (x + y)))
}

# Large leagues take tens of minutes under valgrind's memcheck; the same passes
# run there on smaller data, and these cases under make test and the sanitizers.
skip_under_valgrind <- function() skip_if(nzchar(Sys.getenv("QUORVANE_VALGRIND")), "a large league, slow under valgrind")

wins <- function(i, j, x = 1, K = max(i, j)) sparseMatrix(i = i, j = j, x = x, dims = c(K, K))

# Every ordered pair of three items has one win.
round_robin3 <- wins(c(2, 3, 1, 3, 1, 2), c(1, 1, 2, 2, 3, 3))

# A strongly connected random league: a ring in which each neighbour beat the
# other once, plus random games with outcomes drawn from log-normal strengths.
random_league <- function(K, games = 4 * K, seed = 1) {
  set.seed(seed)
  ring <- c(2:K, 1)
  i <- sample.int(K, games, TRUE)
  j <- sample.int(K, games, TRUE)
  keep <- i != j
  i <- i[keep]; j <- j[keep]
  s <- exp(rnorm(K))
  n <- rpois(length(i), 2) + 1
  w <- rbinom(length(i), n, s[i] / (s[i] + s[j]))
  W <- sparseMatrix(i = c(seq_len(K), ring, i, j), j = c(ring, seq_len(K), j, i),
                    x = c(rep(1, 2 * K), w, n - w), dims = c(K, K))
  drop0(W)
}

# The dense arithmetic of the win probabilities, in the order the routine uses.
ref_prob <- function(pi) {
  M <- outer(pi, pi, "+")
  M <- 1 / M
  diag(M) <- 0
  M * pi
}

# Expected stored pattern: every element unequal to 0, NaN included.
expect_sparse_identical <- function(result, dense) {
  expect_s4_class(result, "dgCMatrix")
  expect_identical(dim(result), dim(dense))
  stored <- which(is.na(dense) | dense != 0)
  got <- if (length(result@x)) result@i + 1 + nrow(dense) * rep(seq_len(ncol(dense)) - 1, diff(result@p)) else numeric(0)
  expect_identical(as.numeric(got), as.numeric(stored))
  expect_identical(result@x, dense[stored])
}

# A C++ error as the wrappers report it: the exception type first.
expect_cpp_error <- function(expr, type, message) {
  err <- tryCatch({ force(expr); NULL }, error = function(e) e)
  expect_false(is.null(err), info = message)
  if (is.null(err)) return(invisible())
  expect_identical(class(err), c(type, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), message)
}

# Lines written to R's error output while evaluating expr.
error_output <- function(expr) {
  out <- capture.output(try(expr, silent = TRUE), type = "message")
  paste(out, collapse = "\n")
}

# Slots replaced without validity checks, to build malformed objects.
with_slots <- function(object, ...) {
  values <- list(...)
  for (name in names(values)) slot(object, name, check = FALSE) <- values[[name]]
  object
}

# The value of expr, expecting a warning that matches pattern.
warned <- function(expr, pattern) {
  expect_warning(value <- expr, pattern)
  value
}

# A script run in a fresh R process under a time limit (and, with `memory_kb`,
# a limit on its address space), so that a hang or a crash fails a test instead
# of the suite. Returns the exit status and the last line of output.
run_in_fresh_r <- function(code, seconds = 120, memory_kb = NULL) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("Quorvane")))),
               "suppressMessages({ library(Matrix); library(Quorvane) })", code), script)
  command <- sprintf("%stimeout %d %s --vanilla %s", if (is.null(memory_kb)) "" else sprintf("ulimit -v %d; ", memory_kb),
                     seconds, shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, last = utils::tail(out, 1), output = out)
}
