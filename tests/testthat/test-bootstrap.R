# bootstrap(): the draws against their distributions, replicates against fits
# of the resampled data made by bradley_terry() in R, thread independence,
# coverage on a league of known strengths, and the summaries against plain R.

counts <- function(m, R, type = "contests", seed = 1, threads = 1)
  Quorvane:::bootstrap_counts(m, R, type, seed, threads)

hockey_contests <- function() transform(icehockey, at_home = ifelse(home.ice, -1, 0))
season <- function(...) bradley_terry(hockey_contests(), item1 = "visitor", item2 = "opponent", outcome = "result", ...)

# A chi-square test of observed values against a discrete distribution, the
# classes of small expectation pooled into the tails.
chisq_p <- function(x, support, prob) {
  observed <- tabulate(match(x, support), length(support))
  expected <- prob * length(x)
  keep <- expected >= 5
  observed <- c(observed[keep], sum(observed[!keep]) + sum(!x %in% support))
  expected <- c(expected[keep], length(x) - sum(expected[keep]))
  stats::pchisq(sum((observed - expected)^2 / expected), length(observed) - 1, lower.tail = FALSE)
}

test_that("multinomial draws keep the number of contests and follow the multinomial distribution", {
  m <- c(1, 2, 3, 4, 10)
  k <- counts(m, 5000)
  expect_true(all(rowSums(k) == 20))
  expect_true(all(k == round(k) & k >= 0))
  # each cell's count is Binomial(20, m / 20); cells compete, so their covariance is -20 p_i p_j
  p <- m / 20
  for (u in c(1, 5)) expect_gt(chisq_p(k[, u], 0:20, stats::dbinom(0:20, 20, p[u])), 0.001)
  expect_equal(colMeans(k), m, tolerance = 0.03)
  expect_equal(stats::cov(k[, 4], k[, 5]), -20 * p[4] * p[5], tolerance = 0.1)
  # the data as given
  expect_identical(counts(m, 2, "none"), rbind(m, m, deparse.level = 0))
})

test_that("Poisson weights have mean and variance 1 a contest and follow the Poisson distribution", {
  w <- as.vector(counts(rep(1, 20000), 5, "poisson"))
  expect_equal(mean(w), 1, tolerance = 0.01)
  expect_equal(stats::var(w), 1, tolerance = 0.02)
  # inversion below a mean of 10, PTRS above: each against dpois, and the
  # mean to 5 of its standard errors (a rejection sampler off by a little
  # moves it by a few tenths)
  for (mu in c(3, 50, 400)) {
    x <- as.vector(counts(rep(mu, 40000), 5, "poisson", seed = mu))
    support <- 0:(10 * mu + 50)
    expect_gt(chisq_p(x, support, stats::dpois(support, mu)), 0.001)
    expect_lt(abs(mean(x) - mu), 5 * sqrt(mu / length(x)))
    expect_equal(stats::var(x), mu, tolerance = 0.02)
  }
})

test_that("draws depend on the seed and the replicate only, not on the threads", {
  m <- sample(rep(1:4, 30000))  # beyond one chunk of draws, so that threads share a replicate
  for (type in c("contests", "poisson")) {
    one <- counts(m, 3, type, seed = 7, threads = 1)
    expect_identical(counts(m, 3, type, seed = 7, threads = 4), one)
    expect_false(identical(counts(m, 3, type, seed = 8), one))
    # replicate r is the same among more replicates
    expect_identical(counts(m, 5, type, seed = 7)[1:3, ], one)
  }
})

