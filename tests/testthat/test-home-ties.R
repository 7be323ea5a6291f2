# Home advantage and Davidson's ties. References: BradleyTerry2's BTm (a glm)
# for the home advantage on the shipped season; for ties, the log-likelihood
# written out below in the model's own form, maximised by optim().

data("icehockey", package = "Quorvane", envir = environment())
hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
fit_hockey <- function(...) bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
                                          epsilon = 1e-12, ...)
plain <- fit_hockey()
with_home <- fit_hockey(home = "at_home")

test_that("the home advantage on the shipped season agrees with BTm", {
  skip_if_not_installed("BradleyTerry2")
  teams <- names(plain$pi)
  data <- list(result = data.frame(result = hockey$result),
               visitor = data.frame(team = factor(hockey$visitor, levels = teams), at.home = 0),
               opponent = data.frame(team = factor(hockey$opponent, levels = teams),
                                     at.home = as.numeric(hockey$home.ice)))
  bt <- suppressWarnings(BradleyTerry2::BTm(result, visitor, opponent, formula = ~ team + at.home, id = "team",
                                            data = data, control = glm.control(epsilon = 1e-14, maxit = 100)))
  bt0 <- suppressWarnings(BradleyTerry2::BTm(result, visitor, opponent, formula = ~ team, id = "team",
                                             data = data, control = glm.control(epsilon = 1e-14, maxit = 100)))
  ability <- coef(with_home)[teams]
  expect_equal(unname(ability[-1] - ability[1]), unname(coef(bt)[paste0("team", teams[-1])]), tolerance = 1e-6)
  expect_equal(coef(with_home)[["home"]], coef(bt)[["at.home"]], tolerance = 1e-6)
  expect_equal(sqrt(with_home$global_vcov[["home", "home"]]), sqrt(vcov(bt)["at.home", "at.home"]), tolerance = 1e-6)
  # the dense covariance in R: the same home standard error and BTm's for differences of abilities
  V <- vcov(with_home)
  expect_equal(V[["home", "home"]], with_home$global_vcov[["home", "home"]], tolerance = 1e-8)
  se_diff <- sqrt(diag(V)[teams[-1]] + V[teams[1], teams[1]] - 2 * V[teams[1], teams[-1]])
  expect_equal(unname(se_diff), unname(sqrt(diag(vcov(bt)))[paste0("team", teams[-1])]), tolerance = 1e-6)
  # the likelihood-ratio statistic of home against no home is BTm's drop in deviance
  lr <- 2 * (as.numeric(logLik(with_home)) - as.numeric(logLik(plain)))
  expect_equal(lr, deviance(bt0) - deviance(bt), tolerance = 1e-8)
  expect_identical(attr(logLik(with_home), "df") - attr(logLik(plain), "df"), 1L)
  expect_identical(nobs(with_home), nobs(plain))
  expect_gt(lr, 30)
  table <- anova(plain, with_home)
  expect_equal(table$Deviance[2], deviance(bt0) - deviance(bt), tolerance = 1e-8)
  expect_identical(table$Df[2], 1)
  expect_equal(table[["Pr(>Chi)"]][2], pchisq(deviance(bt0) - deviance(bt), 1, lower.tail = FALSE), tolerance = 1e-6)
  # the residual deviance of contests grouped by pair and venue, as BTm gives it for the groups' points
  visitor <- as.character(hockey$visitor); opponent <- as.character(hockey$opponent)
  key <- data.frame(a = pmin(visitor, opponent), b = pmax(visitor, opponent))
  swap <- visitor != key$a
  key$venue <- ifelse(swap, -hockey$at_home, hockey$at_home)
  key$points <- ifelse(swap, 1 - hockey$result, hockey$result)
  grouped <- aggregate(cbind(points, n = 1) ~ a + b + venue, data = key, FUN = sum)
  groups <- list(y = data.frame(w = grouped$points, l = grouped$n - grouped$points),
                 p1 = data.frame(team = factor(grouped$a, levels = teams), at.home = as.numeric(grouped$venue == 1)),
                 p2 = data.frame(team = factor(grouped$b, levels = teams), at.home = as.numeric(grouped$venue == -1)))
  bt_grouped <- suppressWarnings(BradleyTerry2::BTm(cbind(w, l), p1, p2, formula = ~ team + at.home, id = "team",
                                                    data = groups, control = glm.control(epsilon = 1e-14, maxit = 100)))
  expect_equal(deviance(with_home), deviance(bt_grouped), tolerance = 1e-7)
  expect_identical(df.residual(with_home), as.integer(df.residual(bt_grouped)))
  # anova puts the fit without venues on the same saturated model, so residual deviances differ by the statistic
  expect_equal(-diff(table[["Resid. Dev"]]), table$Deviance[2], tolerance = 1e-10)
  expect_equal(table[["Resid. Dev"]][2], deviance(with_home))
  davidson <- fit_hockey(ties = "davidson")
  expect_error(anova(plain, davidson), "fit 2 and fit 1 treat ties differently")
  expect_identical(anova(davidson, fit_hockey(home = "at_home", ties = "davidson"))$Df[2], 1)
  expect_output(fit_hockey(home = "at_home", trace = TRUE), "iteration 1: criterion")
})

