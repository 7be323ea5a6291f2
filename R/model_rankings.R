# The Plackett-Luce model of rankings, class "bt_rankings": one strength pi_i
# an item, and a ranking's items chosen best first, each from those not yet
# chosen with probability proportional to its strength. A fit shares the
# fields of every "bradley_terry" fit (pi, theta, prior, method, iterations,
# converged, dropped, call) and keeps its rankings, their weights and the
# native model's arguments (`native`), from which the standard errors are
# computed at the solution.

#' Plackett-Luce fits of rankings
#'
#' Fits the Plackett-Luce model, the Bradley-Terry model's extension to
#' rankings of any number of items: a ranking
#' \eqn{i_1 > i_2 > \dots > i_k}{i_1 > i_2 > ... > i_k} of a set of
#' items has probability
#' \deqn{\prod_{s=1}^{k} \frac{\pi_{i_s}}{\sum_{t \ge s} \pi_{i_t} + \sum_{u \in U} \pi_u},}{prod_s pi_{i_s} / (sum_{t >= s} pi_{i_t} + sum_{u in U} pi_u),}
#' U the items offered but not ranked: each item is chosen, best first, from
#' those not yet chosen with probability proportional to its strength. A
#' choice of one item from a set (the multinomial logit) is a ranking of one
#' item with the rest unranked, a top \eqn{k} of a larger field has the rest
#' unranked, and rankings of two items are the pairs of
#' \code{\link{bradley_terry}}, whose fit they give exactly.
#'
#' The fit is Newton's method with conjugate gradients, as for pairs: every
#' pass costs time proportional to the total length of the rankings (suffix
#' sums over each ranking give the gradient and the Hessian's products, with
#' no work for every two items of a ranking), on \code{threads} threads, with
#' results that do not depend on their number. Maximum-likelihood strengths
#' exist when the graph of "ranked above" is strongly connected: every item
#' was ranked above, directly or through others, every item ranked above it.
#' Otherwise the fit stops and says so: fit the largest strongly connected
#' component (\code{component = "largest"}, the rankings restricted to its
#' items, which the model allows: the order of a subset of the items of a
#' Plackett-Luce ranking is a Plackett-Luce ranking) or add a prior.
#'
#' Standard errors (\code{summary()}, \code{vcov()}, \code{confint()}) come
#' from the Fisher information, which couples every two items of a choice
#' set: it is formed once, at the estimate, with one entry for every two
#' items that met in a ranking, and then solved as for pairs (exactly up to
#' 2 000 items, beyond that estimated to the accuracy of
#' \code{getOption("Quorvane.se_accuracy")}; see
#' \code{\link{vcov.bradley_terry}}). Breaking rankings into pairs and fitting
#' Bradley-Terry gives other estimates and standard errors that are too small.
#'
#' @param x rankings: a \code{"rankings"} object or anything
#'   \code{\link{rankings}} reads (a list of orderings, a long data frame or a
#'   matrix of positions).
#' @param weights one non-negative weight a ranking (\code{NULL}: all 1): a
#'   ranking of weight w counts as w rankings.
#' @param a,b a Gamma(a, b) prior on every strength, as in
#'   \code{\link{bradley_terry}} (\code{a} > 1 with \code{b} > 0); the default is
#'   maximum likelihood.
#' @param ridge a Gaussian prior, \code{ridge / 2} times the sum of the squared
#'   log-strengths: every strength then exists, whatever the rankings.
#' @param component \code{"all"} or \code{"largest"}, as in
#'   \code{\link{bradley_terry}}.
#' @param maxit,epsilon the largest number of Newton iterations, and the
#'   change test: every item's expected number of choices won within a
#'   relative \code{epsilon} of its observed number.
#' @param threads the number of threads, for reading \code{x} as for the fit (\code{NULL}: the package's default).
#' @param trace whether to print the progress of the fit.
#' @param ... arguments of \code{\link{rankings}} when \code{x} is not yet a
#'   \code{"rankings"} object (\code{unranked}, \code{items}, the columns of a
#'   data frame).
#' @return A fit of class \code{c("bt_rankings", "bradley_terry")}: the
#'   methods of \code{\link{bradley_terry}} fits apply (\code{coef},
#'   \code{vcov}, \code{confint}, \code{summary}, \code{logLik}, \code{AIC},
#'   \code{anova}, \code{tidy}, \code{glance}, \code{plot},
#'   \code{\link{bootstrap}}), with \code{\link[=predict.bt_rankings]{predict}},
#'   \code{simulate}, \code{fitted} and \code{residuals} of their own. Its
#'   elements include \code{pi} (the strengths, mean 1), \code{theta}
#'   (log-strengths), \code{rankings}, \code{weights}, \code{iterations},
#'   \code{converged} and \code{dropped} (items outside the largest component).
#' @references Plackett, R. L. (1975) The analysis of permutations.
#'   \emph{Applied Statistics} 24, 193--202. Hunter, D. R. (2004) MM
#'   algorithms for generalized Bradley-Terry models. \emph{The Annals of
#'   Statistics} 32, 384--406.
#' @examples
#' races <- list(c("ann", "bob", "cy", "dee"), c("bob", "ann", "dee"), c("cy", "ann"),
#'               c("dee", "bob", "cy"), c("ann", "cy", "bob"), c("bob", "dee", "ann", "cy"))
#' fit <- plackett_luce(races)
#' summary(fit)
#' # the chance of each finishing order, and of each runner winning a race of three
#' predict(fit, list(c("ann", "bob", "cy"), c("dee", "cy")))
#' predict(fit, list(c("ann", "bob", "cy")), type = "first")
#' # choices: one item chosen from those offered
#' choices <- plackett_luce(list("a", "b", "a", "c"),
#'                          unranked = list(c("b", "c"), c("a", "c"), "b", c("a", "b")))
#' coef(choices)
#' @export
plackett_luce <- function(x, weights = NULL, a = 1, b = 0, ridge = 0, component = c("all", "largest"),
                          maxit = 10000L, epsilon = 1e-8, threads = getOption("Quorvane.threads"), trace = FALSE,
                          ...) {
  call <- match.call()
  component <- match.arg(component)
  check_number(a, "a", lower = 0, strict = TRUE)
  check_number(b, "b", lower = 0)
  check_number(ridge, "ridge", lower = 0)
  check_number(epsilon, "epsilon", lower = 0)
  check_number(maxit, "maxit", lower = 1)
  if (maxit != round(maxit) || maxit > .Machine$integer.max)
    stop(sprintf("'maxit' must be a whole number of at most %d", .Machine$integer.max), call. = FALSE)
  if (b == 0 && a != 1) stop("'a' must be 1 when 'b' is 0: without a rate the strengths have no mode; give 'b' > 0",
                             call. = FALSE)
  if (b > 0 && a <= 1)
    stop("'a' must be greater than 1 when 'b' > 0: an item never ranked above another would have strength 0",
         call. = FALSE)
  if (ridge > 0 && b > 0) stop("give a Gamma prior ('a', 'b') or a 'ridge', not both", call. = FALSE)
  if (!is.logical(trace) || length(trace) != 1 || is.na(trace)) stop("'trace' must be TRUE or FALSE", call. = FALSE)
  threads <- thread_count(threads)
  given <- if (inherits(x, "rankings")) NULL else if (is.data.frame(x)) NA else NROW(x)
  if (!inherits(x, "rankings")) x <- with_threads(threads, rankings(x, ...)) else check_no_dots(...)
  weights <- ranking_weights(weights, x, given)
  if (length(x$items) < 2) stop("the rankings hold fewer than two items: a fit needs at least two", call. = FALSE)

  dropped <- character(0)
  if (component == "largest") {
    comp <- ranking_components(x, weights, threads)
    sizes <- attr(comp, "sizes")
    if (length(sizes) > 1) {
      keep <- comp == which.max(sizes)
      dropped <- x$items[!keep]
      restricted <- restrict_rankings(x, keep)
      weights <- weights[restricted$origin_in]
      x <- restricted$rankings
    }
  }
  if (!ranking_count(x)) stop("no ranking holds a comparison", call. = FALSE)
  native <- list(item = x$item, size = x$size, ranked = x$ranked, weight = as.double(weights),
                 K = length(x$items), a = as.double(a), b = as.double(b), ridge = as.double(ridge),
                 epsilon = as.double(epsilon))
  raw <- tryCatch(call_rankings(native, maxit, threads, trace),
                  error = function(e) {
                    if (grepl("not strongly connected", conditionMessage(e), fixed = TRUE))
                      rankings_not_connected(attr(ranking_components(x, weights, threads), "sizes"))
                    stop(e)
                  })
  theta <- drop(raw$theta)
  theta <- theta - log_mean_exp(theta)
  names(theta) <- x$items
  if (!raw$converged) warning(not_converged_message("newton", raw$iters, maxit), call. = FALSE)
  fit <- structure(list(pi = exp(theta), theta = theta, iterations = raw$iters, converged = raw$converged,
                        rankings = x, weights = weights, method = "newton", prior = c(a = a, b = b), ridge = ridge,
                        dropped = dropped, objective = raw$objective, cg_steps = raw$cg_steps,
                        solution = drop(raw$theta), native = native, call = call, trace = trace, cache = new_cache()),
                   class = c("bt_rankings", "bradley_terry"))
  remember(fit, "log-likelihood", raw$loglik)  # the fit's own, at its solution
  fit
}

