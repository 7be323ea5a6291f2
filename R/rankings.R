# Rankings of several items, the data of plackett_luce(). A "rankings" object
# keeps every ranking as a run of item codes, its ranked items best first and
# then the items offered but not ranked:
#   item    integer codes into `items`, the rankings one after another
#   size    the items of each ranking (ranked and offered)
#   ranked  how many of them are ranked; the rest were offered, not ranked
#   items   the item labels
#   id      each ranking's id (a character vector)
#   origin  each ranking's place among the rankings as given (before any
#           ranking of one item was left out)

#' Rankings of several items
#'
#' Reads rankings in the forms they come in, for \code{\link{plackett_luce}}:
#' \describe{
#'   \item{a list of orderings}{each element a vector of items (character,
#'     factor or integer), best first. With \code{unranked}, a list of the same
#'     length, each element the items also offered in that ranking but not
#'     ranked: below every ranked item, in no order among themselves. A choice
#'     of one item from a set is an ordering of one item with the rest of the
#'     set unranked; the top \eqn{k} of a larger field is its \eqn{k} items
#'     with the rest unranked.}
#'   \item{a data frame in long form}{one row an item of a ranking: columns
#'     \code{ranking} (its id), \code{item} and \code{position} (1 for the
#'     best; 0 for an item offered but not ranked). Positions order the items;
#'     they need not be consecutive.}
#'   \item{a matrix}{one row a ranking and one column an item (named by its
#'     column): the item's position in that ranking, 0 or \code{NA} for an
#'     item that was not in it.}
#' }
#' Nothing is reordered or dropped silently: ties within a ranking (two items
#' at one position), an item twice in one ranking, a missing (\code{NA}) item,
#' ranking or position, and an item not among \code{items} are refused with the
#' rankings or rows named. A ranking of one item, or with no item ranked,
#' holds no comparison: it is left out with a warning that counts such
#' rankings.
#'
#' @param x the rankings: a list, a data frame or a matrix as described, or a
#'   \code{"rankings"} object (returned as it is).
#' @param unranked for a list: the items offered but not ranked, a list as
#'   long as \code{x} (\code{NULL}: none).
#' @param items all the items, in the order the fit reports them (\code{NULL}:
#'   those that appear, sorted).
#' @param ranking,item,position for a data frame: the names of its columns.
#' @param ... unused.
#' @return An object of class \code{"rankings"}; \code{as.data.frame()} turns
#'   it into the long form (with \code{position} 0 for items offered but not
#'   ranked).
#' @examples
#' # three races: full rankings, a top-two of four, and a choice from three
#' races <- rankings(list(c("ann", "bob", "cy"), c("bob", "dee"), "cy"),
#'                   unranked = list(NULL, c("ann", "cy"), c("ann", "bob")))
#' races
#' as.data.frame(races)
#' # the same rankings in long form
#' long <- data.frame(ranking = c(1, 1, 1, 2, 2, 2, 2, 3, 3, 3),
#'                    item = c("ann", "bob", "cy", "bob", "dee", "ann", "cy", "cy", "ann", "bob"),
#'                    position = c(1, 2, 3, 1, 2, 0, 0, 1, 0, 0))
#' rankings(long)
#' # a survey: each respondent ranks the options shown (0: not shown)
#' survey <- matrix(c(1, 2, 3, 0,
#'                    2, 1, 0, 3,
#'                    0, 1, 2, 3), nrow = 3, byrow = TRUE,
#'                  dimnames = list(NULL, c("tea", "coffee", "juice", "water")))
#' rankings(survey)
#' @export
rankings <- function(x, ...) UseMethod("rankings")

#' @rdname rankings
#' @export
rankings.rankings <- function(x, ...) x

