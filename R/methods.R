# Methods for "bradley_terry" fits.

# Standard errors need the inverse of a dense K x K information matrix.
max_items_for_vcov <- 5000L

centred_log <- function(pi) { th <- log(pi); th - mean(th) }

# Fisher information of the log-strengths: the graph Laplacian with weights
# N_ij p_ij p_ji, plus (a - 1) pi_i on the diagonal for a proper prior (at the
# posterior mode the strengths sum to (a - 1) K / b).
information <- function(object) {
  pi <- object$pi
  K <- length(pi)
  if (K > max_items_for_vcov)
    stop(sprintf(paste0("standard errors need a dense %d x %d matrix (%.1f GB): too large; ",
                        "they are computed for at most %d items"), K, K, 8 * K^2 / 2^30, max_items_for_vcov), call. = FALSE)
  Nt <- as(object$N, "TsparseMatrix")
  i <- Nt@i + 1; j <- Nt@j + 1
  p <- pi[i] / (pi[i] + pi[j])
  A <- matrix(0, K, K)
  A[cbind(i, j)] <- Nt@x * p * (1 - p)
  L <- diag(rowSums(A)) - A
  if (object$prior[["b"]] > 0) diag(L) <- diag(L) + (object$prior[["a"]] - 1) * pi
  dimnames(L) <- list(names(pi), names(pi))
  L
}

#' @export
coef.bradley_terry <- function(object, ...) {
  if (has_global_parameters(object)) return(home_ties_coef(object))
  centred_log(object$pi)
}

#' @export
vcov.bradley_terry <- function(object, ...) {
  if (has_global_parameters(object)) return(home_ties_vcov(object))
  L <- information(object)
  K <- nrow(L)
  J <- matrix(1 / K, K, K)
  # Covariance of the centred log-strengths: the pseudo-inverse of L when the
  # information is singular along the constant vector (maximum likelihood).
  V <- if (object$prior[["b"]] > 0) {
    C <- diag(K) - J
    C %*% solve(L) %*% C
  } else {
    solve(L + J) - J
  }
  dimnames(V) <- dimnames(L)
  V
}

#' @export
fitted.bradley_terry <- function(object, ...) {
  if (has_global_parameters(object)) return(home_ties_fitted(object))
  F <- .Call(Quorvane_fitted_vec, unname(object$pi), object$N)
  dimnames(F) <- dimnames(object$N)
  F
}

#' Win probabilities from a Bradley-Terry fit
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param newdata a data frame whose first two columns (or columns \code{item1}
#'   and \code{item2}) name the items of each pair.
#' @param type \code{"prob"} for the probability that the first item of each pair
#'   beats the second; \code{"matrix"} for the full K x K matrix of probabilities.
#' @param ... for a fit with a home advantage, \code{home}: the name of the
#'   column of \code{newdata} giving the venue (by default the fit's own).
#' @return A numeric vector, or a sparse matrix for \code{type = "matrix"}; for a
#'   fit with \code{ties = "davidson"}, a matrix of the probabilities that the
#'   first item wins (\code{win}), ties (\code{tie}) and loses (\code{loss}).
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' predict(fit, data.frame(item1 = "Boston College", item2 = "Yale"))
#' @export
predict.bradley_terry <- function(object, newdata = NULL, type = c("prob", "matrix"), ...) {
  type <- match.arg(type)
  if (has_global_parameters(object)) return(home_ties_predict(object, newdata, type, ...))
  pi <- object$pi
  if (type == "matrix") {
    P <- .Call(Quorvane_btprob_vec, unname(pi))
    dimnames(P) <- list(names(pi), names(pi))
    return(P)
  }
  if (!is.data.frame(newdata) || ncol(newdata) < 2)
    stop("'newdata' must be a data frame with two columns of items", call. = FALSE)
  cols <- if (all(c("item1", "item2") %in% names(newdata))) c("item1", "item2") else 1:2
  i <- match(as.character(newdata[[cols[1]]]), names(pi))
  j <- match(as.character(newdata[[cols[2]]]), names(pi))
  bad <- which(is.na(i) | is.na(j))
  if (length(bad)) stop(sprintf("'newdata' names items not in the fit in rows %s", rows_text(bad)), call. = FALSE)
  pi[i] / (pi[i] + pi[j])
}

# The log-likelihood of the outcomes given the compared pairs, sum W_ij log p_ij
# (ties count half to each side); df is one less than the number of items.
#' @export
logLik.bradley_terry <- function(object, ...) {
  if (has_global_parameters(object)) return(home_ties_loglik(object))
  pi <- object$pi
  Wt <- as(object$W, "TsparseMatrix")
  i <- Wt@i + 1; j <- Wt@j + 1
  keep <- i != j
  ll <- sum(Wt@x[keep] * log(pi[i[keep]] / (pi[i[keep]] + pi[j[keep]])))
  structure(ll, df = length(pi) - 1L, nobs = nobs(object), class = "logLik")
}

#' @export
nobs.bradley_terry <- function(object, ...) length(Matrix::triu(object$N, 1)@x)

#' @export
simulate.bradley_terry <- function(object, nsim = 1, seed = NULL, ...) {
  if (has_global_parameters(object)) return(home_ties_simulate(object, nsim, seed))
  if (!is.null(seed)) set.seed(seed)
  pi <- object$pi
  U <- as(Matrix::triu(object$N, 1), "TsparseMatrix")
  i <- U@i + 1; j <- U@j + 1
  n <- round(U@x)
  p <- pi[i] / (pi[i] + pi[j])
  K <- length(pi)
  lapply(seq_len(nsim), function(s) {
    w <- stats::rbinom(length(n), n, p)
    Matrix::drop0(Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = c(w, n - w), dims = c(K, K),
                                       dimnames = dimnames(object$N)))
  })
}

