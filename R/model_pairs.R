# The Bradley-Terry model of a wins matrix, class "bt_pairs": one strength pi_i
# an item, P(i beats j) = pi_i / (pi_i + pi_j), fitted by Newton's method, the
# EM/MM iteration or ILSR, with an optional Gamma(a, b) prior on every
# strength. Its data are the wins W and the comparison totals N; a tie counts
# half a win to each side.
#
# The information of theta = log(pi) is M = L + diag(c): L the graph Laplacian
# with weights N_ij p_ij p_ji, c_i = (a - 1) pi_i under a proper prior (at the
# posterior mode the strengths sum to (a - 1) K / b), else 0. The covariance of
# the centred log-strengths theta - mean(theta) is C M^+ C, C = I - J / K; for
# maximum likelihood M = L is singular along the constant vector and C L^+ C = L^+.

# Stops: the maximum-likelihood strengths do not exist, for the components of
# these sizes of `graph`; `never` says what some items never did, `priors` what
# prior would make the strengths exist.
no_strengths <- function(sizes, graph, never, priors)
  stop(sprintf(paste0("maximum-likelihood strengths do not exist: %s has %d strongly connected components ",
                      "(sizes %s), so some items %s. Fit the largest component with ",
                      "'component = \"largest\"', or use %s."),
               graph, length(sizes), rows_text(sort(sizes, decreasing = TRUE)), never, priors), call. = FALSE)

not_strongly_connected <- function(sizes)
  no_strengths(sizes, "the comparison graph", "never beat, directly or through others, items that beat them",
               "a proper prior ('a' > 1 and 'b' > 0)")

# The fit of bradley_terry() without a home advantage or Davidson's ties.
fit_pairs <- function(x, method, a, b, maxit, epsilon, component, threads, trace, call, engine = "native", ranks = 2L,
                      ...) {
  if (method == "ilsr" && (a != 1 || b != 0))
    stop("'method = \"ilsr\"' fits maximum likelihood only: use 'method = \"em\"' or 'method = \"newton\"' for a prior", call. = FALSE)
  if (a < 1) stop("'a' must be at least 1: a shape below 1 has no posterior mode", call. = FALSE)
  if (b == 0 && a != 1)
    stop("'a' must be 1 when 'b' is 0: without a rate the strengths have no mode; give 'b' > 0", call. = FALSE)
  check_dots(x, ...)
  W <- wins_matrix(x, ...)
  if (is.null(rownames(W))) dimnames(W) <- list(as.character(seq_len(nrow(W))), as.character(seq_len(nrow(W))))
  check_items(W, "'x'")
  if (method == "ilsr" && nrow(W) < 3) stop("'method = \"ilsr\"' needs at least three items", call. = FALSE)

  dropped <- character(0)
  proper <- a > 1 && b > 0
  # Newton's method for maximum likelihood checks strong connectivity itself
  # while it builds N: the components are computed here only when they are
  # needed otherwise
  if ((!proper && (method != "newton" || b > 0)) || component == "largest") {
    comp <- components_of(W, threads)
    sizes <- attr(comp, "sizes")
    if (length(sizes) > 1) {
      if (component == "largest") {
        keep <- comp == which.max(sizes)
        dropped <- rownames(W)[!keep]
        W <- W[keep, keep, drop = FALSE]
        check_items(W, "the largest strongly connected component")
      } else {
        not_strongly_connected(sizes)
      }
    }
  }

  raw <- tryCatch(if (engine == "mpi") mpi_fit(W, maxit, epsilon, ranks, trace)
                  else .Call(Quorvane_fit, W, method, as.double(a), as.double(b), as.integer(maxit), as.double(epsilon),
                             threads, trace),
                  error = function(e) {
                    if (grepl("not strongly connected", conditionMessage(e), fixed = TRUE))
                      not_strongly_connected(attr(components_of(W, threads), "sizes"))
                    stop(e)
                  })
  # theta from the routine when it reports one (finite where pi under- or
  # overflows), else log(pi); shifted so that exp(theta) has mean 1.
  theta <- drop(if (is.null(raw$theta)) log(raw$pi) else raw$theta)
  theta <- theta - log_mean_exp(theta)
  names(theta) <- rownames(W)
  pi <- exp(theta)
  N <- if (method == "ilsr") W + Matrix::t(W) else raw$N
  dimnames(N) <- dimnames(W)
  converged <- raw$converged && !anyNA(theta)
  if (anyNA(theta))
    warning(sprintf("the %s fit gave undefined (NaN) strengths for items %s; it is not converged",
                    method_label(method), rows_text(names(theta)[is.na(theta)])), call. = FALSE)
  else if (!raw$converged)
    warning(not_converged_message(method, raw$iters, maxit), call. = FALSE)
  # Without a prior no strength is 0, so a log-strength of -Inf there is underflow.
  unrepresentable <- which((pi == 0 | pi == Inf) & (is.finite(theta) | b == 0))
  if (length(unrepresentable))
    warning(sprintf(paste0("the strengths of items %s are beyond the range of double precision and are stored ",
                           "as 0 or Inf in 'pi'; coef(), logLik() and predict() use the log-strengths 'theta'"),
                    rows_text(names(theta)[unrepresentable])), call. = FALSE)
  fit <- structure(list(pi = pi, theta = theta, iterations = raw$iters, converged = converged, W = W,
                        N = as(N, "dgCMatrix"), method = method, prior = c(a = a, b = b), dropped = dropped,
                        cg_steps = raw$cg_steps, call = call, cache = new_cache()),
                   class = c("bt_pairs", "bradley_terry"))
  # Newton's method reports its objective, the log-likelihood itself when
  # there is no prior; the others' log-likelihood takes a pass here
  undefined <- if (method == "newton") is.na(raw$objective) else is.na(logLik(fit))
  if (method == "newton" && a == 1 && b == 0 && !undefined) remember(fit, "log-likelihood", raw$objective)
  if (converged && undefined) {
    warning(sprintf("the %s fit's log-likelihood is undefined (NaN); it is not converged", method_label(method)),
            call. = FALSE)
    fit$converged <- FALSE
  }
  fit
}

