# Small helpers shared by the R functions.

# Log-strengths centred over the items of positive strength (theta = -Inf is
# strength 0 and stays -Inf).
centred_log <- function(theta) theta - mean(theta[is.finite(theta)])

# log(mean(exp(theta))) without overflow, over the items whose theta is defined.
log_mean_exp <- function(theta) {
  theta <- theta[!is.na(theta)]
  top <- max(theta)
  if (!is.finite(top)) return(top)
  top + log(mean(exp(theta - top)))
}

# The log-strengths of a fit; fits made before they were stored carry only pi.
theta_of <- function(object) if (is.null(object$theta)) log(object$pi) else object$theta

# The observed pairs i < j of a fit, in the column-major order of the upper
# triangle of N: item positions, comparison totals and the wins of i over j.
observed_pairs <- function(object) {
  U <- as(Matrix::triu(object$N, 1), "TsparseMatrix")
  i <- U@i + 1L; j <- U@j + 1L
  K <- nrow(object$N)
  Wu <- as(Matrix::triu(object$W, 1), "TsparseMatrix")
  wins <- numeric(length(i))
  at <- match((Wu@j + 1) * K + Wu@i, j * K + i - 1)
  wins[at] <- Wu@x
  list(i = i, j = j, n = U@x, wins = wins)
}

method_label <- function(method) c(em = "EM", newton = "Newton-CG", ilsr = "ILSR")[[method]]

rows_text <- function(rows) {
  shown <- paste(head(rows, 5), collapse = ", ")
  if (length(rows) > 5) paste0(shown, ", ... (", length(rows), " in all)") else shown
}

check_number <- function(x, name, lower = -Inf, strict = FALSE) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x))
    stop(sprintf("'%s' must be a single finite number", name), call. = FALSE)
  if (x < lower || (strict && x == lower))
    stop(sprintf("'%s' must be %s %g", name, if (strict) "greater than" else "at least", lower), call. = FALSE)
}