test_that("a replicate is the fit of bradley_terry() to the contests drawn", {
  # plain fit: the cells are W's entries, in its column order; a cell of a tie's
  # half win is the nearest whole number of contests (at least one) sharing it
  W <- icehockey_wins()
  expect_true(any(W@x != round(W@x)))
  fit <- bradley_terry(W)
  b <- bootstrap(fit, R = 3, seed = 11, threads = 1)
  m <- pmax(1, floor(W@x + 0.5))
  k <- counts(m, 3, seed = 11)
  for (r in 1:3) {
    Wr <- W
    Wr@x <- W@x * k[r, ] / m
    expect_equal(b$t[r, ], coef(bradley_terry(Matrix::drop0(Wr))), tolerance = 1e-6)
  }
  # contests: each row's non-zero wins and ties are cells; refit in R with each row's outcomes as counts
  x <- hockey_contests()
  x <- x[x$visitor != x$opponent, ]
  both <- season(home = "at_home", ties = "davidson")
  bp <- bootstrap(both, R = 2, type = "poisson", seed = 5, threads = 1)
  cells <- with(both$contests, rbind(wins1, wins2, ties))
  k <- counts(cells[cells > 0], 2, "poisson", seed = 5)
  for (r in 1:2) {
    drawn <- cells
    drawn[cells > 0] <- k[r, ]
    long <- data.frame(visitor = rep(x$visitor, 3), opponent = rep(x$opponent, 3), at_home = rep(x$at_home, 3),
                       result = rep(c(1, 0, 0.5), each = nrow(x)), n = as.vector(t(drawn)))
    long <- long[long$n > 0, ]
    refit <- bradley_terry(long, item1 = "visitor", item2 = "opponent", outcome = "result", count = "n",
                           home = "at_home", ties = "davidson")
    expect_equal(bp$t[r, ], coef(refit)[colnames(bp$t)], tolerance = 1e-6)
  }
})

test_that("replicates of a league the fit renumbers are the fits of the contests drawn", {
  # a chain with its items numbered at random: the fit passes it in
  # breadth-first order, so each replicate's counts are laid out in that order
  # and its strengths read back into the items' own
  skip_under_valgrind()
  set.seed(8)
  K <- 20000
  id <- sample.int(K)
  i <- id[-K]; j <- id[-1]
  W <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = c(rpois(K - 1, 20) + 1, rpois(K - 1, 20) + 1),
                            dims = c(K, K))
  m <- W@x
  for (prior in list(c(a = 1, b = 0), c(a = 2, b = 1))) {
    fit <- bradley_terry(W, a = prior[["a"]], b = prior[["b"]], threads = 2)
    b <- bootstrap(fit, R = 2, type = "poisson", seed = 2, threads = 2)
    k <- counts(m, 2, "poisson", seed = 2)
    for (r in 1:2) {
      Wr <- W
      Wr@x <- k[r, ]
      refit <- bradley_terry(Matrix::drop0(Wr), a = prior[["a"]], b = prior[["b"]], threads = 2)
      expect_equal(b$t[r, ], coef(refit), tolerance = 1e-6, info = paste(prior, collapse = " "))
    }
  }
  # a replicate whose wins are not strongly connected has no estimate: a draw
  # of a single contest a link breaks the chain
  thin <- W
  thin@x[] <- 1
  b <- suppressWarnings(bootstrap(bradley_terry(thin, threads = 2), R = 2, type = "poisson", seed = 2, threads = 2))
  expect_identical(b$failed, 1:2)
  expect_true(all(is.na(b$t)))
})

test_that("a weighted fit resamples its contests, each keeping its weight", {
  x <- hockey_contests()
  x <- x[x$visitor != x$opponent, ]
  set.seed(3)
  x$w <- runif(nrow(x), 0.5, 2)
  fit <- bradley_terry(x, item1 = "visitor", item2 = "opponent", outcome = "result", weights = "w")
  b <- bootstrap(fit, R = 2, seed = 9, threads = 1)
  k <- counts(rep(1, nrow(x)), 2, seed = 9)  # one unit a row
  for (r in 1:2) {
    drawn <- x[rep(seq_len(nrow(x)), k[r, ]), ]
    refit <- bradley_terry(drawn, item1 = "visitor", item2 = "opponent", outcome = "result", weights = "w")
    expect_equal(b$t[r, ], coef(refit), tolerance = 1e-6)
  }
})

