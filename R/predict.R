# Fitted values, predictions, residuals and simulations of "bradley_terry" fits.

#' Fitted values and residuals of a Bradley-Terry fit
#'
#' \code{fitted()} gives the expected wins \eqn{N_{ij} p_{ij}}{N_ij p_ij} of every
#' compared pair as a sparse matrix. \code{residuals()} treats each observed pair
#' \eqn{i < j}{i < j} as one binomial observation of its \eqn{N_{ij}}{N_ij}
#' contests with \eqn{W_{ij}}{W_ij} wins, as \code{\link{residuals.glm}} does for a
#' binomial glm of the pairs: \code{"response"} is the observed less the fitted
#' proportion of wins, \code{"pearson"} that difference over its binomial standard
#' deviation, \code{"deviance"} the signed square root of the pair's contribution to
#' \code{\link[=deviance.bradley_terry]{deviance}}.
#'
#' Pairs come in the order of the stored entries of the upper triangle of the
#' comparison totals, that is the rows of \code{Matrix::summary(Matrix::triu(fit$N, 1))}
#' (the same order as \code{predict(fit)} without \code{newdata}).
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param type the type of residual.
#' @param ... unused.
#' @return \code{fitted()}: a \code{"dgCMatrix"}. \code{residuals()}: a numeric
#'   vector, one element per observed pair.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' fitted(fit)[1:3, 1:3]
#' r <- residuals(fit, type = "pearson")
#' sum(r^2)
#' @export
fitted.bradley_terry <- function(object, ...) expected_wins(object)

#' @rdname fitted.bradley_terry
#' @export
residuals.bradley_terry <- function(object, type = c("deviance", "pearson", "response"), ...) {
  type <- match.arg(type)
  pair_residuals(object, type)
}

