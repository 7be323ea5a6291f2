# The hooks through which the methods of "bradley_terry" reach a model.
#
# Every fit is a list of class c(<model>, "bradley_terry"): "bt_pairs" for the
# strengths of a wins matrix (R/model_pairs.R), "bt_contests" for contests with
# a home advantage and/or Davidson's ties (R/model_contests.R). Each field a
# fit shares with the others (pi, theta, W, N, prior, method, iterations,
# converged, dropped, call) means the same in every model. The exported methods
# (print, summary, coef, vcov, confint, logLik, predict, simulate, ...) are
# written once, on "bradley_terry", and call the internal generics below for
# whatever depends on the model; a model is a class with a method for each of
# them (and, where a whole method differs, a method of its own, such as
# predict.bt_contests). A method never looks at a field to learn which model
# it has. The models' methods of these generics are registered in NAMESPACE
# (@exportS3Method), so that they dispatch from any caller, lapply() included;
# the generics themselves are not exported.
#
# The coefficients of a fit are the centred log-strengths of its items, then
# the model's further coefficients, global_coef(); positions among coef() are
# the positions the covariance hooks take and give.

# The log-strengths theta of the items, named by item, not centred (-Inf for
# an item of strength 0). Fits keep them in `theta`; fits made before they
# were stored carry only pi.
log_strengths <- function(object) UseMethod("log_strengths")

#' @exportS3Method log_strengths bradley_terry
log_strengths.bradley_terry <- function(object) if (is.null(object$theta)) log(object$pi) else object$theta

# The coefficients after the log-strengths, named (numeric(0) when there are
# none): log alpha ("home") and log nu ("tie") of the contests model.
global_coef <- function(object) UseMethod("global_coef")

# The covariance of global_coef(), named as it: exact, at any number of items;
# NA for a coefficient at a boundary of its range.
global_vcov <- function(object) UseMethod("global_vcov")

# The log-likelihood at the estimates, a number (maximum likelihood or not).
log_likelihood <- function(object) UseMethod("log_likelihood")

# The number of free parameters, logLik()'s df: coefficients at a boundary are
# not counted, and the strengths count one less than the items.
model_df <- function(object) UseMethod("model_df")

# The saturated model of deviance(), df.residual() and anova(): a list of its
# log-likelihood `logLik` and its number of free outcome probabilities `free`.
saturated_model <- function(object) UseMethod("saturated_model")

# How the likelihood reads a tie: "half" (half a win to each side) or
# "davidson" (an outcome of its own). Fits are nested only when they agree.
tie_treatment <- function(object) UseMethod("tie_treatment")

# The ties of each pair of items, a symmetric sparse K x K matrix; asked of
# fits whose tie_treatment() is "davidson" only.
tie_totals <- function(object) UseMethod("tie_totals")

# The standard errors of the centred log-strengths, in the order of the items,
# with attribute "accuracy": list(method ("exact", "estimate", or why none was
# computed: "not computed", "not identified"), relative_error, probes,
# deflation, unreliable). NA where there is none.
item_standard_errors <- function(object, ...) UseMethod("item_standard_errors")

# The exact covariance of the centred log-strengths of chosen items
# (positions), named by item, at any number of items.
item_covariance <- function(object, items) UseMethod("item_covariance")

# Columns of the exact covariance of the centred log-strengths: all K items'
# covariances with the chosen items (positions), K x length(items).
item_covariance_columns <- function(object, items) UseMethod("item_covariance_columns")

# The covariance matrix of all of coef() with the strengths centred, named as
# coef(); stops when it cannot be formed.
covariance_matrix <- function(object) UseMethod("covariance_matrix")

# The expected wins of every compared pair, a K x K "dgCMatrix" named by item
# (a tie counting half to each side): fitted().
expected_wins <- function(object) UseMethod("expected_wins")

# The residuals of residuals() of that `type` ("deviance", "pearson",
# "response"), one a compared pair, or a stop when the model has none.
pair_residuals <- function(object, type) UseMethod("pair_residuals")

# The K x K matrix of the probabilities that each item beats each other
# (predict(type = "matrix")), named by item.
win_probability_matrix <- function(object) UseMethod("win_probability_matrix")

# The probabilities of the outcomes of the contests of `newdata` (the
# observed ones when it is NULL, where the model has them), for predict():
# P(the first item wins) a contest, or a matrix of a column per outcome.
# Further arguments of predict() come in `...`.
outcome_probabilities <- function(object, newdata, ...) UseMethod("outcome_probabilities")

# predict()'s "link" and standard errors: the log-odds of the first item's win
# (type "link") or its probability (type "prob"), as a list(fit, se.fit) when
# `se.fit`, else the vector.
link_predictions <- function(object, newdata, type, se.fit) UseMethod("link_predictions")

# `nsim` (checked) new data sets drawn from the fit, under simulate()'s seed
# convention (see with_simulation_seed()).
simulate_outcomes <- function(object, nsim, seed) UseMethod("simulate_outcomes")

# What the fit's header says of how it was estimated, e.g. " (maximum likelihood)".
estimation_label <- function(object) UseMethod("estimation_label")

#' @exportS3Method estimation_label bradley_terry
estimation_label.bradley_terry <- function(object)
  if (object$prior[["a"]] != 1 || object$prior[["b"]] != 0)
    sprintf(" with a Gamma(%g, %g) prior", object$prior[["a"]], object$prior[["b"]]) else " (maximum likelihood)"

# The terms of the model beyond the strengths, for the printed label: e.g.
# "a home advantage", "Davidson's ties".
model_terms <- function(object) UseMethod("model_terms")

# What the native bootstrap reads of a fit: list(data, start, by_row), the
# model's data and settings by name (W, a, b, ... for the plain model; the
# arguments of Quorvane_contests for contests), the warm start (the
# log-strengths, or the contests fit's solution) and whether a row of
# contests is one unit (a weighted contest).
bootstrap_input <- function(object, epsilon, maxit) UseMethod("bootstrap_input")

# Whether two fits are fits of the same data (anova() compares only those).
same_data <- function(object, other) UseMethod("same_data")

#' @exportS3Method same_data bradley_terry
same_data.bradley_terry <- function(object, other)
  !inherits(other, "bt_rankings") && identical(names(other$pi), names(object$pi)) && nobs(other) == nobs(object) &&
    isTRUE(all.equal(other$W, object$W, check.attributes = FALSE))

# The model's name in headers and titles: "Bradley-Terry", "Plackett-Luce".
model_name <- function(object) UseMethod("model_name")

#' @exportS3Method model_name bradley_terry
model_name.bradley_terry <- function(object) "Bradley-Terry"
