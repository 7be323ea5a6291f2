# Standard errors and covariances of the log-strengths.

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
