# Standard errors, covariances and confidence intervals of the coefficients,
# from the model's covariance hooks (item_standard_errors(), item_covariance(),
# covariance_matrix(), global_vcov(); see R/model_hooks.R), and the helpers the
# models share to compute them.

# Default largest dense covariance matrix vcov() builds, in bytes.
default_vcov_bytes <- 2^31

# The largest dense covariance matrix vcov() builds, from the option.
vcov_bytes_limit <- function() {
  limit <- getOption("Quorvane.vcov_bytes", default_vcov_bytes)
  if (!is.numeric(limit) || length(limit) != 1 || is.na(limit) || limit < 0)
    stop(sprintf("option 'Quorvane.vcov_bytes' must be a number of bytes, such as 2^31, not %s",
                 paste(deparse(limit), collapse = " ")), call. = FALSE)
  limit
}

check_dense_size <- function(K, what, limit = vcov_bytes_limit()) {
  bytes <- 8 * as.numeric(K)^2
  if (bytes > limit)
    stop(sprintf(paste0("%s of all %d items is a dense %d x %d matrix of %s, more than the %s allowed ",
                        "(option 'Quorvane.vcov_bytes'): ask for chosen items with 'items =', or use summary() ",
                        "or confint() for standard errors"), what, K, K, K, format_bytes(bytes), format_bytes(limit)),
         call. = FALSE)
}

format_bytes <- function(bytes) {
  if (bytes >= 2^30) sprintf("%.1f GB", bytes / 2^30)
  else if (bytes >= 2^20) sprintf("%.1f MB", bytes / 2^20)
  else sprintf("%.1f kB", bytes / 2^10)
}

# The covariance of the centred log-strengths (the first K parameters) and of
# any further parameters from an information matrix I that is singular along
# the constant log-strengths only. The inverse is taken with one item as the
# reference, whose row and column are left out, and then centred: unlike
# (I + J)^-1 - J, nothing of the size of J is subtracted from the small
# covariances of well-measured data, so no digits are lost at any count.
centred_pseudo_inverse <- function(I, K, what = "the information") {
  if (K == 0) return(I)
  ref <- which.max(diag(I)[seq_len(K)])
  # positive definite once the reference is out, however unequal the counts
  R <- tryCatch(chol(I[-ref, -ref, drop = FALSE]), error = function(e) NULL)
  if (is.null(R) || !all(is.finite(R)))
    stop(sprintf(paste("%s is singular beyond the constant log-strengths: some parameters are not identified by",
                       "the data"), what), call. = FALSE)
  inverse <- chol2inv(R)
  X <- matrix(0, nrow(I), ncol(I), dimnames = dimnames(I))
  X[-ref, -ref] <- inverse
  centre_items(X, K)
}

# C X C for C = I - J / K acting on the first K rows and columns (the
# log-strengths), the identity on the others, without the dense products.
centre_items <- function(X, K) {
  items <- seq_len(K)
  X[items, ] <- sweep(X[items, , drop = FALSE], 2, colMeans(X[items, , drop = FALSE]))
  X[, items] <- X[, items, drop = FALSE] - rowMeans(X[, items, drop = FALSE])
  X
}

# Positions of chosen items (names, positions or a logical vector) in the fit.
item_positions <- function(object, items, arg = "items") {
  K <- length(object$pi)
  pos <- if (is.character(items)) match(items, names(object$pi))
         else if (is.logical(items) && length(items) == K) which(items)
         else if (is.numeric(items) && all(is.finite(items)) && all(items == round(items))) as.integer(items)
         else stop(sprintf("'%s' must name items of the fit, or give their positions", arg), call. = FALSE)
  bad <- which(is.na(pos) | pos < 1 | pos > K)
  if (length(bad))
    stop(sprintf("'%s' gives items not in the fit at positions %s", arg, rows_text(bad)), call. = FALSE)
  pos
}

# Positions of chosen coefficients (names or positions) among coef(object),
# items and global parameters alike.
coefficient_positions <- function(object, parm, arg = "parm") {
  # a fit whose coefficients are its items' strengths names them as items
  if (!length(global_coef(object))) return(item_positions(object, parm, arg))
  names_all <- names(stats::coef(object))
  pos <- if (is.character(parm)) match(parm, names_all)
         else if (is.logical(parm) && length(parm) == length(names_all)) which(parm)
         else if (is.numeric(parm) && all(is.finite(parm)) && all(parm == round(parm))) as.integer(parm)
         else stop(sprintf("'%s' must name coefficients of the fit, or give their positions", arg), call. = FALSE)
  bad <- which(is.na(pos) | pos < 1 | pos > length(names_all))
  if (length(bad))
    stop(sprintf("'%s' gives coefficients not in the fit at positions %s", arg, rows_text(bad)), call. = FALSE)
  pos
}

# Standard errors of every coefficient, in the order of coef(): the items'
# (exact or estimated, see item_standard_errors()), then the global
# parameters' (exact; NA at a boundary). Attribute "accuracy" as there.
coefficient_standard_errors <- function(object) {
  se <- strength_standard_errors(object)
  structure(c(as.vector(se), sqrt(pmax(diag(global_vcov(object)), 0))), accuracy = attr(se, "accuracy"))
}

