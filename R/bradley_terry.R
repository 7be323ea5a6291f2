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
#'   unless you set it, and then a fit uses half the cores available to the
#'   process, and no more than other work on the machine leaves idle when the
#'   fit starts (2 under \code{R CMD check}). In a forked child (as
#'   \code{parallel::mclapply} makes) fits run on one thread. The result does
#'   not depend on it: every thread count gives the same numbers. Idle threads
#'   wait passively only when R was started with the environment variable
#'   \code{OMP_WAIT_POLICY=passive} (the OpenMP runtime reads it when R starts).
#' @param trace \code{TRUE} to print the fit's progress (iteration, criterion,
#'   conjugate-gradient steps, elapsed time), a few lines a second at most.
#' @param home optional name of a column of the contests data frame \code{x}
#'   saying which side was at home: 1 when the first item (the winner, or
#'   \code{item1}) was, -1 when the second was, 0 for a neutral venue; a logical
#'   column reads \code{TRUE} as "the first item at home". The fit then has one
#'   home advantage \eqn{\alpha}{alpha} for all the data, multiplying the home
#'   side's strength: \eqn{P(i \textrm{ beats } j) = \alpha\pi_i / (\alpha\pi_i + \pi_j)}{P(i beats j) = alpha pi_i / (alpha pi_i + pi_j)}
#'   with \eqn{i} at home. \code{predict()} reads a column of the same name
#'   from \code{newdata} (contests without one are neutral), or the column
#'   named by its argument \code{home}, which must then be there. When the
#'   home side won every contest played at a venue (or lost every one),
#'   \eqn{\alpha}{alpha} is infinite (or 0) whatever the strengths: the fit
#'   says so in a message and in \code{boundary}, gives \code{home} as
#'   \code{Inf} (or \code{-Inf}) and the strengths from the neutral contests.
#'   When the outcomes are separated by the home advantage and the strengths
#'   together, the likelihood has no maximum: the fit warns and is not
#'   converged.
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
#' @param contest optional one-sided formula of columns of the contests data
#'   frame \code{x}: contest covariates, seen from the first item (the winner,
#'   or \code{item1}), whose coefficients \eqn{\beta}{beta} enter the log-odds
#'   of the first item winning,
#'   \eqn{\theta_1 - \theta_2 + \beta'x}{theta_1 - theta_2 + beta'x}: numeric
#'   columns as they are, factors by treatment contrasts, interactions as
#'   \code{model.matrix} makes them (no intercept: with the winner first it
#'   would be separated, and an order effect is a column of ones). A covariate
#'   that differs between the two sides is their difference. \code{home} is
#'   the shorthand of one covariate of 1, -1 and 0 whose coefficient is
#'   \eqn{\log\alpha}{log alpha}; both combine, and with
#'   \code{ties = "davidson"}. Rows with a missing covariate are refused, with
#'   their numbers. \code{predict()} reads the same columns from
#'   \code{newdata}; \code{simulate()} returns them with each contest.
#' @param weights optional name of a column of \code{x} of non-negative weights
#'   of the contests: each contest's log-likelihood is multiplied by its
#'   weight, as a count would be (integer weights are repeated contests).
#'   \code{nobs()} of a weighted fit is the sum of the weights, and the
#'   deviance's degrees of freedom count the groups of contests, not their
#'   weights.
#' @param ridge a non-negative \eqn{\lambda}{lambda}: the fit maximises the
#'   log-likelihood less \eqn{\lambda/2 \sum_i \theta_i^2}{lambda / 2 sum theta_i^2}
#'   (a normal prior of variance \eqn{1/\lambda}{1 / lambda} on every
#'   log-strength), a maximum-a-posteriori fit whose strengths exist on any
#'   comparison graph: disconnected leagues, items that never won, tiny data.
#'   The strengths are reported shifted to mean 1 as in every fit.
#' @param ridge_coefficients \code{TRUE} to put the ridge on the contest
#'   covariates' coefficients (and the home advantage) too.
#' @param ref optional name of an item: the coefficients of the strengths are
#'   then \eqn{\theta_i - \theta_{ref}}{theta_i - theta_ref} (0 for the item
#'   itself) instead of centred, and \code{vcov()}, \code{confint()},
#'   \code{summary()} give the covariances and standard errors of these
#'   contrasts, as BradleyTerry2's \code{refcat}.
#' @param items for structured strengths, a data frame of the items'
#'   covariates, one row an item, matched to the items by its column
#'   \code{item} or else its row names (every item of the contests needs a
#'   row; further rows are items that \code{predict()} can then place through
#'   their covariates). Anything else is \code{\link{wins_matrix}}'s list of
#'   items.
#' @param strength a one-sided formula of columns of \code{items}: the
#'   log-strengths are \eqn{\theta_i = z_i'\gamma + u_i}{theta_i = z_i'gamma + u_i}
#'   (no intercept: only differences of strengths are observed), with
#'   \eqn{u_i \sim N(0, \sigma^2)}{u_i ~ N(0, sigma^2)}. \eqn{\sigma}{sigma} is
#'   estimated by penalised quasi-likelihood, as BradleyTerry2's \code{BTm}
#'   estimates a \code{(1|item)} term (the penalised fit at \eqn{\sigma}{sigma},
#'   then \eqn{\sigma}{sigma} by Fisher scoring of the restricted likelihood of
#'   the working model), and returned by \code{sigma(fit)}; up to 2 000 items
#'   its traces are exact, beyond that estimated from random sign vectors
#'   (the same at every \eqn{\sigma}{sigma}, so the estimate is reproducible).
#'   A residual makes the strengths exist on any comparison graph. An item with
#'   a missing covariate has a strength of its own, unpenalised, as in
#'   \code{BTm}; if it won (or lost) every contest its strength is infinite
#'   (or 0): the fit says so, and fits the rest without its contests. The
#'   coefficients \eqn{\gamma}{gamma} follow the contests model's in
#'   \code{coef()}, \code{vcov()} and \code{summary()}.
#' @param residual \code{FALSE} for strengths wholly from the covariates,
#'   \eqn{\theta_i = z_i'\gamma}{theta_i = z_i'gamma} (maximum likelihood; the
#'   model of \code{BTm(..., sigma = 0, sigma.fixed = TRUE)}).
#' @param sd the residual's standard deviation \eqn{\sigma}{sigma}, held at this
#'   value instead of estimated.
#' @param engine \code{"native"} (the default) fits in this R process;
#'   \code{"mpi"} fits maximum likelihood of the plain model, of a home advantage
#'   (\code{home}) and of Davidson's ties, weighted or not (Newton's method;
#'   no prior, \code{ridge}, \code{contest} or structured strengths) by the program \code{quorvane-mpi} on
#'   \code{ranks} MPI ranks: the comparisons are written in parts to a temporary
#'   directory (see \code{\link{write_comparisons}}) and \code{mpirun} started,
#'   and the result is an ordinary fit whose methods all work, equal to the
#'   native fit to the tolerance of the change test. The program is built when
#'   the package is installed where PETSc and Open MPI are found (on Debian,
#'   packages petsc64-dev (or petsc-dev) and openmpi-bin); without it \code{engine = "mpi"} stops
#'   and says so.
#' @param ranks the number of MPI ranks of \code{engine = "mpi"}.
#' @param ... further arguments passed to \code{\link{wins_matrix}} when \code{x}
#'   is a data frame (the names of its columns); any other argument is refused.
#' @return A fit of class \code{c("bt_pairs", "bradley_terry")}, or, with
#'   \code{home}, \code{contest}, \code{weights}, \code{ridge} or
#'   \code{ties = "davidson"}, of class \code{c("bt_contests", "bradley_terry")},
#'   or with \code{strength}, \code{c("bt_structured", "bt_contests",
#'   "bradley_terry")}: a list with the named
#'   log-strengths \code{theta} (shifted so that \code{exp(theta)} has mean 1;
#'   \code{-Inf} for an item of strength 0), the strengths \code{pi = exp(theta)},
#'   \code{iterations}, \code{converged}, the wins \code{W}, the comparison totals
#'   \code{N}, the \code{method}, the \code{prior}, the items \code{dropped} by
#'   \code{component = "largest"} and the \code{call}. A warning says when a
#'   strength is beyond the range of double precision (0 or \code{Inf} in
#'   \code{pi}); the methods work from \code{theta}.
#'   A fit of contests, with \code{home} or \code{ties = "davidson"}
#'   (by Newton's method on the log-strengths and the log global parameters,
#'   maximum likelihood only) also holds the global parameters \code{global}
#'   on the log scale (\code{home} = \eqn{\log\alpha}{log alpha}, \code{tie} =
#'   \eqn{\log\nu}{log nu}) with their covariance \code{global_vcov}
#'   (available for any number of items), the \code{boundary} message (empty
#'   when none) and the \code{contests}; \code{coef()}, \code{vcov()} and
#'   \code{summary()} include the global parameters, \code{predict()} gives the
#'   probabilities of a win, a tie and a loss under the tie model, and
#'   \code{simulate()} replays every contest at its venue, returning data
#'   frames of contests. The contest covariates' coefficients sit in
#'   \code{global} too, after the home advantage and before the tie
#'   parameter; structured strengths add \code{gamma} (also in \code{global},
#'   last), \code{sigma} with its standard error \code{sigma_se}, and the items'
#'   design \code{Z}; their \code{theta} keeps the level that
#'   \eqn{z_i'\gamma + u_i}{z_i'gamma + u_i} gives it.
#' @examples
#' # The distributed fit, where the package was built with PETSc and MPI.
#' program <- system.file("bin", "quorvane-mpi", package = "Quorvane")
#' if (nzchar(program) && nzchar(Sys.which("mpirun"))) {
#'   W <- matrix(c(0, 3, 1, 2, 0, 4, 1, 2, 0), 3, byrow = TRUE)
#'   coef(bradley_terry(W, engine = "mpi", ranks = 2))
#' }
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
#'
#' # The home advantage as a contest covariate, beside the month of the game
#' # (a factor), strengths relative to Yale.
#' hockey$month <- factor(hockey$date %/% 100 %% 100)
#' covariates <- bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
#'                             contest = ~ at_home + month, ref = "Yale")
#' summary(covariates)
#'
#' # Strengths from the items' covariates, with a random residual (the
#' # documented model of BradleyTerry2's flatlizards).
#' if (requireNamespace("BradleyTerry2", quietly = TRUE)) {
#'   data("flatlizards", package = "BradleyTerry2")
#'   lizards <- bradley_terry(flatlizards$contests, items = flatlizards$predictors,
#'                            strength = ~ throat.PC1 + throat.PC3 + head.length + SVL)
#'   lizards
#'   sigma(lizards)
#' }
#'
#' # A ridge keeps every strength finite, even for teams that never won.
#' shrunk <- bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
#'                         ridge = 1)
#' head(coef(shrunk))
#' @export
bradley_terry <- function(x, method = c("newton", "em", "ilsr"), a = 1, b = 0, maxit = 10000L, epsilon = 1e-8,
                          component = c("all", "largest"), threads = getOption("Quorvane.threads"), trace = FALSE,
                          home = NULL, ties = c("half", "davidson"), ..., contest = NULL, weights = NULL, ridge = 0,
                          ridge_coefficients = FALSE, ref = NULL, items = NULL, strength = NULL, residual = TRUE,
                          sd = NULL, engine = c("native", "mpi"), ranks = 2L) {
  call <- match.call()
  method <- match.arg(method)
  engine <- match.arg(engine)
  component <- match.arg(component)
  check_number(a, "a", lower = 0, strict = TRUE)
  check_number(b, "b", lower = 0)
  check_number(epsilon, "epsilon", lower = 0)
  check_number(maxit, "maxit", lower = 1)
  if (maxit != round(maxit) || maxit > .Machine$integer.max)
    stop(sprintf("'maxit' must be a whole number of at most %d", .Machine$integer.max), call. = FALSE)
  threads <- thread_count(threads)
  if (!is.logical(trace) || length(trace) != 1 || is.na(trace)) stop("'trace' must be TRUE or FALSE", call. = FALSE)
  ties <- match.arg(ties)
  check_number(ridge, "ridge", lower = 0)
  if (!is.logical(ridge_coefficients) || length(ridge_coefficients) != 1 || is.na(ridge_coefficients))
    stop("'ridge_coefficients' must be TRUE or FALSE", call. = FALSE)
  if (ridge_coefficients && ridge == 0)
    stop("'ridge_coefficients = TRUE' puts the ridge on the coefficients too: give 'ridge' > 0", call. = FALSE)
  if (!is.null(weights) && !is.data.frame(x))
    stop("'weights' names a column of a data frame of contests, but 'x' is a matrix: scale its counts instead",
         call. = FALSE)
  # 'items' is the items' data of structured strengths, or else wins_matrix()'s list of items
  item_data <- NULL
  if (is.data.frame(items)) {
    item_data <- items
    items <- NULL
  }
  strength_model <- strength_model(item_data, strength, residual, sd, ridge)
  dots <- c(list(...), if (!is.null(items)) list(items = items))
  if (engine == "mpi") {
    check_number(ranks, "ranks", lower = 1)
    if (ranks != round(ranks) || ranks > 99999) stop("'ranks' must be a whole number from 1 to 99999", call. = FALSE)
    if (method != "newton" || a != 1 || b != 0)
      stop("'engine = \"mpi\"' fits maximum likelihood by Newton's method: drop 'method', 'a' and 'b'", call. = FALSE)
    if (!is.null(contest) || ridge > 0 || !is.null(strength_model))
      stop("'engine = \"mpi\"' fits the plain model, a home advantage and Davidson's ties: no 'contest', 'ridge' ",
           "or structured strengths", call. = FALSE)
  }
  fit <- if (!is.null(home) || ties == "davidson" || !is.null(contest) || !is.null(weights) || ridge > 0 ||
             !is.null(strength_model)) {
    model <- list(home = home, ties = ties, contest = contest, weights = weights, ridge = ridge,
                  ridge_coefficients = ridge_coefficients, strength_model = strength_model, engine = engine,
                  ranks = ranks)
    do.call(fit_contests, c(list(x, model, method, !missing(method), a, b, maxit, epsilon, component, threads, trace,
                                 call), dots), quote = TRUE)
  } else {
    do.call(fit_pairs, c(list(x, method, a, b, maxit, epsilon, component, threads, trace, call, engine, ranks), dots),
            quote = TRUE)
  }
  if (!is.null(ref)) fit$ref <- reference_item(fit, ref)
  fit$trace <- trace
  fit
}

