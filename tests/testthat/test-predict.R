# Predictions, standard errors and simulations. References: BradleyTerry2::BTm
# of the shipped season, closed forms of two-item fits, and R's seed convention
# for simulate() (stats:::simulate.lm).
data("icehockey", package = "Quorvane", envir = environment())
season <- bradley_terry(icehockey_wins(), epsilon = 1e-12)

test_that("predict names the pairs by their columns and numeric ids losslessly", {
  ring_of <- function(ids) data.frame(winner = c(ids, ids[c(2, 3, 1)], ids[1]), loser = c(ids[c(2, 3, 1)], ids, ids[2]))
  # a beat b twice and lost once, etc.: theta from the fit, probabilities by hand
  round_ids <- bradley_terry(ring_of(c(1e5, 2, 3)), epsilon = 1e-12)
  fractional <- bradley_terry(ring_of(c(0.1 + 0.2, 0.3, 0.5)), epsilon = 1e-12)
  p <- function(fit, i, j) unname(plogis(fit$theta[[i]] - fit$theta[[j]]))
  cases <- list(
    round = list(predict(round_ids, data.frame(item1 = 1e5, item2 = 2)), p(round_ids, "100000", "2")),
    fractional = list(predict(fractional, data.frame(item1 = 0.1 + 0.2, item2 = 0.3)),
                      p(fractional, "0.30000000000000004", "0.3")),
    named_columns = list(predict(season, data.frame(x = 1, item2 = "Yale", item1 = "Denver")),
                         p(season, "Denver", "Yale")),
    first_two = list(predict(season, data.frame(a = "Denver", b = "Yale")), p(season, "Denver", "Yale"))
  )
  for (name in names(cases)) expect_equal(cases[[name]][[1]], cases[[name]][[2]], info = name)
  expect_gt(cases$fractional[[1]], 0.5)  # 0.1 + 0.2 beat 0.3 twice and lost once
  expect_error(predict(season, data.frame(x = "Yale", item1 = "Denver")), "column .item1. but no column .item2.")
  expect_error(predict(season, data.frame(item2 = "Yale", y = "Denver")), "column .item2. but no column .item1.")
})

test_that("a fit of contests reads the items of newdata as a fit of pairs does", {
  hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
  fits <- list(pairs = season,
               contests = bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
                                        home = "at_home"))
  for (name in names(fits)) {
    fit <- fits[[name]]
    # at a neutral venue, a tie half a win: pi_i / (pi_i + pi_j)
    expected <- unname(plogis(fit$theta[["Denver"]] - fit$theta[["Yale"]]))
    expect_equal(predict(fit, data.frame(x = 1, item2 = "Yale", item1 = "Denver")), expected, info = name)
    expect_equal(predict(fit, data.frame(a = "Denver", b = "Yale")), expected, info = name)
    expect_error(predict(fit, data.frame(x = "Yale", item1 = "Denver")), "column .item1. but no column .item2.",
                 info = name)
    expect_error(predict(fit, data.frame(item2 = "Yale", y = "Denver")), "column .item2. but no column .item1.",
                 info = name)
  }
})

test_that("the full matrix of probabilities is refused when it cannot be stored", {
  K <- 100000
  big <- bradley_terry(data.frame(winner = c(1:K, c(2:K, 1)), loser = c(c(2:K, 1), 1:K)))
  expect_error(predict(big, type = "matrix"), "100000 items needs 9999900000 stored probabilities \\(111.8 GB\\).*'newdata'")
})

test_that("standard errors of predictions agree with BTm's contrasts and the delta method", {
  skip_if_not_installed("BradleyTerry2")
  bt <- suppressWarnings(BradleyTerry2::BTm(result, visitor, opponent, data = icehockey))
  ref <- levels(icehockey$visitor)[1]
  others <- sub("^\\.\\.", "", names(coef(bt)))
  pairs <- data.frame(item1 = others, item2 = ref)
  link <- predict(season, pairs, type = "link", se.fit = TRUE)
  expect_equal(link$fit, unname(coef(bt)), tolerance = 1e-6)
  expect_equal(link$se.fit, unname(sqrt(diag(vcov(bt)))), tolerance = 1e-4)
  prob <- predict(season, pairs, se.fit = TRUE)
  expect_equal(prob$fit, plogis(link$fit))
  # d p / d theta by central differences, times the link's standard error
  h <- 1e-5
  expect_equal(prob$se.fit, (plogis(link$fit + h) - plogis(link$fit - h)) / (2 * h) * link$se.fit, tolerance = 1e-8)
  expect_equal(predict(season, type = "link"), qlogis(predict(season)))
})

# Two items, a beat b 800 times in 1000: the fit's p is 0.8 exactly.
two <- bradley_terry(sparseMatrix(i = 1:2, j = 2:1, x = c(800, 200), dimnames = list(c("a", "b"), c("a", "b"))))

test_that("simulated wins are binomial with the fitted probabilities and keep the totals", {
  expect_equal(predict(two, data.frame(item1 = "a", item2 = "b")), 0.8)
  sims <- simulate(two, nsim = 50, seed = 3)
  wins_a <- vapply(sims, function(W) W["a", "b"], 0)
  # mean of 50 binomial(1000, 0.8) draws: 800 give or take 1.8 (one sd)
  expect_lt(abs(mean(wins_a) - 800), 8)
  expect_gt(sd(wins_a), 6)
  for (W in sims) expect_equal(as.matrix(W + t(W)), as.matrix(two$N))
  hockey_sims <- simulate(season, nsim = 2, seed = 1)
  expect_equal(as.matrix(hockey_sims[[2]] + t(hockey_sims[[2]])), as.matrix(season$N))
  expect_identical(dimnames(hockey_sims[[1]]), dimnames(season$N))
})

test_that("simulate follows R's seed convention and refuses fractional totals", {
  set.seed(42)
  before <- .Random.seed
  with_seed <- simulate(two, nsim = 2, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(two, nsim = 2, seed = 7), with_seed)
  expect_identical(as.vector(attr(with_seed, "seed")), 7)
  expect_identical(attr(attr(with_seed, "seed"), "kind"), as.list(RNGkind()))
  # without a seed: the state the draws started from, which replays them
  free <- simulate(two, nsim = 2)
  assign(".Random.seed", attr(free, "seed"), envir = .GlobalEnv)
  expect_identical(simulate(two, nsim = 2), free)
  fractional <- bradley_terry(data.frame(winner = c("a", "b"), loser = c("b", "a"), n = c(0.3, 0.6)), count = "n")
  expect_error(simulate(fractional), "1 compared pairs have a fractional number of contests \\(e.g. 0.9\\)")
})
