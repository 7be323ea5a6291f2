# Structured strengths theta_i = z_i'gamma + u_i: against BradleyTerry2's BTm on
# its flatlizards data (its documented model with a (1|..) residual, by the
# same penalised quasi-likelihood), with sigma held, without a residual, and on
# simulated data whose gamma is known.

lizard_formula <- ~ throat.PC1 + throat.PC3 + head.length + SVL
lizard_terms <- c("throat.PC1", "throat.PC3", "head.length", "SVL")
btm_terms <- paste0(lizard_terms, "[..]")

# BTm's fit of the same model: tol = 1e-10 so that its estimates are good to
# about 1e-9 (at its default 1e-6 they are good to about 1e-7 only).
btm_lizards <- function(...) {
  data("flatlizards", package = "BradleyTerry2", envir = environment())
  result <- rep(1, nrow(flatlizards$contests))
  BradleyTerry2::BTm(result, winner, loser, ~ throat.PC1[..] + throat.PC3[..] + head.length[..] + SVL[..] + (1|..),
                     data = flatlizards, ...)
}

# BTm's standard errors of the coefficients (its mixed-model fit prefixes their names with X)
btm_se <- function(btm) {
  se <- sqrt(diag(vcov(btm)))
  unname(se[sub("^X", "", names(se)) %in% btm_terms])
}

lizards <- function(...) {
  data("flatlizards", package = "BradleyTerry2", envir = environment())
  bradley_terry(flatlizards$contests, items = flatlizards$predictors, strength = lizard_formula, epsilon = 1e-12, ...)
}

flatlizards_predictors <- function() {
  data("flatlizards", package = "BradleyTerry2", envir = environment())
  flatlizards$predictors
}

test_that("structured strengths with a random residual agree with BTm on flatlizards", {
  skip_if_not_installed("BradleyTerry2")
  expect_message(fit <- lizards(), "lizard096 won every contest \\(strength infinite\\)")
  btm <- btm_lizards(tol = 1e-10, maxiter = 200)
  expect_s3_class(fit, c("bt_structured", "bt_contests", "bradley_terry"), exact = TRUE)
  # the two iterate the same equations; their remaining difference is BTm's
  # stopping rule on sigma (1e-10 of its score) and ours on the strengths
  expect_equal(unname(fit$gamma), unname(coef(btm)[btm_terms]), tolerance = 1e-7)
  expect_equal(sigma(fit), btm$sigma, tolerance = 1e-7)
  expect_equal(fit$sigma_se, sqrt(btm$varSigma), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(fit$global_vcov))), btm_se(btm),
               tolerance = 1e-6)
  # BTm's abilities are z'gamma, or an item's own strength; u is its random effect
  abilities <- BradleyTerry2::BTabilities(btm)
  covered <- setdiff(rownames(abilities), c("lizard096", "lizard099"))
  Z <- as.matrix(flatlizards_predictors()[covered, lizard_terms])
  expect_equal(unname(drop(Z %*% fit$gamma)), unname(abilities[covered, "ability"]), tolerance = 1e-6)
  # the random effects, in the order of the lizards' levels
  u <- drop(attr(coef(btm), "random"))
  expect_equal(unname(Quorvane:::log_strengths(fit)[sort(covered)] - drop(Z[sort(covered), ] %*% fit$gamma)), u,
               tolerance = 1e-6)
  expect_equal(Quorvane:::log_strengths(fit)[["lizard099"]], abilities["lizard099", "ability"], tolerance = 1e-6)
  # lizard096 won all three contests: BTm's value only marks where its iteration stopped
  expect_identical(Quorvane:::log_strengths(fit)[["lizard096"]], Inf)
  expect_equal(as.numeric(logLik(fit)), sum(log(fitted(btm))), tolerance = 1e-8)
  expect_output(print(fit), "sigma = 1.11 \\(standard error 0.322")
  expect_output(print(summary(fit)), "lizard096, lizard099")
})