# The arguments of structured strengths, checked: NULL when there are none, else
# list(sigma): NA to estimate it, a positive value to hold it, 0 for no residual.
strength_model <- function(item_data, strength, residual, sd, ridge) {
  if (is.null(item_data) && is.null(strength)) {
    if (!is.null(sd) || !isTRUE(residual))
      stop("'sd' and 'residual' belong to structured strengths: give 'items' and 'strength' too", call. = FALSE)
    return(NULL)
  }
  if (is.null(item_data) || is.null(strength))
    stop("structured strengths need both 'items' (a data frame, one row an item) and 'strength' (a formula of its columns)",
         call. = FALSE)
  if (!is.logical(residual) || length(residual) != 1 || is.na(residual))
    stop("'residual' must be TRUE or FALSE", call. = FALSE)
  if (ridge > 0) stop("structured strengths have their own prior: drop 'ridge'", call. = FALSE)
  if (!is.null(sd)) {
    check_number(sd, "sd", lower = 0, strict = TRUE)
    if (!residual) stop("'sd' is the residual's: drop it, or 'residual = FALSE'", call. = FALSE)
  }
  list(sigma = if (!residual) 0 else if (is.null(sd)) NA_real_ else sd, item_data = item_data, formula = strength)
}

# The item named by 'ref', checked against the fit's items.
reference_item <- function(fit, ref) {
  if (!(is.character(ref) || is.factor(ref)) || length(ref) != 1 || is.na(ref))
    stop("'ref' must name one item", call. = FALSE)
  ref <- as.character(ref)
  if (!ref %in% names(fit$pi))
    stop(sprintf("'ref': %s is not an item of the fit%s", sQuote(ref),
                 if (length(fit$dropped) && ref %in% fit$dropped) " (it is outside the largest component)" else ""),
         call. = FALSE)
  if (!is.finite(log_strengths(fit)[[ref]]))
    stop(sprintf("'ref': %s has strength 0, so no strength can be measured against it", sQuote(ref)), call. = FALSE)
  ref
}