test_that("the data as given refit to the fit, in every model", {
  x <- hockey_contests()
  x$w <- rep(c(1, 2), length.out = nrow(x))
  x$month <- factor(x$date %/% 100 %% 100)
  fits <- list(plain = bradley_terry(icehockey_wins()),
               prior = bradley_terry(icehockey_wins(), a = 2, b = 1),
               ref = bradley_terry(icehockey_wins(), ref = "Yale"),
               em = bradley_terry(icehockey_wins(), method = "em"),
               home_ties = season(home = "at_home", ties = "davidson"),
               covariates = bradley_terry(x, item1 = "visitor", item2 = "opponent", outcome = "result",
                                          contest = ~ at_home + month, ties = "davidson", ref = "Yale"),
               ridge = season(ridge = 1, ridge_coefficients = TRUE, home = "at_home"),
               weights = bradley_terry(x, item1 = "visitor", item2 = "opponent", outcome = "result", weights = "w"))
  if (requireNamespace("BradleyTerry2", quietly = TRUE)) {
    data("flatlizards", package = "BradleyTerry2", envir = environment())
    # missing covariates filled in: an item of its own strength that won every contest is at a boundary
    lizards <- flatlizards$predictors
    for (v in names(lizards)[vapply(lizards, is.numeric, TRUE)])
      lizards[[v]][is.na(lizards[[v]])] <- mean(lizards[[v]], na.rm = TRUE)
    fits$structured <- bradley_terry(flatlizards$contests, items = lizards,
                                     strength = ~ throat.PC1 + throat.PC3 + head.length + SVL)
    fits$covariates_only <- bradley_terry(flatlizards$contests, items = lizards,
                                          strength = ~ throat.PC1 + throat.PC3 + head.length + SVL, residual = FALSE)
  }
  for (name in names(fits)) {
    fit <- fits[[name]]
    z <- Quorvane:::run_bootstrap(fit, 1L, "none", 1L, 2L)
    expect_equal(z$t[1, ], coef(fit), tolerance = 1e-6, info = name)
    expect_identical(colnames(z$t), names(coef(fit)), info = name)
  }
  # the warm start is the fit's solution: a refit from it takes no more than a step or two
  expect_length(fits$home_ties$solution, length(fits$home_ties$pi) + 2)
})

test_that("replicates are the same on 1 and 4 threads", {
  fits <- list(plain = bradley_terry(icehockey_wins()), contests = season(home = "at_home", ties = "davidson"))
  for (name in names(fits)) for (type in c("contests", "poisson")) {
    one <- suppressWarnings(bootstrap(fits[[name]], R = 12, type = type, seed = 4, threads = 1))
    four <- suppressWarnings(bootstrap(fits[[name]], R = 12, type = type, seed = 4, threads = 4))
    expect_identical(four$t, one$t, info = paste(name, type))
    expect_gt(stats::sd(one$t[, 1], na.rm = TRUE), 0)
  }
  # a league large enough to run one replicate at a time, on all threads
  skip_under_valgrind()
  set.seed(1)
  K <- 150000
  i <- sample.int(K, 2 * K, TRUE); j <- (i + sample.int(K - 1, 2 * K, TRUE) - 1) %% K + 1
  W <- Matrix::drop0(Matrix::sparseMatrix(i = c(i, j, 1:K, c(2:K, 1)), j = c(j, i, c(2:K, 1), 1:K),
                                          x = rep(1, 4 * K + 2 * K), dims = c(K, K)))
  big <- bradley_terry(W, a = 2, b = 1, threads = 2)  # the prior: strengths on any graph
  two <- bootstrap(big, R = 2, seed = 1, threads = 2)$t
  expect_false(anyNA(two))
  expect_identical(two, bootstrap(big, R = 2, seed = 1, threads = 1)$t)
})

