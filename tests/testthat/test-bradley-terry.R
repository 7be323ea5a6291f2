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

test_that("bad matrices, arguments and one-item fits are refused before any fit", {
  abc <- c("a", "b", "c")
  ring <- sparseMatrix(i = c(1, 2, 3, 2, 3, 1), j = c(2, 3, 1, 1, 2, 3), x = 1, dims = c(3, 3),
                       dimnames = list(abc, abc))
  with_x <- function(value) with_slots(ring, x = c(value, ring@x[-1]))
  cases <- list(
    list(quote(bradley_terry(with_x(NA))), "'x' holds negative or non-finite wins, e.g. NA"),
    list(quote(bradley_terry(with_x(-1))), "'x' holds negative or non-finite wins, e.g. -1"),
    list(quote(bradley_terry(with_x(Inf))), "'x' holds negative or non-finite wins, e.g. Inf"),
    list(quote(bradley_terry(with_slots(ring, Dimnames = list(abc, rev(abc))))), "row names and column names that differ"),
    list(quote(bradley_terry(ring, maxit = 2^31)), "'maxit' must be a whole number of at most 2147483647"),
    list(quote(bradley_terry(ring, maxit = 10.5)), "'maxit' must be a whole number"),
    list(quote(bradley_terry(ring, epsilom = 1e-2)), "unknown argument .epsilom."),
    list(quote(bradley_terry(ring, "em", 1, 0, 100, 1e-8, "all", 2, FALSE, NULL, "half", 5)), "unknown argument"),
    list(quote(bradley_terry(ring, count = "n")), ".count. name the columns of a data frame of contests, but 'x' is a matrix"),
    list(quote(bradley_terry(data.frame(winner = "a", loser = "b"), epsilom = 1e-2)), "unknown argument .epsilom."),
    list(quote(bradley_terry(matrix(0, 1, 1))), "'x' holds 1 item: a fit needs at least two"),
    # every item its own component: the largest has one item
    list(quote(bradley_terry(data.frame(winner = c("a", "b", "a"), loser = c("b", "c", "c")), component = "largest",
                             method = "em")), "the largest strongly connected component holds 1 item")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("self-play is dropped alike by every method", {
  clean <- bradley_terry(hockey, epsilon = 1e-12)
  played_self <- hockey + Diagonal(nrow(hockey), x = rep(c(3, 0), length.out = nrow(hockey)))
  for (method in c("newton", "em", "ilsr")) {
    fit <- warned(bradley_terry(played_self, method = method, epsilon = 1e-12, maxit = 100000L), "over itself")
    expect_equal(coef(fit), coef(clean), tolerance = 1e-7, info = method)
    expect_equal(as.data.frame(fit)$wins, as.data.frame(clean)$wins, info = method)
  }
})

test_that("a fit of the largest component records and reports the items left out", {
  games <- data.frame(winner = c("a", "b", "c", "d", "e", "a"), loser = c("b", "c", "a", "e", "d", "d"))
  largest <- bradley_terry(games, component = "largest")
  expect_identical(largest$dropped, c("d", "e"))
  expect_output(print(largest), "2 items outside the largest strongly connected component left out: d, e")
  expect_output(print(summary(largest)), "left out: d, e")
  expect_identical(bradley_terry(games[1:3, ])$dropped, character(0))
  # print and summary's print take the same argument for the items shown
  expect_output(print(largest, n = 1), "Top 1 by")
  expect_output(print(summary(fit), n = 3), "\\.\\.\\. 55 more items")
})

test_that("strengths beyond the range of doubles keep finite log-strengths", {
  # A chain: i beat i + 1 m times and lost once. Its K - 1 pairs share no
  # parameter, so the fit is saturated: each gap is log(m) (81 items span
  # e^-400 to e^400), the deviance 0, and the log-likelihood a sum over pairs.
  m <- 22026; K <- 81
  i <- seq_len(K - 1)
  chain <- data.frame(winner = c(i, i + 1), loser = c(i + 1, i), n = c(rep(m, K - 1), rep(1, K - 1)))
  fit <- warned(bradley_terry(chain, count = "n"), "beyond the range of double precision")
  expect_true(fit$converged)
  expect_equal(unname(diff(coef(fit))), rep(-log(m), K - 1), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), (K - 1) * (m * log(m / (m + 1)) - log(m + 1)), tolerance = 1e-10)
  expect_equal(deviance(fit), 0, tolerance = 1e-6)
  expect_identical(df.residual(fit), 0L)
  expect_equal(predict(fit, data.frame(item1 = c(2, 1), item2 = c(1, 81)), type = "link"), c(-log(m), 80 * log(m)),
               tolerance = 1e-8)
  expect_equal(unname(exp(fit$theta)), unname(fit$pi))
  expect_true(any(fit$pi == 0))
  # the likelihood equations: expected wins equal observed wins item by item
  expect_equal(Matrix::rowSums(fitted(fit)), Matrix::rowSums(fit$W), tolerance = 1e-8)
})
