# The bootstrap of a fit: its contests resampled, the model refitted to each
# replicate from the fit's solution, natively (src/bootstrap.cpp). The object
# follows boot's layout: t0 the fit's coefficients, t the replicates (one row
# each), R, seed, call.

# Probabilities of the quantiles that a summary keeps (keep = "summary"):
# the intervals of levels 0.99, 0.95, 0.9, 0.8 and 0.5, and the median.
summary_probabilities <- c(0.005, 0.025, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.975, 0.995)

# Above this many values (R times the coefficients) keep = "auto" keeps a summary.
max_replicate_values <- 1e7

#' Bootstrap a Bradley-Terry fit
#'
#' Resamples the contests of a fit and refits the model to each replicate,
#' giving the sampling distribution of the strengths and the global
#' parameters, of the ranks, and of the chance that each item is the best or
#' among the best.
#'
#' \code{type = "contests"} draws as many contests as were observed, with
#' replacement (a multinomial over the contests); \code{type = "poisson"}
#' gives each contest an independent Poisson(1) weight (the Poisson
#' bootstrap, which resamples groups of contests without coordination, so the
#' number of contests varies between replicates). The data are aggregated:
#' a cell of \code{W} (or a pair's wins or ties at one venue and covariates)
#' with \eqn{m} contests is resampled as its \eqn{m} contests would be,
#' multinomially across cells or as Poisson(\eqn{m}). A cell whose count is
#' not whole (a tie counted as half a win in each of the two cells of a plain
#' fit, fractional counts) is resampled as the nearest whole number (halves
#' rounded up, at least 1) of contests sharing it. In a weighted fit (\code{weights =}) each row of
#' the data is one contest and keeps its weight: rows are drawn, each with
#' all its outcomes and its weight (a row with a \code{count} of several
#' contests is drawn as a whole).
#'
#' Every replicate is refitted by Newton's method (whatever the fit's
#' \code{method}: the objective is the same), with the fit's prior, ridge,
#' home advantage, ties, covariates and structured strengths, warm-started
#' from the fit's estimates, to \code{epsilon}. A replicate whose estimates do
#' not exist (a comparison graph no longer strongly connected) or whose fit
#' does not converge is left out: a row of \code{NA} in \code{t}, counted in
#' \code{failed} with a warning. A fit with a parameter at a boundary (a home
#' advantage or an item's strength infinite) is refused.
#'
#' The replicates are the same for any number of threads: their draws come
#' from a counter-based generator hashed from (\code{seed}, replicate, cell),
#' not from R's generator, and every fit gives the same numbers on any
#' number of threads. Small leagues run replicates side by side, one thread
#' each; large ones one at a time on all threads. The user can interrupt
#' between replicates.
#'
#' Each replicate's strengths are identified as \code{coef(fit)} identifies
#' them: centred log-strengths, or relative to the reference item of a fit
#' with \code{ref}; the global parameters follow.
#'
#' Memory: \code{keep = "replicates"} returns \code{t}, an \code{R} x p
#' matrix of doubles (p = items + global parameters), 8 R p bytes.
#' \code{keep = "summary"} holds the replicates in single precision while
#' they are taken, 4 R p bytes (800 MB for 200 replicates of 10^6 items),
#' and returns only a summary: per coefficient the quantiles at
#' \code{summary_probabilities} (0.005, 0.025, 0.05, 0.1, 0.25, 0.5, 0.75,
#' 0.9, 0.95, 0.975, 0.995), mean and sd; per item the same quantiles of its
#' rank, P(first) and P(rank <= \code{top}); about 200 bytes an item.
#' \code{"auto"} keeps the replicates while they hold at most 10^7 values.
#' Besides these, a replicate's fit needs the memory of one fit of the data
#' (about 800 MB at 10^6 items and 10^7 contests), once a thread when small
#' leagues run replicates side by side, and the draws 8 bytes a cell.
#' With a summary, \code{confint()} and \code{rank_intervals()} offer the
#' levels 0.99, 0.95, 0.9, 0.8 and 0.5, and \code{rank_intervals()} the
#' \code{top} given here.
#'
#' @param fit a fit from \code{\link{bradley_terry}}.
#' @param R the number of replicates, a positive whole number.
#' @param type \code{"contests"} (multinomial) or \code{"poisson"}.
#' @param seed a whole number from 0 to 2^31 - 1 that fixes the replicates;
#'   by default one is drawn from R's generator (so \code{set.seed()} fixes
#'   it too) and kept in the result.
#' @param threads threads to run on, as for \code{\link{bradley_terry}}.
#' @param keep \code{"auto"}, \code{"replicates"} or \code{"summary"} (see
#'   Memory).
#' @param top the k of P(rank <= k) in a summary, and the default of
#'   \code{rank_intervals()}.
#' @param epsilon,maxit the refits' tolerance and largest number of iterations.
#' @param ... not used; anything given is refused.
#' @return An object of class \code{"bt_bootstrap"}: \code{t0} (the fit's
#'   coefficients, \code{coef(fit)}), \code{t} (the replicates, one row each,
#'   named columns; \code{NULL} with a summary), \code{R}, \code{seed},
#'   \code{type}, \code{failed} (replicates left out), \code{summary} (with
#'   \code{keep = "summary"}), \code{items}, \code{top} and \code{call}.
#' @seealso \code{\link{confint.bt_bootstrap}}, \code{\link{rank_intervals}},
#'   \code{\link{plot.bt_bootstrap}}.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' b <- bootstrap(fit, R = 100, seed = 1)
#' b
#' head(confint(b, level = 0.9))
#' head(rank_intervals(b, top = 5))
#' plot(b, top = 20)
#'
#' # contests with a home advantage and Davidson's ties, Poisson weights
#' hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
#' both <- bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
#'                       home = "at_home", ties = "davidson")
#' bp <- bootstrap(both, R = 50, type = "poisson", seed = 2)
#' confint(bp, c("home", "tie"))
#' @export
bootstrap <- function(fit, ...) UseMethod("bootstrap")