test_that("95% percentile intervals cover the true centred strengths of about 95% of the items", {
  # 400 items of known strengths, 40 opponents each, 5 games a pair (reference: the model itself)
  set.seed(3)
  K <- 400
  theta <- rnorm(K, sd = 0.7)
  pairs <- K * 20
  i <- sample.int(K, pairs, TRUE); j <- (i + sample.int(K - 1, pairs, TRUE) - 1) %% K + 1
  w <- stats::rbinom(pairs, 5, stats::plogis(theta[i] - theta[j]))
  W <- Matrix::drop0(Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = c(w, 5 - w), dims = c(K, K)))
  b <- suppressWarnings(bootstrap(bradley_terry(W), R = 500, seed = 3))
  ci <- confint(b)
  truth <- theta - mean(theta)
  coverage <- mean(ci[, 1] <= truth & truth <= ci[, 2])
  expect_gte(coverage, 0.93)
  expect_lte(coverage, 0.97)
  # the bootstrap standard errors agree with the information's
  wald <- as.data.frame(bradley_terry(W))
  expect_equal(summary(b)$se, wald$se[match(names(b$t0), wald$item)], tolerance = 0.1)
})

test_that("rank intervals, P(first), P(top k) and intervals agree with a direct computation, kept or summarised", {
  fit <- bradley_terry(icehockey_wins())
  # replicates without maximum-likelihood strengths are left out of both
  b <- suppressWarnings(bootstrap(fit, R = 300, seed = 2))
  s <- suppressWarnings(bootstrap(fit, R = 300, seed = 2, keep = "summary", top = 5))
  expect_null(s$t)
  expect_identical(s$failed, b$failed)
  expect_true(all(is.na(b$t[b$failed, ])))
  t <- b$t[-b$failed, ]
  K <- ncol(t)
  # ranks written out: 1 + the number of items stronger in that replicate
  ranks <- t(apply(t, 1, function(x) vapply(x, function(v) 1 + sum(x > v), 1)))
  lower <- apply(ranks, 2, function(r) sort(r)[ceiling(0.025 * nrow(t))])
  upper <- apply(ranks, 2, function(r) sort(r)[ceiling(0.975 * nrow(t))])
  for (x in list(kept = rank_intervals(b, top = 5), summarised = rank_intervals(s))) {
    x <- x[match(colnames(t), x$item), ]
    expect_equal(x$lower, unname(lower))
    expect_equal(x$upper, unname(upper))
    expect_equal(x$p_first, unname(colMeans(ranks == 1)))
    expect_equal(x$p_top, unname(colMeans(ranks <= 5)))
    expect_equal(x$rank, unname(rank(-coef(fit), ties.method = "min")))
  }
  expect_equal(sum(rank_intervals(b)$p_first), 1)
  # percentile and basic intervals from the sorted replicates (type 7: (R - 1) p + 1)
  q <- function(v, p) { v <- sort(v); h <- (length(v) - 1) * p + 1; v[floor(h)] + (h - floor(h)) * (v[ceiling(h)] - v[floor(h)]) }
  direct <- cbind(apply(t, 2, q, 0.05), apply(t, 2, q, 0.95))
  expect_equal(unname(confint(b, level = 0.9)), unname(direct))
  expect_equal(unname(confint(s, level = 0.9)), unname(direct), tolerance = 1e-6)  # single precision
  expect_equal(unname(confint(b, "Yale", level = 0.9, type = "basic")), unname(2 * coef(fit)[["Yale"]] - direct["Yale", 2:1, drop = FALSE]))
  expect_equal(unname(summary(s)$se), unname(apply(t, 2, stats::sd)), tolerance = 1e-6)
  # a summary keeps the levels and the top it was made with
  expect_error(confint(s, level = 0.93), "levels 0.99, 0.95")
  expect_error(rank_intervals(s, top = 3), "top = 3")
})

test_that("bootstrap works on fits with a home advantage, ties and covariates, and names its columns", {
  x <- hockey_contests()
  x$month <- factor(x$date %/% 100 %% 100)
  fit <- bradley_terry(x, item1 = "visitor", item2 = "opponent", outcome = "result", contest = ~ at_home + month,
                       ties = "davidson")
  b <- suppressWarnings(bootstrap(fit, R = 40, seed = 1))
  expect_identical(colnames(b$t), names(coef(fit)))
  ci <- confint(b, c("at_home", "tie"))
  expect_true(all(ci[, 1] < coef(fit)[c("at_home", "tie")] & coef(fit)[c("at_home", "tie")] < ci[, 2]))
  expect_output(print(b), "40 replicates")
  expect_output(print(summary(b)), "bias")
})

