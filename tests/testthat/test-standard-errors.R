# Standard errors and covariances of the centred log-strengths. References: the
# covariance of BradleyTerry2's reference-coded fit, centred (theta_c = C theta
# is linear in the reference-coded estimates); the eigen-decomposition
# pseudo-inverse of the information; a finite-difference Hessian of the
# log-posterior; the closed-form pseudo-inverse of a complete bipartite graph;
# exact solves item by item.

# Evaluates expr with options set, restoring them afterwards.
with_options <- function(options, expr) {
  old <- options(options)
  on.exit(options(old))
  expr
}

# Few threads: the machine running the tests may be shared (results are the same for any number).
old_options <- options(Quorvane.threads = 2L)

hockey_fit <- bradley_terry(icehockey_wins(), epsilon = 1e-12, maxit = 100000L)

# The information L (weights N_ij p_ij p_ji), written out from the strengths.
dense_laplacian <- function(fit) {
  P <- outer(fit$pi, fit$pi, function(x, y) x * y / (x + y)^2)
  A <- as.matrix(fit$N) * P
  diag(A) <- 0
  diag(rowSums(A)) - A
}

test_that("the covariance of the centred log-strengths is BradleyTerry2's, centred", {
  skip_if_not_installed("BradleyTerry2")
  data("icehockey", package = "Quorvane", envir = environment())
  bt <- suppressWarnings(BradleyTerry2::BTm(result, visitor, opponent, data = icehockey))
  teams <- levels(icehockey$visitor)
  K <- length(teams)
  Vref <- matrix(0, K, K, dimnames = list(teams, teams))
  Vref[-1, -1] <- vcov(bt)
  C <- diag(K) - 1 / K
  expected <- C %*% Vref %*% C
  dimnames(expected) <- dimnames(Vref)
  # BTm stops at glm's default tolerance
  expect_equal(vcov(hockey_fit)[teams, teams], expected, tolerance = 1e-4)
  # exact solves for chosen items, by name or position, in the order asked
  chosen <- c("Yale", "Boston College", "Air Force")
  expect_equal(vcov(hockey_fit, items = chosen), expected[chosen, chosen], tolerance = 1e-4)
  expect_equal(vcov(hockey_fit, items = match(chosen, names(hockey_fit$pi))), vcov(hockey_fit, items = chosen))
  se <- sqrt(diag(expected))
  table <- as.data.frame(hockey_fit)
  expect_equal(table$se, unname(se[table$item]), tolerance = 1e-4)
  ci <- confint(hockey_fit, chosen, level = 0.9)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.95) * se[chosen]), tolerance = 1e-4)
  expect_equal(unname(rowMeans(ci)), unname(coef(hockey_fit)[chosen]))
  expect_equal(confint(hockey_fit)[chosen, ], confint(hockey_fit, chosen), tolerance = 1e-8)
})

test_that("under a prior the covariance inverts the log-posterior's Hessian", {
  a <- 3; b <- 2
  W <- random_league(6, games = 8, seed = 4)
  fit <- bradley_terry(W, a = a, b = b, epsilon = 1e-13)
  # The log-posterior in theta at the unnormalised mode, where b sum(pi) = (a - 1) K.
  theta <- log(fit$pi * (a - 1) / b)
  N <- as.matrix(fit$N); diag(N) <- 0
  u <- rowSums(as.matrix(W)) - diag(as.matrix(W)) + a - 1
  log_posterior <- function(t) sum(u * t) - sum(N * log(outer(exp(t), exp(t), "+"))) / 2 - b * sum(exp(t))
  H <- -optimHess(theta, log_posterior)
  C <- diag(6) - 1 / 6
  expected <- C %*% solve(H) %*% C
  expect_equal(unname(vcov(fit)), expected, tolerance = 1e-5)
  expect_equal(unname(vcov(fit, items = 1:6)), expected, tolerance = 1e-5)
  expect_equal(as.data.frame(fit)$se, unname(sqrt(diag(expected)))[order(-fit$pi)], tolerance = 1e-5)
})