#' @rdname rankings
#' @export
rankings.list <- function(x, unranked = NULL, items = NULL, ...) {
  check_no_dots(...)
  n <- length(x)
  if (!is.null(unranked) && (!is.list(unranked) || length(unranked) != n))
    stop(sprintf("'unranked' must be a list as long as 'x' (%d rankings), or NULL", n), call. = FALSE)
  if (is.null(unranked)) unranked <- vector("list", n)
  atomic <- vapply(x, is.atomic, NA) & vapply(unranked, is.atomic, NA)
  if (!all(atomic))
    stop(sprintf("each ranking of 'x' (and of 'unranked') must be a vector of items, best first: not so in rankings %s",
                 rows_text(which(!atomic))), call. = FALSE)
  # factors by their labels, the rest unlisted at once
  as_labels <- function(v) if (is.factor(v)) as.character(v) else v
  factors <- vapply(x, is.factor, NA) | vapply(unranked, is.factor, NA)
  if (any(factors)) {
    x[factors] <- lapply(x[factors], as_labels)
    unranked[factors] <- lapply(unranked[factors], as_labels)
  }
  ranked <- lengths(x)
  offered <- lengths(unranked)
  raw <- c(unlist(x, use.names = FALSE), unlist(unranked, use.names = FALSE))
  r <- c(rep.int(seq_len(n), ranked), rep.int(seq_len(n), offered))
  missing <- unique(r[is.na(raw)])
  if (length(missing)) stop(sprintf("rankings %s hold a missing (NA) item", rows_text(sort(missing))), call. = FALSE)
  pos <- c(sequence(ranked), integer(sum(offered)))
  order <- order(r, pos == 0L, method = "radix")
  build_rankings(r[order], raw[order], pos[order], n, items, ids = as.character(seq_len(n)), rows = NULL)
}

#' @rdname rankings
#' @export
rankings.data.frame <- function(x, ranking = "ranking", item = "item", position = "position", items = NULL, ...) {
  check_no_dots(...)
  for (column in c(ranking, item, position))
    if (!is.character(column) || length(column) != 1 || !column %in% names(x))
      stop(sprintf("'x' has no column %s: name its columns with 'ranking', 'item' and 'position'",
                   sQuote(column)), call. = FALSE)
  id <- x[[ranking]]
  labels <- x[[item]]
  if (is.factor(labels)) labels <- as.character(labels)
  pos <- x[[position]]
  # numeric columns scanned once each, on threads: NA, range, whole numbers
  threads <- se_threads()
  scanned <- lapply(list(id = id, labels = labels, pos = pos), value_summary, threads = threads)
  has_na <- function(v, s) if (is.null(s)) anyNA(v) else s$na
  bad <- if (has_na(id, scanned$id) || has_na(labels, scanned$labels) || has_na(pos, scanned$pos))
    which(is.na(id) | is.na(labels) | is.na(pos))
  if (length(bad)) stop(sprintf("'x' has missing (NA) rankings, items or positions in rows %s", rows_text(bad)),
                        call. = FALSE)
  if (!is.numeric(pos)) stop(sprintf("'x$%s' must be numeric", position), call. = FALSE)
  bad <- if (scanned$pos$min < 0 || !scanned$pos$whole) which(pos < 0 | pos != round(pos) | !is.finite(pos))
  if (length(bad))
    stop(sprintf(paste("'x$%s' must hold whole numbers: 1 for the best item, 0 for an item offered but not",
                       "ranked; not so in rows %s"), position, rows_text(bad)), call. = FALSE)
  m <- length(id)
  # numbered ids in runs, ascending, as tables of rankings usually come
  runs <- if (is.numeric(id)) .Call(Quorvane_ranking_runs, id, threads)
  if (!is.null(runs)) {
    ids <- id[runs$first]
    r <- runs$run
  } else {
    ids <- unique(id)
    r <- match(id, ids)
  }
  # by ranking; within each, build_rankings() puts the rows in order if they
  # are not so already
  rows <- seq_len(m)
  if (is.null(runs) && is.unsorted(r)) {
    order <- order(r, pos == 0, pos, method = "radix")
    r <- r[order]; labels <- labels[order]; pos <- pos[order]; rows <- rows[order]
  }
  build_rankings(r, labels, pos, length(ids), items, ids = as.character(ids), rows = rows,
                 label_summary = scanned$labels)
}