test_that("a replicate that drew no tie of a Davidson fit has nu = 0, not a failure", {
  set.seed(4)
  pairs <- t(utils::combn(letters[1:4], 2))
  games <- data.frame(item1 = rep(pairs[, 1], each = 10), item2 = rep(pairs[, 2], each = 10))
  games$outcome <- as.numeric(runif(nrow(games)) < 0.5)
  games$outcome[1] <- 0.5  # the one tie
  fit <- bradley_terry(games, ties = "davidson")
  b <- suppressMessages(bootstrap(fit, R = 30, seed = 1))
  expect_length(b$failed, 0)
  untied <- b$t[, "tie"] == -Inf
  expect_true(any(untied) && !all(untied))
  expect_true(all(is.finite(b$t[, letters[1:4]])))
})

test_that("arguments are checked, and fits at a boundary refused", {
  fit <- bradley_terry(icehockey_wins())
  for (R in list(0, -1, 1.5, NA, "10", c(1, 2))) expect_error(bootstrap(fit, R = R), "'R' must be a positive whole")
  expect_error(bootstrap(fit, type = "jackknife"), "'arg' should be one of")
  for (seed in list(-1, 1.5, "a", 2^31, NA)) expect_error(bootstrap(fit, R = 2, seed = seed), "'seed' must be a whole")
  expect_error(bootstrap(fit, R = 2, keep = "all"), "'arg' should be one of")
  expect_error(bootstrap(fit, R = 2, threads = 0), "'threads'")
  expect_error(bootstrap(fit, R = 2, top = 0), "'top'")
  expect_error(bootstrap(fit, R = 2, replicates = 5), "unknown argument")
  b <- bootstrap(fit, R = 20, seed = 1)
  expect_error(confint(b, level = 1), "'level'")
  expect_error(confint(b, "nobody"), "'parm'")
  # the seed is drawn from R's generator when not given, and kept
  set.seed(10); b1 <- bootstrap(fit, R = 3)
  set.seed(10); b2 <- bootstrap(fit, R = 3)
  expect_identical(b1$t, b2$t)
  expect_identical(bootstrap(fit, R = 3, seed = b1$seed)$t, b1$t)
  # the home side won every contest at a venue: alpha is infinite
  games <- data.frame(item1 = c("a", "b", "c", "a", "b", "c", "a"), item2 = c("b", "c", "a", "c", "a", "b", "b"),
                      outcome = c(1, 1, 1, 0, 0, 0, 1), venue = c(1, 1, 1, 0, 0, 0, 0))
  boundary <- suppressMessages(bradley_terry(games, home = "venue"))
  expect_error(bootstrap(boundary, R = 2), "boundary")
})

test_that("the leaderboard shows the top items, or the top and bottom, for a fit and its bootstrap", {
  fit <- bradley_terry(icehockey_wins())
  b <- bootstrap(fit, R = 20, seed = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(Quorvane:::leaderboard(1:10, 0:9, 2:11, letters[1:10], top = 3), 1:3)
  expect_identical(Quorvane:::leaderboard(1:10, 0:9, 2:11, letters[1:10], n = 4), c(1:2, 9:10))
  expect_identical(Quorvane:::leaderboard(1:10, 0:9, 2:11, letters[1:10], top = 30), 1:10)
  expect_error(Quorvane:::leaderboard(1:10, 0:9, 2:11, letters[1:10], top = 0), "'top'")
  expect_identical(plot(fit, top = 10), fit)
  expect_identical(plot(fit, n = 10), fit)
  expect_identical(plot(b, top = 10), b)
  expect_identical(plot(b), b)
  expect_identical(plot(b, main = "Season", xlab = "theta", xlim = c(-5, 5)), b)
})
