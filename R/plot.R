# Fits of at most this many items show quasi-standard errors (qvcalc's search
# is slow beyond).
max_items_quasi <- 100L

#' Plot the ranking of a Bradley-Terry fit
#'
#' Log-strengths (centred) with 95\% intervals, best at the top. A fit of more
#' than \code{n} items shows its top and bottom \code{n / 2}. For fits of at most
#' 100 items, when the \pkg{qvcalc} package is installed, the intervals are
#' built from quasi-standard errors (Firth and de Menezes, 2004): comparison
#' intervals, so that two items whose intervals do not overlap differ at about
#' the 5\% level. Otherwise they are Wald intervals of each centred
#' log-strength (see \code{\link{vcov.bradley_terry}}).
#'
#' @param x a fit from \code{\link{bradley_terry}}.
#' @param n the largest number of items shown.
#' @param quasi whether to use quasi-standard errors where available.
#' @param ... further graphical parameters passed to \code{plot}, which replace
#'   the defaults (\code{main}, \code{xlab}, \code{xlim}, \code{pch}, ...).
#' @return \code{x}, invisibly.
#' @references Firth, D. and de Menezes, R. X. (2004) Quasi-variances.
#'   \emph{Biometrika} 91, 65--80.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' plot(fit)
#' plot(fit, n = 10, main = "Top and bottom five", xlim = c(-4, 3))
#' @export
plot.bradley_terry <- function(x, n = 30, quasi = TRUE, ...) {
  r <- as.data.frame(x)
  quasi <- isTRUE(quasi) && length(x$pi) <= max_items_quasi && requireNamespace("qvcalc", quietly = TRUE)
  if (quasi) {  # over the strengths only: the global parameters are no contrasts of them
    items <- seq_along(x$pi)
    qv <- qvcalc::qvcalc(vcov(x)[items, items, drop = FALSE], estimates = stats::coef(x)[items])$qvframe
    r$se <- qv[r$item, "quasiSE"]
  }
  if (nrow(r) > n) r <- rbind(utils::head(r, n %/% 2), utils::tail(r, n - n %/% 2))
  se <- if (is.null(r$se)) rep(0, nrow(r)) else r$se
  lo <- r$log_strength - 1.96 * se; hi <- r$log_strength + 1.96 * se
  y <- rev(seq_len(nrow(r)))
  old <- graphics::par(mar = c(4, max(4, max(nchar(r$item)) * 0.55), 2, 1))
  on.exit(graphics::par(old))
  defaults <- list(xlim = range(lo, hi, na.rm = TRUE), yaxt = "n", pch = 19, ylab = "", main = "Bradley-Terry ranking",
                   xlab = if (quasi) "log-strength (centred), 95% comparison interval (quasi-SE)"
                          else "log-strength (centred), 95% interval")
  do.call(plot, c(list(r$log_strength, y), utils::modifyList(defaults, list(...))))
  graphics::segments(lo, y, hi, y, col = "grey40")
  graphics::axis(2, at = y, labels = paste(r$rank, r$item), las = 1, cex.axis = 0.7)
  if (nrow(r) < length(x$pi)) graphics::abline(h = n - n %/% 2 + 0.5, lty = 2, col = "grey60")
  invisible(x)
}