#' @rdname rankings
#' @export
rankings.matrix <- function(x, items = NULL, ...) {
  check_no_dots(...)
  if (!is.numeric(x) && !all(is.na(x))) stop("a matrix of rankings must be numeric: positions, 0 or NA for none", call. = FALSE)
  labels <- if (is.null(colnames(x))) as.character(seq_len(ncol(x))) else colnames(x)
  if (anyDuplicated(labels)) stop("the columns of 'x' name the items: each item once", call. = FALSE)
  present <- !is.na(x) & x != 0
  bad <- which(rowSums(present & (x < 0 | x != round(x) | !is.finite(x))) > 0)
  if (length(bad))
    stop(sprintf("'x' must hold positions (whole numbers from 1), 0 or NA: not so in rows %s", rows_text(bad)),
         call. = FALSE)
  where <- which(present, arr.ind = TRUE)
  r <- where[, 1]
  pos <- x[where]
  order <- order(r, pos, method = "radix")
  n <- nrow(x)
  ids <- if (is.null(rownames(x))) as.character(seq_len(n)) else rownames(x)
  build_rankings(r[order], labels[where[order, 2]], as.double(pos[order]), n, if (is.null(items)) labels else items,
                 ids = ids, rows = NULL, matrix_rows = TRUE)
}

#' @export
rankings.default <- function(x, ...)
  stop(paste("'x' must be rankings: a list of orderings (best first), a data frame of (ranking, item, position)",
             "or a matrix of positions, one row a ranking"), call. = FALSE)

# The checked object from the rankings' items: `r` each item's ranking (1..n,
# non-decreasing), `labels` the items (numbers or names), `pos` their
# positions (0: offered, not ranked), each ranking's ranked items put by
# position and then its unranked in their rows' order, unless they come so.
# `rows` the input rows of the items (NULL: name the rankings in messages).
build_rankings <- function(r, labels, pos, n, items, ids, rows, matrix_rows = FALSE, label_summary = NULL) {
  inferred <- is.null(items)
  threads <- se_threads()
  s <- if (is.null(label_summary)) value_summary(labels, threads) else label_summary
  top <- if (!is.null(s) && length(labels) && !s$na) s$max else NA
  whole <- !is.na(top) && top <= max(1e6, 4 * length(labels)) && s$min >= 1 && s$whole
  if (inferred && whole) {
    # items numbered 1, 2, ...: the numbers that occur, in order, coded by a table
    present <- which(tabulate(labels, top) > 0)
    items <- item_names(present)
    code <- if (length(present) == top) labels else match(seq_len(top), present)[labels]
  } else {
    # each distinct item named once (labels may be numbers, named as the fits name them)
    distinct <- unique(labels)
    distinct_names <- item_names(distinct)
    if (inferred) {
      items <- distinct_names[if (is.numeric(distinct)) order(distinct) else order(distinct_names)]
    } else {
      items <- item_names(items)
      if (anyNA(items) || anyDuplicated(items)) stop("'items' must name each item once, without NA", call. = FALSE)
    }
    code <- match(distinct_names, items)[match(labels, distinct)]
  }
  where <- function(k) if (is.null(rows)) sprintf("rankings %s", rows_text(unique(r[k])))
                       else sprintf("rows %s", rows_text(sort(rows[k])))
  # items numbered by the labels leave no label without a code
  if (!(inferred && whole) && anyNA(code)) {
    unknown <- which(is.na(code))
    stop(sprintf("%s name items not among 'items' (%s)", where(unknown), rows_text(unique(item_names(labels[unknown])))),
         call. = FALSE)
  }
  code <- as.integer(code)
  K <- length(items)
  # an item twice in a ranking, and ties: ranked items of one ranking at one
  # position (the ranked come by ranking, then position)
  found <- .Call(Quorvane_ranking_checks, as.integer(r), code, pos, K, n, threads)
  if (!found$ordered) {
    order <- order(r, pos == 0, pos, method = "radix")
    r <- r[order]; code <- code[order]; pos <- pos[order]; if (!is.null(rows)) rows <- rows[order]
    found <- .Call(Quorvane_ranking_checks, as.integer(r), code, pos, K, n, threads)
  }
  if (length(found$repeated))
    stop(sprintf("an item appears twice in one ranking: %s", where(found$repeated)), call. = FALSE)
  if (length(found$tied))
    stop(sprintf(paste("%s: two items share a position (a tie), which the Plackett-Luce model of rankings",
                       "does not describe; break the tie or split the ranking"),
                 if (matrix_rows) sprintf("rows %s", rows_text(unique(r[found$tied]))) else where(found$tied)),
         call. = FALSE)
  size <- found$size
  ranked <- found$ranked
  empty <- size < 2 | ranked == 0
  if (any(empty))
    warning(sprintf("%d ranking%s of fewer than two items, or with no item ranked, hold%s no comparison: left out",
                    sum(empty), if (sum(empty) == 1) "" else "s", if (sum(empty) == 1) "s" else ""), call. = FALSE)
  if (any(empty)) code <- code[!empty[r]]
  if (inferred && any(empty)) {  # items of the rankings left out only are no items of the data
    used <- sort(unique(code))
    items <- items[used]
    code <- match(code, used)
  }
  structure(list(item = code, size = as.integer(size[!empty]), ranked = as.integer(ranked[!empty]),
                 items = items, id = ids[!empty], origin = which(!empty)),
            class = "rankings")
}

