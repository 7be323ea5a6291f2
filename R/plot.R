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
