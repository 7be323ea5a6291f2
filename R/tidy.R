# Methods for the generics package's tidy() and glance(), which the package
# re-exports, so that they work without generics or broom attached.

#' @importFrom generics tidy glance
#' @export
generics::tidy

#' @export
generics::glance

#' Tidy summaries of a Bradley-Terry fit
#'
#' \code{tidy()} gives one row per coefficient of \code{coef()}: \code{term}
#' (the item, or \code{home} and \code{tie} for a fit with a home advantage
#' or Davidson's ties), \code{estimate} (the centred log-strength, or the log
#' global parameter), \code{strength} (\eqn{\pi}{pi}, or \eqn{\alpha}{alpha}
#' and \eqn{\nu}{nu}), \code{std.error} (as \code{summary()} gives it;
#' \code{NA} where none is computed) and, with \code{conf.int = TRUE}, Wald
#' limits \code{conf.low} and \code{conf.high}. \code{glance()} gives one row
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
#' head(tidy(fit, conf.int = TRUE))
#' glance(fit)
#' @method tidy bradley_terry
#' @export
tidy.bradley_terry <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  estimate <- coef(x)
  # a global parameter's "strength" is its factor: alpha for home, nu for tie
  out <- data.frame(term = names(estimate), estimate = unname(estimate),
                    strength = c(unname(x$pi), exp(unname(estimate[-seq_along(x$pi)]))), stringsAsFactors = FALSE)
  out$std.error <- as.vector(coefficient_standard_errors(x))
  if (conf.int) {
    z <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - z * out$std.error
    out$conf.high <- out$estimate + z * out$std.error
  }
  out
}

#' @rdname tidy.bradley_terry
#' @method glance bradley_terry
#' @export
glance.bradley_terry <- function(x, ...) {
  ll <- logLik(x)
  data.frame(items = length(x$pi), nobs = nobs(x), logLik = as.numeric(ll), df = attr(ll, "df"),
             AIC = stats::AIC(x), BIC = stats::BIC(x), deviance = stats::deviance(x),
             df.residual = stats::df.residual(x), iterations = x$iterations, converged = x$converged,
             method = x$method, stringsAsFactors = FALSE)
}