#' @rdname bootstrap
#' @export
bootstrap.bradley_terry <- function(fit, R = 200, type = c("contests", "poisson"), seed = NULL,
                                    threads = getOption("Quorvane.threads"), keep = c("auto", "replicates", "summary"),
                                    top = 10, epsilon = 1e-8, maxit = 100, ...) {
  call <- match.call()
  if (...length())
    stop(sprintf("unknown argument %s to bootstrap()", paste(sQuote(names(list(...))), collapse = ", ")), call. = FALSE)
  if (!is.numeric(R) || length(R) != 1 || is.na(R) || R < 1 || R != round(R) || R > .Machine$integer.max)
    stop("'R' must be a positive whole number of replicates", call. = FALSE)
  type <- match.arg(type)
  keep <- match.arg(keep)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1) - 1L
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed < 0 || seed != round(seed) ||
      seed > .Machine$integer.max)
    stop(sprintf("'seed' must be a whole number from 0 to %d (or NULL to draw one)", .Machine$integer.max),
         call. = FALSE)
  K <- length(fit$pi)
  if (!is.numeric(top) || length(top) != 1 || is.na(top) || top < 1 || top != round(top))
    stop("'top' must be a positive whole number of items", call. = FALSE)
  check_number(epsilon, "epsilon", lower = 0, strict = TRUE)
  check_number(maxit, "maxit", lower = 1)
  if (maxit != round(maxit) || maxit > .Machine$integer.max) stop("'maxit' must be a whole number", call. = FALSE)
  width <- K + length(global_coef(fit))
  summary <- keep == "summary" || (keep == "auto" && R * width > max_replicate_values)
  out <- run_bootstrap(fit, as.integer(R), type, as.integer(seed), thread_count(threads), summary,
                       as.integer(min(top, K)), epsilon, as.integer(maxit))
  out$call <- call
  if (length(out$failed))
    warning(sprintf("%d of %d replicates could not be fitted (the first: %s) and are left out", length(out$failed),
                    R, out$failure), call. = FALSE)
  out
}

