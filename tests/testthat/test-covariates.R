# Contest covariates, weights, a ridge and a reference item: the fits against
# logistic regression, BradleyTerry2's BTm and direct maximisation in R.

# A league of K items with contest covariates drawn from the model: two numeric
# covariates and a factor of three levels.
covariate_league <- function(K = 50, games = 1500, seed = 7, ties = FALSE) {
  set.seed(seed)
  theta <- rnorm(K, sd = 0.8)
  i <- sample.int(K, games, TRUE)
  j <- (i + sample.int(K - 1, games, TRUE) - 1) %% K + 1
  x1 <- rnorm(games); x2 <- runif(games, -1, 1)
  f <- factor(sample(c("a", "b", "c"), games, TRUE))
  eta <- theta[i] - theta[j] + 0.6 * x1 - 0.4 * x2 + 0.5 * (f == "b") - 0.3 * (f == "c")
  u <- runif(games)
  outcome <- if (ties) {
    # Davidson's model with nu = 0.5
    p1 <- exp(eta / 2); p2 <- exp(-eta / 2); total <- p1 + p2 + 0.5
    ifelse(u < p1 / total, 1, ifelse(u < (p1 + 0.5) / total, 0.5, 0))
  } else {
    as.numeric(u < plogis(eta))
  }
  data.frame(item1 = sprintf("t%02d", i), item2 = sprintf("t%02d", j), outcome = outcome, x1 = x1, x2 = x2, f = f,
             stringsAsFactors = FALSE)
}

# The design of differences: +1 for item1, -1 for item2, the first item's
# column dropped (its log-strength the reference, 0).
difference_design <- function(games) {
  items <- sort(unique(c(games$item1, games$item2)))
  D <- matrix(0, nrow(games), length(items), dimnames = list(NULL, items))
  D[cbind(seq_len(nrow(games)), match(games$item1, items))] <- 1
  D[cbind(seq_len(nrow(games)), match(games$item2, items))] <- -1
  D[, -1, drop = FALSE]
}

league <- covariate_league()
fit_league <- function(...) bradley_terry(league, contest = ~ x1 + x2 + f, epsilon = 1e-12, ...)

test_that("contest covariates give the logistic regression on the design of differences", {
  fit <- fit_league()
  X <- model.matrix(~ x1 + x2 + f, league)[, -1]
  D <- difference_design(league)
  ref <- glm(league$outcome ~ 0 + D + X, family = binomial(), control = glm.control(epsilon = 1e-14, maxit = 50))
  K <- ncol(D) + 1
  theta <- coef(fit)[seq_len(K)]
  expect_equal(unname(theta[-1] - theta[1]), unname(coef(ref)[seq_len(K - 1)]), tolerance = 1e-8)
  expect_equal(coef(fit)[c("x1", "x2", "fb", "fc")], setNames(coef(ref)[-seq_len(K - 1)], c("x1", "x2", "fb", "fc")),
               tolerance = 1e-8)
  V_ref <- vcov(ref)[-seq_len(K - 1), -seq_len(K - 1)]
  expect_equal(unname(fit$global_vcov), unname(V_ref), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), as.integer(K - 1 + 4))
  # the item block of vcov() against glm's, as contrasts with the first item
  V <- vcov(fit)
  contrast <- V[2:K, 2:K] - outer(V[2:K, 1], V[1, 2:K], "+") + V[1, 1]
  expect_equal(unname(contrast), unname(vcov(ref)[seq_len(K - 1), seq_len(K - 1)]), tolerance = 1e-6)
  # predictions of new contests read their covariates as the fit did
  new <- league[c(3, 8, 20), ]
  expect_equal(predict(fit, new), unname(fitted(ref)[c(3, 8, 20)]), tolerance = 1e-8)
  expect_error(predict(fit, new[c("item1", "item2", "x1")]), "needs the contest covariates' columns 'x2', 'f'")
  # the summary's table is summary.glm's
  table <- Quorvane:::global_table(fit)
  glm_table <- summary(ref)$coefficients[-seq_len(K - 1), ]
  expect_equal(unname(as.matrix(table)), unname(glm_table), tolerance = 1e-6)
  expect_output(print(summary(fit)), "Pr\\(>\\|z\\|\\)")
})

