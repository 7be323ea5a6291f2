# Plackett-Luce fits of rankings, against the plain-R references of
# helper-plackett-luce.R (written from the model's formulas) and against
# bradley_terry() on rankings of two items.

# The references' rankings (lists of ranked and unranked item numbers) as a
# "rankings" object of items "1".."K".
as_rankings <- function(x, K)
  rankings(lapply(x, function(r) as.integer(r$ranked)), unranked = lapply(x, function(r) as.integer(r$unranked)),
           items = as.character(seq_len(K)))

mixed_rankings <- function(K, seed) {
  set.seed(seed)
  theta <- rnorm(K)
  c(pl_reference_simulate(theta, 30, 3:5),           # full rankings
    pl_reference_simulate(theta, 20, 5, top = 2),    # top two of five
    pl_reference_simulate(theta, 25, 4, top = 1))    # choices of one from four
}

test_that("rankings of two items give the Bradley-Terry fit of the same pairs", {
  set.seed(3)
  K <- 8
  theta <- rnorm(K)
  for (top in c(Inf, 1)) {  # a ranking of two, and a choice of one from two
    x <- pl_reference_simulate(theta, 150, 2, top = top)
    fit <- plackett_luce(as_rankings(x, K), epsilon = 1e-12)
    pairs <- pl_reference_pairs(x)
    bt <- bradley_terry(data.frame(winner = as.character(pairs$winner), loser = as.character(pairs$loser)),
                        epsilon = 1e-12)
    items <- as.character(seq_len(K))
    expect_equal(coef(fit)[items], coef(bt)[items], tolerance = 1e-8)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(bt)), tolerance = 1e-10)
    expect_equal(attr(logLik(fit), "df"), attr(logLik(bt), "df"))
    expect_equal(summary(fit)$ranking$se[match(items, summary(fit)$ranking$item)],
                 summary(bt)$ranking$se[match(items, summary(bt)$ranking$item)], tolerance = 1e-7)
  }
})

test_that("the fit of partial rankings, choices and weights is the likelihood's maximum", {
  K <- 7
  x <- mixed_rankings(K, 11)
  w <- rep(c(1, 2, 0.5), length.out = length(x))
  cases <- list(list(), list(weights = w), list(ridge = 0.7), list(a = 2, b = 1.5))
  for (case in cases) {
    fit <- do.call(plackett_luce, c(list(as_rankings(x, K), epsilon = 1e-12), case))
    ref <- pl_reference_fit(x, K, weights = case$weights, a = if (is.null(case$a)) 1 else case$a,
                            b = if (is.null(case$b)) 0 else case$b, ridge = if (is.null(case$ridge)) 0 else case$ridge)
    expect_lt(ref$gradient_max, 1e-8)
    expect_equal(unname(coef(fit)), ref$theta, tolerance = 1e-7, info = deparse(names(case)))
    expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-10, info = deparse(names(case)))
    # and computed again from the rankings, as for a fit whose estimates were changed
    expect_equal(Quorvane:::log_likelihood(fit), ref$loglik, tolerance = 1e-10, info = deparse(names(case)))
    # standard errors from the information against the reference's dense Hessian
    # (itself checked against central differences of the gradient)
    expect_lt(ref$hessian_check, 1e-5)
    expect_equal(unname(as.data.frame(fit)$se[order(as.data.frame(fit)$item)]),
                 ref$se[order(as.character(seq_len(K)))], tolerance = 1e-6, info = deparse(names(case)))
    expect_equal(unname(vcov(fit)), unname(ref$vcov), tolerance = 1e-6)
  }
  # Hunter's MM iteration reaches the same maximum
  mm <- pl_reference_mm(x, K)
  expect_equal(unname(coef(plackett_luce(as_rankings(x, K), epsilon = 1e-12))), mm$theta, tolerance = 1e-6)
})

