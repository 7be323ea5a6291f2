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

# The observed pairs i < j of a fit, in the column-major order of the upper
# triangle of N: item positions, comparison totals and the wins of i over j.
observed_pairs <- function(object) {
  U <- as(Matrix::triu(object$N, 1), "TsparseMatrix")
  i <- U@i + 1L; j <- U@j + 1L
  Wu <- as(Matrix::triu(object$W, 1), "TsparseMatrix")
  # W's pattern lies within N's: sorted together by (column, row, source), each
  # entry of W comes right after its pair of N
  wins <- numeric(length(i))
  n_pairs <- length(i)
  sorted <- order(c(j, Wu@j + 1L), c(i, Wu@i + 1L), rep(c(0L, 1L), c(n_pairs, length(Wu@x))), method = "radix")
  from_W <- which(sorted > n_pairs)
  wins[sorted[from_W - 1L]] <- Wu@x[sorted[from_W] - n_pairs]
  list(i = i, j = j, n = U@x, wins = wins)
}

# Group numbers 1, 2, ... of the rows of integer keys (one vector each), equal
# keys in one group, groups in order of first appearance. Unlike a combined
# number such as i * K + j, it is exact for any number of items.
key_groups <- function(...) {
  keys <- list(...)
  n <- length(keys[[1]])
  if (!n) return(integer(0))
  o <- do.call(order, c(keys, list(method = "radix")))
  changed <- rep(FALSE, n)
  for (k in keys) changed <- changed | c(TRUE, k[o][-1] != k[o][-n])
  group_sorted <- cumsum(changed)
  group <- integer(n)
  group[o] <- group_sorted
  # renumber in order of first appearance
  match(group, unique(group))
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

# The design of a one-sided formula of columns of `data` as model.matrix()
# makes it (numeric columns as they are, factors by treatment contrasts),
# without an intercept, as paired comparisons see only differences; NA rows
# kept. With the terms and factor levels that read new rows the same way.
formula_design <- function(formula, data, argument, data_name, example) {
  if (!inherits(formula, "formula") || length(formula) != 2)
    stop(sprintf("'%s' must be a one-sided formula of columns of '%s', such as %s", argument, data_name, example),
         call. = FALSE)
  missing_columns <- setdiff(all.vars(formula), names(data))
  if (length(missing_columns))
    stop(sprintf("'%s': no column %s in '%s'", argument, paste(sQuote(missing_columns), collapse = ", "), data_name),
         call. = FALSE)
  frame <- stats::model.frame(formula, data, na.action = stats::na.pass)
  terms <- attr(frame, "terms")
  # Numeric columns and their products read the same with or without an
  # intercept, so it is left out at once rather than copied out of a large
  # matrix; factors (and logical columns, read as factors) are coded against it.
  classes <- attr(terms, "dataClasses")
  if (all(classes == "numeric" | startsWith(classes, "nmatrix."))) attr(terms, "intercept") <- 0L
  X <- stats::model.matrix(terms, frame)
  contrasts <- attr(X, "contrasts")
  if ("(Intercept)" %in% colnames(X)) X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  attr(terms, ".Environment") <- NULL
  list(X = X, terms = stats::delete.response(terms), xlevels = stats::.getXlevels(terms, frame),
       contrasts = contrasts, frame = frame)
}

# The design of new rows, read as formula_design() read the fit's.
new_rows_design <- function(design, data) {
  frame <- stats::model.frame(design$terms, data, na.action = stats::na.pass, xlev = design$xlevels)
  X <- stats::model.matrix(design$terms, frame, contrasts.arg = design$contrasts)
  X[, colnames(X) != "(Intercept)", drop = FALSE]
}