#' @export
as.data.frame.bradley_terry <- function(x, row.names = NULL, optional = FALSE, ...) {
  pi <- x$pi
  ranking <- data.frame(item = names(pi), strength = unname(pi), log_strength = unname(centred_log(pi)),
                        wins = Matrix::rowSums(x$W), losses = Matrix::colSums(x$W),
                        comparisons = Matrix::rowSums(x$N), stringsAsFactors = FALSE)
  if (length(pi) <= max_items_for_vcov) ranking$se <- sqrt(pmax(diag(vcov(x))[seq_along(pi)], 0))
  ranking <- ranking[order(-ranking$strength), ]
  ranking$rank <- seq_len(nrow(ranking))
  rownames(ranking) <- NULL
  ranking[c("rank", setdiff(names(ranking), "rank"))]
}

#' @exportS3Method print bradley_terry
print.bradley_terry <- function(x, top = 10, ...) {
  cat(sprintf("Bradley-Terry fit by %s%s\n", method_label(x$method),
              if (x$prior[["a"]] != 1 || x$prior[["b"]] != 0)
                sprintf(" with a Gamma(%g, %g) prior", x$prior[["a"]], x$prior[["b"]]) else " (maximum likelihood)"))
  cat(sprintf("%d items, %g comparisons; %s after %d iterations\n", length(x$pi), sum(Matrix::triu(x$N, 1)@x),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  top_items <- head(sort(x$pi, decreasing = TRUE), top)
  cat(sprintf("Top %d by strength (mean 1):\n", length(top_items)))
  print(round(top_items, 4))
  if (has_global_parameters(x)) print_global(x)
  invisible(x)
}

#' @exportS3Method summary bradley_terry
summary.bradley_terry <- function(object, ...) {
  if (has_global_parameters(object)) return(home_ties_summary(object))
  ranking <- as.data.frame(object)
  ll <- logLik(object)
  structure(list(ranking = ranking, logLik = ll, AIC = stats::AIC(ll), method = object$method,
                 prior = object$prior, iterations = object$iterations, converged = object$converged,
                 se = "se" %in% names(ranking)),
            class = "summary.bradley_terry")
}

#' @exportS3Method print summary.bradley_terry
print.summary.bradley_terry <- function(x, n = 20, ...) {
  cat(sprintf("Bradley-Terry fit by %s, %s after %d iterations\n", method_label(x$method),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  cat(sprintf("log-likelihood %.3f on %d df, AIC %.3f\n", x$logLik, attr(x$logLik, "df"), x$AIC))
  if (!x$se) cat(sprintf("Standard errors omitted: more than %d items.\n", max_items_for_vcov))
  print(utils::head(x$ranking, n), row.names = FALSE, digits = 4)
  if (nrow(x$ranking) > n) cat(sprintf("... %d more items\n", nrow(x$ranking) - n))
  invisible(x)
}

#' Plot the ranking of a Bradley-Terry fit
#'
#' Log-strengths (centred) with 95\% intervals, best at the top. A fit of more
#' than \code{n} items shows its top and bottom \code{n / 2}.
#'
#' @param x a fit from \code{\link{bradley_terry}}.
#' @param n the largest number of items shown.
#' @param ... further graphical parameters passed to \code{plot}.
#' @return \code{x}, invisibly.
#' @examples
#' plot(bradley_terry(icehockey_wins()))
#' @export
plot.bradley_terry <- function(x, n = 30, ...) {
  r <- as.data.frame(x)
  if (nrow(r) > n) r <- rbind(utils::head(r, n %/% 2), utils::tail(r, n - n %/% 2))
  se <- if (is.null(r$se)) rep(0, nrow(r)) else r$se
  lo <- r$log_strength - 1.96 * se; hi <- r$log_strength + 1.96 * se
  y <- rev(seq_len(nrow(r)))
  old <- graphics::par(mar = c(4, max(4, max(nchar(r$item)) * 0.55), 2, 1))
  on.exit(graphics::par(old))
  plot(r$log_strength, y, xlim = range(lo, hi), yaxt = "n", pch = 19, ylab = "",
       xlab = "log-strength (centred), 95% interval", main = "Bradley-Terry ranking", ...)
  graphics::segments(lo, y, hi, y, col = "grey40")
  graphics::axis(2, at = y, labels = paste(r$rank, r$item), las = 1, cex.axis = 0.7)
  if (nrow(r) < length(x$pi)) graphics::abline(h = n - n %/% 2 + 0.5, lty = 2, col = "grey60")
  invisible(x)
}

method_label <- function(method) c(em = "EM", newton = "Newton-CG", ilsr = "ILSR")[[method]]