test_that("a contest covariate agrees with BTm, and home is its shorthand", {
  skip_if_not_installed("BradleyTerry2")
  small <- covariate_league(K = 12, games = 300, seed = 3)
  fit <- bradley_terry(small, contest = ~ x1, epsilon = 1e-12)
  items <- sort(unique(c(small$item1, small$item2)))
  p1 <- data.frame(item = factor(small$item1, items), x1 = small$x1)
  p2 <- data.frame(item = factor(small$item2, items), x1 = 0)
  btm <- BradleyTerry2::BTm(cbind(small$outcome, 1 - small$outcome), p1, p2, ~ item + x1, id = "item")
  theta <- coef(fit)[items]
  expect_equal(unname(theta[-1] - theta[1]), unname(coef(btm)[paste0("item", items[-1])]), tolerance = 1e-6)
  expect_equal(coef(fit)[["x1"]], coef(btm)[["x1"]], tolerance = 1e-6)
  expect_equal(sqrt(fit$global_vcov[1, 1]), sqrt(vcov(btm)["x1", "x1"]), tolerance = 1e-5)
  # a venue column of +1/-1/0 as a covariate is the home advantage
  small$venue <- sample(c(-1, 0, 1), nrow(small), TRUE)
  home <- bradley_terry(small, home = "venue", epsilon = 1e-12)
  as_covariate <- bradley_terry(small, contest = ~ venue, epsilon = 1e-12)
  expect_equal(unname(coef(home)), unname(coef(as_covariate)), tolerance = 1e-10)
  expect_equal(unname(home$global_vcov), unname(as_covariate$global_vcov), tolerance = 1e-10)
  # both together: the home advantage first, then the covariates
  both <- bradley_terry(small, home = "venue", contest = ~ x1, ties = "half", epsilon = 1e-12)
  expect_identical(names(both$global), c("home", "x1"))
  expect_equal(as.numeric(logLik(both)),
               as.numeric(logLik(glm(small$outcome ~ 0 + difference_design(small) + small$venue + small$x1,
                                     family = binomial()))), tolerance = 1e-9)
})