# `expr` evaluated with the option "Quorvane.threads" at `threads` (as
# thread_count() gives them: 0, the default, leaves the option alone), so that
# reading a fit's data runs on the threads the fit was given.
with_threads <- function(threads, expr) {
  if (threads >= 1) {
    old <- options(Quorvane.threads = threads)
    on.exit(options(old))
  }
  expr
}

# The native fit of the rankings `native` holds: from its own start, or from
# `start`; with `information`, a request answered at the solution.
call_rankings <- function(native, maxit, threads, trace = FALSE, start = NULL, information = NULL)
  with(native, .Call(Quorvane_rankings, item, size, ranked, weight, K, a, b, ridge, as.integer(maxit), epsilon,
                     threads, trace, start, information))

# The information of a rankings fit at its solution (no Newton step taken).
ranking_information <- function(object, information)
  call_rankings(object$native, 0L, se_threads(), FALSE, object$solution, information)$information

# Weights of the rankings: one a ranking of `x`, or one a ranking as given
# (`given` of them) when rankings() left some out.
ranking_weights <- function(weights, x, given) {
  n <- ranking_count(x)
  if (is.null(weights)) return(rep(1, n))
  if (!is.numeric(weights) || anyNA(weights) || any(!is.finite(weights)) || any(weights < 0))
    stop("'weights' must be finite non-negative numbers, one a ranking", call. = FALSE)
  if (length(weights) == n) return(as.double(weights))
  if (!is.null(given) && !is.na(given) && length(weights) == given) return(as.double(weights[x$origin]))
  stop(sprintf("'weights' must have one value a ranking (%d), not %d", n, length(weights)), call. = FALSE)
}