test_that("sigma held, or no residual, agree with BTm's fits at that sigma", {
  skip_if_not_installed("BradleyTerry2")
  for (case in list(list(sd = 1, sigma = 1), list(sd = NULL, sigma = 0))) {
    fit <- suppressMessages(if (case$sigma == 0) lizards(residual = FALSE) else lizards(sd = case$sd))
    btm <- btm_lizards(sigma = case$sigma, sigma.fixed = TRUE)
    info <- sprintf("sigma %g", case$sigma)
    expect_equal(unname(fit$gamma), unname(coef(btm)[btm_terms]), tolerance = 1e-7, info = info)
    expect_equal(unname(sqrt(diag(fit$global_vcov))), btm_se(btm),
                 tolerance = 1e-6, info = info)
    expect_equal(sigma(fit), case$sigma, info = info)
    expect_true(is.na(fit$sigma_se), info = info)
  }
  # without a residual the model is a likelihood of 6 free parameters: 4
  # coefficients and the two lizards of their own strength
  fit <- suppressMessages(lizards(residual = FALSE))
  expect_identical(attr(logLik(fit), "df"), 6L)
  expect_output(print(fit), "No residual")
})

test_that("without a residual the coefficients are those of a logistic regression on the items' differences", {
  set.seed(21)
  K <- 200
  Z <- matrix(rnorm(3 * K), K, 3, dimnames = list(sprintf("p%03d", 1:K), c("z1", "z2", "z3")))
  gamma <- c(0.8, -0.5, 0.3)
  theta <- drop(Z %*% gamma)
  n <- 4000
  i <- sample.int(K, n, TRUE); j <- (i + sample.int(K - 1, n, TRUE) - 1) %% K + 1
  win <- runif(n) < plogis(theta[i] - theta[j])
  games <- data.frame(winner = rownames(Z)[ifelse(win, i, j)], loser = rownames(Z)[ifelse(win, j, i)])
  fit <- bradley_terry(games, items = as.data.frame(Z), strength = ~ z1 + z2 + z3, residual = FALSE, epsilon = 1e-12)
  D <- Z[match(games$winner, rownames(Z)), ] - Z[match(games$loser, rownames(Z)), ]
  ref <- glm(rep(1, n) ~ 0 + D, family = binomial(), control = glm.control(epsilon = 1e-14, maxit = 50))
  expect_equal(unname(fit$gamma), unname(coef(ref)), tolerance = 1e-8)
  expect_equal(unname(sqrt(diag(fit$global_vcov))), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-6)
  # and the known gamma lies within 3.5 standard errors of each estimate
  expect_true(all(abs(fit$gamma - gamma) < 3.5 * sqrt(diag(fit$global_vcov))))
  # a residual estimated on these data, that have none, is small
  with_residual <- bradley_terry(games, items = as.data.frame(Z), strength = ~ z1 + z2 + z3)
  expect_lt(sigma(with_residual), 0.3)
})

test_that("structured strengths exist on graphs that are not strongly connected, and predict new items", {
  set.seed(5)
  K <- 30
  items <- data.frame(item = sprintf("i%02d", 1:K), size = rnorm(K))
  theta <- 1.5 * items$size + rnorm(K, sd = 0.5)
  i <- sample.int(K, 300, TRUE); j <- (i + sample.int(K - 1, 300, TRUE) - 1) %% K + 1
  win <- runif(300) < plogis(theta[i] - theta[j])
  games <- data.frame(winner = items$item[ifelse(win, i, j)], loser = items$item[ifelse(win, j, i)])
  # one item never wins: no maximum-likelihood strengths, but a structured fit
  games <- rbind(games[!(games$winner == "i01"), ], data.frame(winner = "i02", loser = "i01"))
  expect_error(bradley_terry(games), "strongly connected")
  fit <- bradley_terry(games, items = items, strength = ~ size)
  expect_true(fit$converged)
  expect_true(all(is.finite(fit$theta)))
  # the largest component alone, its items' covariates read by name from all the items' rows
  largest <- bradley_terry(games, items = items, strength = ~ size, component = "largest")
  out <- largest$dropped
  expect_true("i01" %in% out)
  alone <- bradley_terry(games[!(games$winner %in% out | games$loser %in% out), ],
                         items = items[!items$item %in% out, ], strength = ~ size)
  expect_equal(largest$gamma, alone$gamma, tolerance = 1e-8)
  expect_equal(largest$theta, alone$theta, tolerance = 1e-8)
  # a new item, known by its covariates only, at z'gamma
  new_items <- rbind(items, data.frame(item = "new", size = 0.7))
  fit_new <- bradley_terry(games, items = new_items, strength = ~ size)
  p <- predict(fit_new, data.frame(item1 = "new", item2 = "i05"))
  expect_equal(p, plogis(0.7 * fit_new$gamma[["size"]] - fit_new$theta[["i05"]]), tolerance = 1e-12)
  expect_error(predict(fit_new, data.frame(item1 = "nobody", item2 = "i05")), "in neither the fit nor its item data")
})