# The strengths are the only coefficients.
#' @exportS3Method global_coef bt_pairs
global_coef.bt_pairs <- function(object) numeric(0)

#' @exportS3Method global_vcov bt_pairs
global_vcov.bt_pairs <- function(object) matrix(numeric(0), 0, 0)

# Likelihood -------------------------------------------------------------------

#' @exportS3Method log_likelihood bt_pairs
log_likelihood.bt_pairs <- function(object) {
  theta <- log_strengths(object)
  Wt <- as(object$W, "TsparseMatrix")
  keep <- Wt@i != Wt@j
  # log p_ij = log plogis(theta_i - theta_j), stable at any gap
  sum(Wt@x[keep] * stats::plogis(theta[Wt@i[keep] + 1] - theta[Wt@j[keep] + 1], log.p = TRUE))
}

#' @exportS3Method model_df bt_pairs
model_df.bt_pairs <- function(object) length(log_strengths(object)) - 1L

# Each observed pair at its observed share of wins.
#' @exportS3Method saturated_model bt_pairs
saturated_model.bt_pairs <- function(object) {
  pairs <- observed_pairs(object)
  list(logLik = saturated_logLik(pairs), free = length(pairs$n))
}

# Log-likelihood of the model that gives each pair its observed share of wins.
saturated_logLik <- function(pairs) {
  xlogx <- function(w, p) ifelse(w > 0, w * log(p), 0)
  y <- pairs$wins / pairs$n
  sum(xlogx(pairs$wins, y) + xlogx(pairs$n - pairs$wins, 1 - y))
}

#' @exportS3Method tie_treatment bt_pairs
tie_treatment.bt_pairs <- function(object) "half"

# Standard errors and covariances ----------------------------------------------

# Fits of at most this many items get exact standard errors from a dense solve.
max_items_dense <- 2000L