test_that("covariates with Davidson's ties maximise the likelihood written out directly", {
  games <- covariate_league(K = 8, games = 400, seed = 11, ties = TRUE)
  fit <- bradley_terry(games, contest = ~ x1 + f, ties = "davidson", epsilon = 1e-12)
  D <- difference_design(games)
  X <- model.matrix(~ x1 + f, games)[, -1]
  w <- games$outcome == 1; l <- games$outcome == 0; t <- games$outcome == 0.5
  minus_loglik <- function(par) {
    K1 <- ncol(D)
    y <- drop(D %*% par[seq_len(K1)] + X %*% par[K1 + 1:3]) / 2
    log_D <- log(exp(y) + exp(-y) + exp(par[K1 + 4]))
    -sum(w * (y - log_D) + l * (-y - log_D) + t * (par[K1 + 4] - log_D))
  }
  opt <- optim(rep(0, ncol(D) + 4), minus_loglik, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  theta <- coef(fit)[sort(unique(c(games$item1, games$item2)))]
  expect_equal(unname(c(theta[-1] - theta[1], fit$global)), opt$par, tolerance = 1e-5)
  expect_equal(-as.numeric(logLik(fit)), opt$value, tolerance = 1e-9)
  H <- optimHess(opt$par, minus_loglik)
  expect_equal(unname(sqrt(diag(fit$global_vcov))), unname(sqrt(diag(solve(H)))[ncol(D) + 1:4]), tolerance = 1e-4)
  # predictions give the three outcomes, and simulated seasons refit with the same formula
  P <- predict(fit, games[1:2, ])
  expect_equal(unname(rowSums(P)), c(1, 1))
  season <- simulate(fit, 1, seed = 5)[[1]]
  refit <- bradley_terry(season, contest = ~ x1 + f, ties = "davidson", count = "count")
  expect_identical(names(refit$global), names(fit$global))
})

test_that("covariates are checked once, with the rows or columns at fault named", {
  bad <- league
  bad$x1[c(4, 9)] <- NA
  cases <- list(
    list(quote(bradley_terry(bad, contest = ~ x1)), "missing \\(NA\\) in rows 4, 9"),
    list(quote(bradley_terry(league, contest = ~ nowhere)), "no column 'nowhere'"),
    list(quote(bradley_terry(league, contest = "x1")), "one-sided formula"),
    list(quote(bradley_terry(league, contest = ~ x1, method = "em")), "Newton's method only"),
    list(quote(bradley_terry(as.matrix(wins_matrix(league)), contest = ~ x1)), "need 'x' as a data frame"),
    # a covariate constant at 0 carries nothing
    list(quote(bradley_terry(transform(league, z = 0), contest = ~ z)), "covariate 1 is 0 in every contest"),
    list(quote(bradley_terry(transform(league, x1 = ifelse(seq_along(x1) == 5, -Inf, x1)), contest = ~ x1)),
         "'contest': the covariates must be finite")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("numeric terms, logical columns and a contest of an item with itself read as glm reads them", {
  # x1 * x2 is numeric throughout; the logical column is coded against an intercept, as a factor
  games <- transform(league, lg = x2 > 0)
  games <- rbind(games[1:10, ], transform(games[11, ], item2 = item1), games[-(1:11), ])
  expect_warning(fit <- bradley_terry(games, contest = ~ x1 * x2 + lg, epsilon = 1e-12), "rows 11; they are dropped")
  played <- games[-11, ]
  X <- model.matrix(~ x1 * x2 + lg, played)[, -1]
  ref <- glm(played$outcome ~ 0 + difference_design(played) + X, family = binomial(),
             control = glm.control(epsilon = 1e-14, maxit = 50))
  expect_equal(coef(fit)[colnames(X)], setNames(tail(coef(ref), ncol(X)), colnames(X)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_equal(predict(fit, played[c(2, 30), ]), unname(fitted(ref)[c(2, 30)]), tolerance = 1e-8)
})

test_that("nested covariate models are compared by anova", {
  small <- fit_league()
  smaller <- bradley_terry(league, contest = ~ x1, epsilon = 1e-12)
  table <- anova(smaller, small)
  expect_equal(table$Df[2], 3)
  expect_equal(table$Deviance[2], 2 * (as.numeric(logLik(small)) - as.numeric(logLik(smaller))), tolerance = 1e-8)
  D <- difference_design(league)
  X <- model.matrix(~ x1 + x2 + f, league)[, -1]
  ref <- anova(glm(league$outcome ~ 0 + D + X[, "x1"], family = binomial()),
               glm(league$outcome ~ 0 + D + X, family = binomial()))
  expect_equal(table$Deviance[2], ref$Deviance[2], tolerance = 1e-7)
})

test_that("integer weights are repeated contests, and a weight of 0 drops a contest", {
  w <- rep(c(1, 2, 3), length.out = nrow(league))
  weighted <- bradley_terry(transform(league, w = w), contest = ~ x1 + x2 + f, weights = "w", epsilon = 1e-12)
  repeated <- bradley_terry(league[rep(seq_len(nrow(league)), w), ], contest = ~ x1 + x2 + f, epsilon = 1e-12)
  expect_equal(coef(weighted), coef(repeated), tolerance = 1e-10)
  expect_equal(weighted$global_vcov, repeated$global_vcov, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(repeated)), tolerance = 1e-10)
  expect_identical(nobs(weighted), sum(w))
  zero <- c(0, rep(1, nrow(league) - 1))
  expect_equal(coef(bradley_terry(transform(league, w = zero), contest = ~ x1 + x2 + f, weights = "w")),
               coef(bradley_terry(league[-1, ], contest = ~ x1 + x2 + f)), tolerance = 1e-10)
  # weights without covariates weight the plain model too
  plain_weighted <- bradley_terry(transform(league, w = w), weights = "w", epsilon = 1e-12)
  plain_repeated <- bradley_terry(league[rep(seq_len(nrow(league)), w), ], epsilon = 1e-12)
  expect_equal(coef(plain_weighted), coef(plain_repeated), tolerance = 1e-9)
  for (bad in list(-1, NA, Inf))
    expect_error(bradley_terry(transform(league, w = replace(w, 5, bad)), weights = "w"),
                 "must be non-negative and finite; rows 5")
  expect_error(bradley_terry(league, weights = "nowhere"), "no column 'nowhere'")
})

test_that("a ridge maximises the penalised likelihood, and keeps disconnected strengths finite", {
  # two leagues with no contest between them, and an item that never won
  games <- data.frame(winner = c("a", "b", "c", "a", "d", "e", "f", "d", "a", "e"),
                      loser = c("b", "c", "a", "c", "e", "f", "d", "f", "g", "g"))
  expect_error(bradley_terry(games), "strongly")
  lambda <- 0.7
  fit <- bradley_terry(games, ridge = lambda, epsilon = 1e-12)
  items <- names(fit$pi)
  W <- as.matrix(wins_matrix(games))[items, items]
  penalised <- function(theta) {
    P <- plogis(outer(theta, theta, "-"))
    -(sum(W * log(P)) - lambda / 2 * sum(theta^2))
  }
  opt <- optim(rep(0, length(items)), penalised, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  expect_equal(unname(fit$theta - mean(fit$theta)), opt$par - mean(opt$par), tolerance = 1e-5)
  expect_equal(unname(Quorvane:::log_strengths(fit) - log(mean(fit$pi))), unname(fit$theta))
  expect_true(all(is.finite(fit$theta)))
  expect_true(fit$converged)
  # a ridge on the covariates' coefficients too shrinks them against optim's
  X <- model.matrix(~ x1 + x2 + f, league)[, -1]
  D <- cbind(1, difference_design(league))  # the first item's own column restored
  D[, 1] <- (league$item1 == min(league$item1)) - (league$item2 == min(league$item2))
  both <- bradley_terry(league, contest = ~ x1 + x2 + f, ridge = 2, ridge_coefficients = TRUE, epsilon = 1e-12)
  objective <- function(par) {
    eta <- drop(D %*% par[seq_len(ncol(D))] + X %*% par[-seq_len(ncol(D))])
    -(sum(league$outcome * eta - log1p(exp(eta))) - 2 / 2 * sum(par^2))
  }
  opt <- optim(rep(0, ncol(D) + 4), objective, method = "BFGS", control = list(reltol = 1e-15, maxit = 10000))
  expect_equal(unname(both$global), tail(opt$par, 4), tolerance = 1e-5)
  only_strengths <- bradley_terry(league, contest = ~ x1 + x2 + f, ridge = 2, epsilon = 1e-12)
  expect_true(all(abs(both$global) < abs(only_strengths$global)))
})

test_that("ref reports strengths relative to an item, with the standard errors of the contrasts, as BTm's refcat", {
  skip_if_not_installed("BradleyTerry2")
  small <- covariate_league(K = 10, games = 250, seed = 4)
  fit <- bradley_terry(small, ref = "t05", epsilon = 1e-12)
  items <- sort(unique(c(small$item1, small$item2)))
  btm <- BradleyTerry2::BTm(cbind(small$outcome, 1 - small$outcome), factor(small$item1, items),
                            factor(small$item2, items), refcat = "t05")
  others <- setdiff(items, "t05")
  expect_equal(coef(fit)[["t05"]], 0)
  expect_equal(unname(coef(fit)[others]), unname(coef(btm)[paste0("..", others)]), tolerance = 1e-7)
  se_btm <- sqrt(diag(vcov(btm)))[paste0("..", others)]
  summary_se <- setNames(as.data.frame(fit)$se, as.data.frame(fit)$item)
  expect_equal(unname(summary_se[others]), unname(se_btm), tolerance = 1e-6)
  expect_equal(summary_se[["t05"]], 0)
  expect_equal(unname(sqrt(diag(vcov(fit, items = others)))), unname(se_btm), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))[others]), unname(se_btm), tolerance = 1e-6)
  ci <- confint(fit, "t01")
  expect_equal(unname(ci[1, 2] - ci[1, 1]), 2 * qnorm(0.975) * unname(se_btm["..t01"]), tolerance = 1e-6)
  expect_output(print(fit), "relative to t05")
  expect_error(bradley_terry(small, ref = "nobody"), "'ref': 'nobody' is not an item")
})

test_that("predictions on the link scale and their standard errors are glm's", {
  fit <- fit_league()
  D <- difference_design(league)
  X <- model.matrix(~ x1 + x2 + f, league)[, -1]
  ref <- glm(league$outcome ~ 0 + D + X, family = binomial(), control = glm.control(epsilon = 1e-14, maxit = 50))
  rows <- c(2, 7, 30)
  ours <- predict(fit, league[rows, ], type = "link", se.fit = TRUE)
  theirs <- predict(ref, type = "link", se.fit = TRUE)
  expect_equal(ours$fit, unname(theirs$fit[rows]), tolerance = 1e-8)
  expect_equal(ours$se.fit, unname(theirs$se.fit[rows]), tolerance = 1e-6)
  prob <- predict(fit, league[rows, ], type = "prob", se.fit = TRUE)
  expect_equal(prob$se.fit, unname(predict(ref, type = "response", se.fit = TRUE)$se.fit[rows]), tolerance = 1e-6)
  tied <- bradley_terry(covariate_league(K = 8, games = 300, seed = 2, ties = TRUE), ties = "davidson")
  expect_error(predict(tied, data.frame(item1 = "t01", item2 = "t02"), type = "link"), "three outcomes")
})

test_that("many distinct covariate rows (read from the table by column, not by code) give glm's fit too", {
  # more than 4 096 distinct rows: the evaluation reads each entry's column of the table
  big <- covariate_league(K = 40, games = 6000, seed = 9)
  fit <- bradley_terry(big, contest = ~ x1 + x2, epsilon = 1e-12)
  D <- difference_design(big)
  X <- as.matrix(big[c("x1", "x2")])
  ref <- glm(big$outcome ~ 0 + D + X, family = binomial(), control = glm.control(epsilon = 1e-14, maxit = 50))
  expect_equal(unname(fit$global), unname(tail(coef(ref), 2)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_equal(unname(sqrt(diag(fit$global_vcov))), unname(sqrt(diag(vcov(ref)))[ncol(D) + 1:2]), tolerance = 1e-6)
  # One contest's covariate far beyond the others (beta'x about 2400 there, won
  # as the model all but says): the evaluation must leave the direct form,
  # whose e^(beta'x / 2) overflows, by the covariates' largest values.
  big$x1[1] <- 4000
  big$outcome[1] <- 1
  fit <- bradley_terry(big, contest = ~ x1 + x2, epsilon = 1e-12)
  X <- as.matrix(big[c("x1", "x2")])
  ref <- suppressWarnings(glm(big$outcome ~ 0 + D + X, family = binomial(),
                              control = glm.control(epsilon = 1e-14, maxit = 50)))
  expect_true(fit$converged)
  expect_equal(unname(fit$global), unname(tail(coef(ref), 2)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
})
