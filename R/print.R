# Printing and summarising "bradley_terry" fits.

#' Print, summarise and tabulate a Bradley-Terry fit
#'
#' \code{print()} shows the method, the size of the data, convergence, the items
#' left out by \code{component = "largest"} and the \code{n} strongest items.
#' \code{summary()} adds the log-likelihood and AIC; its print method shows the
#' ranking of the \code{n} strongest items. \code{as.data.frame()} gives the
#' ranking: one row per item, strongest first, with its strength, centred
#' log-strength, wins, losses, comparisons and (for fits small enough) standard
#' error.
#'
#' @param x,object a fit from \code{\link{bradley_terry}}, or for
#'   \code{print.summary.bradley_terry} its summary.
#' @param n the number of items shown.
#' @param row.names,optional unused, for compatibility with the generic.
#' @param ... unused.
#' @return \code{print()}: \code{x}, invisibly. \code{summary()}: an object of class
#'   \code{"summary.bradley_terry"} (for a fit of class \code{"bt_contests"},
#'   also \code{"summary_home_ties"}, whose print method adds the global
#'   parameters). \code{as.data.frame()}: a data frame.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' print(fit, n = 5)
#' print(summary(fit), n = 5)
#' head(as.data.frame(fit))
#' @export
as.data.frame.bradley_terry <- function(x, row.names = NULL, optional = FALSE, ...) {
  pi <- x$pi
  ranking <- list(item = names(pi), strength = unname(pi), log_strength = unname(coef(x))[seq_along(pi)],
                  wins = Matrix::rowSums(x$W), losses = Matrix::colSums(x$W), comparisons = Matrix::rowSums(x$N))
  ranked_table(ranking, strength_standard_errors(x))
}

# A fit's table of items (a list of columns) with their standard errors `se`,
# strongest first, ranked, the standard errors' accuracy in attribute
# "se_accuracy". Built column by column: with 10^6 items, subsetting a data
# frame spends seconds checking row names that are then dropped.
ranked_table <- function(table, se) {
  table$se <- as.vector(se)
  strongest <- order(table$log_strength, decreasing = TRUE, method = "radix")  # ties in the items' order
  columns <- lapply(table, function(column) unname(column[strongest]))
  structure(list2DF(c(list(rank = seq_along(strongest)), columns)), se_accuracy = attr(se, "accuracy"))
}

#' @rdname as.data.frame.bradley_terry
#' @method print bradley_terry
#' @exportS3Method print bradley_terry
print.bradley_terry <- function(x, n = 10, ...) {
  cat(sprintf("Bradley-Terry fit by %s%s\n", method_label(x$method), estimation_label(x)))
  cat(sprintf("%d items, %g comparisons; %s after %d iterations\n", length(x$pi), nobs(x),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  print_dropped(x$dropped)
  top_items <- head(sort(coef(x)[seq_along(x$pi)], decreasing = TRUE), n)
  cat(sprintf("Top %d by log-strength (%s):\n", length(top_items),
              if (is.null(x$ref)) "centred" else sprintf("relative to %s", x$ref)))
  print(round(top_items, 4))
  invisible(x)
}

print_dropped <- function(dropped) {
  if (length(dropped))
    cat(sprintf("%d item%s outside the largest strongly connected component left out: %s\n", length(dropped),
                if (length(dropped) == 1) "" else "s", rows_text(dropped)))
}

#' @rdname as.data.frame.bradley_terry
#' @method summary bradley_terry
#' @exportS3Method summary bradley_terry
summary.bradley_terry <- function(object, ...) {
  ranking <- as.data.frame(object)
  ll <- logLik(object)
  structure(list(ranking = ranking, logLik = ll, AIC = stats::AIC(ll), method = object$method,
                 prior = object$prior, iterations = object$iterations, converged = object$converged,
                 dropped = object$dropped, se = attr(ranking, "se_accuracy")),
            class = "summary.bradley_terry")
}

#' @rdname as.data.frame.bradley_terry
#' @method print summary.bradley_terry
#' @exportS3Method print summary.bradley_terry
print.summary.bradley_terry <- function(x, n = 20, ...) {
  cat(sprintf("Bradley-Terry fit by %s, %s after %d iterations\n", method_label(x$method),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  cat(sprintf("log-likelihood %.3f on %d df, AIC %.3f\n", x$logLik, attr(x$logLik, "df"), x$AIC))
  print_dropped(x$dropped)
  if (identical(x$se$method, "estimate"))
    cat(sprintf("Standard errors estimated (%d probes%s), %s with 95%% confidence: see ?vcov.bradley_terry\n",
                x$se$probes, if (isTRUE(x$se$deflation > 0)) sprintf(", %d deflated directions", x$se$deflation) else "",
                if (isTRUE(x$se$unreliable > 0))
                  sprintf("NA for %d items, the others each within %.2g%%", x$se$unreliable, 100 * x$se$relative_error)
                else sprintf("each within %.2g%%", 100 * x$se$relative_error)))
  if (identical(x$se$method, "not identified"))
    cat("Standard errors of the strengths: none, as every contest is a tie and the strengths are not identified\n")
  if (identical(x$se$method, "not computed"))
    cat(sprintf(paste("Standard errors of the strengths wholly from covariates are computed for at most %d items",
                      "(a dense matrix); those of the coefficients are below\n"), max_items_contests_vcov))
  print(utils::head(x$ranking, n), row.names = FALSE, digits = 4)
  if (nrow(x$ranking) > n) cat(sprintf("... %d more items\n", nrow(x$ranking) - n))
  invisible(x)
}