test_that("the gradient, curvature and Hessian product are those of the dense Hessian", {
  K <- 9
  x <- mixed_rankings(K, 5)
  r <- as_rankings(x, K)
  w <- seq(0.5, 2, length.out = length(x))
  set.seed(2)
  v <- rnorm(K)
  # moderate strengths (taken as they are); all far from 1, each ranking
  # then relative to its best; some rankings beyond the span, some within;
  # and strengths so far apart (a span of 900) that rankings are taken choice
  # by choice on the log scale
  for (theta in list(rnorm(K), rnorm(K) + 160, seq(-200, 200, length.out = K)[sample(K)],
                     seq(-450, 450, length.out = K)[sample(K)])) {
    d <- .Call(Quorvane:::Quorvane_ranking_derivatives, r$item, r$size, r$ranked, w, K, theta, v, 1L)
    H <- pl_reference_hessian(theta, x, w)
    expect_equal(d$objective, pl_reference_loglik(theta, x, w), tolerance = 1e-12)
    expect_equal(drop(d$gradient), pl_reference_gradient(theta, x, w), tolerance = 1e-10)
    expect_equal(drop(d$diagonal), -diag(H), tolerance = 1e-10)
    expect_equal(drop(d$product), -drop(H %*% v), tolerance = 1e-10)
  }
})

test_that("the fit and its standard errors do not depend on the number of threads", {
  set.seed(8)
  K <- 3000
  theta <- rnorm(K)
  # enough positions that four threads split each pass in two halves (rankings,
  # then items), where one thread adds each ranking's terms to its items at once
  x <- pl_reference_simulate(theta, 30000, 6:14, top = 8)
  r <- as_rankings(x, K)
  one <- plackett_luce(r, threads = 1)
  four <- plackett_luce(r, threads = 4)
  expect_identical(coef(one), coef(four))
  expect_identical(one$iterations, four$iterations)
  options(Quorvane.threads = 1)
  se_one <- as.data.frame(one)$se
  options(Quorvane.threads = 4)
  se_four <- as.data.frame(four)$se
  options(Quorvane.threads = NULL)
  expect_identical(se_one, se_four)
  # beyond 2000 items the standard errors are estimated: within their stated
  # accuracy of the exact ones of chosen items
  chosen <- c(1, 17, 400, 2999)
  exact <- sqrt(diag(vcov(one, items = chosen)))
  table <- as.data.frame(one)
  estimated <- table$se[match(as.character(chosen), table$item)]
  expect_equal(attr(table, "se_accuracy")$method, "estimate")
  expect_true(all(abs(estimated / exact - 1) < 0.1))
})

