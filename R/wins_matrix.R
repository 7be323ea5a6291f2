#' Build a sparse matrix of wins
#'
#' Turns contests into the K x K matrix of wins that the fits take: entry
#' \code{[i, j]} counts the wins of item \code{i} over item \code{j}.
#'
#' \code{x} may be a data frame of contests, either with a winner column and a
#' loser column, or with two item columns and an outcome column (1 when the
#' first item won, 0 when the second won, 0.5 for a tie), each row optionally
#' weighted by a count column. A tie counts as half a win for each side. \code{x}
#' may also be a square matrix, table or sparse matrix of wins, whose row and
#' column names (when given) must agree.
#'
#' @param x a data frame of contests, or a square matrix of wins.
#' @param winner,loser names of the winner and loser columns.
#' @param item1,item2,outcome names of the item columns and the outcome column,
#'   used when \code{winner} and \code{loser} are not columns of \code{x}.
#' @param count optional name of a column of counts (non-negative, finite).
#' @param items optional vector of all item names, to fix their order or to
#'   include items that played no contest.
#' @return A \code{"dgCMatrix"} with the item names as dimnames.
#' @examples
#' games <- data.frame(winner = c("a", "b", "a"), loser = c("b", "c", "c"))
#' wins_matrix(games)
#' wins_matrix(data.frame(home = c("a", "b"), away = c("b", "c"), result = c(1, 0.5)),
#'             item1 = "home", item2 = "away", outcome = "result")
#' @export
wins_matrix <- function(x, winner = "winner", loser = "loser", item1 = "item1", item2 = "item2",
                        outcome = "outcome", count = NULL, items = NULL) {
  if (is.data.frame(x)) return(wins_from_contests(x, winner, loser, item1, item2, outcome, count, items))
  if (!(is.matrix(x) || is.table(x) || is(x, "Matrix")))
    stop("'x' must be a data frame of contests or a square matrix of wins", call. = FALSE)
  if (length(dim(x)) != 2 || nrow(x) != ncol(x))
    stop(sprintf("'x' must be square: it has %d rows and %d columns", nrow(x), ncol(x)), call. = FALSE)
  M <- if (is(x, "Matrix")) x else Matrix::Matrix(unclass(x), sparse = TRUE)
  W <- as(as(as(M, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  dn <- dimnames(x)
  if (!is.null(dn[[1]]) && !is.null(dn[[2]]) && !identical(as.character(dn[[1]]), as.character(dn[[2]])))
    stop("'x' has row names and column names that differ: both must list the items in the same order", call. = FALSE)
  names <- if (!is.null(dn[[1]])) dn[[1]] else dn[[2]]
  if (anyDuplicated(as.character(names))) {  # half the cost of duplicated() when no name repeats
    repeated <- which(duplicated(as.character(names)))
    stop(sprintf("'x' names an item more than once (%s): every item needs a name of its own",
                 rows_text(sQuote(unique(as.character(names)[repeated])))), call. = FALSE)
  }
  # range() reads the entries once and allocates nothing; NA or NaN give NA.
  span <- if (length(W@x)) range(W@x) else c(1, 1)
  if (anyNA(span) || span[1] < 0 || span[2] == Inf) {
    bad <- which(!is.finite(W@x) | W@x < 0)
    stop(sprintf("'x' holds negative or non-finite wins, e.g. %g", W@x[bad[1]]), call. = FALSE)
  }
  self <- which(Matrix::diag(W) != 0)
  if (length(self)) {
    warning(sprintf("'x' has wins of an item over itself on its diagonal (items %s); they are dropped",
                    rows_text(self)), call. = FALSE)
    Matrix::diag(W) <- 0
  }
  if (length(self) || span[1] == 0) W <- Matrix::drop0(W)
  check_summed_counts(W)
  if (!is.null(names) && !(is.character(dn[[1]]) && identical(dn[[1]], dn[[2]])))
    dimnames(W) <- list(as.character(names), as.character(names))
  W
}

wins_from_contests <- function(x, winner, loser, item1, item2, outcome, count, items)
  wins_of_codes(code_contests(x, winner, loser, item1, item2, outcome, count, items))

# The contests of a data frame checked and coded: the items' labels, each
# contest's positions i and j among them, the first item's share of the
# outcome (1, 0 or 0.5) and the contest's count (0 for a contest of an item
# with itself, which is dropped with a warning).
code_contests <- function(x, winner, loser, item1, item2, outcome, count, items) {
  has <- function(col) !is.null(col) && length(col) == 1 && col %in% names(x)
  weight <- if (is.null(count)) rep(1, nrow(x)) else {
    if (!has(count)) stop(sprintf("'count': no column %s in 'x'", sQuote(count)), call. = FALSE)
    counts <- numbers_of(x[[count]], "count")
    bad <- which(!is.finite(counts) | counts < 0)
    if (length(bad)) stop(sprintf("'count' must be non-negative and finite; rows %s are not", rows_text(bad)), call. = FALSE)
    counts
  }

  if (has(winner) && has(loser)) {
    first <- x[[winner]]; second <- x[[loser]]; share <- rep(1, nrow(x))
  } else if (has(item1) && has(item2) && has(outcome)) {
    first <- x[[item1]]; second <- x[[item2]]; share <- numbers_of(x[[outcome]], "outcome")
    bad <- which(is.na(share) | !(share %in% c(0, 0.5, 1)))
    if (length(bad)) stop(sprintf("'outcome' must be 1, 0 or 0.5 (a tie); rows %s are not", rows_text(bad)), call. = FALSE)
  } else {
    stop(sprintf("'x' needs columns %s and %s, or %s, %s and %s", sQuote(winner), sQuote(loser),
                 sQuote(item1), sQuote(item2), sQuote(outcome)), call. = FALSE)
  }
  bad <- which(is.na(first) | is.na(second))
  if (length(bad)) stop(sprintf("'x' has missing items in rows %s", rows_text(bad)), call. = FALSE)
  numeric_items <- is.numeric(first) && is.numeric(second)
  if (!numeric_items) { first <- item_names(first); second <- item_names(second) }
  self <- which(first == second)
  if (length(self)) {
    warning(sprintf("'x' has contests of an item with itself in rows %s; they are dropped", rows_text(self)),
            call. = FALSE)
    weight[self] <- 0
  }
  if (is.null(items)) {
    coded <- if (numeric_items) small_whole_ids(first, second)
    if (is.null(coded)) {
      # Unique values per column first: hashing two columns of 10^7 separately
      # is much cheaper than one pasted vector of 2 x 10^7.
      labels <- unique(c(unique(first), unique(second)))
      labels <- if (numeric_items) sort(labels) else sort(labels, method = "radix")
      coded <- list(labels = labels, i = match(first, labels), j = match(second, labels))
    }
    i <- coded$i; j <- coded$j
    items <- item_names(coded$labels)
  } else {
    if (!(numeric_items && is.numeric(items))) { first <- item_names(first); second <- item_names(second) }
    i <- match(first, items); j <- match(second, items)
    items <- item_names(items)
    if (anyDuplicated(items))
      stop(sprintf("'items' names an item more than once (%s)", rows_text(sQuote(unique(items[duplicated(items)])))),
           call. = FALSE)
    bad <- which(is.na(i) | is.na(j))
    if (length(bad)) stop(sprintf("'items' lacks the items of rows %s", rows_text(bad)), call. = FALSE)
  }
  list(items = items, i = i, j = j, share = share, weight = weight)
}

# The wins matrix of coded contests.
wins_of_codes <- function(codes) {
  items <- codes$items; i <- codes$i; j <- codes$j
  K <- length(items)
  # Only the shares that are won enter the triplets; duplicates are summed.
  won <- codes$weight * codes$share; lost <- codes$weight * (1 - codes$share)
  keep1 <- which(won != 0); keep2 <- which(lost != 0)
  W <- Matrix::sparseMatrix(i = c(i[keep1], j[keep2]), j = c(j[keep1], i[keep2]),
                            x = c(won[keep1], lost[keep2]), dims = c(K, K), dimnames = list(items, items))
  check_summed_counts(W)
  # no stored zero: every triplet is positive, and so is every sum of them
  W
}

# Finite counts can sum beyond the largest double, in W or in the comparison
# totals W + W': such counts are refused, as no fit is defined on them. The
# totals are formed only when W's largest entry is close enough to overflow.
check_summed_counts <- function(W) {
  top <- if (length(W@x)) max(W@x) else 0
  if (top == Inf || (top > .Machine$double.xmax / 2 && max(W + Matrix::t(W)) == Inf))
    stop(paste("the counts of some pair of items sum beyond the largest number R holds",
               sprintf("(%g): divide the counts by a common factor, which leaves the estimates unchanged",
                       .Machine$double.xmax)), call. = FALSE)
}

# Ids that are whole numbers from 1 to a bound of the order of the data are
# coded through a table indexed by id, with no hashing: labels in increasing
# order and each contest's two positions among them. NULL for any other ids.
small_whole_ids <- function(first, second) {
  if (!length(first)) return(NULL)
  r <- range(first, second)
  if (!(r[1] >= 1 && r[2] <= 4 * length(first) + 1e6)) return(NULL)
  if (any(first != floor(first)) || any(second != floor(second))) return(NULL)
  seen <- tabulate(first, r[2]) > 0 | tabulate(second, r[2]) > 0
  code <- cumsum(seen)
  list(labels = which(seen), i = code[first], j = code[second])
}

# Item labels as text, one per distinct id: whole numbers in plain digits (never
# 1e+05), other numbers with the fewest significant digits that read back as the
# same double, so that distinct ids never share a name.
item_names <- function(v) {
  if (!is.numeric(v) || (is.integer(v) && !anyNA(v))) return(as.character(v))
  # whole numbers of integer range, the usual ids, as R prints integers
  if (!anyNA(v) && length(v) && all(abs(v) <= .Machine$integer.max) && all(v == round(v)))
    return(as.character(as.integer(v)))
  text <- sprintf("%.15g", v)
  whole <- is.finite(v) & v == round(v) & abs(v) < 1e21
  text[whole] <- sprintf("%.0f", v[whole])
  for (digits in 16:17) {
    lossy <- which(is.finite(v) & !whole & as.numeric(text) != v)
    if (!length(lossy)) break
    text[lossy] <- sprintf(paste0("%.", digits, "g"), v[lossy])
  }
  text[is.na(v)] <- NA_character_
  text
}

# A numeric column read by value: factors by their labels, never their codes.
numbers_of <- function(column, name) {
  if (is.factor(column)) column <- as.character(column)
  values <- suppressWarnings(as.numeric(column))
  bad <- which(is.na(values) & !is.na(column))
  if (length(bad))
    stop(sprintf("'%s' must hold numbers; rows %s do not", name, rows_text(bad)), call. = FALSE)
  values
}