# The native bootstrap of a fit; `type` "none" refits the data as given.
run_bootstrap <- function(fit, R, type, seed, threads, summary = FALSE, top = 10L, epsilon = 1e-8, maxit = 100L) {
  input <- bootstrap_input(fit, epsilon, maxit)
  reference <- if (is.null(fit$ref)) 0L else match(fit$ref, names(fit$pi))
  raw <- .Call(Quorvane_bootstrap, input$data, as.double(input$start), input$by_row, R, type, seed, reference,
               summary, summary_probabilities, top, threads)
  t0 <- stats::coef(fit)
  names_all <- names(t0)
  out <- list(t0 = t0, t = NULL, R = R, seed = seed, type = type, unit = if (is.null(input$unit)) "contests" else input$unit, model = model_name(fit),
              items = names(fit$pi), ref = fit$ref, top = top,
              failed = raw$failed, failure = raw$failure)
  if (summary) {
    items <- seq_along(fit$pi)
    label <- function(m, cols) { dimnames(m) <- list(format_probability(summary_probabilities), cols); m }
    out$summary <- list(quantiles = label(raw$quantiles, names_all),
                        mean = stats::setNames(drop(raw$mean), names_all), sd = stats::setNames(drop(raw$sd), names_all),
                        rank_quantiles = label(raw$rank_quantiles, names_all[items]),
                        first = stats::setNames(drop(raw$first), names_all[items]),
                        top = stats::setNames(drop(raw$top), names_all[items]))
  } else {
    out$t <- raw$replicates
    colnames(out$t) <- names_all
  }
  structure(out, class = "bt_bootstrap")
}

format_probability <- function(p) paste0(formatC(100 * p, format = "fg", digits = 4), "%")

# Fits with a parameter at a boundary are not resampled: their replicates
# would refit another model.
check_interior <- function(fit) {
  at_boundary <- c(!is.finite(fit$theta) & !is.na(fit$theta), !is.finite(fit$global[names(fit$global) != "tie"]))
  if (isTRUE(any(at_boundary)) || all_ties(fit))
    stop(sprintf(paste("bootstrap(): the fit has estimates at a boundary of their range (%s), whose replicates",
                       "would be fits of another model; bootstrap a fit without them"),
                 if (nzchar(fit$boundary)) fit$boundary else "an infinite strength"), call. = FALSE)
}

#' @exportS3Method bootstrap_input bt_pairs
bootstrap_input.bt_pairs <- function(object, epsilon, maxit) {
  list(data = list(W = as(object$W, "dgCMatrix"), a = as.double(object$prior[["a"]]),
                   b = as.double(object$prior[["b"]]), maxit = maxit, epsilon = as.double(epsilon)),
       start = unname(log_strengths(object)), by_row = FALSE)
}

#' @exportS3Method bootstrap_input bt_contests
bootstrap_input.bt_contests <- function(object, epsilon, maxit) {
  check_interior(object)
  k <- object$contests
  patterns <- covariate_patterns(k$X)
  data <- list(first = k$i - 1L, second = k$j - 1L, pattern = patterns$pattern, covariates = patterns$table,
               first_wins = as.double(k$wins1), second_wins = as.double(k$wins2), ties = as.double(k$ties),
               K = length(object$pi), davidson = object$ties == "davidson", ridge = as.double(object$ridge),
               ridge_coefficients = isTRUE(object$ridge_coefficients), Z = NULL, sigma = NA_real_, maxit = maxit,
               epsilon = as.double(epsilon))
  list(data = data, start = if (is.null(object$solution)) numeric(0) else object$solution,
       by_row = !is.null(object$weights))
}