# p q from the log-strength difference s: plogis(s) plogis(-s) keeps its
# precision where p rounds to 1, unlike p (1 - p).
pair_weight <- function(s) stats::plogis(s) * stats::plogis(-s)

# c of the information, or numeric(0) when there is none (maximum likelihood).
prior_diagonal <- function(object) {
  if (object$prior[["b"]] > 0 && object$prior[["a"]] > 1) (object$prior[["a"]] - 1) * unname(object$pi) else numeric(0)
}

# Items in the information's system: all but those of strength 0.
system_items <- function(object) is.finite(unname(log_strengths(object)))

se_threads <- function() thread_count(getOption("Quorvane.threads"))

# The dense information M of a fit, named by item. Standard errors of at most
# max_items_dense items build it whatever the option says: it is small.
information <- function(object, limit = vcov_bytes_limit()) {
  theta <- unname(log_strengths(object))
  K <- length(theta)
  check_dense_size(K, "the information", limit)
  Nt <- as(object$N, "TsparseMatrix")
  off <- Nt@i != Nt@j
  i <- Nt@i[off] + 1; j <- Nt@j[off] + 1
  w <- Nt@x[off] * pair_weight(theta[i] - theta[j])
  w[is.nan(w)] <- 0  # pairs of two items of strength 0
  A <- matrix(0, K, K)
  A[cbind(i, j)] <- w
  M <- diag(rowSums(A), K) - A
  extra <- prior_diagonal(object)
  if (length(extra)) diag(M) <- diag(M) + extra
  dimnames(M) <- list(names(object$pi), names(object$pi))
  M
}

# Dense C M^+ C over the items of the system; NA for items of strength 0.
dense_covariance <- function(object, limit = vcov_bytes_limit()) {
  M <- information(object, limit)
  K <- nrow(M)
  keep <- system_items(object)
  V <- matrix(NA_real_, K, K, dimnames = dimnames(M))
  M <- M[keep, keep, drop = FALSE]
  V[keep, keep] <- if (length(prior_diagonal(object))) {
    centre_items(chol2inv(chol(M)), nrow(M))
  } else {
    centred_pseudo_inverse(M, nrow(M))
  }
  V
}

#' @exportS3Method covariance_matrix bt_pairs
covariance_matrix.bt_pairs <- function(object) {
  check_dense_size(length(object$pi), "the covariance matrix")
  dense_covariance(object)
}

# Exact covariance of the centred log-strengths of chosen items (positions),
# from one conjugate-gradient solve M x = C e_i per item.
#' @exportS3Method item_covariance bt_pairs
item_covariance.bt_pairs <- function(object, items) {
  V <- item_covariance_columns(object, items)[items, , drop = FALSE]
  (V + t(V)) / 2
}

# One solve a chosen item; NA for items of strength 0.
#' @exportS3Method item_covariance_columns bt_pairs
item_covariance_columns.bt_pairs <- function(object, items) {
  keep <- system_items(object)
  K <- length(object$pi)
  V <- matrix(NA_real_, K, length(items), dimnames = list(names(object$pi), names(object$pi)[items]))
  inside <- keep[items]
  if (!any(inside)) return(V)
  local <- cumsum(keep)[items[inside]]
  N <- if (all(keep)) object$N else object$N[keep, keep, drop = FALSE]
  extra <- prior_diagonal(object)
  if (length(extra)) extra <- extra[keep]
  theta <- unname(log_strengths(object))[keep]
  X <- .Call(Quorvane_centred_covariance, as(N, "dgCMatrix"), theta, as.double(extra), as.integer(local),
             1e-12, se_threads())$covariance
  V[keep, inside] <- X
  V
}