test_that("a win probability that rounds to 1 keeps the covariance exact", {
  # 10^18 : 1 wins: N p q = 10^18 / (10^18 + 1), so L = [1 -1; -1 1] and L^+ = L / 4.
  W <- Matrix::sparseMatrix(i = 1:2, j = 2:1, x = c(1e18, 1), dims = c(2, 2))
  fit <- suppressWarnings(bradley_terry(W, maxit = 1))
  fit$theta <- NULL  # strengths only, as older fits carry them
  fit$pi[] <- 2 * c(1e18, 1) / (1e18 + 1)
  expected <- matrix(c(1, -1, -1, 1), 2) / 4
  expect_equal(unname(vcov(fit)), expected, tolerance = 1e-12)
  expect_equal(unname(vcov(fit, items = 1:2)), expected, tolerance = 1e-12)
  fit$theta <- c(log(1e18), 0)  # log-strengths, when the fit carries them, are used first
  fit$pi[] <- c(1, 1)
  expect_equal(unname(vcov(fit)), expected, tolerance = 1e-12)
})

test_that("exact standard errors and chosen covariances match the pseudo-inverse at 2000 items", {
  skip_under_valgrind()
  fit <- bradley_terry(random_league(2000, seed = 7))
  # the pseudo-inverse from the covariance of estimates relative to item 1, centred
  L <- dense_laplacian(fit)
  K <- nrow(L)
  reference <- matrix(0, K, K)
  reference[-1, -1] <- chol2inv(chol(L[-1, -1]))
  Lplus <- sweep(sweep(reference, 1, rowMeans(reference)), 2, colMeans(reference)) + mean(reference)
  table <- as.data.frame(fit)
  expect_equal(table$se, sqrt(diag(Lplus))[match(table$item, names(fit$pi))], tolerance = 1e-8)
  expect_identical(attr(table, "se_accuracy")$method, "exact")
  chosen <- c(5, 1999, 17, 300)
  expect_equal(unname(vcov(fit, items = chosen)), Lplus[chosen, chosen], tolerance = 1e-8)
})

test_that("entries of N on its diagonal or stored as zero leave the information unchanged", {
  fit <- bradley_terry(random_league(300, seed = 3))
  N <- as(fit$N, "dgCMatrix")
  theta <- unname(log(fit$pi))
  untidy <- N
  diag(untidy) <- 4            # an item's games with itself carry no information
  untidy@x[2] <- 0              # a stored zero
  tidy <- drop0(untidy)
  diag(tidy) <- 0
  tidy <- drop0(tidy)
  expect_false(identical(untidy@p, tidy@p))
  items <- c(1L, 150L, 300L)
  from <- function(M) .Call(Quorvane:::Quorvane_centred_covariance, M, theta, numeric(0), items, 1e-12, 1L)$covariance
  expect_equal(from(untidy), from(tidy), tolerance = 1e-10)
  contrasts <- function(M) .Call(Quorvane:::Quorvane_contrast_variances, M, theta, numeric(0), c(1L, 2L), c(3L, 300L),
                                 1e-12, 1L)$variance
  expect_equal(contrasts(untidy), contrasts(tidy), tolerance = 1e-10)
})

# The estimate against exact solves on a sample of items, those of fewest and
# most opponents among them and any given in `also`: every SE within the target
# at 95% confidence, item by item.
expect_estimate_accurate <- function(fit, target, n_sample = 40, also = integer(0)) {
  degree <- diff(fit$N@p)
  K <- length(fit$pi)
  chosen <- unique(c(also, order(degree)[1:10], order(-degree)[1:10], round(seq(1, K, length.out = n_sample))))
  exact <- sqrt(diag(vcov(fit, items = chosen)))
  se <- with_options(list(Quorvane.se_accuracy = target), Quorvane:::item_standard_errors(fit))
  relative <- se[chosen] / exact - 1
  expect_identical(attr(se, "accuracy")$method, "estimate")
  expect_lte(attr(se, "accuracy")$relative_error, target)
  expect_lte(mean(abs(relative) > target), 0.05)
  expect_lt(max(abs(relative)), 2 * target)
  invisible(se)
}

