# The plain-R Plackett-Luce references of helper-plackett-luce.R checked
# against the model's probabilities, against each other and against
# bradley_terry() on rankings of two items, so that the tests of the package's
# fit rest on references that are right.

# A small fixture: full rankings of 2 to 5 items, top-2 of 4, and choices from 3.
pl_fixture <- function(K = 6, seed = 3) {
  set.seed(seed)
  theta <- rnorm(K)
  rankings <- c(pl_reference_simulate(theta, 14, 2:5), pl_reference_simulate(theta, 6, 4, top = 2),
                pl_reference_simulate(theta, 6, 3, top = 1))
  list(K = K, rankings = rankings, weights = runif(length(rankings), 0.5, 2))
}

test_that("the probabilities of every outcome of one field sum to one", {
  theta <- c(0.4, -1.2, 0.9, 0, 2.1)
  prob <- function(ranked) exp(pl_reference_loglik(theta, list(list(ranked = ranked, unranked = setdiff(1:5, ranked)))))
  permutations <- function(v) if (length(v) <= 1) list(v) else
    do.call(c, lapply(seq_along(v), function(i) lapply(permutations(v[-i]), function(p) c(v[i], p))))
  full <- permutations(1:5)
  outcomes <- list(full = full, top2 = unique(lapply(full, `[`, 1:2)), choice = as.list(1:5))
  for (o in names(outcomes))
    expect_equal(sum(vapply(outcomes[[o]], prob, 0)), 1, tolerance = 1e-14, label = o)
  # a choice from two items is the Bradley-Terry probability
  expect_equal(exp(pl_reference_loglik(theta, list(list(ranked = 3L, unranked = 2L)))),
               plogis(theta[3] - theta[2]), tolerance = 1e-15)
})

test_that("the analytic gradient and Hessian match central differences, with and without priors", {
  d <- pl_fixture()
  set.seed(1)
  theta <- rnorm(d$K)
  for (prior in list(c(a = 1, b = 0, ridge = 0), c(a = 2, b = 1.5, ridge = 0), c(a = 1, b = 0, ridge = 0.7))) {
    args <- list(theta, d$rankings, d$weights, prior[["a"]], prior[["b"]], prior[["ridge"]])
    expect_equal(do.call(pl_reference_gradient, args), do.call(pl_reference_numeric_gradient, args),
                 tolerance = 1e-7, label = paste(prior, collapse = " "))
    expect_equal(do.call(pl_reference_hessian, args), do.call(pl_reference_numeric_hessian, args),
                 tolerance = 1e-7, label = paste(prior, collapse = " "))
  }
  # the likelihood's Hessian is a Laplacian: rows sum to 0
  expect_equal(rowSums(pl_reference_hessian(theta, d$rankings, d$weights)), numeric(d$K), tolerance = 1e-14)
})

test_that("Hunter's MM and the BFGS and Newton fit reach the same maximum", {
  d <- pl_fixture()
  for (case in list(list(weights = NULL, a = 1, b = 0), list(weights = d$weights, a = 1, b = 0),
                    list(weights = d$weights, a = 2, b = 1.5))) {
    mm <- pl_reference_mm(d$rankings, d$K, case$weights, a = case$a, b = case$b)
    fit <- pl_reference_fit(d$rankings, d$K, case$weights, a = case$a, b = case$b)
    expect_true(mm$converged)
    expect_lt(fit$gradient_max, 1e-10)
    expect_equal(mm$theta, fit$theta, tolerance = 1e-9)
    expect_equal(mm$loglik, fit$loglik, tolerance = 1e-12)
  }
})

test_that("rankings of two items fit as bradley_terry() fits their pairs", {
  set.seed(5)
  K <- 8
  theta <- rnorm(K)
  rankings <- c(pl_reference_simulate(theta, 80, 2), pl_reference_simulate(theta, 60, 2, top = 1),
                pl_reference_simulate(theta, 5, 3))
  weights <- runif(length(rankings), 0.5, 2)
  pairs <- pl_reference_pairs(rankings, weights)
  expect_identical(attr(pairs, "which"), 1:140)
  two <- rankings[1:140]
  expect_identical(pairs$winner, vapply(two, function(r) r$ranked[1], 0L))
  bt <- bradley_terry(pairs, weights = "weight", epsilon = 1e-12)
  ref <- pl_reference_fit(two, K, weights[1:140])
  items <- as.character(seq_len(K))
  expect_equal(unname(coef(bt)[items]), ref$theta, tolerance = 1e-9)
  expect_equal(as.numeric(logLik(bt)), ref$loglik, tolerance = 1e-12)
  expect_equal(unname(sqrt(diag(vcov(bt)))[items]), ref$se, tolerance = 1e-9)
})

test_that("the direct fit and its standard errors agree with a conditional logit fit of the stages", {
  skip_if_not_installed("survival")
  # each stage a stratum whose one event is the chosen item: the Cox partial
  # likelihood is then the stages' likelihood; item 1 the baseline
  d <- pl_fixture()
  fit <- pl_reference_fit(d$rankings, d$K, d$weights)
  stages <- pl_reference_stages(d$rankings, d$weights)
  long <- do.call(rbind, lapply(seq_along(stages), function(s)
    data.frame(stage = s, item = stages[[s]]$set, case = stages[[s]]$set == stages[[s]]$chosen,
               weight = stages[[s]]$weight)))
  # strata() found in survival without attaching it
  env <- new.env(parent = asNamespace("survival"))
  env$X <- outer(long$item, 2:d$K, "==") + 0
  cox <- survival::coxph(stats::as.formula("Surv(rep(1, length(case)), case) ~ X + strata(stage)", env = env),
                         data = long, weights = weight, method = "breslow")
  theta <- c(0, unname(coef(cox)))
  V <- matrix(0, d$K, d$K)
  # the model-based covariance (coxph reports a robust one under weights)
  V[-1, -1] <- if (is.null(cox$naive.var)) vcov(cox) else cox$naive.var
  C <- diag(d$K) - 1 / d$K
  expect_equal(fit$theta, theta - mean(theta), tolerance = 1e-7)
  expect_equal(fit$se, sqrt(diag(C %*% V %*% C)), tolerance = 1e-7)
})