# Standard errors of all centred log-strengths: exact for at most
# max_items_dense items, else estimated (see ?vcov.bradley_terry). Attribute
# "accuracy": list(method, relative_error at 95% confidence, probes, deflated
# directions, and the items left NA because the estimate fell short).
#' @exportS3Method item_standard_errors bt_pairs
item_standard_errors.bt_pairs <- function(object, relative_error = getOption("Quorvane.se_accuracy", 0.05), ...) {
  K <- length(object$pi)
  exact_accuracy <- list(method = "exact", relative_error = 0, probes = 0L, deflation = 0L, unreliable = 0L)
  if (K <= max_items_dense) {
    se <- sqrt(pmax(diag(dense_covariance(object, limit = Inf)), 0))
    return(structure(unname(se), accuracy = exact_accuracy))
  }
  check_number(relative_error, "Quorvane.se_accuracy", lower = 0, strict = TRUE)
  keep <- system_items(object)
  N <- if (all(keep)) object$N else object$N[keep, keep, drop = FALSE]
  extra <- prior_diagonal(object)
  if (length(extra)) extra <- extra[keep]
  est <- .Call(Quorvane_centred_variances, as(N, "dgCMatrix"), unname(log_strengths(object))[keep],
               as.double(extra), as.double(relative_error), 16L, 4096L, 1, 1e-4, se_threads())
  estimated_standard_errors(est, keep, relative_error)
}

# Standard errors from the estimate of the variances of the items `keep` (NA
# for the others), with attribute "accuracy".
estimated_standard_errors <- function(est, keep, relative_error) {
  if (isTRUE(est$exact)) {  # in the band of a graph of small bandwidth
    se <- rep(NA_real_, length(keep))
    se[keep] <- sqrt(pmax(est$variance, 0))
    return(structure(se, accuracy = list(method = "exact", relative_error = 0, probes = 0L, deflation = 0L,
                                         unreliable = 0L)))
  }
  # each item's relative error of its SE at 95% confidence (that of the variance halved)
  bound <- 1.96 * est$standard_error / (2 * est$variance)
  bound[!(est$variance > 0) | is.na(bound)] <- Inf  # a variance not positive, or not a number, meets no accuracy
  achieved <- max(bound)
  # Short of the target, an item whose own error bound is more than twice the
  # target is left NA rather than given a value that may be far off.
  shown <- if (achieved > relative_error) bound <= 2 * relative_error else rep(TRUE, length(bound))
  se <- rep(NA_real_, length(keep))
  se[keep] <- sqrt(pmax(est$variance, 0))
  se[keep][!shown] <- NA_real_
  unreliable <- sum(!shown)
  reached <- if (any(shown)) max(bound[shown]) else NA_real_
  if (achieved > relative_error)
    warning(sprintf(paste0("standard errors could not be estimated to within %g (relative) after %d probes%s: %s; ",
                           "exact ones of chosen items come from confint(parm =) or vcov(items =)"),
                    relative_error, est$total_probes,
                    if (est$deflation > 0) sprintf(" and %d deflated directions", est$deflation) else "",
                    if (unreliable == 0) sprintf("each within %.2g", reached)
                    else if (unreliable == length(bound)) "NA for every item, none within twice that"
                    else sprintf("NA for %d items not within twice that, the others each within %.2g",
                                 unreliable, reached)),
            call. = FALSE)
  structure(se, accuracy = list(method = "estimate", relative_error = reached, probes = est$total_probes,
                                deflation = est$deflation, unreliable = unreliable))
}

# Fitted values, residuals, predictions, simulations ---------------------------

#' @exportS3Method expected_wins bt_pairs
expected_wins.bt_pairs <- function(object) {
  theta <- log_strengths(object)
  if (any(is.finite(theta) & (object$pi == 0 | object$pi == Inf))) {
    # strengths beyond the double range: the probabilities from theta instead
    pairs <- observed_pairs(object)
    p <- stats::plogis(theta[pairs$i] - theta[pairs$j])
    return(Matrix::sparseMatrix(i = c(pairs$i, pairs$j), j = c(pairs$j, pairs$i),
                                x = c(pairs$n * p, pairs$n * (1 - p)), dims = dim(object$N),
                                dimnames = dimnames(object$N)))
  }
  F <- .Call(Quorvane_fitted_vec, unname(object$pi), object$N)
  dimnames(F) <- dimnames(object$N)
  F
}