rankings_not_connected <- function(sizes)
  no_strengths(sizes, "the graph of \"ranked above\"",
               "were never ranked above, directly or through others, items ranked above them",
               "a prior ('ridge' > 0, or 'a' > 1 and 'b' > 0)")

# The strong components of the "ranked above" relation (rankings of weight 0
# left out), numbered as components_of() numbers them, sizes in "sizes".
ranking_components <- function(x, weights, threads) {
  comp <- as.integer(.Call(Quorvane_ranking_components, x$item, x$size, x$ranked, as.double(weights),
                           length(x$items), threads))
  names(comp) <- x$items
  attr(comp, "sizes") <- tabulate(comp, if (length(comp)) max(comp) else 0L)
  comp
}

# The rankings restricted to the items `keep` (logical, one an item): each
# keeps its items' order, ranked and unranked; rankings left without a
# comparison go. `origin_in` gives the kept rankings' places before.
restrict_rankings <- function(x, keep) {
  r <- rep.int(seq_along(x$size), x$size)
  place <- sequence(x$size)
  stays <- keep[x$item]
  size <- tabulate(r[stays], length(x$size))
  ranked <- tabulate(r[stays & place <= x$ranked[r]], length(x$size))
  live <- size >= 2 & ranked > 0
  code <- cumsum(keep)
  out <- list(item = as.integer(code[x$item[stays & live[r]]]), size = size[live], ranked = ranked[live],
              items = x$items[keep], id = x$id[live], origin = x$origin[live])
  list(rankings = structure(out, class = "rankings"), origin_in = which(live))
}

# Hooks ------------------------------------------------------------------------

#' @exportS3Method global_coef bt_rankings
global_coef.bt_rankings <- function(object) numeric(0)

#' @exportS3Method global_vcov bt_rankings
global_vcov.bt_rankings <- function(object) matrix(numeric(0), 0, 0)

#' @exportS3Method log_likelihood bt_rankings
log_likelihood.bt_rankings <- function(object) {
  x <- object$rankings
  sum(object$weights * drop(.Call(Quorvane_ranking_loglik, x$item, x$size, x$ranked, length(object$pi),
                                  unname(log_strengths(object)), se_threads())))
}

