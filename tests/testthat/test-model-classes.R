# Each model is a class under "bradley_terry", and the generic methods reach it
# through the internal hooks only.

hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
season <- function(...) bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result", ...)

test_that("every fit has the class of its model, and the summary of a fit of contests its own", {
  games <- data.frame(winner = c("a", "b", "c", "a", "c", "b"), loser = c("b", "c", "a", "c", "b", "a"),
                      venue = c(1, -1, 0, 1, -1, 1))
  pairs <- c("bt_pairs", "bradley_terry")
  contests <- c("bt_contests", "bradley_terry")
  cases <- list(
    list(quote(bradley_terry(icehockey_wins())), pairs),
    list(quote(bradley_terry(icehockey_wins(), method = "em")), pairs),
    list(quote(bradley_terry(icehockey_wins(), method = "ilsr")), pairs),
    list(quote(bradley_terry(icehockey_wins(), a = 2, b = 1)), pairs),
    list(quote(bradley_terry(games)), pairs),
    list(quote(bradley_terry(games, home = "venue")), contests),
    list(quote(season(ties = "davidson")), contests),
    list(quote(season(home = "at_home", ties = "davidson")), contests))
  for (case in cases) {
    fit <- eval(case[[1]])
    info <- paste(deparse(case[[1]]), collapse = " ")
    expect_identical(class(fit), case[[2]], info = info)
    expect_identical(class(summary(fit)),
                     c(if (identical(case[[2]], contests)) "summary_home_ties", "summary.bradley_terry"), info = info)
  }
})

test_that("the class, not the fields a fit carries, decides its model", {
  fit <- bradley_terry(icehockey_wins())
  # the fields of a fit of contests, on a fit of pairs
  both <- season(home = "at_home", ties = "davidson")
  dressed <- fit
  for (field in c("global", "global_vcov", "estimated", "boundary", "ties", "home", "contests"))
    dressed[[field]] <- both[[field]]
  newdata <- data.frame(item1 = c("Yale", "Denver"), item2 = c("Denver", "Boston College"))
  expect_identical(coef(dressed), coef(fit))
  expect_identical(logLik(dressed), logLik(fit))
  expect_identical(deviance(dressed), deviance(fit))
  expect_identical(vcov(dressed, items = 1:3), vcov(fit, items = 1:3))
  expect_identical(predict(dressed, newdata, se.fit = TRUE), predict(fit, newdata, se.fit = TRUE))
  expect_identical(residuals(dressed), residuals(fit))
})

# A model of a class of its own, from the hooks alone: the strengths of a fit
# on a scale of their own, u = theta / s, with P(i beats j) = plogis(s (u_i - u_j))
# and log s a coefficient after them, fixed rather than estimated (as one at a
# boundary), so not counted in df. Its probabilities are those of the fit; it
# keeps no `theta` or `pi`, so a generic method that read them would fail.
scaled_model <- function(fit, s) {
  structure(list(W = fit$W, N = fit$N, u = fit$theta / s, scale = c(log_scale = log(s))),
            class = c("bt_scaled", "bradley_terry"))
}
scaled_methods <- list(
  log_strengths = function(object) object$u,
  global_coef = function(object) object$scale,
  log_likelihood = function(object) {
    Wt <- as(object$W, "TsparseMatrix")
    d <- exp(object$scale[[1]]) * (object$u[Wt@i + 1] - object$u[Wt@j + 1])
    sum(Wt@x * stats::plogis(d, log.p = TRUE))
  },
  model_df = function(object) length(object$u) - 1L,
  outcome_probabilities = function(object, newdata, ...) {
    pairs <- Quorvane:::newdata_pairs(object, newdata)
    unname(stats::plogis(exp(object$scale[[1]]) * (object$u[pairs$i] - object$u[pairs$j])))
  })

# Registers the methods of `class` for the package's hooks while `code` runs.
with_hook_methods <- function(class, methods, code) {
  ns <- asNamespace("Quorvane")
  table <- get(".__S3MethodsTable__.", envir = ns)
  for (hook in names(methods)) registerS3method(hook, class, methods[[hook]], envir = ns)
  on.exit(rm(list = paste(names(methods), class, sep = "."), envir = table))
  code
}

test_that("a model class with only the hooks gets coef, logLik and predict from the generic methods", {
  fit <- bradley_terry(icehockey_wins())
  s <- 2.5
  model <- scaled_model(fit, s)
  newdata <- data.frame(item1 = c("Yale", "Denver", "Alaska"), item2 = c("Denver", "Boston College", "Yale"))
  with_hook_methods("bt_scaled", scaled_methods, {
    expect_equal(coef(model), c(coef(fit) / s, log_scale = log(s)), tolerance = 1e-12)
    ll <- logLik(model)
    expect_s3_class(ll, "logLik")
    expect_equal(as.numeric(ll), as.numeric(logLik(fit)), tolerance = 1e-10)
    # the fit's free parameters and contests, though coef() has one more
    expect_identical(attr(ll, "df"), attr(logLik(fit), "df"))
    expect_identical(attr(ll, "nobs"), nobs(fit))
    expect_equal(BIC(model), BIC(fit), tolerance = 1e-10)
    expect_equal(predict(model, newdata), predict(fit, newdata), tolerance = 1e-12)
    expect_equal(predict(model), predict(fit), tolerance = 1e-12)
    expect_error(predict(model, data.frame(item1 = "Yale", item2 = "Nowhere")),
                 "'newdata' names items not in the fit in rows 1")
    # the log-odds is no difference of these strengths: without a hook for it, no answer
    expect_error(predict(model, newdata, type = "link"), "link_predictions")
  })
  # the methods are gone with the block
  for (hook in names(scaled_methods))
    expect_null(getS3method(hook, "bt_scaled", optional = TRUE, envir = asNamespace("Quorvane")), info = hook)
})