test_that("malformed rankings are refused with the rankings or rows named", {
  long <- data.frame(ranking = c(1, 1, 2, 2, 2), item = c("a", "b", "a", "b", "c"), position = c(1, 2, 1, 2, 3))
  tie <- long; tie$position[5] <- 2
  twice <- long; twice$item[5] <- "a"
  missing <- long; missing$item[4] <- NA
  fraction <- long; fraction$position[2] <- 1.5
  tied_matrix <- matrix(c(1, 2, 3, 1, 1, 2), 2, byrow = TRUE, dimnames = list(NULL, c("a", "b", "c")))
  cases <- list(
    list(quote(rankings(tie)), "rows 4, 5: two items share a position"),
    list(quote(rankings(twice)), "appears twice in one ranking: rows 3, 5"),
    list(quote(rankings(missing)), "missing \\(NA\\) rankings, items or positions in rows 4"),
    list(quote(rankings(fraction)), "whole numbers.*rows 2"),
    list(quote(rankings(long, item = "name")), "no column .name."),
    list(quote(rankings(tied_matrix)), "rows 2: two items share a position"),
    list(quote(rankings(list(c("a", "b"), c("b", "a", "b")))), "appears twice in one ranking: rankings 2"),
    list(quote(rankings(list(c("a", NA), c("b", "a")))), "rankings 1 hold a missing"),
    list(quote(rankings(list(c("a", "b"), c("b", "z")), items = c("a", "b"))), "rankings 2 name items not among"),
    list(quote(rankings(list("a", "b"), unranked = list("b"))), "'unranked' must be a list as long as 'x'"),
    list(quote(plackett_luce(list(c("a", "b"), c("b", "a")), weights = c(1, 2, 3))), "one value a ranking"),
    list(quote(plackett_luce(list(c("a", "b"), c("b", "c")))), "2 strongly connected components|3 strongly"),
    list(quote(plackett_luce(list(c("a", "b"), c("b", "a")), b = 1)), "'a' must be greater than 1"),
    list(quote(rankings(42)), "'x' must be rankings")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # rankings of one item are left out, counted
  expect_warning(r <- rankings(list(c("a", "b"), "c", c("b", "a"), "a")), "2 rankings of fewer than two items")
  expect_equal(r$id, c("1", "3"))
  # with weights as given: those of the rankings kept
  fit <- suppressWarnings(plackett_luce(list(c("a", "b"), "c", c("b", "a"), c("a", "b")), weights = c(1, 9, 2, 3)))
  expect_equal(fit$weights, c(1, 2, 3))
})

test_that("reading a fit's data runs on the fit's threads and leaves the option as it was", {
  ns <- asNamespace("Quorvane")
  record <- new.env()
  suppressMessages(trace("se_threads", exit = bquote(assign("seen", c(get0("seen", .(record)), returnValue()),
                                                             envir = .(record))), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("se_threads", where = ns)))
  old <- options(Quorvane.threads = 1)
  on.exit(options(old), add = TRUE)
  x <- list(c("a", "b", "c"), c("c", "a"), c("b", "a", "c"))
  plackett_luce(x, threads = 3)
  expect_true(length(record$seen) > 0 && all(record$seen == 3))
  expect_identical(getOption("Quorvane.threads"), 1)
  expect_error(plackett_luce(list(c("a", "a")), threads = 3), "twice")
  expect_identical(getOption("Quorvane.threads"), 1)
})

test_that("the intake's checks find the same repeats and ties on threads as on one", {
  # 40 001 rankings of 15 items among 2 000: enough positions that four
  # threads each take a run of whole rankings, its first cut (a quarter of the
  # positions) inside ranking 10 001 and its second inside ranking 20 001
  set.seed(21)
  n <- 40001; m <- 15; K <- 2000
  item <- as.vector(replicate(n, sample.int(K, m)))
  r <- rep(seq_len(n), each = m)
  place <- rep(c(1:10, rep(0L, 5)), n)
  # an item twice (3rd and 12th) and a tie (6th and 7th), some across those cuts
  planted <- c(2, 10001, 20001, n - 1)
  for (k in planted) item[(k - 1) * m + 12] <- item[(k - 1) * m + 3]
  tied <- c(1, 20001, n)
  for (k in tied) place[(k - 1) * m + 7] <- place[(k - 1) * m + 6]
  checks <- function(threads) .Call(Quorvane:::Quorvane_ranking_checks, r, item, place, K, n, threads)
  one <- checks(1L)
  expect_identical(checks(4L), one)
  expect_identical(one$repeated, sort(c((planted - 1) * m + 3, (planted - 1) * m + 12)))
  expect_identical(one$tied, sort(c((tied - 1) * m + 6, (tied - 1) * m + 7)))
  expect_identical(one$size, rep(as.integer(m), n))
  expect_true(one$ordered)
  # the reading's checks of every position: a fault in the last quarter is
  # found on four threads, and of two faults in different quarters the first
  late_item <- replace(item, length(item) - 2, as.integer(K) + 1L)
  early_place <- replace(place, length(item) / 2, -1L)
  for (threads in c(1L, 4L)) {
    expect_error(.Call(Quorvane:::Quorvane_ranking_checks, r, late_item, place, K, n, threads), "must lie in 1..K")
    expect_error(.Call(Quorvane:::Quorvane_ranking_checks, r, late_item, early_place, K, n, threads),
                 "must be finite and non-negative")
  }
  # the fits' own reading refuses the first ranking with an item twice, whichever run of rankings meets it
  sizes <- rep(as.integer(m), n); ranked <- rep(10L, n)
  for (threads in c(1L, 4L))
    expect_error(.Call(Quorvane:::Quorvane_ranking_components, item, sizes, ranked, NULL, K, threads),
                 "ranking 2: an item appears twice")
})

test_that("the intake's runs of ranking ids and its column scans are the same on threads as on one", {
  # 600 015 rows: four threads each take a quarter, cut inside rankings
  n <- 40001; m <- 15
  r <- rep(seq_len(n), each = m)
  runs <- function(id, threads) .Call(Quorvane:::Quorvane_ranking_runs, id, threads)
  one <- runs(r, 1L)
  expect_identical(runs(r, 4L), one)
  expect_identical(one$run, r)
  expect_identical(one$first, as.integer((seq_len(n) - 1) * m + 1))
  # ids by tens (numbered as found), and doubles
  expect_identical(runs(10 * r + 0.5, 4L), one)
  # one descending step in the last quarter, or right at a cut: not in runs
  late <- r; late[length(r) - 3] <- n + 1L
  at_cut <- r; at_cut[length(r) / 4 + 1] <- 0L
  for (threads in c(1L, 4L)) {
    expect_null(runs(late, threads))
    expect_null(runs(at_cut, threads))
  }
  # NA, range and wholeness against R's own, extremes and NA in different quarters
  set.seed(3)
  x <- rnorm(length(r))
  x[c(10, 4e5)] <- c(-50, 60)
  cases <- list(r, x, round(x), replace(round(x), 5e5, NA), replace(r, 3e5, NA), replace(round(x), 2e5, Inf),
                replace(x, 1e5, NaN), c(NA_real_, NA_real_), integer(0))
  for (v in cases) {
    expected <- list(na = anyNA(v), min = as.double(suppressWarnings(min(v, na.rm = TRUE))),
                     max = as.double(suppressWarnings(max(v, na.rm = TRUE))),
                     whole = all(is.finite(v[!is.na(v)]) & v[!is.na(v)] == round(v[!is.na(v)])))
    for (threads in c(1L, 4L))
      expect_identical(.Call(Quorvane:::Quorvane_value_summary, v, threads), expected)
  }
  expect_error(.Call(Quorvane:::Quorvane_value_summary, letters, 1L), "must be a numeric vector")
})

test_that("every form keeps each item's count at each position", {
  set.seed(4)
  items <- letters[1:6]
  long <- do.call(rbind, lapply(1:40, function(k) {
    field <- sample(items, sample(3:6, 1))
    ranked <- sample(2:length(field), 1)
    data.frame(ranking = sprintf("r%02d", k), item = field, position = c(seq_len(ranked), integer(length(field) - ranked)))
  }))
  long <- long[sample(nrow(long)), ]  # rows in any order
  counts <- function(d) table(factor(d$item, items), d$position)
  from_long <- as.data.frame(rankings(long))
  expect_equal(counts(from_long), counts(long))
  # the same rankings as a list of orderings with their unranked items
  ids <- sort(unique(long$ranking))
  ordered <- lapply(ids, function(k) { d <- long[long$ranking == k & long$position > 0, ]; d$item[order(d$position)] })
  offered <- lapply(ids, function(k) long$item[long$ranking == k & long$position == 0])
  expect_equal(counts(as.data.frame(rankings(ordered, unranked = offered))), counts(long))
  # numbered rankings in turn, their rows in any order within each
  numbered <- transform(long, ranking = match(ranking, ids))
  numbered <- numbered[order(numbered$ranking, runif(nrow(numbered))), ]
  expect_equal(counts(as.data.frame(rankings(numbered))), counts(long))
  expect_equal(unname(coef(plackett_luce(numbered))), unname(coef(plackett_luce(long))))
  # items numbered with gaps, named by their numbers
  gaps <- transform(numbered, item = 3L * match(item, items))
  x <- rankings(gaps)
  expect_identical(x$items, as.character(3L * seq_along(items)))
  expect_equal(c(table(x$items[x$item])), c(table(as.character(gaps$item))))
  # ids in runs but descending, fractional ids, and numbered rows in any order:
  # the same rankings, by their ids
  for (frame in list(transform(numbered, ranking = 100L - ranking), transform(numbered, ranking = ranking / 3),
                     numbered[sample(nrow(numbered)), ])) {
    x <- rankings(frame)
    expect_equal(counts(as.data.frame(x)), counts(long))
    expect_setequal(x$id, as.character(unique(frame$ranking)))
    expect_length(x$id, length(ids))
  }
  # full rankings as a matrix of positions
  full <- long[long$position > 0, ]
  m <- matrix(0, length(ids), length(items), dimnames = list(ids, items))
  m[cbind(match(full$ranking, ids), match(full$item, items))] <- full$position
  expect_equal(counts(as.data.frame(rankings(m))), counts(full))
  expect_equal(coef(plackett_luce(rankings(long))), coef(plackett_luce(ordered, unranked = offered)))
})

test_that("a block of items never ranked above the rest is found on threads as on one", {
  set.seed(21)
  K <- 3000
  x <- pl_reference_simulate(rnorm(K), 30000, 6:14, top = 8)
  # items 1..500 moved behind the others in every ranking: ranked after them,
  # or left unranked, so that none is ever ranked above an item beyond 500;
  # the passes on four threads run in two halves, on one in a single sweep
  weak <- seq_len(500)
  behind <- lapply(x, function(r) {
    offered <- c(r$ranked, r$unranked)
    offered <- c(offered[!offered %in% weak], offered[offered %in% weak])
    k <- length(r$ranked)
    list(ranked = offered[seq_len(k)], unranked = offered[-seq_len(k)])
  })
  for (threads in c(1, 4))
    expect_error(plackett_luce(as_rankings(behind, K), threads = threads), "strongly connected components",
                 info = threads)
  # one ranking of a weak item above another joins the two
  joined <- c(behind, list(list(ranked = c(1L, 501L), unranked = integer(0))))
  r <- as_rankings(joined, K)
  expect_identical(coef(plackett_luce(r, threads = 4)), coef(plackett_luce(r, threads = 1)))
})

test_that("the largest component is fitted as its own rankings", {
  x <- list(c("a", "b", "c"), c("c", "a"), c("b", "c", "d"), c("a", "b"), c("e", "d"), c("d", "e"))
  fit <- plackett_luce(x, component = "largest")
  expect_setequal(fit$dropped, c("d", "e"))
  # d and e leave the third ranking, which keeps b > c
  alone <- plackett_luce(list(c("a", "b", "c"), c("c", "a"), c("b", "c"), c("a", "b")))
  expect_equal(coef(fit), coef(alone), tolerance = 1e-10)
  expect_error(plackett_luce(x), "2 strongly connected components \\(sizes 3, 2\\)")
})

test_that("predictions, simulations and the bootstrap of a fit", {
  K <- 6
  x <- mixed_rankings(K, 9)
  fit <- plackett_luce(as_rankings(x, K))
  theta <- unname(fit$theta)
  # the probability of each observed ranking, from the reference's likelihood
  each <- vapply(x, function(r) exp(pl_reference_loglik(theta, list(r))), 0)
  expect_equal(predict(fit), each, tolerance = 1e-12)
  expect_equal(fitted(fit), each, tolerance = 1e-12)
  expect_equal(sum(residuals(fit)^2), deviance(fit), tolerance = 1e-10)
  first <- predict(fit, list(c("1", "4", "6")), type = "first")
  expect_equal(first$probability, exp(theta[c(1, 4, 6)]) / sum(exp(theta[c(1, 4, 6)])))
  pair <- predict(fit, data.frame(item1 = "2", item2 = "5"), type = "link", se.fit = TRUE)
  V <- vcov(fit)
  expect_equal(pair$se.fit, sqrt(V[2, 2] + V[5, 5] - 2 * V[2, 5]), tolerance = 1e-6)
  # simulated rankings keep every ranking's items and the number ranked
  sim <- simulate(fit, 2, seed = 1)
  r <- fit$rankings
  group <- rep(seq_along(r$size), r$size)
  for (s in sim) {
    expect_identical(s$ranked, r$ranked)
    expect_identical(lapply(split(s$item, group), sort), lapply(split(r$item, group), sort))
  }
  expect_identical(simulate(fit, 1, seed = 5), simulate(fit, 1, seed = 5))
  # likelihood-ratio tests compare maximum-likelihood fits of the same rankings
  expect_error(anova(fit, plackett_luce(as_rankings(x, K), ridge = 1)), "fit 2 has a ridge")
  expect_error(anova(fit, plackett_luce(as_rankings(x[-1], K))), "fit 2 is a fit of other contests")
  expect_error(anova(fit, bradley_terry(data.frame(winner = c("1", "2"), loser = c("2", "1")))),
               "fit 2 is a fit of other contests")
  # the bootstrap resamples the rankings: reproducible, centred near the fit
  b1 <- bootstrap(fit, R = 40, seed = 3)
  expect_identical(b1$t, bootstrap(fit, R = 40, seed = 3)$t)
  expect_equal(ncol(b1$t), K)
  expect_true(all(abs(colMeans(b1$t) - coef(fit)) < 3 * as.data.frame(fit)$se[order(as.data.frame(fit)$item)]))
})

test_that("long rankings whose winners the first step overrates still reach the maximum", {
  # Newton's first step from equal strengths sends an item that won most of
  # its long rankings far past its estimate; unbounded, the next step threw
  # such an item so far back that its choice probabilities underflowed
  set.seed(8)
  K <- 300
  theta <- rnorm(K)
  x <- lapply(sample(2:20, 300, TRUE), function(m) {
    field <- sample.int(K, m)
    list(ranked = field[order(theta[field] - log(rexp(m)), decreasing = TRUE)], unranked = integer(0))
  })
  fit <- plackett_luce(as_rankings(x, K))
  expect_true(fit$converged)
  expect_lt(max(abs(pl_reference_gradient(unname(fit$theta), x))), 1e-6)
})

test_that("skill-matched fields are solved with a preconditioner of the model's own pairs", {
  # fields of neighbours in strength: a long chain of overlapping rankings,
  # whose slow modes Jacobi (and a chain through each ranking) resolve only
  # in hundreds of conjugate-gradient steps
  set.seed(3)
  K <- 4000
  theta <- sort(rnorm(K, sd = 2))
  x <- lapply(1:4000, function(k) {
    field <- sample.int(K - 30, 1) + sample.int(30, sample(3:10, 1)) - 1
    field[order(theta[field] - log(rexp(length(field))), decreasing = TRUE)]
  })
  fit <- plackett_luce(x, component = "largest", threads = 1)
  expect_true(fit$converged)
  expect_lt(fit$cg_steps, 150)
  r <- fit$rankings
  starts <- cumsum(c(1, r$size))
  ref <- lapply(seq_along(r$size), function(k) list(ranked = r$item[starts[k]:(starts[k + 1] - 1)], unranked = integer(0)))
  expect_lt(max(abs(pl_reference_gradient(unname(fit$theta), ref))), 1e-6)
})
