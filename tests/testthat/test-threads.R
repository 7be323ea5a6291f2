call_fit <- function(W, method, threads, a = 1, b = 0, maxit = 1000L, epsilon = 1e-8, trace = FALSE)
  .Call(Quorvane:::Quorvane_fit, W, method, a, b, maxit, epsilon, as.integer(threads), trace)

# Skill-matched: each player meets opponents within 5 places of rank.
skill_matched <- function(K, seed, games = 10 * K) {
  set.seed(seed)
  s <- sort(rnorm(K))
  i <- sample.int(K, games, TRUE)
  j <- pmin(pmax(i + sample(c(-5:-1, 1:5), games, TRUE), 1), K)
  keep <- i != j
  i <- i[keep]; j <- j[keep]
  w <- runif(length(i)) < plogis(s[i] - s[j])
  sparseMatrix(i = ifelse(w, i, j), j = ifelse(w, j, i), x = 1, dims = c(K, K))
}

# Large enough for many blocks of work, so that threads really split the passes
# (under valgrind, which runs threads one at a time, a small one).
league <- random_league(if (nzchar(Sys.getenv("QUORVANE_VALGRIND"))) 3000 else 30000, seed = 11)

test_that("every fit gives the same numbers for any number of threads, and the same as its own routine", {
  cases <- list(
    list(method = "newton", a = 1, b = 0, single = function() call_newton(league)),
    list(method = "newton", a = 2, b = 0.5, single = function() call_newton(league, a = 2, b = 0.5)),
    list(method = "em", a = 1, b = 0, maxit = 60L, single = function() call_em(league, maxit = 60L)),
    list(method = "em", a = 1.5, b = 1, maxit = 60L, single = function() call_em(league, 1.5, 1, maxit = 60L))
  )
  for (case in cases) {
    maxit <- if (is.null(case$maxit)) 100L else case$maxit
    one <- call_fit(league, case$method, 1, case$a, case$b, maxit)
    expect_identical(one, case$single(), info = case$method)
    for (threads in c(2L, 4L, 0L))
      expect_identical(call_fit(league, case$method, threads, case$a, case$b, maxit), one,
                       info = sprintf("%s, a = %g, %d threads", case$method, case$a, threads))
  }
  small <- random_league(300, seed = 12)
  ilsr <- call_fit(small, "ilsr", 1, maxit = 20L)
  expect_identical(call_fit(small, "ilsr", 3, maxit = 20L), ilsr)
  expect_identical(ilsr, call_ilsr(small, maxit = 20L))
})

# The EM iteration written out as a walk over N's stored entries in storage
# order, and the mean taken as Armadillo takes it (alternate elements in two
# sums), so that every rounding is the same as the native fit's.
em_by_the_pair_walk <- function(W, a, b, iterations) {
  W <- drop0(W - Diagonal(x = diag(W)))
  N <- as(W + t(W), "TsparseMatrix")
  i <- N@i + 1; j <- N@j + 1; n <- N@x
  K <- nrow(W)
  u <- rowSums(W) + (a - 1)
  pi <- rep(1 / K, K)  # fixtures below have an item without losses: the uniform start
  for (k in seq_len(iterations)) {
    e <- numeric(K); d <- numeric(K)
    for (s in seq_along(n)) {
      r <- n[s] / (pi[i[s]] + pi[j[s]])
      if (r == 0) next
      e[i[s]] <- e[i[s]] + pi[i[s]] * r
      d[i[s]] <- d[i[s]] + r
    }
    d <- d + b
    pi <- u / d
  }
  odd <- seq(1, K, by = 2); even <- seq(2, K, by = 2)
  acc <- c(0, 0)
  for (s in odd) acc[1] <- acc[1] + pi[s]
  for (s in even) acc[2] <- acc[2] + pi[s]
  pi / ((acc[1] + acc[2]) / K)
}

test_that("the threaded EM iteration rounds exactly as the walk over the pairs in storage order", {
  W <- random_league(60, seed = 13)
  W[, 7] <- 0  # item 7 never lost: the uniform start
  W <- drop0(W)
  for (threads in c(1L, 3L)) {
    fit <- call_fit(W, "em", threads, a = 2, b = 0.5, maxit = 5L, epsilon = -1)
    expect_identical(drop(fit$pi), em_by_the_pair_walk(W, 2, 0.5, 5))
  }
})

test_that("Newton steps are not refused near the optimum for want of precision in f", {
  skip_under_valgrind()
  # 10^5 players and 10^6 games: here a step test on f itself, whose sum of
  # 10^6 terms rounds at about the size of the last steps' gain, halved the
  # steps again and again and needed 41 iterations.
  set.seed(2026)
  K <- 1e5; games <- 1e6
  strength <- exp(rnorm(K))
  p1 <- sample.int(K, games, TRUE)
  p2 <- (p1 + sample.int(K - 1, games, TRUE) - 1) %% K + 1
  won <- runif(games) < strength[p1] / (strength[p1] + strength[p2])
  W <- sparseMatrix(i = ifelse(won, p1, p2), j = ifelse(won, p2, p1), x = 1, dims = c(K, K))
  comp <- strong_components(W)
  keep <- comp == which.max(attr(comp, "sizes"))
  W <- W[keep, keep]
  fit <- call_fit(W, "newton", 2, maxit = 100L)
  expect_true(fit$converged)
  expect_lte(fit$iters, 12L)
  expect_lte(max(abs(rowSums(W) / rowSums(call_fitted(drop(fit$pi), fit$N)) - 1)), 1e-8)
})

