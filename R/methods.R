# Methods for "bradley_terry" fits.

centred_log <- function(pi) { th <- log(pi); th - mean(th) }

#' @export
coef.bradley_terry <- function(object, ...) centred_log(object$pi)

#' @export
fitted.bradley_terry <- function(object, ...) {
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
#' @param ... unused.
#' @return A numeric vector, or a sparse matrix for \code{type = "matrix"}.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' predict(fit, data.frame(item1 = "Boston College", item2 = "Yale"))
#' @export
predict.bradley_terry <- function(object, newdata = NULL, type = c("prob", "matrix"), ...) {
  type <- match.arg(type)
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
  se <- item_standard_errors(x)
  ranking$se <- as.vector(se)
  ranking <- ranking[order(-ranking$strength), ]
  ranking$rank <- seq_len(nrow(ranking))
  rownames(ranking) <- NULL
  structure(ranking[c("rank", setdiff(names(ranking), "rank"))], se_accuracy = attr(se, "accuracy"))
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
  invisible(x)
}

#' @exportS3Method summary bradley_terry
summary.bradley_terry <- function(object, ...) {
  ranking <- as.data.frame(object)
  ll <- logLik(object)
  structure(list(ranking = ranking, logLik = ll, AIC = stats::AIC(ll), method = object$method,
                 prior = object$prior, iterations = object$iterations, converged = object$converged,
                 se = attr(ranking, "se_accuracy")),
            class = "summary.bradley_terry")
}

#' @exportS3Method print summary.bradley_terry
print.summary.bradley_terry <- function(x, n = 20, ...) {
  cat(sprintf("Bradley-Terry fit by %s, %s after %d iterations\n", method_label(x$method),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  cat(sprintf("log-likelihood %.3f on %d df, AIC %.3f\n", x$logLik, attr(x$logLik, "df"), x$AIC))
  if (identical(x$se$method, "estimate"))
    cat(sprintf("Standard errors estimated (%d probes), each within %.2g%% with 95%% confidence: see ?vcov.bradley_terry\n",
                x$se$probes, 100 * x$se$relative_error))
  print(utils::head(x$ranking, n), row.names = FALSE, digits = 4)
  if (nrow(x$ranking) > n) cat(sprintf("... %d more items\n", nrow(x$ranking) - n))
  invisible(x)
}

method_label <- function(method) c(em = "EM", newton = "Newton-CG", ilsr = "ILSR")[[method]]