# Structured strengths: their design, and sigma estimated again unless the fit held it.
#' @exportS3Method bootstrap_input bt_structured
bootstrap_input.bt_structured <- function(object, epsilon, maxit) {
  input <- NextMethod()
  input$data$Z <- object$Z
  input$data$sigma <- if (!object$residual) 0 else if (object$sigma_given) as.double(object$sigma) else NA_real_
  input
}

# The replicates' rows that were fitted.
fitted_replicates <- function(object) {
  if (is.null(object$t)) return(NULL)
  object$t[stats::complete.cases(object$t), , drop = FALSE]
}

# The probabilities of an interval of `level`, checked; with a summary, among those it kept.
interval_probabilities <- function(object, level) {
  check_number(level, "level", lower = 0, strict = TRUE)
  if (level >= 1) stop("'level' must be below 1", call. = FALSE)
  p <- round(c((1 - level) / 2, (1 + level) / 2), 12)  # 0.025, not 0.025000000000000022
  if (!is.null(object$summary) && !all(vapply(p, function(x) any(abs(summary_probabilities - x) < 1e-9), TRUE)))
    stop(sprintf(paste("'level': this bootstrap kept a summary, with the levels 0.99, 0.95, 0.9, 0.8 and 0.5 only;",
                       "bootstrap with keep = \"replicates\" for level %g"), level), call. = FALSE)
  p
}

# Rows of a summary's quantiles at probabilities p.
summary_rows <- function(p) vapply(p, function(x) which.min(abs(summary_probabilities - x)), 1L)

#' Bootstrap intervals
#'
#' Percentile intervals (the quantiles of the replicates) or basic intervals
#' (the percentile interval reflected about the estimate,
#' \eqn{2\hat\theta - q_{1-\alpha/2}}{2 t0 - q(1 - a/2)} to
#' \eqn{2\hat\theta - q_{\alpha/2}}{2 t0 - q(a/2)}) of the coefficients of
#' a bootstrapped fit: the strengths as \code{coef(fit)} identifies them and
#' the global parameters. Quantiles are R's default (\code{type = 7}).
#'
#' @param object a \code{"bt_bootstrap"} from \code{\link{bootstrap}}.
#' @param parm coefficients, by name or position; all by default.
#' @param level the confidence level.
#' @param type \code{"percentile"} or \code{"basic"}.
#' @param ... not used.
#' @return A matrix with a row a coefficient and the interval's two ends.
#' @examples
#' b <- bootstrap(bradley_terry(icehockey_wins()), R = 50, seed = 1)
#' confint(b, c("Yale", "Denver"))
#' confint(b, 1:3, level = 0.9, type = "basic")
#' @export
confint.bt_bootstrap <- function(object, parm, level = 0.95, type = c("percentile", "basic"), ...) {
  type <- match.arg(type)
  p <- interval_probabilities(object, level)
  names_all <- names(object$t0)
  pos <- if (missing(parm)) seq_along(names_all) else if (is.character(parm)) match(parm, names_all)
         else if (is.numeric(parm) && all(parm == round(parm))) as.integer(parm) else NA_integer_
  if (anyNA(pos) || any(pos < 1 | pos > length(names_all)))
    stop("'parm' must name coefficients of the fit, or give their positions", call. = FALSE)
  q <- if (is.null(object$summary)) {
    t <- fitted_replicates(object)
    vapply(pos, function(j) stats::quantile(t[, j], p, names = FALSE, type = 7), numeric(2))
  } else {
    object$summary$quantiles[summary_rows(p), pos, drop = FALSE]
  }
  q <- matrix(q, nrow = 2)
  if (type == "basic") q <- rbind(2 * object$t0[pos] - q[2, ], 2 * object$t0[pos] - q[1, ])
  out <- t(q)
  dimnames(out) <- list(names_all[pos], format_probability(p))
  out
}

