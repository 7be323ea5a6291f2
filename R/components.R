#' Strongly connected components of a comparison graph
#'
#' The comparison graph has an edge from item j to item i whenever i beat j.
#' Maximum-likelihood strengths exist (are finite and positive) only when this
#' graph is strongly connected: every item has beaten, directly or through a chain
#' of wins, every other item. Computed in time proportional to the stored entries.
#'
#' @param x a wins matrix or a data frame of contests (see \code{\link{wins_matrix}}).
#' @param ... further arguments passed to \code{\link{wins_matrix}} when \code{x}
#'   is a data frame (the names of its columns).
#' @return An integer vector giving each item's component, named by the items,
#'   with the component sizes in the attribute \code{"sizes"}. Components are
#'   numbered in an order in which no component beats any earlier one.
#' @examples
#' games <- data.frame(winner = c("a", "b", "c", "d"), loser = c("b", "a", "d", "c"))
#' strong_components(games)
#' @export
strong_components <- function(x, ...) components_of(wins_matrix(x, ...))

# The components of a checked wins matrix.
components_of <- function(W, threads = 1L) {
  comp <- as.integer(.Call(Quorvane_components, W, as.integer(threads)))
  names(comp) <- rownames(W)
  attr(comp, "sizes") <- tabulate(comp, if (length(comp)) max(comp) else 0L)
  comp
}
