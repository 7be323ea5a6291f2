# Faults found by using the package adversarially, as a careful user and a
# fuzzer would: each row of the table is one family of cases, with the sound
# behaviour checked against something independent of the code under test (the
# parent process's fit, a refit of other data, a closed form, the scaling law
# of the likelihood).

data("icehockey", package = "Quorvane", envir = environment())
hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
season <- function(...) bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result", ...)
both <- season(home = "at_home", ties = "davidson")

# A round robin of six items, every pair met 10 times at each venue, with a
# home advantage and ties; `scale` multiplies every count, which leaves the
# estimates unchanged and divides every covariance by `scale`.
round_robin <- function(scale = 1, seed = 5) {
  set.seed(seed)
  pairs <- t(combn(6, 2))
  g <- data.frame(item1 = rep(pairs[, 1], each = 3), item2 = rep(pairs[, 2], each = 3),
                  outcome = rep(c(1, 0.5, 0), nrow(pairs)), at_home = rep(c(1, -1), length.out = 3 * nrow(pairs)))
  g <- rbind(g, transform(g, at_home = -at_home))
  g$count <- scale * sample(1:9, nrow(g), TRUE)
  g
}

# A ring of `K` items, each beating its successor twice and losing to it once,
# alternately at home and away: past 46 340 items a pair's index i * K + j
# overflows R's integers.
ring_games <- function(K) {
  i <- seq_len(K); j <- c(2:K, 1L)
  data.frame(winner = c(i, i, j), loser = c(j, j, i), at_home = rep(c(1, -1, 0), each = K))
}

