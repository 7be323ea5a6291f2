# Structured strengths, class "bt_structured" (a model of contests): each
# item's log-strength explained by its covariates,
#   theta_i = z_i'gamma + u_i,  u_i ~ N(0, sigma^2),
# with sigma estimated by penalised quasi-likelihood as BradleyTerry2's BTm
# estimates a (1|item) term, or given, or no residual at all (theta_i =
# z_i'gamma). Items with a missing covariate have a strength of their own, as
# in BTm. Everything else of the contests model (home, contest covariates,
# weights, Davidson's ties) applies unchanged.
#
# A fit adds to the contests model's fields `gamma` (named by the columns of
# the strength formula's design), its place in `global`, `sigma` with its
# standard error `sigma_se` (NA when given), `residual`, the design `Z` (one
# row an item, NA for the items of their own strength) and `item_design`
# (terms and levels, to read new items' covariates).

# The item covariates of the fit's items: a matrix of one row an item, NA
# throughout for items with a missing covariate; the items are matched to the
# rows of item_data by its column "item", or else its row names.
item_design <- function(item_data, strength, items) {
  names_of <- if ("item" %in% names(item_data)) as.character(item_data$item) else rownames(item_data)
  if (anyDuplicated(names_of))
    stop(sprintf("'items' names item %s more than once: one row an item", sQuote(names_of[anyDuplicated(names_of)])),
         call. = FALSE)
  row_of <- match(items, names_of)
  absent <- items[is.na(row_of)]
  if (length(absent))
    stop(sprintf("'items' has no row for items %s: give every item of the contests a row (with NA covariates for an item of its own strength)",
                 rows_text(absent)), call. = FALSE)
  design <- formula_design(strength, item_data, "strength", "items", "~ z1 + z2")
  Z <- design$X
  Z <- Z[row_of, , drop = FALSE]
  Z[!stats::complete.cases(Z), ] <- NA
  if (any(is.infinite(Z))) stop("'strength': the item covariates must be finite", call. = FALSE)
  rownames(Z) <- items
  c(list(Z = Z, item_data = item_data, names = names_of), design[c("terms", "xlevels", "contrasts")])
}

# Items of their own strength (no covariates) that won, or lost, every contest
# they played: their strength is infinite (or 0) whatever the rest, and their
# contests are certain. Found one round at a time, as dropping an item's
# contests may leave another with only wins or only losses. One value an
# item: 1 (infinite), -1 (0) or 0 (neither).
own_strength_boundary <- function(contests, own) {
  K <- length(own)
  limit <- integer(K)
  if (!any(own)) return(limit)
  active <- rep(TRUE, length(contests$i))
  sum_by <- function(index, x) {
    out <- numeric(K)
    s <- rowsum(x, index)
    out[as.integer(rownames(s))] <- s
    out
  }
  repeat {
    i <- contests$i[active]; j <- contests$j[active]
    # a tie is a point to each side: an item with a tie neither won nor lost everything
    first <- contests$wins1[active] + contests$ties[active]
    second <- contests$wins2[active] + contests$ties[active]
    won <- sum_by(c(i, j), c(first, second))
    lost <- sum_by(c(i, j), c(second, first))
    at <- which(own & limit == 0 & won + lost > 0 & (won == 0 | lost == 0))
    if (!length(at)) return(limit)
    limit[at] <- ifelse(lost[at] == 0, 1L, -1L)
    active <- active & !(contests$i %in% at | contests$j %in% at)
  }
}

#' @exportS3Method stats::sigma bt_structured
sigma.bt_structured <- function(object, ...) object$sigma

# The information of (theta, beta, nu, gamma): the contests model's, plus the
# prior's: 1 / sigma^2 on the covered items, -Z / sigma^2 beside them and
# Z'Z / sigma^2 for gamma. Without a residual the strengths of the covered
# items are z_i'gamma: the information of (theta_own, beta, nu, gamma) by the
# chain rule.
structured_information <- function(object) {
  I <- contests_information(object)
  K <- length(object$pi)
  Z <- object$Z
  covered <- stats::complete.cases(Z)
  Zc <- Z
  Zc[!covered, ] <- 0
  r <- ncol(Z)
  n <- nrow(I)
  if (object$residual) {
    w <- covered / object$sigma^2
    out <- matrix(0, n + r, n + r)
    out[seq_len(n), seq_len(n)] <- I
    out[cbind(seq_len(K), seq_len(K))] <- out[cbind(seq_len(K), seq_len(K))] + w
    if (r) {
      out[seq_len(K), n + seq_len(r)] <- -w * Zc
      out[n + seq_len(r), seq_len(K)] <- t(-w * Zc)
      out[n + seq_len(r), n + seq_len(r)] <- crossprod(Zc, w * Zc)
    }
  } else {
    # d(theta, beta, nu) / d(theta_own, beta, nu, gamma)
    J <- matrix(0, n, n - K + sum(!covered) + r)
    own <- which(!covered)
    J[cbind(own, seq_along(own))] <- 1
    if (n > K) J[cbind(K + seq_len(n - K), length(own) + seq_len(n - K))] <- 1
    J[seq_len(K), length(own) + n - K + seq_len(r)] <- Zc
    out <- crossprod(J, I %*% J)
  }
  out
}

