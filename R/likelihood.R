# Estimates and likelihood of "bradley_terry" fits.

#' @export
coef.bradley_terry <- function(object, ...) centred_log(object$pi)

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

