# Fitted values, predictions and simulations of "bradley_terry" fits.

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