#' @exportS3Method model_df bt_rankings
model_df.bt_rankings <- function(object) length(object$pi) - 1L

# Rankings are not grouped: the saturated model gives each observed ranking
# probability 1, and each choice is one observation.
#' @exportS3Method saturated_model bt_rankings
saturated_model.bt_rankings <- function(object)
  list(logLik = 0, free = sum(pmin(object$rankings$ranked, object$rankings$size - 1L)))

#' @exportS3Method model_name bt_rankings
model_name.bt_rankings <- function(object) "Plackett-Luce"

#' @exportS3Method tie_treatment bt_rankings
tie_treatment.bt_rankings <- function(object) "none"

#' @exportS3Method same_data bt_rankings
same_data.bt_rankings <- function(object, other)
  inherits(other, "bt_rankings") && identical(object$rankings[c("item", "size", "ranked", "items")],
                                              other$rankings[c("item", "size", "ranked", "items")]) &&
    isTRUE(all.equal(object$weights, other$weights))

#' @exportS3Method estimation_label bt_rankings
estimation_label.bt_rankings <- function(object)
  if (object$ridge > 0) sprintf(" with a ridge of %g", object$ridge) else NextMethod()

#' @exportS3Method item_covariance_columns bt_rankings
item_covariance_columns.bt_rankings <- function(object, items) {
  V <- ranking_information(object, list(kind = "columns", items = as.integer(items), tolerance = 1e-12))$covariance
  dimnames(V) <- list(names(object$pi), names(object$pi)[items])
  V
}

#' @exportS3Method item_covariance bt_rankings
item_covariance.bt_rankings <- function(object, items) {
  V <- item_covariance_columns(object, items)[items, , drop = FALSE]
  (V + t(V)) / 2
}

#' @exportS3Method covariance_matrix bt_rankings
covariance_matrix.bt_rankings <- function(object) {
  K <- length(object$pi)
  check_dense_size(K, "vcov()")
  cached(object, "covariance", function() item_covariance(object, seq_len(K)))
}

# Exact for at most max_items_dense items, else estimated as for pairs.
#' @exportS3Method item_standard_errors bt_rankings
item_standard_errors.bt_rankings <- function(object, relative_error = getOption("Quorvane.se_accuracy", 0.05), ...) {
  K <- length(object$pi)
  if (K <= max_items_dense) {
    se <- sqrt(pmax(diag(covariance_matrix(object)), 0))
    return(structure(unname(se), accuracy = list(method = "exact", relative_error = 0, probes = 0L, deflation = 0L,
                                                 unreliable = 0L)))
  }
  check_number(relative_error, "Quorvane.se_accuracy", lower = 0, strict = TRUE)
  est <- ranking_information(object, list(kind = "variances", relative_error = as.double(relative_error),
                                          min_probes = 16L, max_probes = 4096L, seed = 1, tolerance = 1e-4))
  estimated_standard_errors(lapply(est, drop), rep(TRUE, K), relative_error)
}

#' @exportS3Method win_probability_matrix bt_rankings
win_probability_matrix.bt_rankings <- function(object) strength_probability_matrix(object)

# Pairs: P(the first item is ranked above the second), given both are offered.
#' @exportS3Method outcome_probabilities bt_rankings
outcome_probabilities.bt_rankings <- function(object, newdata, ...) {
  if (is.null(newdata)) return(ranking_probabilities(object, object$rankings))
  pairs <- newdata_pairs(object, newdata)
  unname(stats::plogis(object$theta[pairs$i] - object$theta[pairs$j]))
}

#' @exportS3Method link_predictions bt_rankings
link_predictions.bt_rankings <- function(object, newdata, type, se.fit) {
  if (is.null(newdata))
    stop("'type = \"link\"' and 'se.fit' are for pairs of items: give them in 'newdata' (columns item1, item2)",
         call. = FALSE)
  pairs <- newdata_pairs(object, newdata)
  d <- unname(object$theta[pairs$i] - object$theta[pairs$j])
  fit <- if (type == "link") d else stats::plogis(d)
  if (!se.fit) return(fit)
  variance <- drop(ranking_information(object, list(kind = "contrasts", first = as.integer(pairs$i),
                                                    second = as.integer(pairs$j), X = matrix(0, 0, 0),
                                                    tolerance = 1e-5))$variance)
  se_link <- sqrt(pmax(variance, 0))
  list(fit = fit, se.fit = if (type == "link") se_link else stats::plogis(d) * stats::plogis(-d) * se_link)
}

