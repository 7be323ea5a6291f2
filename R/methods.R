# Methods for "bradley_terry" fits.

# Standard errors need the inverse of a dense K x K information matrix.
max_items_for_vcov <- 5000L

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
vcov.bradley_terry <- function(object, ...) {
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