test_that("the items' data are checked once, with the items or columns at fault named", {
  items <- data.frame(item = c("a", "b", "c"), z = c(1, 2, 3))
  games <- data.frame(winner = c("a", "b", "c", "d"), loser = c("b", "c", "a", "a"))
  cases <- list(
    list(quote(bradley_terry(games, items = items, strength = ~ z)), "no row for items d"),
    list(quote(bradley_terry(games[1:3, ], items = items, strength = ~ nowhere)), "no column 'nowhere'"),
    list(quote(bradley_terry(games[1:3, ], items = items)), "need both 'items'"),
    list(quote(bradley_terry(games[1:3, ], strength = ~ z)), "need both 'items'"),
    list(quote(bradley_terry(games[1:3, ], sd = 1)), "belong to structured strengths"),
    list(quote(bradley_terry(games[1:3, ], items = items, strength = ~ z, sd = -1)), "'sd' must be greater than 0"),
    list(quote(bradley_terry(games[1:3, ], items = rbind(items, items), strength = ~ z)), "more than once")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("with more items than the exact traces take, sigma solves the exact score equation", {
  # 2 050 items with a residual: the traces of the working covariance come
  # from random sign vectors. At the returned sigma, the penalised
  # quasi-likelihood's score with the exact trace (from the inverse of the
  # fit's negative Hessian in (theta, gamma)) is a small part of its
  # standard error, and gamma's score is 0.
  set.seed(5)
  K <- 2050
  n <- 30000
  Z <- matrix(rnorm(2 * K), K, 2, dimnames = list(NULL, c("z1", "z2")))
  truth <- drop(Z %*% c(0.6, -0.4)) + rnorm(K, sd = 0.5)
  i <- sample.int(K, n, TRUE)
  j <- (i + sample.int(K - 1, n, TRUE) - 1) %% K + 1
  won <- runif(n) < plogis(truth[i] - truth[j])
  games <- data.frame(winner = ifelse(won, i, j), loser = ifelse(won, j, i))
  fit <- bradley_terry(games, items = data.frame(item = seq_len(K), Z), strength = ~ z1 + z2)
  s <- sigma(fit)
  theta <- log(fit$pi)[as.character(seq_len(K))]
  u <- theta - drop(Z %*% fit$gamma)
  w <- plogis(theta[i] - theta[j]) * plogis(theta[j] - theta[i])
  L <- sparseMatrix(i = c(i, j, i, j), j = c(j, i, i, j), x = c(-w, -w, w, w), dims = c(K, K))
  H <- rbind(cbind(L + Diagonal(K) / s^2, -Z / s^2), cbind(-t(Z) / s^2, crossprod(Z) / s^2))
  # C = J H^-1 J' for u = J (theta, gamma), J = (I, -Z)
  V <- chol2inv(chol(as.matrix(H)))
  items <- seq_len(K)
  ZV <- Z %*% V[K + 1:2, items]
  C <- V[items, items] - ZV - t(ZV) + Z %*% V[K + 1:2, K + 1:2] %*% t(Z)
  score <- -0.5 * (K - sum(diag(C)) / s^2) + 0.5 * sum(u^2) / s^2
  information <- 0.5 * sum((diag(K) - C / s^2)^2)
  expect_lt(abs(score) / sqrt(information), 0.1)
  expect_equal(unname(drop(crossprod(Z, u))), c(0, 0), tolerance = 1e-6)
})
