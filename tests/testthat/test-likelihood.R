# Likelihood, deviance, residuals and tests of nested fits, against glm-style
# fits of BradleyTerry2::BTm on the shipped season.
data("icehockey", package = "Quorvane", envir = environment())
season <- bradley_terry(icehockey_wins(), epsilon = 1e-12)

# The season by pair, as a binomial glm sees it: one row per observed pair i < j
# (in the fit's order of items) with the wins of each side, ties as halves.
season_pairs <- function(fit) {
  W <- as.matrix(fit$W); N <- W + t(W)
  at <- which(upper.tri(N) & N > 0, arr.ind = TRUE)
  items <- rownames(W)
  data.frame(p1 = factor(items[at[, 1]], levels = items), p2 = factor(items[at[, 2]], levels = items),
             w1 = W[at], w2 = t(W)[at])
}

test_that("deviance, residuals and residual df agree with BTm of the season's pairs", {
  skip_if_not_installed("BradleyTerry2")
  pairs <- season_pairs(season)
  bt <- suppressWarnings(BradleyTerry2::BTm(cbind(w1, w2), p1, p2, data = pairs))
  expect_equal(deviance(season), deviance(bt), tolerance = 1e-8)
  expect_identical(df.residual(season), df.residual(bt))
  for (type in c("deviance", "pearson", "response"))
    expect_equal(residuals(season, type = type), unname(residuals(bt, type = type)), tolerance = 1e-6, info = type)
  expect_equal(sum(residuals(season)^2), deviance(season))
  # The observed pairs' probabilities, in the same order.
  expect_equal(predict(season), unname(fitted(bt)), tolerance = 1e-6)
})

test_that("nobs counts games, so BIC matches BTm's game-by-game fit", {
  skip_if_not_installed("BradleyTerry2")
  # Without ties BTm's binomial log-likelihood of single games is exactly ours.
  decided <- droplevels(icehockey[icehockey$result != 0.5, ])
  bt <- suppressWarnings(BradleyTerry2::BTm(result, visitor, opponent, data = decided))
  fit <- bradley_terry(decided, item1 = "visitor", item2 = "opponent", outcome = "result", epsilon = 1e-12)
  expect_identical(nobs(fit), as.numeric(nobs(bt)))
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(bt)), tolerance = 1e-8)
  expect_equal(BIC(fit), BIC(bt), tolerance = 1e-8)
  expect_identical(nobs(season), 1083)
  expect_identical(attr(logLik(season), "df"), 57L)
})

test_that("anova tests nested fits of the same contests by their likelihood ratio", {
  skip_if_not_installed("BradleyTerry2")
  # BTm on the same pairs with and without an extra parameter: its table is the
  # reference for the arithmetic of the likelihood-ratio rows.
  pairs <- season_pairs(season)
  bt <- suppressWarnings(BradleyTerry2::BTm(cbind(w1, w2), p1, p2, data = pairs))
  ilsr <- bradley_terry(icehockey_wins(), method = "ilsr", epsilon = 1e-12)
  table <- anova(season, ilsr)
  expect_s3_class(table, "anova")
  expect_identical(names(table), c("Resid. Df", "Resid. Dev", "Df", "Deviance", "Pr(>Chi)"))
  expect_equal(table[["Resid. Dev"]], rep(deviance(bt), 2), tolerance = 1e-8)
  expect_equal(table[["Resid. Df"]], rep(df.residual(bt), 2))
  expect_equal(table$Df[2], 0)
  expect_equal(table$Deviance[2], 0, tolerance = 1e-6)
  cases <- list(
    list(quote(anova(season)), "compares two or more nested fits"),
    list(quote(anova(season, bradley_terry(icehockey_wins(), a = 2, b = 1))), "fit 2 has a Gamma prior"),
    list(quote(anova(season, bradley_terry(round_robin3))), "fit 2 is a fit of other contests"),
    list(quote(anova(season, lm(1 ~ 1))), "fit 2 is not a Bradley-Terry fit")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