# Two random leagues of n items each joined by one game (a win each way): the
# covariance is dominated by the one mode across the bottleneck.
two_halves <- function(n, games, seed) {
  W <- Matrix::bdiag(random_league(n, games = games, seed = seed), random_league(n, games = games, seed = seed + 1))
  W[1, n + 1] <- 1
  W[n + 1, 1] <- 1
  drop0(as(W, "CsparseMatrix"))
}

test_that("estimated standard errors at 10^5 items match a closed form", {
  skip_under_valgrind()
  # Complete bipartite graph of m and n items, each pair 1-1: all strengths
  # equal, weights w = 2 / 4, and the pseudo-inverse of w K_{m,n} in closed form.
  m <- 10; n <- 1e5 - m; w <- 0.5
  i <- rep(seq_len(m), each = n); j <- m + rep(seq_len(n), m)
  W <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = 1, dims = c(m + n, m + n))
  fit <- bradley_terry(W)
  exact <- sqrt(c(rep((1 - 1 / m) / n + n / (m * (m + n)^2), m), rep((1 - 1 / n) / m + m / (n * (m + n)^2), n)) / w)
  table <- as.data.frame(fit)
  accuracy <- attr(table, "se_accuracy")
  expect_identical(accuracy$method, "estimate")
  expect_lte(accuracy$relative_error, 0.05)
  expect_lt(max(abs(table$se / exact[as.integer(table$item)] - 1)), 0.05)
  expect_output(print(summary(fit)), sprintf("Standard errors estimated \\(%d probes\\)", accuracy$probes))
})

test_that("estimated standard errors of a random league meet their stated accuracy", {
  skip_under_valgrind()
  fit <- bradley_terry(random_league(5000, games = 25000, seed = 3))
  loose <- expect_estimate_accurate(fit, 0.05)
  tight <- expect_estimate_accurate(fit, 0.005)
  expect_gt(attr(tight, "accuracy")$probes, attr(loose, "accuracy")$probes)
})

test_that("estimated standard errors of a random league of 10^5 items meet their stated accuracy", {
  skip_if(Sys.getenv("QUORVANE_SLOW_TESTS") == "", "set QUORVANE_SLOW_TESTS=1 for the 10^5-item league (a minute)")
  expect_estimate_accurate(bradley_terry(random_league(1e5, games = 5e5, seed = 3)), 0.05)
})

# The fit of the largest strongly connected component of a league of K items
# in which each pair (i, j) plays 1 to 4 games, the outcomes drawn from
# log-normal strengths (pairs of an item with itself dropped).
fit_largest_component <- function(K, i, j) {
  keep <- i != j
  i <- i[keep]; j <- j[keep]
  s <- exp(rnorm(K))
  n <- sample.int(4, length(i), TRUE)
  w <- rbinom(length(i), n, s[i] / (s[i] + s[j]))
  W <- drop0(sparseMatrix(i = c(i, j), j = c(j, i), x = c(w, n - w), dims = c(K, K)))
  comp <- strong_components(W)
  largest <- comp == which.max(attr(comp, "sizes"))
  bradley_terry(W[largest, largest])
}

# The items an estimate solved for (its variances, standard errors and bounds
# `est`) against exact solves: each standard error within the bound it states
# (1.96 se / 2v at 95 %), a bound of the solves' tolerance, far below any target.
expect_solved_within_bound <- function(fit, est, finished) {
  exact <- sqrt(unname(diag(vcov(fit, items = finished))))
  bound <- 1.96 * est$standard_error[finished] / (2 * est$variance[finished])
  expect_true(all(abs(sqrt(est$variance[finished]) / exact - 1) <= bound))
  expect_lt(max(bound), 1e-4)
}