test_that("without home or ties the native routine is the Newton fit", {
  k <- with_home$contests
  raw <- .Call(Quorvane:::Quorvane_contests, k$i - 1L, k$j - 1L, 0L * k$venue, matrix(0, 0, 0), k$wins1, k$wins2,
               k$ties, length(plain$pi), FALSE, 0, FALSE, NULL, NA_real_, 100L, 1e-12, 1L, FALSE, NULL, NULL)
  expect_true(raw$converged)
  expect_equal(drop(raw$pi), unname(plain$pi), tolerance = 1e-10)
  expect_equal(mean(exp(raw$theta)), 1)
  expect_equal(as.matrix(raw$N), unname(as.matrix(plain$N)))
  expect_equal(raw$loglik, as.numeric(logLik(plain)), tolerance = 1e-10)
  # the default remains the plain fit
  expect_null(plain$global)
  expect_identical(names(coef(plain)), names(plain$pi))
})

test_that("a venue's own evaluation gives the general covariate path's fit", {
  # the venue as a 1 x 1 table of covariates takes the venue's own loops; the
  # same venue as two equal columns, each contest coded to either, the general ones
  set.seed(12)
  K <- 60; n <- 2000
  i <- sample.int(K, n, TRUE) - 1L
  j <- (i + sample.int(K - 1, n, TRUE)) %% K
  venue <- sample(c(-1L, 0L, 1L), n, TRUE)
  w1 <- as.numeric(rpois(n, 1)); w2 <- as.numeric(rpois(n, 1)); tied <- as.numeric(rpois(n, 0.3))
  either <- venue * sample(1:2, n, TRUE)
  for (davidson in c(FALSE, TRUE)) {
    fit <- function(pattern, x)
      .Call(Quorvane:::Quorvane_contests, i, j, pattern, x, w1, w2, tied, K, davidson, 0, FALSE, NULL, NA_real_,
            100L, 1e-12, 2L, FALSE, NULL, NULL)
    own <- fit(venue, matrix(1, 1, 1))
    general <- fit(either, matrix(1, 2, 1))
    expect_true(own$converged)
    expect_equal(drop(own$theta), drop(general$theta), tolerance = 1e-12)
    expect_equal(c(own$beta, own$log_tie), c(general$beta, general$log_tie), tolerance = 1e-12)
    expect_equal(own$global_covariance, general$global_covariance, tolerance = 1e-10)
  }
})