# Arguments in '...' must be those of wins_matrix(), and only for a data frame.
check_dots <- function(x, ...) {
  given <- names(list(...))
  if (!...length()) return(invisible())
  known <- setdiff(names(formals(wins_matrix)), "x")
  unknown <- if (is.null(given)) rep("", ...length()) else given[!given %in% known]
  if (length(unknown))
    stop(sprintf("unknown argument %s: give arguments by name, from those of bradley_terry() and wins_matrix() (%s)",
                 paste(sQuote(unknown), collapse = ", "), paste(known, collapse = ", ")), call. = FALSE)
  if (!is.data.frame(x))
    stop(sprintf("%s name the columns of a data frame of contests, but 'x' is a matrix: leave them out",
                 paste(sQuote(given), collapse = ", ")), call. = FALSE)
}

# A fit needs two items or more: one item has no comparisons to estimate from.
check_items <- function(W, what) {
  if (nrow(W) < 2)
    stop(sprintf("%s holds %d item%s: a fit needs at least two items that were compared", what, nrow(W),
                 if (nrow(W) == 1) "" else "s"), call. = FALSE)
}

# Threads for a fit: NULL for the native default (half the cores, fewer when
# other work holds them; 0 asks for it), except under R CMD check, which allows two.
thread_count <- function(threads) {
  if (is.null(threads))
    return(if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) || isTRUE(as.logical(Sys.getenv("_R_CHECK_LIMIT_CORES_")))) 2L else 0L)
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 || threads != round(threads))
    stop("'threads' must be a whole number of at least 1 (or NULL for the default)", call. = FALSE)
  as.integer(min(threads, .Machine$integer.max))
}

# Why a fit did not converge: out of iterations, or (Newton's method) stopped
# before them when no step raised the likelihood within rounding.
not_converged_message <- function(method, iterations, maxit) {
  label <- method_label(method)
  if (method == "newton" && iterations < maxit)
    sprintf(paste("the %s fit stopped after %d iterations, short of 'epsilon': no step raised the likelihood within",
                  "the rounding of double precision; a larger 'epsilon' may be met"), label, iterations)
  else sprintf("the %s fit did not converge in %d iterations; raise 'maxit' or 'epsilon'", label, iterations)
}
