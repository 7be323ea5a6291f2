# Printing and summarising "bradley_terry" fits.

#' @export
as.data.frame.bradley_terry <- function(x, row.names = NULL, optional = FALSE, ...) {
  pi <- x$pi
  ranking <- data.frame(item = names(pi), strength = unname(pi), log_strength = unname(centred_log(pi)),
                        wins = Matrix::rowSums(x$W), losses = Matrix::colSums(x$W),
                        comparisons = Matrix::rowSums(x$N), stringsAsFactors = FALSE)
  if (length(pi) <= max_items_for_vcov) ranking$se <- sqrt(pmax(diag(vcov(x)), 0))
  ranking <- ranking[order(-ranking$strength), ]
  ranking$rank <- seq_len(nrow(ranking))
  rownames(ranking) <- NULL
  ranking[c("rank", setdiff(names(ranking), "rank"))]
}

#' @exportS3Method print bradley_terry
print.bradley_terry <- function(x, top = 10, ...) {
  cat(sprintf("Bradley-Terry fit by %s%s\n", method_label(x$method),
              if (x$prior[["a"]] != 1 || x$prior[["b"]] != 0)
                sprintf(" with a Gamma(%g, %g) prior", x$prior[["a"]], x$prior[["b"]]) else " (maximum likelihood)"))
  cat(sprintf("%d items, %g comparisons; %s after %d iterations\n", length(x$pi), sum(Matrix::triu(x$N, 1)@x),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  top_items <- head(sort(x$pi, decreasing = TRUE), top)
  cat(sprintf("Top %d by strength (mean 1):\n", length(top_items)))
  print(round(top_items, 4))
  invisible(x)
}

#' @exportS3Method summary bradley_terry
summary.bradley_terry <- function(object, ...) {
  ranking <- as.data.frame(object)
  ll <- logLik(object)
  structure(list(ranking = ranking, logLik = ll, AIC = stats::AIC(ll), method = object$method,
                 prior = object$prior, iterations = object$iterations, converged = object$converged,
                 se = "se" %in% names(ranking)),
            class = "summary.bradley_terry")
}

#' @exportS3Method print summary.bradley_terry
print.summary.bradley_terry <- function(x, n = 20, ...) {
  cat(sprintf("Bradley-Terry fit by %s, %s after %d iterations\n", method_label(x$method),
              if (x$converged) "converged" else "NOT converged", x$iterations))
  cat(sprintf("log-likelihood %.3f on %d df, AIC %.3f\n", x$logLik, attr(x$logLik, "df"), x$AIC))
  if (!x$se) cat(sprintf("Standard errors omitted: more than %d items.\n", max_items_for_vcov))
  print(utils::head(x$ranking, n), row.names = FALSE, digits = 4)
  if (nrow(x$ranking) > n) cat(sprintf("... %d more items\n", nrow(x$ranking) - n))
  invisible(x)
}