# The standard errors of the strengths' coefficients (relative to the
# reference item when there is one), computed once for a fit and kept in its
# cache.
strength_standard_errors <- function(object) {
  accuracy <- getOption("Quorvane.se_accuracy", 0.05)
  cached(object, paste("standard errors", format(accuracy, digits = 17), object$ref), function() {
    K <- length(object$pi)
    estimated <- K > max_items_dense && isTRUE(object$trace)
    if (estimated) message(sprintf("estimating the standard errors of %d strengths ...", K))
    started <- proc.time()[["elapsed"]]
    se <- reference_standard_errors(object, item_standard_errors(object))
    if (estimated) message(sprintf("... done in %.1f s", proc.time()[["elapsed"]] - started))
    se
  })
}

# A fit's cache: an environment kept with it, so that summary(), confint(),
# as.data.frame(), tidy() and plot() share what the first of them computed.
# An entry remembers the estimates it was computed at, so that a copy of the
# fit whose estimates were changed computes its own.
new_cache <- function() new.env(parent = emptyenv())

cached <- function(object, key, compute) {
  cache <- object$cache
  if (!is.environment(cache)) return(compute())
  entry <- cache[[key]]
  if (!is.null(entry) && identical(entry$at, cache_point(object))) return(entry$value)
  remember(object, key, compute())
}

# The estimates a cache entry belongs to.
cache_point <- function(object) list(log_strengths(object), global_coef(object))

# `value` kept in the fit's cache under `key`, at the fit's estimates.
remember <- function(object, key, value) {
  if (is.environment(object$cache)) assign(key, list(at = cache_point(object), value = value), envir = object$cache)
  value
}

# With a reference item r the strengths' coefficients are theta_i - theta_r:
# Var = V_ii + V_rr - 2 V_ir from the centred covariance V, its column r
# exact (one solve); 0 for r itself.
reference_standard_errors <- function(object, se) {
  if (is.null(object$ref)) return(se)
  r <- match(object$ref, names(object$pi))
  column <- as.vector(item_covariance_columns(object, r))
  variance <- as.vector(se)^2 + column[r] - 2 * column
  variance[r] <- 0
  structure(sqrt(pmax(variance, 0)), accuracy = attr(se, "accuracy"))
}

# A covariance V of the centred strengths (rows and columns `items` of all K,
# then any global parameters) made one of contrasts with the reference item,
# whose covariances with all items are `column` (K values) and whose variance
# is `variance`.
to_reference <- function(V, items, K, column, variance, global = NULL) {
  n <- length(items)
  a <- column[items]
  out <- V
  out[seq_len(n), seq_len(n)] <- V[seq_len(n), seq_len(n)] - outer(a, a, "+") + variance
  if (!is.null(global) && ncol(V) > n) {
    rest <- seq_len(ncol(V))[-seq_len(n)]
    out[seq_len(n), rest] <- V[seq_len(n), rest, drop = FALSE] - matrix(global, n, length(rest), byrow = TRUE)
    out[rest, seq_len(n)] <- t(out[seq_len(n), rest, drop = FALSE])
  }
  out
}

