# Fits of at most this many items show quasi-standard errors (qvcalc's search
# is slow beyond).
max_items_quasi <- 100L

#' Plot the ranking of a Bradley-Terry fit
#'
#' Log-strengths (centred) with 95\% intervals, best at the top: the
#' leaderboard. \code{top} shows the \code{top} strongest items (the familiar
#' leaderboard of a large league); otherwise a fit of more than \code{n}
#' items shows its top and bottom \code{n / 2}. For fits of at most 100
#' items, when the \pkg{qvcalc} package is installed, the intervals are built
#' from quasi-standard errors (Firth and de Menezes, 2004): comparison
#' intervals, so that two items whose intervals do not overlap differ at about
#' the 5\% level. Otherwise they are Wald intervals of each centred
#' log-strength (see \code{\link{vcov.bradley_terry}}). For intervals from
#' resampling the contests, plot a \code{\link{bootstrap}} of the fit.
#'
#' @param x a fit from \code{\link{bradley_terry}}.
#' @param n the largest number of items shown without \code{top}.
#' @param quasi whether to use quasi-standard errors where available.
#' @param top show the \code{top} strongest items only.
#' @param ... further graphical parameters passed to \code{plot}, which replace
#'   the defaults (\code{main}, \code{xlab}, \code{xlim}, \code{pch}, ...).
#' @return \code{x}, invisibly.
#' @references Firth, D. and de Menezes, R. X. (2004) Quasi-variances.
#'   \emph{Biometrika} 91, 65--80.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' plot(fit)
#' plot(fit, n = 10, main = "Top and bottom five", xlim = c(-4, 3))
#' plot(fit, top = 20)
#' @export
plot.bradley_terry <- function(x, n = 30, quasi = TRUE, top = NULL, ...) {
  r <- as.data.frame(x)
  quasi <- isTRUE(quasi) && length(x$pi) <= max_items_quasi && requireNamespace("qvcalc", quietly = TRUE)
  if (quasi) {  # over the strengths only: the global parameters are no contrasts of them
    items <- seq_along(x$pi)
    qv <- qvcalc::qvcalc(vcov(x)[items, items, drop = FALSE], estimates = stats::coef(x)[items])$qvframe
    r$se <- qv[r$item, "quasiSE"]
  }
  se <- if (is.null(r$se)) rep(0, nrow(r)) else r$se
  leaderboard(r$log_strength, r$log_strength - 1.96 * se, r$log_strength + 1.96 * se, r$item, top = top, n = n,
              titles = list(xlab = if (quasi) "log-strength (centred), 95% comparison interval (quasi-SE)"
                                   else "log-strength (centred), 95% interval",
                            main = paste(model_name(x), "ranking")), ...)
  invisible(x)
}

# The leaderboard drawing of the fit's and the bootstrap's plots: items given
# best first, each an estimate with an interval, labelled by rank and name.
# `top` keeps the first `top`; else more than `n` items keep the first and
# last n / 2, parted by a dashed line. `titles` holds the default xlab and
# main, which graphical parameters in `...` replace. Returns the positions shown.
leaderboard <- function(estimate, lower, upper, labels, top = NULL, n = 30, titles = list(), ...) {
  K <- length(estimate)
  rank <- seq_len(K)
  if (!is.null(top)) {
    if (!is.numeric(top) || length(top) != 1 || is.na(top) || top < 1 || top != round(top))
      stop("'top' must be a positive whole number of items", call. = FALSE)
    shown <- seq_len(min(top, K))
  } else {
    check_number(n, "n", lower = 1)
    shown <- if (K > n) c(seq_len(n %/% 2), seq.int(K - (n - n %/% 2) + 1, K)) else rank
  }
  y <- rev(seq_along(shown))
  lo <- lower[shown]; hi <- upper[shown]
  old <- graphics::par(mar = c(4, max(4, max(nchar(labels[shown])) * 0.55), 2, 1))
  on.exit(graphics::par(old))
  defaults <- c(list(xlim = range(lo, hi, estimate[shown], na.rm = TRUE), yaxt = "n", pch = 19, ylab = ""), titles)
  do.call(plot, c(list(estimate[shown], y), utils::modifyList(defaults, list(...))))
  graphics::segments(lo, y, hi, y, col = "grey40")
  # labels shrink as items crowd, to stay readable up to about 200
  graphics::axis(2, at = y, labels = paste(rank[shown], labels[shown]), las = 1,
                 cex.axis = min(0.7, 60 / max(length(shown), 1)))
  if (is.null(top) && K > n) graphics::abline(h = n - n %/% 2 + 0.5, lty = 2, col = "grey60")
  invisible(shown)
}