test_that("the few items still short of the accuracy after the probes are solved for, within the solves' tolerance", {
  skip_under_valgrind()
  # A random league without a ring, restricted to its largest strongly
  # connected component: after the first probes a handful of its 3000 items are
  # still short of 2 %, and a solve each finishes them.
  set.seed(2)
  fit <- fit_largest_component(3000, sample.int(3000, 15000, TRUE), sample.int(3000, 15000, TRUE))
  estimate <- function(threads)
    .Call(Quorvane:::Quorvane_centred_variances, fit$N, unname(log(fit$pi)), numeric(0), 0.02, 16L, 4096L, 1, 1e-4,
          threads)
  est <- estimate(2L)
  expect_identical(estimate(1L), est)
  finished <- which(est$standard_error == 1e-4 * est$variance)  # solved for: within the solves' tolerance
  expect_gt(est$exact_items, 0)
  expect_length(finished, est$exact_items)
  expect_identical(est$total_probes, 16L)
  # their variances are those of the exact covariance, each within its own bound
  expect_solved_within_bound(fit, est, finished)
  expect_estimate_accurate(fit, 0.02, also = finished)
})

test_that("an estimate that cannot reach its accuracy within its probes solves the few items short of it", {
  # 250 items, 16 probes at most, a target of 0.1 %: most items are short,
  # few enough to solve for each.
  fit <- bradley_terry(random_league(250, games = 2000, seed = 4))
  est <- .Call(Quorvane:::Quorvane_centred_variances, fit$N, unname(log(fit$pi)), numeric(0), 0.001, 16L, 16L, 1,
               1e-4, 2L)
  finished <- which(est$standard_error == 1e-4 * est$variance)  # solved for: within the solves' tolerance
  expect_identical(est$total_probes, 16L)
  expect_gt(est$exact_items, 200)
  expect_length(finished, est$exact_items)
  expect_false(est$exact)
  expect_solved_within_bound(fit, est, finished)
  others <- setdiff(seq_along(fit$pi), finished)
  expect_true(all(1.96 * est$standard_error[others] / (2 * est$variance[others]) <= 0.001))
})

test_that("estimated standard errors meet their accuracy on a heavy-tailed league", {
  skip_under_valgrind()
  # One side of each pair drawn with probability 1 / rank: the busiest items
  # meet up to 2000 of the 5000. Their leaves' strengths are measured through
  # them and covary with them, which swamps their own small variance in a
  # probe unless the probes are scaled to the information.
  set.seed(5)
  K <- 5000
  i <- sample.int(K, 5 * K, TRUE)
  j <- sample(sample.int(K), 5 * K, TRUE, prob = 1 / seq_len(K))
  fit <- fit_largest_component(K, i, j)
  expect_gt(max(diff(fit$N@p)), 1000)
  se <- expect_estimate_accurate(fit, 0.05)
  expect_false(anyNA(se))
})

test_that("estimated standard errors meet their accuracy where a few low modes dominate the covariance", {
  skip_under_valgrind()
  # Two halves joined by one game: one mode across the bridge dominates.
  halves <- expect_estimate_accurate(bradley_terry(two_halves(2500, 12500, 21)), 0.05, also = c(1, 2501))
  expect_gt(attr(halves, "accuracy")$deflation, 0)
})

