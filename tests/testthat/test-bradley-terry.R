hockey <- icehockey_wins()
fit <- bradley_terry(hockey, epsilon = 1e-12, maxit = 100000L)

test_that("arguments are checked before any fit", {
  cases <- list(
    list(quote(bradley_terry(hockey, a = "1")), "'a' must be a single finite number"),
    list(quote(bradley_terry(hockey, a = 0)), "'a' must be greater than 0"),
    list(quote(bradley_terry(hockey, b = -1)), "'b' must be at least 0"),
    list(quote(bradley_terry(hockey, epsilon = NA)), "'epsilon' must be a single finite number"),
    list(quote(bradley_terry(hockey, maxit = 0)), "'maxit' must be at least 1"),
    list(quote(bradley_terry(hockey, method = "ilsr", a = 2, b = 1)), "fits maximum likelihood only"),
    list(quote(bradley_terry(hockey, method = "glm")), "'arg' should be one of"),
    list(quote(bradley_terry(hockey, a = 2)), "'a' must be 1 when 'b' is 0"),
    list(quote(bradley_terry(hockey, a = 0.5)), "'a' must be at least 1")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_warning(bradley_terry(hockey, maxit = 2), "did not converge in 2 iterations")
})

test_that("the fit of the shipped season agrees with BradleyTerry2", {
  skip_if_not_installed("BradleyTerry2")
  data("icehockey", package = "Quorvane", envir = environment())
  bt <- suppressWarnings(BradleyTerry2::BTm(result, visitor, opponent, data = icehockey))
  ref <- c(0, coef(bt))
  names(ref) <- c(levels(icehockey$visitor)[1], sub("^\\.\\.", "", names(coef(bt))))
  ours <- coef(fit)[names(ref)]
  expect_equal(unname(ours - ours[1]), unname(ref), tolerance = 1e-6)
  # Standard errors of differences from the reference team, from vcov().
  V <- vcov(fit)[names(ref), names(ref)]
  se <- sqrt(diag(V)[-1] + V[1, 1] - 2 * V[1, -1])
  expect_equal(unname(se), unname(sqrt(diag(vcov(bt)))), tolerance = 1e-4)
  ilsr <- bradley_terry(hockey, method = "ilsr", epsilon = 1e-12)
  expect_equal(coef(ilsr), coef(fit), tolerance = 1e-8)
  em <- bradley_terry(hockey, method = "em", epsilon = 1e-12, maxit = 100000L)
  expect_equal(coef(em), coef(fit), tolerance = 1e-8)
  expect_lt(fit$iterations, 20)  # the default, Newton-CG
  expect_output(print(fit), "Bradley-Terry fit by Newton-CG")
})

test_that("methods agree with direct computations", {
  data("icehockey", package = "Quorvane", envir = environment())
  pi <- fit$pi
  p <- pi[as.character(icehockey$visitor)] / (pi[as.character(icehockey$visitor)] + pi[as.character(icehockey$opponent)])
  # The log-likelihood game by game.
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), sum(icehockey$result * log(p) + (1 - icehockey$result) * log(1 - p)))
  expect_identical(attr(ll, "df"), 57L)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * 57)
  expect_identical(nobs(fit), 1083)  # games of the season, ties included
  expect_equal(unname(predict(fit, data.frame(item1 = icehockey$visitor, item2 = icehockey$opponent))), unname(p))
  P <- predict(fit, type = "matrix")
  expect_equal(P["Denver", "Yale"], unname(pi["Denver"] / (pi["Denver"] + pi["Yale"])))
  expect_equal(as.matrix(fitted(fit)), as.matrix(fit$N) * as.matrix(P))
  # At the maximum, fitted wins equal observed wins item by item.
  expect_equal(Matrix::rowSums(fitted(fit)), Matrix::rowSums(hockey), tolerance = 1e-8)
  expect_equal(sum(coef(fit)), 0)
  expect_equal(mean(fit$pi), 1)
  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_length(sims, 2)
  expect_equal(as.matrix(sims[[1]] + Matrix::t(sims[[1]])), as.matrix(round(fit$N)))
  table <- as.data.frame(fit)
  expect_identical(table$item[1], names(which.max(pi)))
  expect_equal(table$se, unname(sqrt(diag(vcov(fit)))[table$item]))
  expect_output(print(fit), "58 items, 1083 comparisons; converged")
  expect_output(print(summary(fit)), "log-likelihood")
  expect_error(predict(fit, data.frame(item1 = "Nowhere", item2 = "Yale")), "rows 1")
})

test_that("plot draws the ranking, top and bottom of a large fit", {
  file <- tempfile(fileext = ".png")
  png(file)
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, n = 10))
  dev.off()
  expect_gt(file.size(file), 1000)
})
