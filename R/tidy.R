# Methods for the generics package's tidy() and glance(), registered when
# generics is loaded, so that broom-style workflows work.

#' Tidy summaries of a Bradley-Terry fit
#'
#' \code{tidy()} gives one row per item: \code{term} (the item), \code{estimate}
#' (its centred log-strength, as \code{coef()}), \code{strength}, and for fits
#' small enough to have them \code{std.error} and, with \code{conf.int = TRUE},
#' Wald limits \code{conf.low} and \code{conf.high}. \code{glance()} gives one row
#' for the fit: its size, log-likelihood, AIC, BIC, deviance, residual degrees of
#' freedom and convergence.
#'
#' @param x a fit from \code{\link{bradley_terry}}.
#' @param conf.int whether to add confidence limits.
#' @param conf.level their level.
#' @param ... unused.
#' @return A data frame.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   head(generics::tidy(fit, conf.int = TRUE))
#'   generics::glance(fit)
#' }
#' @exportS3Method generics::tidy
tidy.bradley_terry <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  out <- data.frame(term = names(x$pi), estimate = unname(coef(x)), strength = unname(x$pi),
                    stringsAsFactors = FALSE)
  ranking <- as.data.frame(x)
  if ("se" %in% names(ranking)) {
    out$std.error <- ranking$se[match(out$term, ranking$item)]
    if (conf.int) {
      z <- stats::qnorm((1 + conf.level) / 2)
      out$conf.low <- out$estimate - z * out$std.error
      out$conf.high <- out$estimate + z * out$std.error
    }
  }
  out
}

#' @rdname tidy.bradley_terry
#' @exportS3Method generics::glance
glance.bradley_terry <- function(x, ...) {
  ll <- logLik(x)
  data.frame(items = length(x$pi), nobs = nobs(x), logLik = as.numeric(ll), df = attr(ll, "df"),
             AIC = stats::AIC(x), BIC = stats::BIC(x), deviance = stats::deviance(x),
             df.residual = stats::df.residual(x), iterations = x$iterations, converged = x$converged,
             method = x$method, stringsAsFactors = FALSE)
}