cases <- list(
  "a fit in a forked child after a threaded fit in the parent gives the parent's numbers" = function() {
    skip_on_os("windows")
    skip_under_valgrind()
    run <- run_in_fresh_r(c(
      "set.seed(11); K <- 30000",
      "g <- data.frame(winner = sample(K, 10 * K, TRUE), loser = sample(K, 10 * K, TRUE))",
      "g <- g[g$winner != g$loser, ]",
      "parent <- bradley_terry(g, component = 'largest', threads = 4)",
      "se <- vcov(parent, items = 1:3)",
      "child <- parallel::mclapply(1:2, function(k) {",
      "  f <- bradley_terry(g, component = 'largest', threads = 4)",
      "  list(coef = coef(f), se = vcov(f, items = 1:3)) }, mc.cores = 2)",
      "same <- vapply(child, function(r) identical(r$coef, coef(parent)) && identical(r$se, se), TRUE)",
      "cat('children agree:', all(same), '\\n')"))
    expect_identical(run$status, 0L)  # 124: the child hung
    expect_identical(run$last, "children agree: TRUE ")
  },

  "a one-thread fit starts no thread of its own" = function() {
    skip_if_not(file.exists("/proc/self/status"))
    run <- run_in_fresh_r(c(
      "threads <- function() as.integer(sub('Threads:', '', grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
      "W <- sparseMatrix(i = c(2:2000, 1, 1:1999), j = c(1:1999, 2000, 2:2000), x = 1)",
      "before <- threads()",
      "f <- bradley_terry(W, threads = 1); s <- summary(f); em <- bradley_terry(W, method = 'em', threads = 1)",
      "cat('threads added:', threads() - before, '\\n')"))
    expect_identical(run$status, 0L)
    expect_identical(run$last, "threads added: 0 ")
  },

  "confint and tidy of a fit with global parameters cover every coefficient with its own standard error" = function() {
    ci <- confint(both, level = 0.9)
    expect_identical(rownames(ci), names(coef(both)))
    z <- qnorm(0.95)
    se <- sqrt(diag(vcov(both)))
    expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * z * se), tolerance = 1e-10)
    expect_equal(unname(ci["home", ]), coef(both)[["home"]] + c(-1, 1) * z * sqrt(both$global_vcov[["home", "home"]]),
                 tolerance = 1e-10)
    expect_equal(confint(both, "tie"), confint(both)["tie", , drop = FALSE])
    expect_equal(confint(both, c("Yale", "home")), confint(both)[c("Yale", "home"), ])
    td <- tidy(both)
    expect_identical(td$term, names(coef(both)))
    expect_equal(td$std.error, unname(se), tolerance = 1e-10)
    expect_equal(td$strength[td$term == "home"], exp(coef(both)[["home"]]))
  },

  "standard errors keep their digits at any count: covariances scale as 1 / counts" = function() {
    base <- round_robin()
    plain1 <- bradley_terry(base, count = "count", epsilon = 1e-12)
    home1 <- bradley_terry(base, count = "count", home = "at_home", ties = "davidson", epsilon = 1e-12)
    for (scale in c(1e7, 1e8, 1e10, 1e13)) {
      scaled <- round_robin(scale)
      plain <- bradley_terry(scaled, count = "count", epsilon = 1e-12)
      expect_equal(vcov(plain) * scale, vcov(plain1), tolerance = 1e-6, info = sprintf("plain, %g", scale))
      expect_equal(vcov(plain, items = 1:6) * scale, vcov(plain1), tolerance = 1e-6, info = sprintf("items, %g", scale))
      home <- bradley_terry(scaled, count = "count", home = "at_home", ties = "davidson", epsilon = 1e-12)
      expect_equal(vcov(home) * scale, vcov(home1), tolerance = 1e-6, info = sprintf("home and ties, %g", scale))
      expect_true(all(diag(vcov(home)) > 0), info = sprintf("%g", scale))
    }
    # counts unequal by 10^12 within one fit: the dense covariance is still the exact one
    K <- 300
    W <- sparseMatrix(i = c(1:K, c(2:K, 1)), j = c(c(2:K, 1), 1:K), x = c(1e12, rep(1, K - 1), 1e12, rep(1, K - 1)))
    unequal <- bradley_terry(W)
    expect_equal(vcov(unequal)[1:4, 1:4], vcov(unequal, items = 1:4), tolerance = 1e-6)
    # the estimate of more than 2 000 items, at counts far from 1
    big <- random_league(2500, games = 25000, seed = 4)
    base_se <- Quorvane:::item_standard_errors(bradley_terry(big))
    for (scale in c(1e-300, 1e250)) {
      scaled_se <- Quorvane:::item_standard_errors(bradley_terry(big * scale))
      expect_equal(as.vector(scaled_se) * sqrt(scale), as.vector(base_se), tolerance = 1e-6, info = sprintf("%g", scale))
    }
  },

  "a home side that won every contest at a venue has alpha at infinity, the strengths from the neutral contests" = function() {
    g <- data.frame(winner = c("a", "b", "c", "a", "b", "c", "a", "c"), loser = c("b", "c", "a", "c", "a", "b", "b", "a"),
                    at_home = c(0, 0, 0, 0, 0, 0, 1, 1))
    expect_message(fit <- bradley_terry(g, home = "at_home", epsilon = 1e-12), "home side won every contest")
    expect_identical(coef(fit)[["home"]], Inf)
    expect_true(is.na(fit$global_vcov[["home", "home"]]))
    neutral <- bradley_terry(g[g$at_home == 0, ], epsilon = 1e-12)
    expect_equal(coef(fit)[c("a", "b", "c")], coef(neutral), tolerance = 1e-8)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(neutral)), tolerance = 1e-10)
    expect_identical(attr(logLik(fit), "df"), 2L)
    # the home side losing every contest: alpha is 0
    lost <- transform(g, at_home = -at_home)
    expect_message(fit0 <- bradley_terry(lost, home = "at_home", epsilon = 1e-12), "home side lost every contest")
    expect_identical(coef(fit0)[["home"]], -Inf)
    expect_equal(predict(fit0, data.frame(item1 = "a", item2 = "b", at_home = 1)), 0)
    # no neutral contest to place the strengths: no estimate exists
    # every contest at a venue outside the largest component: no home advantage to fit
    outside <- data.frame(winner = c("a", "b", "c", "a", "b", "c", "a", "d"), loser = c("b", "c", "a", "c", "a", "b", "b", "a"),
                          at_home = c(0, 0, 0, 0, 0, 0, 0, 1))
    expect_error(bradley_terry(outside, home = "at_home", component = "largest"),
                 "marks no contest of the largest strongly connected component as played at home")
    # alpha infinite and every neutral contest tied: every outcome certain
    tied <- data.frame(item1 = c("x", "y", "x", "x", "y"), item2 = c("y", "x", "y", "y", "x"),
                       outcome = c(1, 1, 0, 0.5, 0.5), at_home = c(1, 1, -1, 0, 0))
    both_limits <- suppressMessages(bradley_terry(tied, home = "at_home", ties = "davidson"))
    expect_identical(unname(coef(both_limits)[c("home", "tie")]), c(Inf, Inf))
    expect_equal(as.numeric(logLik(both_limits)), 0)
    unplaced <- data.frame(winner = c("a", "b", "c", "b"), loser = c("b", "c", "a", "a"), at_home = c(0, 0, 1, 1))
    expect_error(bradley_terry(unplaced, home = "at_home"),
                 "home advantage is infinite.*do not connect the items strongly")
  },

  "separation by alpha and the strengths together is reported as no maximum, not as converged" = function() {
    # c beat a at a's home, and every other contest was won by the home side
    g <- data.frame(item1 = c("a", "b", "c", "a", "b"), item2 = c("b", "c", "a", "c", "a"), outcome = c(1, 1, 1, 0, 1),
                    at_home = 1)
    expect_warning(fit <- bradley_terry(g, home = "at_home"), "likelihood has no maximum")
    expect_false(fit$converged)
  },

  "predict(type = 'matrix') of a home fit checks its size first" = function() {
    skip_under_valgrind()
    fit <- bradley_terry(ring_games(50000), home = "at_home")
    expect_error(predict(fit, type = "matrix"), "needs 2499950000 stored probabilities")
    # the global parameters' intervals need no dense matrix at any size
    expect_equal(as.vector(confint(fit, "home")), coef(fit)[["home"]] + c(-1, 1) * qnorm(0.975) * sqrt(fit$global_vcov[[1]]))
  },

  "the standard-error routines check what they read" = function() {
    N <- as(bradley_terry(icehockey_wins())$N, "dgCMatrix")
    theta <- rnorm(nrow(N))
    covariance <- function(N, theta, items = 1L, extra = numeric(0))
      .Call(Quorvane:::Quorvane_centred_covariance, N, theta, extra, items, 1e-10, 1L)
    quiet <- function(expr) {  # Armadillo prints its messages before raising them
      log <- file(tempfile(), "w")
      sink(log, type = "message")
      on.exit({ sink(type = "message"); close(log) })
      expr
    }
    variances <- function(N, theta, extra = numeric(0))
      .Call(Quorvane:::Quorvane_centred_variances, N, theta, extra, 0.05, 32L, 64L, 1, 1e-6, 1L)
    broken <- list(
      list(N, numeric(0), "theta"), list(N, theta[-1], "theta"),
      list(with_slots(N, p = replace(N@p, length(N@p), length(N@i) + 10L)), theta, "slot \"p\""),
      list(with_slots(N, p = replace(N@p, 2, -1L)), theta, "slot \"p\""),
      list(with_slots(N, i = replace(N@i, 1, nrow(N) + 5L)), theta, "slot \"i\""),
      list(with_slots(N, i = replace(N@i, 1, -1L)), theta, "slot \"i\""),
      list(with_slots(N, x = N@x[-1]), theta, "slot \"i\": has 882 row indices for 881 values"),
      list(with_slots(N, x = replace(N@x, 1, NA)), theta, "slot \"x\""),
      list(with_slots(N, Dim = c(3L, 4L)), theta, "slot \"Dim\": the comparison totals must be square"),
      list(1:3, theta, "dgCMatrix"))
    for (case in broken) {
      expect_error(quiet(covariance(case[[1]], case[[2]])), case[[3]], info = case[[3]])
      expect_error(quiet(variances(case[[1]], case[[2]])), case[[3]], info = case[[3]])
    }
    expect_error(covariance(N, theta, items = 0L), "items")
    expect_error(covariance(N, theta, items = nrow(N) + 1L), "items")
    expect_error(covariance(N, theta, extra = 1:2), "extra")
    expect_error(variances(N, theta, extra = 1:2), "extra")
  },

  "a failed allocation inside the home-and-ties fit is an R error, not an abort" = function() {
    skip_on_os("windows")
    skip_under_valgrind()
    skip_if(nzchar(Sys.getenv("QUORVANE_SANITIZED")), "AddressSanitizer reserves more address space than the limit")
    run <- run_in_fresh_r(c(
      "r <- tryCatch(.Call('Quorvane_contests', 0:1, 1:0, c(1L, 0L), matrix(1, 1, 1), c(1, 1), c(0, 1), c(0, 0),",
      "                    2^31 - 1, FALSE, 0, FALSE, NULL, NA_real_, 10L, 1e-8, 2L, FALSE, NULL, NULL, PACKAGE = 'Quorvane'),",
      "             error = function(e) 'refused')",
      "cat('outcome:', r, '\\n')"), memory_kb = 4e6)
    expect_identical(run$status, 0L)
    expect_identical(run$last, "outcome: refused ")
  },

  "counts that sum beyond the double range are refused" = function() {
    g <- data.frame(winner = c("a", "a", "b"), loser = c("b", "b", "a"), n = c(1e308, 1e308, 1))
    expect_error(wins_matrix(g, count = "n"), "sum beyond the largest number")
    expect_error(bradley_terry(g, count = "n"), "sum beyond the largest number")
    expect_error(bradley_terry(g, count = "n", ties = "davidson"), "sum beyond the largest number")
    # each direction finite, the pair's total not
    both_ways <- data.frame(winner = c("a", "b", "b", "c"), loser = c("b", "a", "c", "a"), n = c(1.5e308, 1.5e308, 1, 1))
    expect_error(bradley_terry(both_ways, count = "n"), "sum beyond the largest number")
    expect_error(bradley_terry(both_ways, count = "n", home = NULL, ties = "davidson"), "sum beyond the largest number")
    expect_error(bradley_terry(wins_matrix(both_ways, count = "n")), "sum beyond the largest number")
  },

  "a fit whose strengths are not identified says why" = function() {
    ties_only <- data.frame(item1 = c("a", "b", "c"), item2 = c("b", "c", "a"), outcome = 0.5)
    fit <- suppressMessages(bradley_terry(ties_only, ties = "davidson"))
    expect_error(vcov(fit), "every contest is a tie")
    expect_output(print(summary(fit)), "strengths are not identified")
    expect_true(all(is.na(as.data.frame(fit)$se)))
    # a always at home against b: its strength and alpha cannot be told apart
    always_home <- data.frame(item1 = c("a", "a"), item2 = c("b", "b"), outcome = c(0.5, 1), at_home = 1)
    expect_error(bradley_terry(always_home, ties = "davidson", home = "at_home"),
                 "home advantage or the tie parameter not identified")
  },

  "print, component = 'largest' and plot of fits with global parameters" = function() {
    out <- capture.output(print(both, n = 3))
    top <- out[which(grepl("^Top 3", out)) + 1]
    expect_false(grepl("home|tie", top))
    extra <- rbind(hockey[c("visitor", "opponent", "result", "at_home")],
                   data.frame(visitor = "Nowhere", opponent = "Yale", result = 0, at_home = 0))
    largest <- bradley_terry(extra, item1 = "visitor", item2 = "opponent", outcome = "result", home = "at_home",
                             component = "largest")
    expect_identical(largest$dropped, "Nowhere")
    expect_equal(coef(largest), coef(season(home = "at_home")), tolerance = 1e-7)
    no_ties <- data.frame(winner = c("a", "b", "c", "a"), loser = c("b", "c", "a", "c"))
    at_boundary <- suppressMessages(bradley_terry(no_ties, ties = "davidson"))
    pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_invisible(plot(at_boundary))
    expect_invisible(plot(both, quasi = TRUE))
  },

  "predict on fits with a home advantage matches numeric ids and refuses a missing home column" = function() {
    g <- transform(round_robin(), item1 = 1e5 * item1, item2 = 1e5 * item2)
    fit <- bradley_terry(g, count = "count", home = "at_home")
    p <- predict(fit, data.frame(item1 = 1e5, item2 = 2e5, at_home = 1))
    s <- coef(fit)
    expect_equal(p, plogis(s[["100000"]] - s[["200000"]] + s[["home"]]))
    expect_error(predict(fit, data.frame(item1 = 1e5, item2 = 2e5), home = "venue"), "no column .venue. in 'newdata'")
  },

  "simulate on home fits: whole counts, the seed convention and a whole nsim" = function() {
    g <- round_robin()
    fit <- bradley_terry(g, count = "count", home = "at_home", ties = "davidson")
    set.seed(3)
    state <- .Random.seed
    sims <- simulate(fit, nsim = 2, seed = 9)
    expect_identical(.Random.seed, state)
    expect_identical(attr(sims, "seed")[[1]], 9)
    expect_identical(simulate(fit, nsim = 2, seed = 9)[[2]], sims[[2]], ignore_attr = TRUE)
    expect_equal(sum(sims[[1]]$count), sum(g$count))
    for (nsim in list(0, "2", 1.5, NA)) expect_error(simulate(fit, nsim = nsim), "'nsim' must be a whole number")
    fractional <- transform(g, count = count + 0.4)
    expect_error(simulate(bradley_terry(fractional, count = "count", home = "at_home")), "fractional number")
  },

  "anova refuses Davidson fits of other contests with the same half wins" = function() {
    a <- data.frame(item1 = c("a", "b", "c", "a"), item2 = c("b", "c", "a", "b"), outcome = c(1, 1, 1, 0.5),
                    at_home = c(1, 0, -1, 0))
    b <- data.frame(item1 = c("a", "b", "c", "a", "a"), item2 = c("b", "c", "a", "b", "b"),
                    outcome = c(1, 1, 1, 1, 0), count = c(1, 1, 1, 0.5, 0.5), at_home = c(1, 0, -1, 0, 0))
    fa <- bradley_terry(a, ties = "davidson")
    fb <- bradley_terry(b, count = "count", ties = "davidson", home = "at_home")
    expect_equal(fa$W, fb$W)
    expect_error(anova(fa, fb), "ties differ")
  },

  "a wins matrix that names an item twice is refused" = function() {
    W <- matrix(c(0, 1, 2, 0), 2, dimnames = list(c("x", "x"), c("x", "x")))
    expect_error(wins_matrix(W), "names an item more than once")
    expect_error(bradley_terry(W), "names an item more than once")
    expect_error(wins_matrix(data.frame(winner = "a", loser = "b"), items = c("a", "b", "a")), "more than once")
  },

  "the standard errors' estimate on two leagues joined by one game meets its stated accuracy" = function() {
    skip_under_valgrind()
    set.seed(21)
    half <- function(offset, K) data.frame(winner = offset + sample(K, 8 * K, TRUE), loser = offset + sample(K, 8 * K, TRUE))
    g <- rbind(half(0, 1500), half(1500, 1500), data.frame(winner = c(1, 1501), loser = c(1501, 1)))
    fit <- bradley_terry(g[g$winner != g$loser, ], component = "largest")
    se <- expect_silent(Quorvane:::item_standard_errors(fit))
    items <- c(1, 2, 1501, 2000, 3000)
    exact <- sqrt(diag(vcov(fit, items = items)))
    expect_lt(max(abs(se[items] / exact - 1)), 0.05)
  },

  "option Quorvane.vcov_bytes is a number, and summary() does not depend on it" = function() {
    fit <- bradley_terry(icehockey_wins())
    withr_option <- function(value, expr) {
      old <- options(Quorvane.vcov_bytes = value)
      on.exit(options(old))
      expr
    }
    expect_error(withr_option("4", vcov(fit)), "'Quorvane.vcov_bytes' must be a number of bytes")
    expect_error(withr_option(1000, vcov(fit)), "more than the 1000.0 kB|more than the 1.0 kB")
    expect_equal(withr_option(1000, summary(fit))$ranking, summary(fit)$ranking)
  },

  "an unnamed extra argument on the home path is refused, not read as a column" = function() {
    # every formal given by position, so that the last one reaches '...'
    expect_error(bradley_terry(hockey, "newton", 1, 0, 100L, 1e-8, "all", 1L, FALSE, "at_home", "half", "visitor",
                               item2 = "opponent", outcome = "result"), "unknown argument")
    expect_error(season(home = "at_home", colour = "red"), "unknown argument .colour.")
  },

  "every method of a plain fit works past 46 340 items, against sums written here" = function() {
    skip_under_valgrind()
    K <- 50000
    fit <- bradley_terry(ring_games(K))
    s <- coef(fit)
    i <- seq_len(K); j <- c(2:K, 1L)
    # each pair: 3 games, i won 2 (the ring's pairs, j > i except the closing one)
    p <- plogis(s[i] - s[j])
    ll <- sum(2 * log(p) + log(1 - p))
    saturated <- K * (2 * log(2 / 3) + log(1 / 3))
    expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-10)
    expect_equal(deviance(fit), 2 * (saturated - ll), tolerance = 1e-8)
    expect_equal(df.residual(fit), 1)
    expect_length(predict(fit), K)
    expect_length(residuals(fit), K)
    expect_true(all(is.finite(residuals(fit, "pearson"))))
    expect_equal(Matrix::rowSums(simulate(fit, seed = 1)[[1]]) + Matrix::colSums(simulate(fit, seed = 1)[[1]]),
                 rep(6, K), ignore_attr = TRUE)
    expect_equal(glance(fit)$df.residual, 1)
    expect_equal(anova(fit, fit)$`Resid. Dev`[1], deviance(fit))
  },

  "a Newton fit that stalls short of epsilon says so, not that it ran out of iterations" = function() {
    expect_warning(fit <- bradley_terry(icehockey_wins(), epsilon = 1e-17), "no step raised the likelihood")
    expect_false(fit$converged)
    expect_lt(fit$iterations, 10000)
  },

  "tidy() and glance() work with the package attached alone" = function() {
    run <- run_in_fresh_r(c("fit <- bradley_terry(icehockey_wins())",
                            "cat('rows:', nrow(tidy(fit)), ncol(glance(fit)), '\\n')"))
    expect_identical(run$last, "rows: 58 11 ")
  }
)

for (name in names(cases)) test_that(name, {
  cases[[name]]()
})