# A numeric vector's NA, least and greatest other values, and whether those
# are all finite whole numbers, from one pass on threads; NULL when `v` is not
# numeric.
value_summary <- function(v, threads) if (is.numeric(v)) .Call(Quorvane_value_summary, v, threads)

check_no_dots <- function(...)
  if (...length()) stop(sprintf("unknown argument %s", paste(sQuote(names(list(...))), collapse = ", ")), call. = FALSE)

# The number of rankings.
ranking_count <- function(x) length(x$size)

# Where each ranking's items start in x$item (1-based), and each item's place
# within its ranking (1-based).
ranking_starts <- function(x) cumsum(c(1L, x$size))[seq_along(x$size)]

#' @rdname rankings
#' @param row.names,optional unused.
#' @export
as.data.frame.rankings <- function(x, row.names = NULL, optional = FALSE, ...) {
  place <- sequence(x$size)
  r <- rep.int(seq_along(x$size), x$size)
  data.frame(ranking = x$id[r], item = x$items[x$item], position = ifelse(place <= x$ranked[r], place, 0L),
             stringsAsFactors = FALSE)
}

#' @rdname rankings
#' @method print rankings
#' @exportS3Method print rankings
print.rankings <- function(x, ...) {
  n <- ranking_count(x)
  cat(sprintf("%d rankings of %d items (%g positions ranked, %g offered unranked); lengths %s\n", n,
              length(x$items), sum(x$ranked), sum(x$size) - sum(x$ranked),
              if (n) paste(range(x$size), collapse = " to ") else "none"))
  starts <- ranking_starts(x)
  for (k in seq_len(min(n, 5))) {
    codes <- x$item[starts[k] - 1L + seq_len(x$size[k])]
    shown <- x$items[codes[seq_len(min(x$ranked[k], 6))]]
    more <- if (x$ranked[k] > 6) sprintf(" > ... (%d ranked)", x$ranked[k]) else ""
    unranked <- x$size[k] - x$ranked[k]
    rest <- if (unranked) sprintf(" > {%d unranked}", unranked) else ""
    cat(sprintf("  %s: %s%s%s\n", x$id[k], paste(shown, collapse = " > "), more, rest))
  }
  if (n > 5) cat(sprintf("  ... %d more\n", n - 5))
  invisible(x)
}
