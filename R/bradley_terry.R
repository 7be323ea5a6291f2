#' Fit a Bradley-Terry model
#'
#' Estimates a positive strength for every item from paired comparisons, where
#' \eqn{P(i \textrm{ beats } j) = \pi_i / (\pi_i + \pi_j)}{P(i beats j) = pi_i / (pi_i + pi_j)}.
#' \code{method = "newton"} (the default) maximises the log-likelihood, plus the
#' log-density of an optional Gamma(\code{a}, \code{b}) prior on every strength
#' (\code{a = 1}, \code{b = 0} is maximum likelihood), by Newton's method on the
#' log-strengths, each step solved by preconditioned conjugate gradients: a
#' handful of iterations where the EM needs hundreds or thousands;
#' \code{method = "em"} runs the EM/MM fixed-point iteration on the same
#' objective; \code{method = "ilsr"} runs iterative Luce
#' spectral ranking (maximum likelihood only). All three work in time and memory
#' proportional to the number of compared pairs. Long fits can be interrupted.
#'
#' With \code{b = 0} the prior must have \code{a = 1}: otherwise the objective
#' has no maximum. Under a proper prior (\code{b > 0}) an item whose wins plus
#' \code{a - 1} are not positive has strength 0.
#'
#' Maximum-likelihood strengths exist only when the comparison graph is strongly
#' connected (see \code{\link{strong_components}}). When it is not, the fit stops
#' with an error that says so, unless \code{component = "largest"}, which fits the
#' largest strongly connected component, or a proper prior (\code{a > 1},
#' \code{b > 0}) is used.
#'
#' @param x a wins matrix or a data frame of contests (see \code{\link{wins_matrix}}).
#' @param method \code{"newton"}, \code{"em"} or \code{"ilsr"}.
#' @param a,b shape and rate of the Gamma prior (EM and Newton).
#' @param maxit the largest number of iterations.
#' @param epsilon tolerance: the fit stops when no item's observed wins differ from
#'   its expected wins by more than this relative amount.
#' @param component \code{"all"} to fit every item, \code{"largest"} to fit the
#'   largest strongly connected component only.
#' @param threads the number of threads the fit's passes over the pairs are
#'   split among. The default, \code{getOption("Quorvane.threads")}, is unset
#'   unless you set it, and then every core available to the process is used (2
#'   under \code{R CMD check}). The result does not depend on it: every thread
#'   count gives the same numbers.
#' @param trace \code{TRUE} to print the fit's progress (iteration, criterion,
#'   conjugate-gradient steps, elapsed time), a few lines a second at most.
#' @param home optional name of a column of the contests data frame \code{x}
#'   saying which side was at home: 1 when the first item (the winner, or
#'   \code{item1}) was, -1 when the second was, 0 for a neutral venue; a logical
#'   column reads \code{TRUE} as "the first item at home". The fit then has one
#'   home advantage \eqn{\alpha}{alpha} for all the data, multiplying the home
#'   side's strength: \eqn{P(i \textrm{ beats } j) = \alpha\pi_i / (\alpha\pi_i + \pi_j)}{P(i beats j) = alpha pi_i / (alpha pi_i + pi_j)}
#'   with \eqn{i} at home. \code{predict()} reads a column of the same name
#'   (or one named by its argument \code{home}) from \code{newdata}; contests
#'   without one are neutral.
#' @param ties \code{"half"} counts a tie as half a win to each side;
#'   \code{"davidson"} fits Davidson's model with one tie parameter
#'   \eqn{\nu \ge 0}{nu >= 0}:
#'   \eqn{P(i \textrm{ beats } j) = \pi_i / (\pi_i + \pi_j + \nu\sqrt{\pi_i\pi_j})}{P(i beats j) = pi_i / (pi_i + pi_j + nu sqrt(pi_i pi_j))}
#'   and \eqn{P(\textrm{tie}) = \nu\sqrt{\pi_i\pi_j} / (\pi_i + \pi_j + \nu\sqrt{\pi_i\pi_j})}{P(tie) = nu sqrt(pi_i pi_j) / (same)},
#'   with \eqn{\alpha}{alpha} on the home side's \eqn{\pi}{pi} in all three
#'   probabilities when \code{home} is given. Without ties in the data the
#'   likelihood is largest at \eqn{\nu = 0}{nu = 0}, and with only ties as
#'   \eqn{\nu}{nu} grows without bound: the fit then fixes \eqn{\nu}{nu} at
#'   that boundary, says so in a message and in the element \code{boundary}.
#' @param ... further arguments passed to \code{\link{wins_matrix}} when \code{x}
#'   is a data frame.
#' @return An object of class \code{"bradley_terry"}: a list with the named
#'   strengths \code{pi} (mean 1), \code{iterations}, \code{converged}, the wins
#'   \code{W}, the comparison totals \code{N}, the \code{method}, the \code{prior}
#'   and the \code{call}. A fit with \code{home} or \code{ties = "davidson"}
#'   (by Newton's method on the log-strengths and the log global parameters,
#'   maximum likelihood only) also holds the log-strengths \code{theta}, the
#'   global parameters \code{global} on the log scale (\code{home} =
#'   \eqn{\log\alpha}{log alpha}, \code{tie} = \eqn{\log\nu}{log nu}) with their
#'   covariance \code{global_vcov} (available for any number of items), the
#'   \code{boundary} message (empty when none) and the \code{contests};
#'   \code{coef()}, \code{vcov()} and \code{summary()} include the global
#'   parameters, \code{predict()} gives the probabilities of a win, a tie and a
#'   loss under the tie model, and \code{simulate()} replays every contest at
#'   its venue, returning data frames of contests.
#' @examples
#' games <- data.frame(winner = c("a", "b", "c", "a", "c", "b"),
#'                     loser  = c("b", "c", "a", "c", "b", "a"))
#' fit <- bradley_terry(games)
#' fit
#' predict(fit, data.frame(item1 = "a", item2 = "b"))
#'
#' # Home advantage and ties on the shipped season: the opponent was at home
#' # when home.ice is TRUE, the visitor is item1.
#' hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
#' both <- bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
#'                       home = "at_home", ties = "davidson")
#' summary(both)
#' predict(both, data.frame(item1 = "Yale", item2 = "Denver", at_home = 1))
#' @export
bradley_terry <- function(x, method = c("newton", "em", "ilsr"), a = 1, b = 0, maxit = 10000L, epsilon = 1e-8,
                          component = c("all", "largest"), threads = getOption("Quorvane.threads"), trace = FALSE,
                          home = NULL, ties = c("half", "davidson"), ...) {
  call <- match.call()
  method <- match.arg(method)
  component <- match.arg(component)
  check_number(a, "a", lower = 0, strict = TRUE)
  check_number(b, "b", lower = 0)
  check_number(epsilon, "epsilon", lower = 0)
  check_number(maxit, "maxit", lower = 1)
  threads <- thread_count(threads)
  if (!is.logical(trace) || length(trace) != 1 || is.na(trace)) stop("'trace' must be TRUE or FALSE", call. = FALSE)
  ties <- match.arg(ties)
  if (!is.null(home) || ties == "davidson")
    return(home_ties_fit(x, home, ties, method, !missing(method), a, b, maxit, epsilon, component, threads, trace, call, ...))
  if (method == "ilsr" && (a != 1 || b != 0))
    stop("'method = \"ilsr\"' fits maximum likelihood only: use 'method = \"em\"' or 'method = \"newton\"' for a prior", call. = FALSE)
  if (a < 1) stop("'a' must be at least 1: a shape below 1 has no posterior mode", call. = FALSE)
  if (b == 0 && a != 1)
    stop("'a' must be 1 when 'b' is 0: without a rate the strengths have no mode; give 'b' > 0", call. = FALSE)
  W <- if (is.data.frame(x)) wins_matrix(x, ...) else as_wins(x)
  if (nrow(W) < 1) stop("'x' holds no items", call. = FALSE)
  if (is.null(rownames(W))) dimnames(W) <- list(as.character(seq_len(nrow(W))), as.character(seq_len(nrow(W))))
  if (method == "ilsr" && nrow(W) < 3) stop("'method = \"ilsr\"' needs at least three items", call. = FALSE)

  proper <- a > 1 && b > 0
  if (!proper || component == "largest") {
    comp <- strong_components(W)
    sizes <- attr(comp, "sizes")
    if (length(sizes) > 1) {
      if (component == "largest") {
        keep <- comp == which.max(sizes)
        W <- W[keep, keep, drop = FALSE]
      } else {
        stop(sprintf(paste0("maximum-likelihood strengths do not exist: the comparison graph has %d strongly ",
                            "connected components (sizes %s), so some items never beat, directly or through others, ",
                            "items that beat them. Fit the largest component with 'component = \"largest\"', ",
                            "or use a proper prior ('a' > 1 and 'b' > 0)."),
                     length(sizes), rows_text(sort(sizes, decreasing = TRUE))), call. = FALSE)
      }
    }
  }

  raw <- .Call(Quorvane_fit, W, method, as.double(a), as.double(b), as.integer(maxit), as.double(epsilon),
               threads, trace)
  pi <- drop(raw$pi)
  pi <- pi / mean(pi)
  names(pi) <- rownames(W)
  N <- if (method == "ilsr") W + Matrix::t(W) else raw$N
  dimnames(N) <- dimnames(W)
  if (!raw$converged)
    warning(sprintf("the %s fit did not converge in %d iterations; raise 'maxit' or 'epsilon'",
                    method_label(method), raw$iters), call. = FALSE)
  structure(list(pi = pi, iterations = raw$iters, converged = raw$converged, W = W, N = as(N, "dgCMatrix"),
                 method = method, prior = c(a = a, b = b), cg_steps = raw$cg_steps, call = call),
            class = "bradley_terry")
}

check_number <- function(x, name, lower = -Inf, strict = FALSE) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x))
    stop(sprintf("'%s' must be a single finite number", name), call. = FALSE)
  if (x < lower || (strict && x == lower))
    stop(sprintf("'%s' must be %s %g", name, if (strict) "greater than" else "at least", lower), call. = FALSE)
}

# Threads for a fit: NULL for every core available to the process, except under
# R CMD check, which allows two.
thread_count <- function(threads) {
  if (is.null(threads))
    return(if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) || isTRUE(as.logical(Sys.getenv("_R_CHECK_LIMIT_CORES_")))) 2L else 0L)
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 || threads != round(threads))
    stop("'threads' must be a whole number of at least 1 (or NULL for every available core)", call. = FALSE)
  as.integer(min(threads, .Machine$integer.max))
}