test_that("graphs of small bandwidth get exact standard errors at any size", {
  skip_under_valgrind()
  # A ring, each neighbour beating the other once, its items numbered at
  # random: all strengths are equal, w = 2 / 4, and every item's variance is
  # (K^2 - 1) / (12 K w). Its slowest modes dominate the covariance.
  K <- 2100
  set.seed(4)
  id <- sample.int(K)
  ring <- bradley_terry(Matrix::sparseMatrix(i = id[c(1:K, c(2:K, 1))], j = id[c(c(2:K, 1), 1:K)], x = 1,
                                             dims = c(K, K)))
  around <- Quorvane:::item_standard_errors(ring)
  expect_identical(attr(around, "accuracy")$method, "exact")
  expect_equal(as.vector(around), rep(sqrt((K^2 - 1) / (12 * K * 0.5)), K), tolerance = 1e-8)
  # the log-odds of items d apart around the ring: an effective resistance, d (K - d) / (K w)
  d <- c(1, 7, 1050, 2099)
  link <- predict(ring, data.frame(item1 = id[1], item2 = id[1 + d]), type = "link", se.fit = TRUE)
  expect_equal(link$se.fit, sqrt(d * (K - d) / (K * 0.5)), tolerance = 1e-8)
  # a skill-matched league of 10^4 items (each plays those of nearby rank),
  # with a prior: against exact solves of chosen items
  n <- 1e4
  rank <- rep(seq_len(n), each = 4)
  opponent <- rank + sample.int(20, length(rank), TRUE)
  keep <- opponent <= n
  s <- sort(exp(rnorm(n)))
  p <- s[rank[keep]] / (s[rank[keep]] + s[opponent[keep]])
  won <- rbinom(sum(keep), 3, p)
  id <- sample.int(n)
  W <- Matrix::sparseMatrix(i = id[c(rank[keep], opponent[keep])], j = id[c(opponent[keep], rank[keep])],
                            x = c(won, 3 - won), dims = c(n, n))
  for (fit in list(bradley_terry(W, component = "largest"), bradley_terry(W, a = 1.1, b = 0.1))) {
    se <- Quorvane:::item_standard_errors(fit)
    expect_identical(attr(se, "accuracy")$method, "exact")
    chosen <- c(1, 17, 5000, length(fit$pi))
    expect_equal(se[chosen], unname(sqrt(diag(vcov(fit, items = chosen)))), tolerance = 1e-8)
  }
})

# A league of contests among K items with a venue, a covariate and ties, each
# item's strength from a covariate z, in the form bradley_terry() reads.
contest_league <- function(K, n, seed) {
  set.seed(seed)
  z <- rnorm(K)
  theta <- 0.5 * z + rnorm(K, sd = 0.3)
  i <- sample.int(K, n, TRUE)
  j <- (i + sample.int(K - 1, n, TRUE) - 1) %% K + 1
  venue <- sample(c(-1L, 0L, 1L), n, TRUE)
  x1 <- rnorm(n)
  u <- runif(n)
  p <- 0.85 * plogis(theta[i] - theta[j] + 0.3 * venue + 0.4 * x1)
  list(games = data.frame(item1 = i, item2 = j, at_home = venue, x1 = x1,
                          outcome = ifelse(u < p, 1, ifelse(u < 0.85, 0, 0.5))),
       items = data.frame(item = seq_len(K), z = z))
}

test_that("fits with global parameters beyond the dense limit get the dense covariance's standard errors", {
  skip_under_valgrind()
  # 2100 items: past the dense limit of the strengths' standard errors, but
  # small enough for the dense covariance of the whole model as reference
  league <- contest_league(2100, 50000, seed = 11)
  fits <- list(
    home_ties = bradley_terry(league$games, home = "at_home", ties = "davidson", epsilon = 1e-10),
    covariate = bradley_terry(league$games, home = "at_home", contest = ~ x1, epsilon = 1e-10),
    ridge = bradley_terry(league$games, contest = ~ x1, ridge = 2, ridge_coefficients = TRUE, epsilon = 1e-10),
    structured = bradley_terry(league$games, items = league$items, strength = ~ z, epsilon = 1e-10))
  for (name in names(fits)) {
    fit <- fits[[name]]
    K <- length(fit$pi)
    V <- Quorvane:::covariance_matrix(fit)[seq_len(K), seq_len(K)]
    chosen <- c(1, 700, 2100)
    expect_equal(unname(vcov(fit, items = chosen)), unname(V[chosen, chosen]), tolerance = 1e-8, info = name)
    table <- as.data.frame(fit)
    expect_identical(attr(table, "se_accuracy")$method, "estimate", info = name)
    relative <- table$se / sqrt(diag(V))[match(table$item, names(fit$pi))] - 1
    expect_lte(max(abs(relative)), 2 * attr(table, "se_accuracy")$relative_error)
    expect_lte(mean(abs(relative) > attr(table, "se_accuracy")$relative_error), 0.05)
    # the link's standard errors of new contests, solved together, against the dense covariance of all coefficients
    if (name == "home_ties") next
    new <- data.frame(item1 = c(1, 5, 9), item2 = c(2, 3, 9), at_home = c(1L, 0L, -1L), x1 = c(0.5, -1, 2))
    sparse <- predict(fit, new, type = "link", se.fit = TRUE)
    C <- Quorvane:::covariance_matrix(fit)
    a <- matrix(0, 3, ncol(C), dimnames = list(NULL, colnames(C)))
    a[cbind(1:3, match(new$item1, names(fit$pi)))] <- 1
    a[cbind(1:3, match(new$item2, names(fit$pi)))] <- a[cbind(1:3, match(new$item2, names(fit$pi)))] - 1
    if ("home" %in% colnames(C)) a[, "home"] <- new$at_home
    if ("x1" %in% colnames(C)) a[, "x1"] <- new$x1
    used <- colSums(a != 0) > 0
    expect_equal(sparse$se.fit, sqrt(rowSums((a[, used] %*% C[used, used]) * a[, used])), tolerance = 1e-8,
                 info = name)
  }
})