#' Covariances and confidence intervals of the log-strengths
#'
#' \code{vcov} gives the asymptotic covariance matrix of the centred
#' log-strengths \eqn{\theta_i - \bar\theta}{theta_i - mean(theta)} (the
#' coefficients of \code{\link[=coef]{coef()}}), the pseudo-inverse of the
#' Fisher information projected onto centred vectors; under a proper prior it is
#' the inverse of the negative Hessian of the log-posterior at its mode.
#' \code{confint} gives Wald intervals for them.
#'
#' With \code{items}, \code{vcov} returns the covariances among those items
#' only, at any number of items: it solves the sparse information once per item
#' by conjugate gradients, to a relative residual of \eqn{10^{-12}}{1e-12}.
#' Without it, the full dense matrix of all K items is built when it takes no
#' more than \code{getOption("Quorvane.vcov_bytes")} bytes (2 GB by default,
#' about 16 000 items); otherwise \code{vcov} stops and says how much memory it
#' would need.
#'
#' The standard errors of \code{summary()}, \code{as.data.frame()} and
#' \code{confint()} without \code{parm} are exact for fits of at most 2 000
#' items. Above that they are estimated without forming any dense matrix: the
#' variances are the diagonal of \eqn{C M^+ C}{C M^+ C}, estimated from random
#' sign vectors r by \eqn{r_i (C M^+ C D^{1/2} r)_i / \sqrt{d_i}}{r_i (C M^+ C
#' D^1/2 r)_i / sqrt(d_i)} (Hutchinson's estimator of the diagonal of
#' \eqn{D^{1/2} C M^+ C D^{1/2}}{D^1/2 C M^+ C D^1/2}, D the diagonal of M: its
#' off-diagonal terms, which make the estimate's error, stay small even for an
#' item compared with thousands of others, whose opponents' strengths are
#' measured through it), each \eqn{M^+}{M^+} applied by a conjugate-gradient
#' solve, with the series \eqn{\sum_{m=0}^{4} (D^{-1} A)^m D^{-1}}{sum_{m=0}^4
#' (D^-1 A)^m D^-1} (A the off-diagonal weights of M; up to
#' the second power around items compared with very many others) as a control
#' variate, its diagonal computed exactly. Probes are added until every item's standard error is within a
#' relative error of \code{getOption("Quorvane.se_accuracy")} (0.05 by default)
#' of its exact value with 95\% confidence, by each item's own sampling
#' variance (at least 16 probes). The estimate is reproducible (the probes are
#' seeded, and the result is the same for any number of threads); each probe
#' costs one solve, in time proportional to the compared pairs, started from
#' the series (which leaves it fewer steps); each item's accuracy counts the
#' solves' tolerance too (10^-4 of its variance). When only a
#' few items (at most 64, fewer than the probes still needed) are short of
#' the accuracy, or within two standard errors of their own error's estimate
#' of it, each of them is solved for instead (a solve whose error in the
#' variance is second order: within about 10^-4 of it). A league of about ten
#' opponents an item needs 16 probes for the default accuracy, a heavy-tailed
#' one (a few items compared with thousands of others) 16 to 40 and a few
#' dozen such solves (Hutchinson's estimator alone, unscaled and without the
#' control variate, would need about 350): at 10^6 items, about twice
#' the time of the fit on a random league and about four times on a
#' heavy-tailed one. On comparison graphs whose covariance is dominated by a
#' few slow modes (two leagues joined by a few games, a ring or a chain), the
#' probes alone would need thousands: when the first probes say so and more
#' than 256 items are short of the accuracy, the leading directions of
#' \eqn{C M^+ C}{C M^+ C} are found (16 at first, doubled while that pays, at
#' two solves each), their part of the diagonal is computed exactly and the
#' probes estimate only the rest, the accuracy judged on the sum. When the
#' probes needed would pass 4 096, the items still short of the accuracy are
#' solved for in the same way if they are at most 256; otherwise a warning says so,
#' and items whose own error is more than twice the target get \code{NA}
#' rather than a value that may be far off.
#'
#' Items of strength 0 (under a prior) have \code{NA} variances.
#'
#' A fit with a home advantage or Davidson's ties adds its global parameters
#' (\code{home}, \code{tie}) after the items; their covariance is exact at any
#' size. Its strengths' covariances come from the dense information of the
#' whole model, for at most 5 000 items: beyond that \code{vcov} stops with the
#' size, and \code{summary()} gives the strengths without standard errors.
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param items the items (names or positions) whose covariances are wanted; all
#'   items when \code{NULL}.
#' @param parm the items (names or positions) whose intervals are wanted; all
#'   items when missing. Chosen items get exact standard errors.
#' @param level the confidence level.
#' @param ... unused.
#' @return \code{vcov}: a symmetric matrix named by item. \code{confint}: a
#'   matrix with one row per item and columns for the lower and upper limits.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' vcov(fit, items = c("Boston College", "Yale"))
#' confint(fit, c("Boston College", "Yale"))
#' head(confint(fit))
#' @export
vcov.bradley_terry <- function(object, items = NULL, ...) {
  K <- length(object$pi)
  if (is.null(items)) {
    V <- covariance_matrix(object)
    if (is.null(object$ref)) return(V)
    r <- match(object$ref, names(object$pi))
    return(to_reference(V, seq_len(K), K, V[seq_len(K), r], V[r, r], V[r, -seq_len(K)]))
  }
  pos <- item_positions(object, items)
  if (is.null(object$ref)) return(item_covariance(object, pos))
  r <- match(object$ref, names(object$pi))
  column <- as.vector(item_covariance_columns(object, r))
  to_reference(item_covariance(object, pos), pos, K, column, column[r])
}

#' @rdname vcov.bradley_terry
#' @importFrom stats confint
#' @export
confint.bradley_terry <- function(object, parm, level = 0.95, ...) {
  check_number(level, "level", lower = 0, strict = TRUE)
  if (level >= 1) stop("'level' must be less than 1", call. = FALSE)
  estimate <- stats::coef(object)
  if (missing(parm)) {
    pos <- seq_along(estimate)
    se <- coefficient_standard_errors(object)
  } else {
    # exact variances: the global parameters' at any size, the items' from a
    # solve per chosen item
    pos <- coefficient_positions(object, parm, "parm")
    K <- length(object$pi)
    variance <- rep(NA_real_, length(pos))
    global <- pos > K
    variance[global] <- diag(global_vcov(object))[pos[global] - K]
    if (any(!global)) variance[!global] <- diag(vcov(object, items = pos[!global]))
    se <- sqrt(pmax(variance, 0))
  }
  z <- stats::qnorm((1 + level) / 2)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  ci <- cbind(estimate[pos] - z * se, estimate[pos] + z * se)
  dimnames(ci) <- list(names(estimate)[pos], paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%"))
  ci
}