#' Bootstrap intervals of the ranks
#'
#' Each item's rank in the fit (1 the strongest), the interval of its rank
#' over the replicates (their \code{(1 - level) / 2} and
#' \code{(1 + level) / 2} quantiles, of type 1, so whole ranks), and the
#' shares of replicates in which it ranks first and in the top \code{top}.
#' Items of equal strength in a replicate share the best of their ranks.
#'
#' @param object a \code{"bt_bootstrap"} from \code{\link{bootstrap}}.
#' @param level the level of the rank intervals.
#' @param top the k of P(rank <= k); with a summary, only the \code{top}
#'   given to \code{bootstrap()}.
#' @param ... not used.
#' @return A data frame in the fit's order of strength: \code{item},
#'   \code{rank}, \code{lower}, \code{upper}, \code{p_first}, \code{p_top}.
#' @examples
#' b <- bootstrap(bradley_terry(icehockey_wins()), R = 100, seed = 1)
#' head(rank_intervals(b, top = 3))
#' @export
rank_intervals <- function(object, ...) UseMethod("rank_intervals")

#' @rdname rank_intervals
#' @export
rank_intervals.bt_bootstrap <- function(object, level = 0.95, top = object$top, ...) {
  p <- interval_probabilities(object, level)
  K <- length(object$items)
  if (!is.numeric(top) || length(top) != 1 || is.na(top) || top < 1 || top != round(top))
    stop("'top' must be a positive whole number of items", call. = FALSE)
  if (!is.null(object$summary)) {
    if (top != object$top)
      stop(sprintf("'top': this bootstrap kept a summary with P(rank <= %d) only; bootstrap with top = %d",
                   object$top, top), call. = FALSE)
    s <- object$summary
    bounds <- s$rank_quantiles[summary_rows(p), , drop = FALSE]
    first <- s$first; in_top <- s$top
  } else {
    t <- fitted_replicates(object)[, seq_len(K), drop = FALSE]
    ranks <- matrix(t(apply(-t, 1, rank, ties.method = "min")), ncol = K)
    bounds <- apply(ranks, 2, stats::quantile, p, names = FALSE, type = 1)
    bounds <- matrix(bounds, nrow = 2)
    first <- colMeans(ranks == 1); in_top <- colMeans(ranks <= top)
  }
  estimate <- object$t0[seq_len(K)]
  order_fit <- order(-estimate)
  out <- data.frame(item = object$items, rank = rank(-estimate, ties.method = "min"), lower = as.vector(bounds[1, ]),
                    upper = as.vector(bounds[2, ]), p_first = as.vector(first), p_top = as.vector(in_top),
                    stringsAsFactors = FALSE)[order_fit, ]
  rownames(out) <- NULL
  out
}

#' Summaries of a bootstrap
#'
#' \code{summary()} gives, for every coefficient, the fit's estimate, the
#' replicates' mean, the bias (mean less estimate), their standard deviation
#' (the bootstrap standard error) and the 95\% percentile interval.
#' \code{print()} shows how the replicates were drawn and the first rows of
#' the summary.
#'
#' @param object,x a \code{"bt_bootstrap"} from \code{\link{bootstrap}}, or
#'   its summary.
#' @param n the number of rows printed.
#' @param ... not used.
#' @return \code{summary()}: a data frame of class \code{"summary_bt_bootstrap"},
#'   one row a coefficient, in the fit's order of \code{coef()}.
#' @examples
#' b <- bootstrap(bradley_terry(icehockey_wins()), R = 50, seed = 1)
#' b
#' head(summary(b))
#' @method summary bt_bootstrap
#' @exportS3Method summary bt_bootstrap
summary.bt_bootstrap <- function(object, ...) {
  if (is.null(object$summary)) {
    t <- fitted_replicates(object)
    mean <- colMeans(t); sd <- apply(t, 2, stats::sd)
  } else {
    mean <- object$summary$mean; sd <- object$summary$sd
  }
  ci <- confint(object, level = 0.95)
  out <- data.frame(estimate = unname(object$t0), mean = unname(mean), bias = unname(mean - object$t0),
                    se = unname(sd), lower = ci[, 1], upper = ci[, 2], row.names = names(object$t0))
  structure(out, class = c("summary_bt_bootstrap", "data.frame"), header = bootstrap_header(object))
}