# The probability of each ranking of `x` (a "rankings" object of the fit's items).
ranking_probabilities <- function(object, x) {
  codes <- match(x$items, names(object$pi))
  if (anyNA(codes))
    stop(sprintf("'newdata' names items not in the fit: %s", rows_text(x$items[is.na(codes)])), call. = FALSE)
  exp(drop(.Call(Quorvane_ranking_loglik, codes[x$item], x$size, x$ranked, length(object$pi),
                 unname(object$theta), se_threads())))
}

# Each ranking of `x`: the chance of each of its items to be chosen first.
first_choice_probabilities <- function(object, x) {
  codes <- match(x$items, names(object$pi))
  if (anyNA(codes))
    stop(sprintf("'newdata' names items not in the fit: %s", rows_text(x$items[is.na(codes)])), call. = FALSE)
  r <- rep.int(seq_along(x$size), x$size)
  theta <- object$theta[codes[x$item]]
  top <- stats::ave(theta, r, FUN = max)
  share <- exp(theta - top)
  data.frame(ranking = x$id[r], item = x$items[x$item], probability = unname(share / stats::ave(share, r, FUN = sum)),
             stringsAsFactors = FALSE)
}

# Rankings as newdata: a "rankings" object, or what rankings() reads, on the fit's items.
new_rankings <- function(object, newdata) {
  if (inherits(newdata, "rankings")) return(newdata)
  if (is.data.frame(newdata) && !"position" %in% names(newdata))
    stop("'newdata' of rankings needs columns ranking, item and position (pairs: use type = \"prob\")", call. = FALSE)
  rankings(newdata, items = if (is.matrix(newdata)) NULL else names(object$pi))
}

#' Predictions from a Plackett-Luce fit
#'
#' @param object a fit from \code{\link{plackett_luce}}.
#' @param newdata rankings (anything \code{\link{rankings}} reads) for types
#'   \code{"ranking"} and \code{"first"}, their items among the fit's; pairs
#'   of items (a data frame with columns \code{item1} and \code{item2}) for
#'   types \code{"prob"} and \code{"link"}. Without it, the observed rankings.
#' @param type \code{"ranking"}: the probability of each ranking;
#'   \code{"first"}: the probability of each item of each ranking to be
#'   chosen first from its items (a data frame of ranking, item, probability);
#'   \code{"prob"}: the probability that the first item of a pair is ranked
#'   above the second; \code{"link"}: its log-odds; \code{"matrix"}: those of
#'   every two items.
#' @param se.fit for \code{"prob"} and \code{"link"}: standard errors too, by
#'   the delta method.
#' @param ... unused.
#' @return A numeric vector, a data frame (\code{"first"}), a list with
#'   \code{fit} and \code{se.fit}, or a sparse matrix (\code{"matrix"}).
#' @examples
#' fit <- plackett_luce(list(c("a", "b", "c"), c("b", "a"), c("c", "b", "a"), c("a", "c")))
#' predict(fit)
#' predict(fit, list(c("c", "b", "a")))
#' predict(fit, list(c("a", "b", "c")), type = "first")
#' predict(fit, data.frame(item1 = "a", item2 = "c"), type = "link", se.fit = TRUE)
#' @export
predict.bt_rankings <- function(object, newdata = NULL, type = c("ranking", "first", "prob", "link", "matrix"),
                                se.fit = FALSE, ...) {
  type <- match.arg(type)
  if (type %in% c("ranking", "first")) {
    if (se.fit) stop("'se.fit' is available for types \"prob\" and \"link\" (pairs)", call. = FALSE)
    x <- if (is.null(newdata)) object$rankings else new_rankings(object, newdata)
    return(if (type == "ranking") ranking_probabilities(object, x) else first_choice_probabilities(object, x))
  }
  if (type == "prob" && is.null(newdata))
    stop("'type = \"prob\"' predicts pairs: give them in 'newdata' (columns item1, item2)", call. = FALSE)
  NextMethod()
}

#' @rdname predict.bt_rankings
#' @export
fitted.bt_rankings <- function(object, ...) ranking_probabilities(object, object$rankings)