test_that("exact covariances of a chain switch to the multilevel preconditioner", {
  skip_under_valgrind()
  # a chain of 2000 items, each beating its successor and losing to it once:
  # Jacobi's conjugate gradients would need steps of the order of K
  K <- 2000
  chain <- bradley_terry(Matrix::sparseMatrix(i = c(1:(K - 1), 2:K), j = c(2:K, 1:(K - 1)), x = 1, dims = c(K, K)))
  L <- dense_laplacian(chain)
  reference <- matrix(0, K, K)
  reference[-1, -1] <- chol2inv(chol(L[-1, -1]))
  Lplus <- sweep(sweep(reference, 1, rowMeans(reference)), 2, colMeans(reference)) + mean(reference)
  chosen <- c(1, 1000, 2000)
  expect_equal(unname(vcov(chain, items = chosen)), Lplus[chosen, chosen], tolerance = 1e-8)
  solved <- .Call(Quorvane:::Quorvane_centred_covariance, chain$N, unname(log(chain$pi)), numeric(0),
                  as.integer(chosen), 1e-12, 2L)
  expect_equal(solved$covariance[chosen, ], Lplus[chosen, chosen], tolerance = 1e-8)
  expect_lt(solved$cg_steps, 600)
  # the variance of a contrast, 2 a'y - y'My from the solve
  contrast <- .Call(Quorvane:::Quorvane_contrast_variances, chain$N, unname(log(chain$pi)), numeric(0), c(1L, 10L),
                    c(2000L, 10L), 1e-8, 2L)
  expect_equal(drop(contrast$variance), c(Lplus[1, 1] + Lplus[K, K] - 2 * Lplus[1, K], 0), tolerance = 1e-10)
})

test_that("standard errors are computed once a fit and shared by the methods that show them", {
  skip_under_valgrind()
  invisible(capture.output(fit <- bradley_terry(random_league(3000, seed = 5), trace = TRUE)))
  expect_message(first <- summary(fit), "estimating the standard errors of 3000 strengths")
  # a marked copy in the cache is what every later method shows
  key <- grep("^standard errors", ls(fit$cache), value = TRUE)
  expect_length(key, 1)
  entry <- get(key, fit$cache)
  marked <- entry
  marked$value[] <- seq_along(marked$value)
  assign(key, marked, envir = fit$cache)
  expect_silent(table <- as.data.frame(fit))
  expect_equal(table$se, match(table$item, names(fit$pi)))
  expect_equal(unname(confint(fit)[, 2] - coef(fit)), qnorm(0.975) * seq_along(fit$pi))
  expect_equal(generics::tidy(fit)$std.error, seq_along(fit$pi))
  # a copy whose estimates changed computes its own; another accuracy is another entry
  moved <- fit
  moved$theta <- moved$theta + c(0.1, rep(0, 2999))
  moved$pi <- exp(moved$theta)
  by_item <- function(table) table$se[match(names(fit$pi), table$item)]
  expect_equal(by_item(suppressMessages(as.data.frame(moved))), by_item(first$ranking), tolerance = 0.05)
  # so is the log-likelihood that summary() showed
  expect_setequal(ls(fit$cache), c(key, "log-likelihood"))
  entry <- get("log-likelihood", fit$cache)
  entry$value <- -1
  assign("log-likelihood", entry, envir = fit$cache)
  expect_identical(as.numeric(logLik(fit)), -1)
  Wt <- as(fit$W, "TsparseMatrix")
  expect_equal(as.numeric(logLik(moved)),
               sum(Wt@x * plogis(moved$theta[Wt@i + 1] - moved$theta[Wt@j + 1], log.p = TRUE)))
  old <- options(Quorvane.se_accuracy = 0.1)
  on.exit(options(old))
  expect_false(isTRUE(all.equal(suppressMessages(as.data.frame(fit))$se, table$se)))
  expect_length(grep("^standard errors", ls(fit$cache)), 2)
})