#' Win probabilities from a Bradley-Terry fit
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param newdata a data frame whose columns \code{item1} and \code{item2} (or,
#'   when it has neither, its first two columns) name the items of each pair.
#'   Without it, the observed pairs \eqn{i < j}{i < j} of the fit, in the order of
#'   \code{\link[=residuals.bradley_terry]{residuals}}.
#' @param type \code{"prob"} for the probability that the first item of each pair
#'   beats the second; \code{"link"} for its log-odds, the difference of the two
#'   log-strengths; \code{"matrix"} for the full K x K matrix of probabilities.
#' @param se.fit whether to return standard errors too (types \code{"prob"} and
#'   \code{"link"}), by the delta method from the covariance of the log-strengths
#'   (\code{\link[stats]{vcov}}). For a fit with a home advantage or contest
#'   covariates the log-odds is
#'   \eqn{\theta_1 - \theta_2 + \beta'x}{theta_1 - theta_2 + beta'x}, read from
#'   the covariates' columns of \code{newdata}, and its standard error comes
#'   from the covariance of all coefficients (at most 5 000 items). Under
#'   Davidson's ties a contest has three outcomes: \code{type = "prob"} gives
#'   their probabilities, without standard errors.
#' @param ... unused.
#' @return A numeric vector, or with \code{se.fit = TRUE} a list with elements
#'   \code{fit} and \code{se.fit}; a sparse matrix for \code{type = "matrix"}.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' predict(fit, data.frame(item1 = "Boston College", item2 = "Yale"))
#' predict(fit, data.frame(item1 = "Boston College", item2 = "Yale"), type = "link", se.fit = TRUE)
#' head(predict(fit))
#' @export
predict.bradley_terry <- function(object, newdata = NULL, type = c("prob", "link", "matrix"), se.fit = FALSE, ...) {
  type <- match.arg(type)
  if (type == "matrix") return(win_probability_matrix(object))
  if (type == "prob" && !se.fit) return(outcome_probabilities(object, newdata, ...))
  link_predictions(object, newdata, type, se.fit)
}

# The pairs to predict, as item positions i and j: those named by the columns
# item1 and item2 of newdata (or its first two columns when it has neither),
# or, when newdata is NULL, the observed pairs i < j of the fit.
newdata_pairs <- function(object, newdata) {
  if (is.null(newdata)) {
    pairs <- observed_pairs(object)
    return(list(i = pairs$i, j = pairs$j))
  }
  if (!is.data.frame(newdata) || ncol(newdata) < 2)
    stop("'newdata' must be a data frame with two columns of items", call. = FALSE)
  named <- c("item1", "item2") %in% names(newdata)
  if (any(named) && !all(named))
    stop(sprintf("'newdata' has a column %s but no column %s: give both, or neither to use the first two columns",
                 sQuote(c("item1", "item2")[named]), sQuote(c("item1", "item2")[!named])), call. = FALSE)
  cols <- if (all(named)) c("item1", "item2") else 1:2
  items <- names(log_strengths(object))
  i <- match(item_names(newdata[[cols[1]]]), items)
  j <- match(item_names(newdata[[cols[2]]]), items)
  bad <- which(is.na(i) | is.na(j))
  if (length(bad)) stop(sprintf("'newdata' names items not in the fit in rows %s", rows_text(bad)), call. = FALSE)
  list(i = i, j = j)
}

# The K x K matrix of P(i beats j) = pi_i / (pi_i + pi_j) from the strengths.
strength_probability_matrix <- function(object) {
  check_probability_matrix_size(length(object$pi))
  P <- .Call(Quorvane_btprob_vec, unname(object$pi))
  dimnames(P) <- list(names(object$pi), names(object$pi))
  P
}

# The K x K matrix of win probabilities is dense: refused beyond what a sparse
# matrix holds, before anything is allocated for it.
check_probability_matrix_size <- function(K) {
  entries <- as.numeric(K) * (K - 1)
  if (entries > .Machine$integer.max)
    stop(sprintf(paste0("'type = \"matrix\"' for %d items needs %.0f stored probabilities (%.1f GB), more than ",
                        "a sparse matrix holds (2^31 - 1): predict the pairs you need with 'newdata'"),
                 K, entries, 12 * entries / 2^30), call. = FALSE)
}

# nsim for simulate(): a whole number of at least 1.
check_nsim <- function(nsim) {
  if (!is.numeric(nsim) || length(nsim) != 1 || is.na(nsim) || nsim < 1 || nsim != round(nsim) ||
      nsim > .Machine$integer.max)
    stop("'nsim' must be a whole number of at least 1", call. = FALSE)
}

# Runs draw() under simulate()'s seed convention: with a seed the generator's
# state is restored afterwards; the result carries the state used as "seed".
with_simulation_seed <- function(seed, draw) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  sims <- draw()
  attr(sims, "seed") <- rng_state
  sims
}

# Whole contests only: a fractional count cannot be replayed contest by contest.
check_whole_contests <- function(n) {
  fractional <- which(n != round(n))
  if (length(fractional))
    stop(sprintf(paste0("simulate() draws whole contests, but %d compared pairs have a fractional number of ",
                        "contests (e.g. %g): the fit's counts are not whole numbers"),
                 length(fractional), n[fractional[1]]), call. = FALSE)
}

#' Simulate outcomes from a Bradley-Terry fit
#'
#' Draws new outcomes for the compared pairs of the fit: each pair keeps its
#' number of contests \eqn{N_{ij}}{N_ij}, and each contest is won by i with
#' probability \eqn{p_{ij}}{p_ij} (no ties), so the wins of i over j are
#' binomial. Fits whose comparison totals are not whole numbers (fractional
#' counts) cannot be simulated contest by contest and are refused. The random
#' seed follows \code{\link{simulate}}: with \code{seed} the generator's state is
#' restored afterwards, and the result carries the state used in its attribute
#' \code{"seed"}.
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param nsim the number of simulations.
#' @param seed \code{NULL}, or an integer passed to \code{\link{set.seed}}.
#' @param ... unused.
#' @return A list of \code{nsim} wins matrices (\code{"dgCMatrix"}) with the fit's
#'   dimnames, with attribute \code{"seed"}.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' refits <- lapply(sims, bradley_terry)
#' @export
simulate.bradley_terry <- function(object, nsim = 1, seed = NULL, ...) {
  check_nsim(nsim)
  simulate_outcomes(object, nsim, seed)
}