#' @exportS3Method covariance_matrix bt_structured
covariance_matrix.bt_structured <- function(object) {
  K <- length(object$pi)
  if (K > max_items_contests_vcov)
    stop(sprintf("standard errors of the strengths need a dense %d x %d matrix: too large (at most %d items)", K, K,
                 max_items_contests_vcov), call. = FALSE)
  est <- object$estimated
  n_global <- sum(est)
  covered <- stats::complete.cases(object$Z)
  finite <- is.finite(log_strengths(object))
  # items at a boundary (infinite strength) carry no information: left out, NA
  I <- structured_information(object)
  parameter_items <- if (object$residual) seq_len(K) else which(!covered)
  informed <- c(finite[parameter_items], rep(TRUE, nrow(I) - length(parameter_items)))
  V_all <- matrix(0, nrow(I), nrow(I))
  V_all[informed, informed] <- solve(I[informed, informed, drop = FALSE])
  if (object$residual) {
    V <- V_all
  } else {
    # theta = E_own theta_own + Z gamma: its covariance from the parameters'
    Zc <- object$Z
    Zc[!covered, ] <- 0
    own <- which(!covered)
    r <- ncol(Zc)
    J <- matrix(0, K + n_global, length(own) + n_global)
    J[cbind(own, seq_along(own))] <- 1
    J[seq_len(K), length(own) + (n_global - r) + seq_len(r)] <- Zc
    J[K + seq_len(n_global), length(own) + seq_len(n_global)] <- diag(n_global)
    V <- J %*% V_all %*% t(J)
  }
  # the strengths centred over the finite ones, as coef() gives them
  m <- sum(finite)
  T <- diag(K + n_global)
  T[which(finite), which(finite)] <- diag(m) - 1 / m
  V <- T %*% V %*% t(T)
  V[which(!finite), ] <- NA
  V[, which(!finite)] <- NA
  names_all <- names(stats::coef(object))
  out <- matrix(NA_real_, length(names_all), length(names_all), dimnames = list(names_all, names_all))
  keep <- c(seq_len(K), K + which(est))
  out[keep, keep] <- V
  out
}

#' @exportS3Method model_df bt_structured
model_df.bt_structured <- function(object)
  sum(!stats::complete.cases(object$Z)) + sum(object$estimated) + (object$residual && !object$sigma_given)

# New items (not in the fit) through their covariates, at z'gamma.
#' @exportS3Method outcome_probabilities bt_structured
outcome_probabilities.bt_structured <- function(object, newdata, ...) {
  if (!is.null(newdata) && is.data.frame(newdata) && ncol(newdata) >= 2) {
    named <- all(c("item1", "item2") %in% names(newdata))
    cols <- if (named) c("item1", "item2") else 1:2
    wanted <- unique(c(item_names(newdata[[cols[1]]]), item_names(newdata[[cols[2]]])))
    new_items <- setdiff(wanted, names(object$pi))
    if (length(new_items)) object <- with_new_items(object, new_items)
  }
  NextMethod()
}

# The fit with items added at theta = z'gamma, from the item data.
with_new_items <- function(object, new_items) {
  d <- object$item_design
  unknown <- setdiff(new_items, d$names)
  if (length(unknown))
    stop(sprintf("'newdata' names items %s, in neither the fit nor its item data", rows_text(unknown)), call. = FALSE)
  Z <- new_rows_design(d, d$item_data[match(new_items, d$names), , drop = FALSE])
  if (anyNA(Z))
    stop(sprintf("'newdata' names new items %s whose covariates are missing: their strengths are unknown",
                 rows_text(new_items[!stats::complete.cases(Z)])), call. = FALSE)
  theta_new <- stats::setNames(drop(Z %*% object$gamma), new_items)
  object$theta <- c(object$theta, theta_new)
  object$pi <- c(object$pi, exp(theta_new))
  object
}

# The strengths' coefficients and sigma, after the contests model's lines.
#' @exportS3Method print bt_structured
print.bt_structured <- function(x, ...) {
  NextMethod()
  print_structure(x)
  invisible(x)
}

print_structure <- function(x) {
  if (x$residual)
    cat(sprintf("Residual strengths: sigma = %.4g%s
", x$sigma,
                if (x$sigma_given) " (given)" else sprintf(" (standard error %.3g, by penalised quasi-likelihood)",
                                                          x$sigma_se)))
  else cat("No residual: the strengths are the covariates' z'gamma
")
  own <- names(x$pi)[!stats::complete.cases(x$Z)]
  if (length(own)) cat(sprintf("Items of their own strength (covariates missing): %s
", rows_text(own)))
}

#' @exportS3Method print summary_bt_structured
print.summary_bt_structured <- function(x, ...) {
  NextMethod()
  print_structure(x$fit)
  invisible(x)
}

#' @exportS3Method summary bt_structured
summary.bt_structured <- function(object, ...) {
  s <- NextMethod()
  class(s) <- c("summary_bt_structured", class(s))
  s
}

#' @exportS3Method model_terms bt_structured
model_terms.bt_structured <- function(object) c(NextMethod(), "strengths from item covariates")

#' @exportS3Method estimation_label bt_structured
estimation_label.bt_structured <- function(object)
  if (object$residual) " (penalised quasi-likelihood)" else " (maximum likelihood)"