test_that("an estimate short of its accuracy within the probes allowed warns and gives NA, not far-off values", {
  skip_under_valgrind()
  # 2e-4 would need some 10^4 probes here, and 4 096 would not reach twice that
  fit <- bradley_terry(random_league(5000, games = 25000, seed = 3))
  se <- warned(with_options(list(Quorvane.se_accuracy = 2e-4), Quorvane:::item_standard_errors(fit)),
               "could not be estimated to within 0.0002 .* NA for every item")
  expect_true(all(is.na(se)))
  expect_identical(attr(se, "accuracy")$unreliable, 5000L)
  expect_lt(attr(se, "accuracy")$probes, 4096)
})

test_that("standard errors do not depend on the number of threads", {
  skip_under_valgrind()
  # the plain estimate, and one deflated
  for (W in list(random_league(3000, seed = 5), two_halves(2500, 12500, 21))) {
    fit <- bradley_terry(W)
    one <- with_options(list(Quorvane.threads = 1L), list(Quorvane:::item_standard_errors(fit), vcov(fit, items = 1:20)))
    three <- with_options(list(Quorvane.threads = 3L), list(Quorvane:::item_standard_errors(fit), vcov(fit, items = 1:20)))
    expect_identical(one, three)
    expect_identical(attr(one[[1]], "accuracy")$method, "estimate")
  }
})

test_that("arguments are checked and a dense matrix too large is refused with its size", {
  cases <- list(
    list(quote(vcov(hockey_fit, items = "Nowhere")), "'items' gives items not in the fit at positions 1"),
    list(quote(vcov(hockey_fit, items = c(1, 0, 59))), "'items' gives items not in the fit at positions 2, 3"),
    list(quote(vcov(hockey_fit, items = list(1))), "'items' must name items of the fit"),
    list(quote(confint(hockey_fit, "Nowhere")), "'parm' gives items not in the fit"),
    list(quote(confint(hockey_fit, level = 1)), "'level' must be less than 1"),
    list(quote(confint(hockey_fit, level = "a")), "'level' must be a single finite number"),
    list(quote(with_options(list(Quorvane.vcov_bytes = 1e4), vcov(hockey_fit))),
         "all 58 items is a dense 58 x 58 matrix of 26.3 kB, more than the 9.8 kB allowed")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # chosen items need no dense matrix
  expect_equal(with_options(list(Quorvane.vcov_bytes = 1e4), vcov(hockey_fit, items = 1:2)), vcov(hockey_fit)[1:2, 1:2],
               tolerance = 1e-8)
})

test_that("plot passes graphical parameters on and draws quasi-standard errors", {
  file <- tempfile(fileext = ".png")
  png(file)
  on.exit(dev.off())
  expect_invisible(plot(hockey_fit, main = "Season", xlab = "theta", xlim = c(-10, 10)))
  expect_equal(par("usr")[1:2], c(-10.8, 10.8))
  expect_invisible(plot(hockey_fit, n = 10, quasi = FALSE, pch = 1))
  skip_if_not_installed("qvcalc")
  expect_invisible(plot(hockey_fit))
})

options(old_options)