test_that("the native routine refuses malformed contests with a message", {
  call <- function(i = 0:1, j = 1:0, v = c(1L, -1L), w1 = c(1, 0), w2 = c(0, 1), t = c(0, 1), K = 2L,
                   x = matrix(1, 1, 1))
    .Call(Quorvane:::Quorvane_contests, i, j, v, x, w1, w2, t, K, TRUE, 0, FALSE, NULL, NA_real_, 50L, 1e-8, 1L,
          FALSE, NULL, NULL)
  expect_true(call()$converged)
  cases <- list(
    list(quote(call(j = 1L)), "the contest vectors differ in length"),
    list(quote(call(j = c(1L, 2L))), "an item index is out of range"),
    list(quote(call(i = c(NA, 1L))), "first: item positions must be non-negative"),
    list(quote(call(j = c(1L, -1L))), "second: item positions must be non-negative"),
    list(quote(call(v = c(2L, 0L))), "pattern: a contest's covariate row is out of range"),
    list(quote(call(v = c(NA, 0L))), "pattern: a contest's covariate row is out of range"),
    list(quote(call(x = matrix(NaN, 1, 1))), "covariates must be finite"),
    list(quote(call(x = "1")), "matrix"),
    list(quote(call(w1 = c(NaN, 0))), "wins and ties must be non-negative and finite"),
    list(quote(call(t = c(0, -1))), "wins and ties must be non-negative and finite"),
    list(quote(call(w2 = c(Inf, 1))), "wins and ties must be non-negative and finite"),
    list(quote(call(v = c(0L, 0L))), "covariate 1 is 0 in every contest: its coefficient cannot be estimated"),
    # an item count beyond what the positions can hold, or not a count, never reaches an allocation
    list(quote(call(K = -1L)), "K: the number of items must be a whole number"),
    list(quote(call(K = NA_integer_)), "K: the number of items must be a whole number"),
    list(quote(call(K = 1e308)), "K: the number of items must be a whole number"),
    list(quote(call(K = 2.5)), "K: the number of items must be a whole number")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

# A small league drawn from the model: K items, contests at random venues.
tie_league <- function(K = 7, games = 150, log_home = 0.5, log_tie = -0.7, seed = 1) {
  set.seed(seed)
  theta <- rnorm(K)
  i <- sample.int(K, games, TRUE)
  j <- (i + sample.int(K - 1, games, TRUE) - 1) %% K + 1
  venue <- sample(c(-1, 0, 1), games, TRUE)
  s1 <- theta[i] + log_home * (venue == 1); s2 <- theta[j] + log_home * (venue == -1)
  D <- exp(s1) + exp(s2) + exp(log_tie + (s1 + s2) / 2)
  u <- runif(games)
  outcome <- ifelse(u < exp(s1) / D, 1, ifelse(u < (exp(s1) + exp(s2)) / D, 0, 0.5))
  data.frame(item1 = letters[i], item2 = letters[j], venue = venue, outcome = outcome)
}

# Minus the log-likelihood of Davidson's model with home advantage, and its
# gradient, in the parameters (theta_2..theta_K, log alpha, log nu), theta_1 = 0.
davidson_reference <- function(games, home = TRUE) {
  items <- sort(unique(c(games$item1, games$item2)))
  i <- match(games$item1, items); j <- match(games$item2, items)
  K <- length(items)
  w1 <- games$outcome == 1; w2 <- games$outcome == 0; t <- games$outcome == 0.5
  v <- if (home) games$venue else 0 * i
  unpack <- function(par) list(theta = c(0, par[seq_len(K - 1)]), eta = if (home) par[K] else 0, lambda = par[length(par)])
  parts <- function(par) {
    p <- unpack(par)
    s1 <- p$theta[i] + p$eta * (v == 1); s2 <- p$theta[j] + p$eta * (v == -1)
    D <- exp(s1) + exp(s2) + exp(p$lambda + (s1 + s2) / 2)
    list(p = p, s1 = s1, s2 = s2, D = D, P1 = exp(s1) / D, P2 = exp(s2) / D, Pt = exp(p$lambda + (s1 + s2) / 2) / D)
  }
  value <- function(par) {
    q <- parts(par)
    -sum(w1 * (q$s1 - log(q$D)) + w2 * (q$s2 - log(q$D)) + t * (q$p$lambda + (q$s1 + q$s2) / 2 - log(q$D)))
  }
  gradient <- function(par) {
    q <- parts(par)
    d1 <- w1 + t / 2 - (q$P1 + q$Pt / 2)
    d2 <- w2 + t / 2 - (q$P2 + q$Pt / 2)
    g_theta <- as.numeric(tapply(c(d1, d2), factor(c(i, j), seq_len(K)), sum))
    g <- c(g_theta[-1], if (home) sum(d1 * (v == 1) + d2 * (v == -1)), sum(t - q$Pt))
    -g
  }
  start <- c(rep(0, K - 1), if (home) 0, 0)
  opt <- optim(start, value, gradient, method = "BFGS", control = list(reltol = 1e-15, maxit = 10000))
  list(items = items, par = opt$par, value = opt$value, convergence = opt$convergence,
       hessian = optimHess(opt$par, value, gradient), value_of = value)
}

test_that("Davidson's ties, with and without home, maximise the likelihood written out directly", {
  cases <- list(list(seed = 1, home = TRUE), list(seed = 2, home = FALSE), list(seed = 3, home = TRUE, K = 12, games = 400))
  for (case in cases) {
    games <- tie_league(K = if (is.null(case$K)) 7 else case$K, games = if (is.null(case$games)) 150 else case$games,
                        seed = case$seed)
    fit <- bradley_terry(games, home = if (case$home) "venue", ties = "davidson", epsilon = 1e-12)
    ref <- davidson_reference(games, case$home)
    info <- sprintf("seed %d, home %s", case$seed, case$home)
    expect_identical(ref$convergence, 0L, info = info)
    expect_true(fit$converged, info = info)
    K <- length(ref$items)
    ours <- coef(fit)
    theta <- ours[ref$items]
    expect_equal(unname(c(theta[-1] - theta[1], ours[names(fit$global)])), ref$par, tolerance = 1e-6, info = info)
    expect_equal(-as.numeric(logLik(fit)), ref$value, tolerance = 1e-10, info = info)
    expect_identical(attr(logLik(fit), "df"), K - 1L + 1L + case$home, info = info)
    # standard errors of the global parameters from the inverse of the numerical Hessian
    V_ref <- solve(ref$hessian)
    globals <- K - 1 + seq_along(fit$global)
    expect_equal(unname(sqrt(diag(fit$global_vcov))), sqrt(diag(V_ref))[globals], tolerance = 1e-4, info = info)
    expect_equal(unname(fit$global_vcov), unname(vcov(fit)[names(fit$global), names(fit$global), drop = FALSE]), tolerance = 1e-8,
                 info = info)
    # the likelihood equations at the fit: each item's points (a tie half), the ties, and the home sides' points
    P <- predict(fit, games)
    score <- c(games$outcome - (P[, "win"] + P[, "tie"] / 2), (1 - games$outcome) - (P[, "loss"] + P[, "tie"] / 2))
    expect_lt(max(abs(tapply(score, c(games$item1, games$item2), sum))), 1e-9)
    expect_lt(abs(sum((games$outcome == 0.5) - P[, "tie"])), 1e-9)
  }
})

test_that("a model with as many parameters as free outcome shares has deviance 0", {
  # two items at a neutral venue under Davidson's model: strengths and nu fit
  # the shares of wins, ties and losses exactly; so do the strengths and the
  # home advantage the points at each item's home
  cases <- list(
    list(games = data.frame(item1 = "a", item2 = "b", outcome = c(1, 0.5, 1, 0, 0.5, 1)), home = NULL,
         ties = "davidson"),
    list(games = data.frame(item1 = c("a", "a", "b", "b", "b"), item2 = c("b", "b", "a", "a", "a"),
                            outcome = c(1, 0, 1, 1, 0.5), venue = 1), home = "venue", ties = "half"))
  for (case in cases) {
    fit <- bradley_terry(case$games, home = case$home, ties = case$ties, epsilon = 1e-12)
    expect_equal(deviance(fit), 0, tolerance = 1e-9)
    expect_identical(df.residual(fit), 0L)
  }
  # with ties and a home advantage, two venues give four shares for three parameters
  games <- rbind(cases[[2]]$games, data.frame(item1 = "a", item2 = "b", outcome = 0.5, venue = -1))
  fit <- bradley_terry(games, home = "venue", ties = "davidson", epsilon = 1e-12)
  expect_identical(df.residual(fit), 1L)
  expect_gt(deviance(fit), 0)
})

test_that("ties at the boundaries of nu: none fixes nu at 0, only ties make nu infinite", {
  games <- tie_league(seed = 4)
  games$outcome[games$outcome == 0.5] <- 1
  expect_message(none <- bradley_terry(games, home = "venue", ties = "davidson", epsilon = 1e-12),
                 "tie parameter at its boundary \\(no ties: nu is fixed at 0\\)")
  half <- bradley_terry(games, home = "venue", epsilon = 1e-12)
  expect_true(none$converged)
  expect_identical(coef(none)[["tie"]], -Inf)
  expect_identical(none$boundary, "no ties: nu is fixed at 0")
  expect_equal(coef(none)[names(coef(half))], coef(half), tolerance = 1e-10)
  expect_equal(as.numeric(logLik(none)), as.numeric(logLik(half)), tolerance = 1e-10)
  expect_identical(attr(logLik(none), "df"), attr(logLik(half), "df"))
  expect_true(is.na(vcov(none)[["tie", "tie"]]))
  expect_equal(unname(predict(none, games[1:3, ])[, "tie"]), c(0, 0, 0))

  tied <- transform(games, outcome = 0.5)
  expect_message(all_tied <- bradley_terry(tied, home = "venue", ties = "davidson"),
                 "only ties: nu is infinite")
  expect_true(all_tied$converged)
  expect_equal(unname(all_tied$pi), rep(1, length(all_tied$pi)))
  expect_identical(coef(all_tied)[["tie"]], Inf)
  expect_equal(unname(predict(all_tied, games[1:2, ])), cbind(c(0, 0), c(1, 1), c(0, 0)))
  expect_identical(as.numeric(logLik(all_tied)), 0)
})

test_that("a chain of lopsided pairs has its closed form, however far apart the strengths", {
  # A path of pairs, each with w wins, l losses and t ties: the pairs share only
  # nu, and each matches P(win) : P(loss) : P(tie) = e^x : e^-x : nu to w : l : t,
  # so theta_k - theta_k+1 = log(w / l) and nu = t / sqrt(w l). 70 links span
  # about 970 on the log scale, more than exp() can represent.
  for (links in c(10, 70)) {
    k <- seq_len(links)
    games <- data.frame(item1 = rep(k, 3), item2 = rep(k + 1, 3), outcome = rep(c(1, 0, 0.5), each = links),
                        count = rep(c(1e6, 1, 1), each = links))
    fit <- bradley_terry(games, ties = "davidson", count = "count", epsilon = 1e-8)
    expect_true(fit$converged, info = sprintf("%d links", links))
    expect_equal(unname(-diff(fit$theta)), rep(log(1e6), links), tolerance = 1e-9, info = sprintf("%d links", links))
    expect_equal(coef(fit)[["tie"]], log(1 / sqrt(1e6)), tolerance = 1e-9, info = sprintf("%d links", links))
    expect_true(all(is.finite(fit$theta)))
  }
})

test_that("the methods of a fit whose strengths pass the range of double precision use its log-strengths", {
  # The chain above at 70 links: the strengths span about 970 on the log scale,
  # so pi underflows to 0 at one end. Each link is a pair at log-odds x = log 1000
  # with nu = 1e-3: P(win) : P(loss) : P(tie) = 1000 : 0.001 : 0.001.
  links <- 70
  k <- seq_len(links)
  games <- data.frame(item1 = rep(k, 3), item2 = rep(k + 1, 3), outcome = rep(c(1, 0, 0.5), each = links),
                      count = rep(c(1e6, 1, 1), each = links))
  fit <- bradley_terry(games, ties = "davidson", count = "count", epsilon = 1e-8)
  expect_true(any(fit$pi == 0))
  p <- c(1000, 0.001, 0.001) / 1000.002
  expect_equal(as.numeric(logLik(fit)), links * (1e6 * log(p[1]) + log(p[2]) + log(p[3])), tolerance = 1e-9)
  link <- matrix(p[c(1, 3, 2)], 2, 3, byrow = TRUE, dimnames = list(NULL, c("win", "tie", "loss")))
  expect_equal(predict(fit, data.frame(item1 = c(1, 70), item2 = c(2, 71))), link, tolerance = 1e-6)
  # at the maximum the expected wins (a tie half to each side) are the observed ones
  expect_equal(unname(Matrix::rowSums(fitted(fit))), unname(Matrix::rowSums(fit$W)), tolerance = 1e-6)
  expect_true(all(is.finite(summary(fit)$ranking$se)))
})

test_that("the home column is read as documented and bad input is refused", {
  games <- data.frame(winner = c("a", "b", "c", "a", "b", "c"), loser = c("b", "c", "a", "c", "a", "b"),
                      at_home = c(1, -1, 0, 1, 1, -1), flag = c(TRUE, FALSE, FALSE, FALSE, TRUE, FALSE))
  numeric_coded <- bradley_terry(transform(games, at_home = as.numeric(flag)), home = "at_home", epsilon = 1e-12)
  logical_coded <- bradley_terry(games, home = "flag", epsilon = 1e-12)
  expect_equal(coef(logical_coded), coef(numeric_coded))
  # swapping the sides of every contest, with the venue, changes nothing
  swapped <- data.frame(item1 = games$loser, item2 = games$winner, outcome = 0, at_home = -games$at_home)
  expect_equal(coef(bradley_terry(swapped, home = "at_home", epsilon = 1e-12)),
               coef(bradley_terry(games, home = "at_home", epsilon = 1e-12)), tolerance = 1e-10)
  cases <- list(
    list(quote(bradley_terry(games, home = "venue")), "'home': no column .venue. in 'x'"),
    list(quote(bradley_terry(transform(games, at_home = c(1, 2, 0, NA, 0, 0)), home = "at_home")),
         "must be 1 \\(the first item at home\\), -1 \\(the second\\) or 0 \\(neutral\\); rows 2, 4 are not"),
    list(quote(bradley_terry(transform(games, flag = c(NA, flag[-1])), home = "flag")), "rows 1 are not"),
    list(quote(bradley_terry(transform(games, at_home = letters[1:6]), home = "at_home")), "must be numeric"),
    list(quote(bradley_terry(games, home = 3)), "'home' must name one column of 'x'"),
    list(quote(bradley_terry(wins_matrix(games), home = "at_home")), "need 'x' as a data frame of contests"),
    list(quote(bradley_terry(wins_matrix(games), ties = "davidson")), "need 'x' as a data frame of contests"),
    list(quote(bradley_terry(games, home = "at_home", method = "em")), "fitted by Newton's method only"),
    list(quote(bradley_terry(games, home = "at_home", a = 2, b = 1)), "maximum likelihood only"),
    list(quote(bradley_terry(transform(games, at_home = 0), home = "at_home")), "marks no contest as played at home"),
    list(quote(bradley_terry(games, ties = "thirds")), "'arg' should be one of"),
    list(quote(bradley_terry(games[c(1, 4), ], ties = "davidson")), "3 strongly connected components")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("ties keep items connected, and the largest component can be fitted", {
  # a and b only tie each other; c beat d and d beat c; b beat c once and c beat b once
  games <- data.frame(item1 = c("a", "c", "d", "b", "c", "e"), item2 = c("b", "d", "c", "c", "b", "a"),
                      outcome = c(0.5, 1, 1, 1, 1, 1), home = 0)
  expect_error(bradley_terry(games, ties = "davidson"), "components")
  fit <- bradley_terry(games, ties = "davidson", component = "largest", epsilon = 1e-12)
  expect_setequal(names(fit$pi), c("a", "b", "c", "d"))
  expect_true(fit$converged)
  expect_equal(unname(fit$pi["a"]), unname(fit$pi["b"]), tolerance = 1e-8)
})

test_that("methods of a fit with home and ties agree with direct computations", {
  both <- suppressMessages(fit_hockey(home = "at_home", ties = "davidson"))
  expect_true(both$converged)
  expect_identical(names(coef(both)), c(names(both$pi), "home", "tie"))
  expect_equal(sum(coef(both)[names(both$pi)]), 0)
  # game by game, the probability of each observed outcome
  P <- predict(both, hockey[c("visitor", "opponent", "at_home")])
  expect_equal(unname(rowSums(P)), rep(1, nrow(hockey)))
  observed <- P[cbind(seq_len(nrow(hockey)), match(hockey$result, c(1, 0.5, 0)))]
  expect_equal(as.numeric(logLik(both)), sum(log(observed)), tolerance = 1e-12)
  # predict() reads the home column, and the model's formula
  pair <- data.frame(item1 = "Yale", item2 = "Denver", at_home = c(1, 0, -1))
  a <- exp(coef(both)[["home"]]); nu <- exp(coef(both)[["tie"]])
  pi <- both$pi[c("Yale", "Denver")] * c(a, 1)
  expect_equal(unname(predict(both, pair)[1, ]),
               unname(c(pi[1], nu * sqrt(prod(pi)), pi[2]) / (sum(pi) + nu * sqrt(prod(pi)))))
  expect_equal(predict(both, pair)[2, ], predict(both, pair[2, c("item1", "item2")])[1, ])
  expect_equal(predict(both, pair)[3, ],
               predict(both, data.frame(item1 = "Denver", item2 = "Yale", at_home = 1))[1, c("loss", "tie", "win")],
               ignore_attr = TRUE)
  expect_error(predict(both, type = "matrix"), "under the tie model use 'newdata'")
  # without the tie model, P(the first item wins) at each venue
  a <- exp(coef(with_home)[["home"]])
  pi <- with_home$pi[c("Yale", "Denver")]
  expect_equal(predict(with_home, pair),
               unname(c(a * pi[1] / (a * pi[1] + pi[2]), pi[1] / (pi[1] + pi[2]), pi[1] / (pi[1] + a * pi[2]))))
  # at the maximum the expected wins (a tie half) equal the observed
  expect_equal(Matrix::rowSums(fitted(both)), Matrix::rowSums(both$W), tolerance = 1e-9)
  table <- summary(both)
  expect_output(print(table), "home +0\\.46")
  expect_output(print(both), "With a home advantage and Davidson's ties")
  expect_equal(table$ranking$se, unname(sqrt(diag(vcov(both)))[table$ranking$item]))
  # simulated seasons keep each game's pairing and venue and refit
  sims <- simulate(both, nsim = 200, seed = 3)
  counts <- sapply(sims, function(s) tapply(s$count, factor(s$outcome, c(1, 0.5, 0)), sum))
  expect_true(all(colSums(counts) == nrow(hockey)))
  expected <- colSums(P[, c("win", "tie", "loss")])
  se <- sqrt(expected * (1 - expected / nrow(hockey)) / 200)
  expect_lt(max(abs(rowMeans(counts) - expected) / se), 4)
  one <- sims[[1]]
  expect_identical(sort(paste(one$item1, one$item2, one$home)),
                   sort(paste(hockey$visitor, hockey$opponent, hockey$at_home)[rep(seq_len(nrow(hockey)), 1)]))
  refit <- suppressMessages(bradley_terry(one, home = "home", ties = "davidson", count = "count"))
  expect_true(refit$converged)
})

test_that("the fit does not depend on the number of threads", {
  set.seed(5)
  K <- 6000
  i <- c(1:K, sample.int(K, 5 * K, TRUE))
  j <- c(c(2:K, 1), sample.int(K, 5 * K, TRUE))
  keep <- i != j
  games <- data.frame(item1 = i[keep], item2 = j[keep], outcome = sample(c(1, 0, 0.5), sum(keep), TRUE, c(0.5, 0.4, 0.1)),
                      at_home = sample(c(-1, 0, 1), sum(keep), TRUE))
  games$outcome[1:K] <- 1  # the ring keeps the graph strongly connected
  games <- rbind(games, transform(games[1:K, ], item1 = item2, item2 = item1))
  fits <- lapply(c(1L, 3L), function(threads)
    bradley_terry(games, home = "at_home", ties = "davidson", epsilon = 1e-10, threads = threads))
  expect_true(fits[[1]]$converged)
  expect_identical(fits[[1]][c("pi", "global", "global_vcov", "iterations", "cg_steps")],
                   fits[[2]][c("pi", "global", "global_vcov", "iterations", "cg_steps")])
  # beyond the dense limit the strengths' standard errors are estimated, within
  # their stated accuracy of the exact ones (solves for a few items)
  table <- summary(fits[[1]])
  expect_output(print(table), "Standard errors estimated")
  chosen <- c(1, 2500, 6000)
  exact <- sqrt(diag(vcov(fits[[1]], items = chosen)))
  se <- table$ranking$se[match(names(exact), table$ranking$item)]
  expect_lt(max(abs(se / exact - 1)), table$se$relative_error)
  expect_equal(Quorvane:::global_table(fits[[1]])$se, unname(sqrt(diag(fits[[1]]$global_vcov))))
  expect_true(all(is.finite(Quorvane:::global_table(fits[[1]])$se)))
})

# A ladder: items ranked by strength, each contest between items within five
# ranks of each other, at random venues, with Davidson's ties; ids unrelated to
# rank. Its comparison graph is long and thin, the hard case for the solver.
ladder_games <- function(K, games, seed) {
  set.seed(seed)
  theta <- sort(rnorm(K))
  r <- sample.int(K, games, TRUE)
  s <- r + sample(c(-5:-1, 1:5), games, TRUE)
  s <- ifelse(s < 1 | s > K, 2 * r - s, s)
  venue <- sample(c(-1, 0, 1), games, TRUE)
  s1 <- theta[r] + 0.3 * (venue == 1); s2 <- theta[s] + 0.3 * (venue == -1)
  D <- exp(s1) + exp(s2) + exp(-1 + (s1 + s2) / 2)
  u <- runif(games)
  outcome <- ifelse(u < exp(s1) / D, 1, ifelse(u < (exp(s1) + exp(s2)) / D, 0, 0.5))
  id <- sample.int(K)
  data.frame(item1 = id[r], item2 = id[s], venue = venue, outcome = outcome)
}

test_that("on a ladder the fit solves the likelihood equations, with the information's covariance", {
  games <- ladder_games(1500, 15000, 21)
  fit <- bradley_terry(games, home = "venue", ties = "davidson", epsilon = 1e-10)
  expect_true(fit$converged)
  expect_length(fit$dropped, 0)
  # Jacobi alone needs about 2 400 steps here; the multilevel preconditioner about 100
  expect_lt(fit$cg_steps, 400)
  # the model's probabilities at the fit, computed here from the coefficients
  cf <- coef(fit)
  a <- as.character(games$item1); b <- as.character(games$item2); h <- games$venue
  x <- (cf[a] - cf[b] + cf[["home"]] * h) / 2
  nu <- exp(cf[["tie"]])
  D <- exp(x) + exp(-x) + nu
  P1 <- exp(x) / D; P2 <- exp(-x) / D; Pt <- nu / D
  won <- games$outcome == 1; lost <- games$outcome == 0; tied <- games$outcome == 0.5
  items <- names(cf)[seq_len(length(cf) - 2)]
  score <- tapply(c(won + tied / 2 - P1 - Pt / 2, lost + tied / 2 - P2 - Pt / 2), factor(c(a, b), items), sum)
  expect_lt(max(abs(score)), 1e-7)
  expect_lt(abs(sum(h * (won + tied / 2 - P1 - Pt / 2))), 1e-7)
  expect_lt(abs(sum(tied - Pt)), 1e-7)
  # The information in (theta, log alpha, log nu): per contest the Hessian of
  # log D in (x, log nu), carried through x = (theta_a - theta_b + h log alpha) / 2.
  cxx <- P1 + P2 - (P1 - P2)^2; cxl <- -(P1 - P2) * Pt; cll <- Pt * (1 - Pt)
  K <- length(items)
  at <- cbind(match(a, items), match(b, items), K + 1, K + 2)
  g_x <- cbind(1 / 2, -1 / 2, h / 2, 0)  # x's gradient in (theta_a, theta_b, log alpha, log nu)
  g_l <- c(0, 0, 0, 1)
  pieces <- lapply(seq_len(16) - 1, function(k) {
    p <- k %/% 4 + 1; q <- k %% 4 + 1
    data.frame(i = at[, p], j = at[, q], x = cxx * g_x[, p] * g_x[, q] + cll * g_l[p] * g_l[q] +
                 cxl * (g_x[, p] * g_l[q] + g_l[p] * g_x[, q]))
  })
  entries <- do.call(rbind, pieces)
  info <- as.matrix(Matrix::sparseMatrix(i = entries$i, j = entries$j, x = entries$x, dims = c(K + 2, K + 2)))
  # theta_1 fixed at 0: only differences of theta are identified
  V <- solve(info[-1, -1])[K:(K + 1), K:(K + 1)]
  expect_equal(unname(fit$global_vcov), unname(V), tolerance = 1e-7)
})

test_that("counts of any size: one pair's contests counted 1e8 to 1e12 times, or every count scaled by 1e300 or 1e-300", {
  # four items on a ring with chords, at both venues, with ties; the contests of
  # the first row (10 of them) multiplied by `heavy`, or every count by `scale`
  i <- c(1, 2, 3, 4, 1, 2, 2, 3, 4, 1, 3, 4); j <- c(2, 3, 4, 1, 3, 4, 1, 2, 3, 4, 1, 2)
  venue <- rep(c(1L, -1L), each = 6)
  w1 <- c(5, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1); w2 <- c(3, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1)
  tied <- c(2, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1)
  fit <- function(heavy, scale, davidson) {
    f <- c(heavy, rep(1, 11)) * scale
    .Call(Quorvane:::Quorvane_contests, i - 1L, j - 1L, venue, matrix(1, 1, 1), w1 * f, w2 * f, tied * f, 4L,
          davidson, 0, FALSE, NULL, NA_real_, 200L, 1e-12, 1L, FALSE, NULL, NULL)
  }
  # each item's net wins w_i - l_i less their expectation n (P_i - P_j), row by row
  net_residual <- function(r, heavy) {
    f <- c(heavy, rep(1, 11))
    x <- (r$theta[i] - r$theta[j] + r$beta[1] * venue) / 2
    D <- exp(x) + exp(-x) + exp(r$log_tie)
    row <- (w1 - w2) * f - (w1 + w2 + tied) * f * (exp(x) - exp(-x)) / D
    drop(tapply(c(row, -row), c(i, j), sum))
  }
  for (davidson in c(FALSE, TRUE)) {
    unscaled <- fit(1, 1, davidson)
    expect_true(unscaled$converged)
    for (case in list(c(2e7, 1), c(1e11, 1), c(1, 1e200), c(1, 1e300), c(1, 1e-300))) {
      heavy <- case[1]; scale <- case[2]
      info <- sprintf("davidson = %s, heavy = %g, scale = %g", davidson, heavy, scale)
      r <- fit(heavy, scale, davidson)
      expect_true(r$converged, info = info)
      if (scale == 1) {
        # items 3 and 4 meet only contests counted once: their net wins are as expected
        expect_lt(max(abs(net_residual(r, heavy)[3:4])), 1e-9, label = info)
        # and the first row's pair, and so the venues and the ties, to the rounding of its counts
        expect_lt(max(abs(net_residual(r, heavy)[1:2])) / heavy, 1e-9, label = info)
      } else {
        expect_lt(max(abs(r$theta - unscaled$theta)), 1e-10, label = info)
        expect_equal(c(r$beta[1], r$log_tie), c(unscaled$beta[1], unscaled$log_tie), tolerance = 1e-10, info = info)
        expect_equal(r$loglik / scale, unscaled$loglik, tolerance = 1e-10, info = info)
        # the information grows with the counts, the covariance shrinks by the same factor
        expect_equal(r$global_covariance * scale, unscaled$global_covariance, tolerance = 1e-8, info = info)
      }
    }
  }
})