bootstrap_header <- function(object)
  sprintf("Bootstrap of a %s fit: %d replicates (%s), seed %d%s; %d items%s",
          if (is.null(object$model)) "Bradley-Terry" else object$model, object$R, if (object$type == "poisson") "Poisson weights"
                    else paste(if (is.null(object$unit)) "contests" else object$unit, "resampled"), object$seed,
          if (length(object$failed)) sprintf(", %d left out", length(object$failed)) else "", length(object$items),
          if (is.null(object$summary)) "" else ", summary kept")

#' @rdname summary.bt_bootstrap
#' @method print summary_bt_bootstrap
#' @exportS3Method print summary_bt_bootstrap
print.summary_bt_bootstrap <- function(x, n = 10, ...) {
  cat(attr(x, "header"), "\n", sep = "")
  shown <- utils::head(as.data.frame(unclass(x), row.names = attr(x, "row.names")), n)
  print(shown, digits = 4)
  if (nrow(x) > n) cat(sprintf("... %d more rows\n", nrow(x) - n))
  invisible(x)
}

#' @rdname summary.bt_bootstrap
#' @method print bt_bootstrap
#' @exportS3Method print bt_bootstrap
print.bt_bootstrap <- function(x, n = 10, ...) {
  s <- summary(x)
  cat(attr(s, "header"), "\n", sep = "")
  r <- rank_intervals(x)
  cat(sprintf("Strongest items, rank interval (95%%), P(first) and P(top %d):\n", x$top))
  r[c("p_first", "p_top")] <- round(r[c("p_first", "p_top")], 3)
  print(utils::head(r, n), row.names = FALSE)
  invisible(x)
}

#' Leaderboard of a bootstrapped fit
#'
#' The items in the fit's order of strength, each with its estimate and its
#' bootstrap percentile interval; the global parameters are left out.
#' Readable for up to about 200 items; \code{top} shows the strongest
#' \code{top} items only (the leaderboard of a large league); otherwise a fit
#' of more than \code{n} items shows its top and bottom \code{n / 2}.
#'
#' @param x a \code{"bt_bootstrap"} from \code{\link{bootstrap}}.
#' @param top show the \code{top} strongest items.
#' @param n the largest number of items shown without \code{top}.
#' @param level the intervals' level.
#' @param ... graphical parameters passed to \code{plot}.
#' @return \code{x}, invisibly.
#' @examples
#' b <- bootstrap(bradley_terry(icehockey_wins()), R = 50, seed = 1)
#' plot(b, top = 15)
#' @export
plot.bt_bootstrap <- function(x, top = NULL, n = 30, level = 0.95, ...) {
  K <- length(x$items)
  ci <- confint(x, seq_len(K), level = level)
  estimate <- unname(x$t0[seq_len(K)])
  order_fit <- order(-estimate)
  leaderboard(estimate[order_fit], ci[order_fit, 1], ci[order_fit, 2], x$items[order_fit], top = top, n = n,
              titles = list(xlab = sprintf("log-strength (%s), %g%% bootstrap percentile interval",
                                           if (is.null(x$ref)) "centred" else paste("relative to", x$ref), 100 * level),
                            main = paste(if (is.null(x$model)) "Bradley-Terry" else x$model, "leaderboard (bootstrap)")), ...)
  invisible(x)
}

# The draws alone, R x cells: the contests of cells of multiplicities m
# resampled as bootstrap() resamples them (type "contests", "poisson" or "none").
bootstrap_counts <- function(m, R, type, seed, threads = 1L)
  .Call(Quorvane_bootstrap, list(m = as.double(m)), numeric(0), FALSE, as.integer(R), type, as.integer(seed), 0L,
        FALSE, summary_probabilities, 1L, as.integer(threads))$replicates