# Each observed pair as one binomial observation of its contests.
#' @exportS3Method pair_residuals bt_pairs
pair_residuals.bt_pairs <- function(object, type) {
  theta <- log_strengths(object)
  pairs <- observed_pairs(object)
  d <- unname(theta[pairs$i] - theta[pairs$j])
  mu <- stats::plogis(d)
  y <- pairs$wins / pairs$n
  switch(type,
    response = y - mu,
    pearson = (y - mu) * sqrt(pairs$n) / sqrt(stats::plogis(d) * stats::plogis(-d)),
    deviance = {
      # each side's term w log(w / (n p)), with log p computed from theta
      side <- function(w, log_p) ifelse(w > 0, w * (log(w / pairs$n) - log_p), 0)
      terms <- side(pairs$wins, stats::plogis(d, log.p = TRUE)) +
        side(pairs$n - pairs$wins, stats::plogis(-d, log.p = TRUE))
      sign(y - mu) * sqrt(pmax(2 * terms, 0))
    })
}

#' @exportS3Method win_probability_matrix bt_pairs
win_probability_matrix.bt_pairs <- function(object) strength_probability_matrix(object)

# P(the first item wins) of each pair of newdata_pairs().
#' @exportS3Method outcome_probabilities bt_pairs
outcome_probabilities.bt_pairs <- function(object, newdata, ...) {
  theta <- log_strengths(object)
  pairs <- newdata_pairs(object, newdata)
  stats::plogis(unname(theta[pairs$i] - theta[pairs$j]))
}

# The log-odds is the difference of the log-strengths; its standard error by
# the delta method from the exact covariance of the items involved.
#' @exportS3Method link_predictions bt_pairs
link_predictions.bt_pairs <- function(object, newdata, type, se.fit) {
  theta <- log_strengths(object)
  pairs <- newdata_pairs(object, newdata)
  i <- pairs$i; j <- pairs$j
  d <- unname(theta[i] - theta[j])
  fit <- if (type == "link") d else stats::plogis(d)
  if (!se.fit) return(fit)
  se_link <- sqrt(pmax(contrast_variances(object, i, j), 0))
  list(fit = fit, se.fit = if (type == "link") se_link else stats::plogis(d) * stats::plogis(-d) * se_link)
}

# Var(theta_i - theta_j) of each pair, from solves for all the pairs together,
# a batch of them a pass over the pairs (NA where an item has strength 0).
contrast_variances <- function(object, i, j) {
  keep <- system_items(object)
  out <- rep(NA_real_, length(i))
  inside <- keep[i] & keep[j]
  if (!any(inside)) return(out)
  local <- cumsum(keep)
  N <- if (all(keep)) object$N else object$N[keep, keep, drop = FALSE]
  extra <- prior_diagonal(object)
  if (length(extra)) extra <- extra[keep]
  out[inside] <- drop(.Call(Quorvane_contrast_variances, as(N, "dgCMatrix"), unname(log_strengths(object))[keep],
                            as.double(extra), as.integer(local[i[inside]]), as.integer(local[j[inside]]), 1e-5,
                            se_threads())$variance)
  out
}

# New wins matrices: each observed pair keeps its contests, won by i with
# probability p_ij.
#' @exportS3Method simulate_outcomes bt_pairs
simulate_outcomes.bt_pairs <- function(object, nsim, seed) {
  pairs <- observed_pairs(object)
  check_whole_contests(pairs$n)
  theta <- log_strengths(object)
  i <- pairs$i; j <- pairs$j; n <- pairs$n
  p <- stats::plogis(theta[i] - theta[j])
  K <- length(theta)
  with_simulation_seed(seed, function() lapply(seq_len(nsim), function(s) {
    w <- stats::rbinom(length(n), n, p)
    Matrix::drop0(Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = c(w, n - w), dims = c(K, K),
                                       dimnames = dimnames(object$N)))
  }))
}