test_that("leagues that are not expanders: skill-matched and a path", {
  skill <- skill_matched(2000, 14)
  # A path: neighbours play four games, the better one wins three.
  Kp <- 300
  path <- sparseMatrix(i = c(1:(Kp - 1), 2:Kp), j = c(2:Kp, 1:(Kp - 1)), x = c(rep(3, Kp - 1), rep(1, Kp - 1)))
  for (W in list(skill, path)) {
    comp <- strong_components(W)
    expect_length(attr(comp, "sizes"), 1)
    newton <- call_fit(W, "newton", 2, maxit = 100L, epsilon = 1e-10)
    expect_true(newton$converged)
    expect_lte(max(abs(rowSums(W) / dense_expected(W, drop(newton$pi)) - 1)), 1e-10)
    # Jacobi alone needs hundreds of steps a Newton step here; the multilevel
    # preconditioner, tens, and gives the same numbers on any number of threads
    expect_lte(newton$cg_steps / newton$iters, 100)
    expect_identical(call_fit(W, "newton", 1, maxit = 100L, epsilon = 1e-10), newton)
  }
  # the EM's fixed point mixes slowly on such graphs: a small league lets it converge
  small <- skill_matched(150, 15)
  em <- call_em(small, maxit = 1000000L, epsilon = 1e-10)
  expect_true(em$converged)
  expect_lt(max(abs(log(call_fit(small, "newton", 1, epsilon = 1e-10)$pi) - log(em$pi))), 1e-6)
  # On the path the strengths are a geometric sequence: pi_i / pi_{i+1} = 3.
  expect_equal(diff(log(drop(call_fit(path, "newton", 1, epsilon = 1e-12)$pi))), rep(-log(3), Kp - 1),
               tolerance = 1e-8)
})

test_that("a skill-matched league under ids unrelated to rank gives the same fit", {
  skip_under_valgrind()
  # items renumbered inside the fit for locality, results mapped back; the
  # league needs well over 2 x 4 096 items, in one strongly connected component
  # (a win each way between neighbours in rank keeps it so), for the shuffled
  # order to be far from local and the renumbering to be taken
  K <- 30000
  W <- skill_matched(K, 16, games = 5 * K) +
    sparseMatrix(i = c(1:(K - 1), 2:K), j = c(2:K, 1:(K - 1)), x = 1, dims = c(K, K))
  expect_length(attr(strong_components(W), "sizes"), 1)
  set.seed(17)
  shuffle <- sample.int(nrow(W))
  ranked <- call_fit(W, "newton", 2, maxit = 100L, epsilon = 1e-10)
  shuffled <- call_fit(W[shuffle, shuffle], "newton", 2, maxit = 100L, epsilon = 1e-10)
  expect_true(shuffled$converged)
  expect_lt(max(abs(drop(shuffled$theta) - drop(ranked$theta)[shuffle])), 1e-8)
  expect_identical(call_fit(W[shuffle, shuffle], "newton", 5, maxit = 100L, epsilon = 1e-10), shuffled)
})

test_that("log-strengths come back finite where the strengths are not representable", {
  # A chain of 81 items, each beating the next e^10 times as often as it loses.
  K <- 81
  W <- sparseMatrix(i = c(1:(K - 1), 2:K), j = c(2:K, 1:(K - 1)), x = c(rep(exp(10), K - 1), rep(1, K - 1)))
  fit <- call_fit(W, "newton", 1, maxit = 200L, epsilon = 1e-10)
  expect_true(fit$converged)
  theta <- drop(fit$theta)
  expect_true(all(is.finite(theta)))
  expect_equal(diff(theta), rep(-10, K - 1), tolerance = 1e-8)
  expect_equal(drop(fit$pi), exp(theta))
  expect_identical(drop(fit$pi)[K], 0)  # e^-400 of the mean underflows
})

test_that("trace prints progress, and bradley_terry() checks threads", {
  out <- capture.output(call_fit(league, "newton", 2, maxit = 100L, trace = TRUE))
  expect_match(out[1], "^iteration 1: criterion [0-9.e+-]+, [0-9]+ CG steps in all, [0-9.]+ s$")
  expect_gte(length(out), 3)
  expect_output(bradley_terry(icehockey_wins(), method = "em", trace = TRUE), "iteration 1: criterion")
  for (bad in list(0, 1.5, NA, "2", c(1, 2)))
    expect_error(bradley_terry(icehockey_wins(), threads = bad), "'threads' must be a whole number")
  expect_identical(coef(bradley_terry(icehockey_wins(), threads = 3)), coef(bradley_terry(icehockey_wins(), threads = 1)))
})
