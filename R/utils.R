# Small helpers shared by the R functions.

centred_log <- function(pi) { th <- log(pi); th - mean(th) }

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