#' @rdname predict.bt_rankings
#' @details \code{fitted()} gives the probability of each observed ranking;
#'   \code{residuals()} the deviance residual of each, the root of its
#'   contribution \eqn{-2 w \log p}{-2 w log p} to the deviance (rankings are
#'   not grouped, so the saturated model gives each its probability 1).
#' @export
residuals.bt_rankings <- function(object, type = "deviance", ...) {
  if (!identical(type, "deviance"))
    stop("rankings have deviance residuals only: 'type = \"deviance\"'", call. = FALSE)
  sqrt(pmax(-2 * object$weights * log(fitted(object)), 0))
}

#' @exportS3Method nobs bt_rankings
nobs.bt_rankings <- function(object, ...) sum(object$weights > 0)

# New rankings of the observed sets: each ranking's items drawn in order by
# the fit's strengths (Gumbel's trick), as many ranked as were ranked.
#' @exportS3Method simulate_outcomes bt_rankings
simulate_outcomes.bt_rankings <- function(object, nsim, seed) {
  x <- object$rankings
  codes <- match(x$items, names(object$pi))
  r <- rep.int(seq_along(x$size), x$size)
  theta <- object$theta[codes[x$item]]
  with_simulation_seed(seed, function() lapply(seq_len(nsim), function(s) {
    key <- theta - log(stats::rexp(length(theta)))  # theta + standard Gumbel noise
    order <- order(r, -key, method = "radix")
    out <- x
    out$item <- x$item[order]
    out
  }))
}

#' @exportS3Method bootstrap_input bt_rankings
bootstrap_input.bt_rankings <- function(object, epsilon, maxit) {
  data <- object$native
  data$epsilon <- as.double(epsilon)
  data$maxit <- as.integer(maxit)
  list(data = data[c("item", "size", "ranked", "weight", "K", "a", "b", "ridge", "maxit", "epsilon")],
       start = object$solution, by_row = FALSE, unit = "rankings")
}

# Printing ---------------------------------------------------------------------

#' @exportS3Method as.data.frame bt_rankings
as.data.frame.bt_rankings <- function(x, row.names = NULL, optional = FALSE, ...) {
  rk <- x$rankings
  K <- length(x$pi)
  r <- rep.int(seq_along(rk$size), rk$size)
  place <- sequence(rk$size)
  chosen <- place <= pmin(rk$ranked, rk$size - 1L)[r]
  table <- list(item = names(x$pi), strength = unname(x$pi), log_strength = unname(coef(x)),
                chosen = as.vector(rowsum(x$weights[r][chosen], factor(rk$item[chosen], seq_len(K)), reorder = TRUE)),
                rankings = tabulate(rk$item, K))
  table$chosen[is.na(table$chosen)] <- 0
  ranked_table(table, strength_standard_errors(x))
}

#' @exportS3Method print bt_rankings
print.bt_rankings <- function(x, n = 10, ...) {
  rk <- x$rankings
  cat(sprintf("Plackett-Luce fit by %s%s\n", method_label(x$method), estimation_label(x)))
  cat(sprintf("%d items, %d rankings (%g choices); %s after %d iterations\n", length(x$pi), ranking_count(rk),
              sum(pmin(rk$ranked, rk$size - 1L)), if (x$converged) "converged" else "NOT converged", x$iterations))
  print_dropped(x$dropped)
  top_items <- utils::head(sort(coef(x), decreasing = TRUE), n)
  cat(sprintf("Top %d by log-strength (centred):\n", length(top_items)))
  print(round(top_items, 4))
  invisible(x)
}

#' @exportS3Method summary bt_rankings
summary.bt_rankings <- function(object, ...) {
  out <- NextMethod()
  out$rankings <- ranking_count(object$rankings)
  class(out) <- c("summary_bt_rankings", class(out))
  out
}

#' @exportS3Method print summary_bt_rankings
print.summary_bt_rankings <- function(x, n = 20, ...) {
  cat(sprintf("Plackett-Luce fit of %d rankings by %s, %s after %d iterations\n", x$rankings, method_label(x$method),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  cat(sprintf("log-likelihood %.3f on %d df, AIC %.3f\n", x$logLik, attr(x$logLik, "df"), x$AIC))
  print_dropped(x$dropped)
  if (identical(x$se$method, "estimate"))
    cat(sprintf("Standard errors estimated (%d probes), each within %.2g%% with 95%% confidence\n", x$se$probes,
                100 * x$se$relative_error))
  print(utils::head(x$ranking, n), row.names = FALSE, digits = 4)
  if (nrow(x$ranking) > n) cat(sprintf("... %d more items\n", nrow(x$ranking) - n))
  invisible(x)
}
