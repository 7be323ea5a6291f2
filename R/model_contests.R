# The Bradley-Terry model of contests, class "bt_contests": a home advantage
# (an order effect alpha) and/or Davidson's model of ties (a tie parameter nu)
# beside the strengths, fitted to one row a contest, each with its venue. For a
# contest of items i and j, with alpha applied to the side at home,
#   P(i wins) = pi_i / (pi_i + pi_j + nu sqrt(pi_i pi_j)),
#   P(tie)    = nu sqrt(pi_i pi_j) / (pi_i + pi_j + nu sqrt(pi_i pi_j)).
# Without the tie model nu is 0 and a tie counts as half a win to each side.
# Reading the contests, the fit, and the model's methods.
#
# A fit carries its global parameters in `global` (log alpha as "home", log nu
# as "tie", those of the model only), their covariance in `global_vcov`, which
# of them were estimated (not at a boundary) in `estimated`, and the contests
# (item positions i and j, venue, wins1, wins2, ties) in `contests`.

# Every contest tied: nu is infinite and the strengths are not identified.
all_ties <- function(object) identical(unname(object$global["tie"]), Inf)

# The column arguments wins_matrix() takes, with its defaults.
contest_columns <- function(winner = "winner", loser = "loser", item1 = "item1", item2 = "item2",
                            outcome = "outcome", count = NULL, items = NULL)
  list(winner = winner, loser = loser, item1 = item1, item2 = item2, outcome = outcome, count = count, items = items)

# The venue of each contest from the home column: 1 when the first item (winner
# or item1) was at home, -1 when the second was, 0 for neutral; a logical
# column reads TRUE as "the first item at home".
read_venue <- function(x, home, argument = "home", data = "x") {
  if (!is.character(home) || length(home) != 1 || is.na(home))
    stop(sprintf("'%s' must name one column of '%s'", argument, data), call. = FALSE)
  if (!home %in% names(x)) stop(sprintf("'%s': no column %s in '%s'", argument, sQuote(home), data), call. = FALSE)
  v <- x[[home]]
  if (is.logical(v)) {
    bad <- which(is.na(v))
  } else if (is.numeric(v)) {
    bad <- which(is.na(v) | !(v %in% c(-1, 0, 1)))
  } else {
    stop(sprintf(paste0("'%s': column %s must be numeric (1: the first item at home, -1: the second, 0: neutral) ",
                        "or logical (TRUE: the first item at home)"), argument, sQuote(home)), call. = FALSE)
  }
  if (length(bad))
    stop(sprintf("'%s': column %s must be 1 (the first item at home), -1 (the second) or 0 (neutral); rows %s are not",
                 argument, sQuote(home), rows_text(bad)), call. = FALSE)
  as.integer(v)
}

# Contests as item positions, venue and counts of first-item wins, second-item
# wins and ties, with the items coded as wins_matrix() codes them.
read_contests <- function(x, home, columns, weights = NULL) {
  if (!is.data.frame(x))
    stop(paste0("'home', 'contest' and 'ties = \"davidson\"' need 'x' as a data frame of contests, one row a ",
                "contest, not a wins matrix: a matrix does not say who was at home, what else marked a contest or ",
                "which games were tied"), call. = FALSE)
  codes <- code_contests(x, columns$winner, columns$loser, columns$item1, columns$item2, columns$outcome,
                         columns$count, columns$items)
  weight <- codes$weight
  if (!is.null(weights)) weight <- weight * contest_weights(x, weights)
  venue <- if (is.null(home)) integer(nrow(x)) else read_venue(x, home)
  share <- codes$share
  # a contest of an item with itself says nothing about strengths
  keep <- which(codes$i != codes$j)
  list(items = codes$items, W = wins_of_codes(codes), i = as.integer(take_rows(codes$i, keep)),
       j = as.integer(take_rows(codes$j, keep)), venue = take_rows(venue, keep),
       wins1 = take_rows(weight * (share == 1), keep), wins2 = take_rows(weight * (share == 0), keep),
       ties = take_rows(weight * (share == 0.5), keep), rows = keep)
}

# The rows `rows` (increasing positions, or a logical mask) of a vector, a
# matrix or a data frame, without a copy when they are all of its rows.
take_rows <- function(M, rows) {
  every <- if (is.logical(rows)) length(rows) == NROW(M) && !anyNA(rows) && all(rows) else length(rows) == NROW(M)
  if (every) M else if (is.null(dim(M))) M[rows] else M[rows, , drop = FALSE]
}

# The contests' weights from the column `weights` of x: non-negative and finite.
contest_weights <- function(x, weights) {
  if (!is.character(weights) || length(weights) != 1 || is.na(weights))
    stop("'weights' must name one column of 'x'", call. = FALSE)
  if (!weights %in% names(x)) stop(sprintf("'weights': no column %s in 'x'", sQuote(weights)), call. = FALSE)
  w <- x[[weights]]
  if (!is.numeric(w)) stop(sprintf("'weights': column %s must be numeric", sQuote(weights)), call. = FALSE)
  bad <- which(is.na(w) | !is.finite(w) | w < 0)
  if (length(bad))
    stop(sprintf("'weights': column %s must be non-negative and finite; rows %s are not", sQuote(weights),
                 rows_text(bad)), call. = FALSE)
  as.double(w)
}

# The contest covariates of the rows of x as the formula `contest` reads them
# (numeric columns as they are, factors by treatment contrasts, interactions
# as model.matrix() makes them), without an intercept: a matrix of one row a
# contest, seen from its first item, with the terms and factor levels that
# predict() needs to read new contests the same way.
contest_design <- function(x, contest) {
  design <- formula_design(contest, x, "contest", "x", "~ x1 + x2")
  X <- design$X
  if (anyNA(X))
    stop(sprintf("'contest': the covariates are missing (NA) in rows %s of 'x': drop those rows or fill them in",
                 rows_text(which(!stats::complete.cases(X)))), call. = FALSE)
  # with no NA, a finite sum rules out infinite values; only a sum beyond the
  # largest double needs the values looked at one by one
  if (!is.finite(sum(X)) && !all(is.finite(X))) stop("'contest': the covariates must be finite", call. = FALSE)
  if (!ncol(X)) stop("'contest' gives no covariate", call. = FALSE)
  design
}

# The covariates of new contests, read as the fit read its own.
new_contest_design <- function(object, newdata) {
  design <- object$design
  missing_columns <- setdiff(all.vars(design$terms), names(newdata))
  if (length(missing_columns))
    stop(sprintf("'newdata' needs the contest covariates' columns %s", paste(sQuote(missing_columns), collapse = ", ")),
         call. = FALSE)
  new_rows_design(design, newdata)
}

# The rows of a covariate matrix as the native fit reads them: `table` (P x q)
# holds the covariate rows, and `pattern` gives each contest's row of it,
# negated when the contest's row is the table row's negative (0 for a row of
# zeros). Where every covariate takes few values (a venue, factors), rows equal
# up to their sign share one table row (a row's first non-zero value
# positive), so that the contests that share them are summed into one entry a
# pair; otherwise the table is X itself, each contest its own row, as sorting
# the rows would cost more than it saves.
covariate_patterns <- function(X, few = 256L) {
  n <- nrow(X)
  if (!ncol(X)) return(list(pattern = integer(n), table = matrix(0, 0, 0)))
  # a first look at the leading rows settles most columns of many values cheaply
  head_rows <- seq_len(min(n, 4L * few))
  few_valued <- all(vapply(seq_len(ncol(X)), function(k) length(unique(X[head_rows, k])) <= few, TRUE)) &&
    all(vapply(seq_len(ncol(X)), function(k) length(unique(X[, k])) <= few, TRUE))
  if (!few_valued) return(list(pattern = seq_len(n), table = X))
  nonzero <- X != 0
  lead <- max.col(nonzero, "first")
  sign <- sign(X[cbind(seq_len(n), lead)]) * (rowSums(nonzero) > 0)
  canonical <- X * sign
  group <- do.call(key_groups, lapply(seq_len(ncol(X)), function(k) canonical[, k]))
  first <- match(seq_len(max(group, 0L)), group)
  list(pattern = as.integer(sign * group), table = canonical[first, , drop = FALSE])
}

# The fit of bradley_terry() of contests with a home advantage, contest
# covariates or Davidson's ties. `model` holds the model's arguments: home,
# ties, contest, weights, ridge, ridge_coefficients.
fit_contests <- function(x, model, method, method_given, a, b, maxit, epsilon, component, threads, trace, call, ...) {
  home <- model$home
  ties <- model$ties
  if (method_given && method != "newton")
    stop(sprintf(paste("'home', 'contest', 'weights', 'ridge' and 'ties = \"davidson\"' are fitted by Newton's method",
                       "only: drop 'method = \"%s\"'"), method), call. = FALSE)
  if (a != 1 || b != 0)
    stop(paste("'home', 'contest', 'weights', 'ridge' and 'ties = \"davidson\"' fit maximum likelihood only (or with",
               "a ridge, the prior of such fits): drop the prior ('a', 'b')"), call. = FALSE)
  check_dots(x, ...)
  columns <- contest_columns(...)
  # a ridge alone needs no more than the wins
  if (!is.data.frame(x) && is.null(home) && is.null(model$contest) && ties == "half" && is.null(model$weights)) {
    x <- as_contest_frame(x)
    columns <- contest_columns(count = "count")
  }
  contests <- read_contests(x, home, columns, model$weights)
  design <- if (!is.null(model$contest)) contest_design(x, model$contest)
  # the covariates of each contest, the venue first when there is a home advantage
  X <- if (!is.null(design)) take_rows(design$X, contests$rows)
  if (!is.null(home)) X <- cbind(home = contests$venue, X)
  if (is.null(X)) X <- matrix(0, length(contests$i), 0, dimnames = list(NULL, character(0)))
  contests$X <- X
  W <- contests$W
  if (nrow(W) < 1) stop("'x' holds no items", call. = FALSE)

  # Ties count as a win for each side in the comparison graph: with ties, as
  # without, finite strengths need a strongly connected graph (a ridge makes
  # them finite on any graph).
  dropped <- character(0)
  ridge <- model$ridge
  comp <- components_of(W, threads)  # W as read_contests() built and checked it
  sizes <- attr(comp, "sizes")
  strength_model <- model$strength_model
  if (!is.null(strength_model))
    strength_model$design <- item_design(strength_model$item_data, strength_model$formula, rownames(W))
  # covariates of the strengths, or a ridge, make strengths exist on any graph
  if (length(sizes) > 1 && ((ridge == 0 && is.null(strength_model)) || component == "largest")) {
    if (component != "largest")
      stop(sprintf(paste0("maximum-likelihood strengths do not exist: the comparison graph has %d strongly ",
                          "connected components (sizes %s), so some items never beat or tied, directly or through ",
                          "others, items that beat them. Fit the largest component with 'component = \"largest\"'",
                          ", or give a 'ridge'."),
                   length(sizes), rows_text(sort(sizes, decreasing = TRUE))), call. = FALSE)
    keep <- comp == which.max(sizes)
    dropped <- rownames(W)[!keep]
    contests <- restrict_contests(contests, keep)
    W <- W[keep, keep, drop = FALSE]
    contests$items <- rownames(W)
  }
  if (!is.null(home) && !any(contests$venue != 0 & contests$wins1 + contests$wins2 + contests$ties > 0))
    stop(sprintf("'home': column %s marks no contest %sas played at home; drop 'home' to fit without a home advantage",
                 sQuote(home), if (length(dropped)) "of the largest strongly connected component " else ""),
         call. = FALSE)
  davidson <- ties == "davidson"
  # A home side that won (or lost) every contest at a venue makes alpha
  # infinite (or 0) whatever the strengths and the other covariates: those
  # contests then have probability 1 and the rest come from the neutral
  # contests alone. (A ridge on the coefficients keeps alpha finite.)
  home_limit <- if (!is.null(home) && !(ridge > 0 && model$ridge_coefficients)) home_boundary(contests) else 0
  fitted_contests <- contests
  if (home_limit != 0) {
    fitted_contests <- contest_rows(contests, contests$venue == 0)
    if (ridge == 0) check_neutral_identify(fitted_contests, length(contests$items), home_limit)
  }
  items <- contests$items
  # Structured strengths: the items' covariates, and the items of their own
  # strength (a covariate missing) that won or lost every contest, whose
  # strength is infinite or 0 and which leave the fit with their contests.
  Z <- NULL
  fitted_items <- rep(TRUE, length(items))
  own_limit <- integer(length(items))
  if (!is.null(strength_model)) {
    Z <- strength_model$design$Z
    if (!identical(rownames(Z), items)) Z <- Z[items, , drop = FALSE]
    own_limit <- own_strength_boundary(fitted_contests, !stats::complete.cases(Z))
    if (any(own_limit != 0)) {
      fitted_items <- own_limit == 0
      fitted_contests <- restrict_contests(fitted_contests, fitted_items)
      message(sprintf("items of their own strength at a boundary: %s won every contest (strength infinite)%s",
                      rows_text(items[own_limit > 0]),
                      if (any(own_limit < 0)) sprintf(", %s lost every one (strength 0)", rows_text(items[own_limit < 0]))
                      else ""))
    }
  }
  fitted_X <- fitted_contests$X
  if (home_limit != 0) fitted_X <- fitted_X[, colnames(X) != "home", drop = FALSE]
  patterns <- covariate_patterns(fitted_X)
  if (identical(dim(fitted_X), dim(X))) contests$pattern <- patterns$pattern
  native <- list(contests = fitted_contests[c("i", "j", "wins1", "wins2", "ties")], pattern = patterns$pattern,
                 table = patterns$table, fitted_items = fitted_items, davidson = davidson, ridge = as.double(ridge),
                 ridge_coefficients = model$ridge_coefficients,
                 Z = if (!is.null(Z)) Z[fitted_items, , drop = FALSE],
                 sigma = as.double(if (is.null(strength_model)) NA_real_ else strength_model$sigma),
                 epsilon = as.double(epsilon))
  raw <- if (identical(model$engine, "mpi"))
    mpi_contests(native, if ("home" %in% colnames(fitted_X)) fitted_contests$venue, length(items), maxit, epsilon,
                 model$ranks, trace)
  else call_contests(native, maxit, threads, trace)
  theta <- stats::setNames(own_limit * Inf, items)
  # structured strengths keep their level (theta = z'gamma + u); the others are shifted to mean strength 1
  theta[fitted_items] <- drop(if (is.null(strength_model)) raw$theta else raw$theta_fitted)
  pi <- exp(theta)
  beta <- stats::setNames(drop(raw$beta), colnames(fitted_X))
  coefficients <- stats::setNames(rep(0, ncol(X)), colnames(X))
  coefficients[names(beta)] <- beta
  if (home_limit != 0) coefficients[["home"]] <- home_limit * Inf
  gamma <- if (!is.null(strength_model)) stats::setNames(drop(raw$gamma), colnames(Z))
  if (length(intersect(names(gamma), c(colnames(X), "tie"))))
    stop(sprintf("'strength' and 'contest' both have a coefficient %s: rename the items' column",
                 sQuote(intersect(names(gamma), c(colnames(X), "tie"))[1])), call. = FALSE)
  global <- c(coefficients, tie = if (davidson) raw$log_tie, gamma)
  tie_estimated <- davidson && !grepl("^(no|only) ties", raw$boundary)
  all_tied <- raw$boundary == "only ties: nu is infinite"
  estimated <- c(stats::setNames(rep(!all_tied, ncol(X)), colnames(X)), tie = tie_estimated,
                 stats::setNames(rep(TRUE, length(gamma)), names(gamma)))[names(global)]
  if (home_limit != 0) estimated[["home"]] <- FALSE
  if (anyNA(raw$global_covariance)) not_identified(estimated, home)
  V <- matrix(NA_real_, length(global), length(global), dimnames = list(names(global), names(global)))
  V[estimated, estimated] <- raw$global_covariance
  boundary <- c(if (home_limit != 0) sprintf("the home side %s every contest at a venue: alpha is %s",
                                             if (home_limit > 0) "won" else "lost", if (home_limit > 0) "infinite" else "0"),
                if (nzchar(raw$boundary)) raw$boundary)
  boundary <- paste(boundary, collapse = "; ")
  if (home_limit != 0) message(sprintf("home advantage at its boundary (%s)", boundary))
  else if (nzchar(raw$boundary)) message(sprintf("tie parameter at its boundary (%s)", raw$boundary))
  converged <- raw$converged
  if (!converged)
    warning(not_converged_message("newton", raw$iters, maxit), call. = FALSE)
  # Outcomes that a combination of a coefficient and the strengths separates
  # leave the likelihood rising without bound: the fit then runs out along that
  # direction, where the coefficient's curvature vanishes. A finite estimate
  # this large would need thousands of contests with almost no exception, and
  # would have a standard error below 1.
  separated <- names(which(estimated[names(coefficients)]))
  separated <- separated[abs(global[separated]) > 10 & sqrt(diag(V)[separated]) > 10]
  if (length(separated) && ridge == 0) {
    converged <- FALSE
    if ("home" %in% separated)
      warning(paste("the likelihood has no maximum: it rises without bound as the home advantage and some strengths",
                    "grow together (the outcomes are separated), so the estimates are not converged; fit without",
                    "'home', or without the contests that separate"), call. = FALSE)
    else
      warning(sprintf(paste("the likelihood has no maximum: it rises without bound as the coefficients of %s and some",
                            "strengths grow together (the outcomes are separated), so the estimates are not",
                            "converged; drop those covariates, or give a 'ridge'"),
                      paste(sQuote(separated), collapse = ", ")), call. = FALSE)
  }
  N <- raw$N
  if (home_limit != 0 || !all(fitted_items)) N <- as(Matrix::forceSymmetric(W + Matrix::t(W)), "generalMatrix")
  dimnames(N) <- list(items, items)
  if (is.null(contests$pattern)) contests$pattern <- covariate_patterns(X)$pattern
  if (!is.null(design)) {
    design$frame <- take_rows(design$frame, contests$rows)
    design$X <- NULL
  }
  fit <- structure(list(pi = pi, theta = theta, iterations = raw$iters, converged = converged, W = W,
                 N = as(N, "dgCMatrix"), method = "newton", prior = c(a = 1, b = 0), dropped = dropped, call = call,
                 cg_steps = raw$cg_steps, global = global, global_vcov = V, estimated = estimated,
                 boundary = boundary, ties = ties, home = home, design = design, ridge = ridge,
                 ridge_coefficients = model$ridge_coefficients, weights = model$weights,
                 contests = contests[c("i", "j", "venue", "wins1", "wins2", "ties", "X", "pattern", "rows")],
                 solution = drop(raw$solution), cache = new_cache()),
            class = c("bt_contests", "bradley_terry"))
  if (!is.null(strength_model)) native$sigma <- if (identical(strength_model$sigma, 0)) 0 else raw$sigma
  fit$native <- native
  if (is.null(strength_model)) return(fit)
  if (nzchar(raw$variance_boundary)) message(sprintf("residual variance at its boundary (%s)", raw$variance_boundary))
  fit$gamma <- gamma
  fit$Z <- Z
  fit$residual <- !identical(strength_model$sigma, 0)
  fit$sigma <- if (fit$residual) raw$sigma else 0
  fit$sigma_given <- !is.na(strength_model$sigma)
  fit$sigma_se <- if (fit$residual && !fit$sigma_given) raw$sigma_se else NA_real_
  fit$item_design <- strength_model$design[c("terms", "xlevels", "contrasts", "item_data", "names")]
  class(fit) <- c("bt_structured", class(fit))
  fit
}

# The native fit of the contests as `native` (from fit_contests) holds them:
# from its own start, or from `start` (a warm start); with `information`, a
# request answered at the solution (see native_information()).
call_contests <- function(native, maxit, threads, trace = FALSE, start = NULL, information = NULL) {
  with(native$contests,
       .Call(Quorvane_contests, i - 1L, j - 1L, native$pattern, native$table, as.double(wins1), as.double(wins2),
             as.double(ties), sum(native$fitted_items), native$davidson, native$ridge, native$ridge_coefficients,
             native$Z, native$sigma, as.integer(maxit), native$epsilon, threads, trace, start, information))
}

# The fit's information at its estimates, from the model rebuilt at its
# solution with no Newton step (and the residual's sigma held): its answer to
# `information` (a list with `kind` and what that kind needs), on the fitted
# items (those not at a boundary of their own).
native_information <- function(object, information) {
  native <- object$native
  if (is.null(native)) stop("this fit keeps no model to compute its information from: refit it", call. = FALSE)
  call_contests(native, 0L, se_threads(), FALSE, object$solution, information)$information
}

# Why the covariance of the global parameters is singular: given the strengths,
# the data say nothing on some of them.
not_identified <- function(estimated, home) {
  est <- names(estimated)[estimated]
  labels <- ifelse(est == "home", "home advantage", ifelse(est == "tie", "tie parameter", sprintf("coefficient of %s", sQuote(est))))
  stop(sprintf(paste("the %s not identified by these contests: given the strengths, the data carry no",
                     "information on %s (as when every contest of some items was played at the same venue, so that",
                     "the home advantage cannot be told from their strengths); drop %s"),
               paste(labels, collapse = " or the "), if (length(est) > 1) "them" else "it",
               if ("home" %in% est) "'home'" else if (identical(est, "tie")) "the tie model" else "the covariates"),
       call. = FALSE)
}

# A wins matrix as contests, one a stored entry (its wins of the row's item
# over the column's).
as_contest_frame <- function(x) {
  W <- wins_matrix(x)
  if (is.null(rownames(W))) dimnames(W) <- list(as.character(seq_len(nrow(W))), as.character(seq_len(nrow(W))))
  T <- as(W, "TsparseMatrix")
  data.frame(winner = factor(rownames(W)[T@i + 1L], levels = rownames(W)),
             loser = factor(rownames(W)[T@j + 1L], levels = rownames(W)), count = T@x)
}

# The contests in `rows`.
contest_rows <- function(contests, rows) {
  for (v in intersect(c("i", "j", "venue", "wins1", "wins2", "ties", "rows", "pattern"), names(contests)))
    contests[[v]] <- take_rows(contests[[v]], rows)
  if (!is.null(contests$X)) contests$X <- take_rows(contests$X, rows)
  contests
}

# The contests among the items in `keep`, renumbered among them.
restrict_contests <- function(contests, keep) {
  contests <- contest_rows(contests, keep[contests$i] & keep[contests$j])
  new_index <- cumsum(keep)
  for (v in c("i", "j")) contests[[v]] <- new_index[contests[[v]]]
  contests
}

# 1 when the home side won every contest played at a venue (no loss, no tie),
# -1 when it lost every one, else 0.
home_boundary <- function(contests) {
  at <- contests$venue != 0 & contests$wins1 + contests$wins2 + contests$ties > 0
  if (!any(at)) return(0)
  home_wins <- ifelse(contests$venue == 1, contests$wins1, contests$wins2)[at]
  home_losses <- ifelse(contests$venue == 1, contests$wins2, contests$wins1)[at]
  ties <- contests$ties[at]
  if (any(ties > 0)) return(0)
  if (!any(home_losses > 0)) return(1)
  if (!any(home_wins > 0)) return(-1)
  0
}

# With alpha at a boundary the strengths rest on the neutral contests alone,
# which must connect every item strongly.
check_neutral_identify <- function(neutral, K, limit) {
  n <- neutral$wins1 + neutral$wins2 + neutral$ties
  Wn <- Matrix::sparseMatrix(i = c(neutral$i, neutral$j), j = c(neutral$j, neutral$i),
                             x = c(neutral$wins1 + neutral$ties, neutral$wins2 + neutral$ties), dims = c(K, K))
  sizes <- attr(components_of(Matrix::drop0(Wn)), "sizes")
  if (!length(n) || length(sizes) > 1)
    stop(sprintf(paste("maximum-likelihood estimates do not exist: the home side %s every contest at a venue, so the",
                       "home advantage is %s, and the neutral contests, which alone then inform the strengths,",
                       "do not connect the items strongly (%d strongly connected components): fit without 'home'"),
                 if (limit > 0) "won" else "lost", if (limit > 0) "infinite" else "0", max(length(sizes), K)),
         call. = FALSE)
}

# Probabilities that the first item wins, that the contest is tied and that the
# second item wins, straight from the model's formula, with alpha on the home
# side and the covariates' offset (beta'x, the first item's) on the first;
# computed from log-strengths relative to the larger of the two, so that
# nothing overflows.
davidson_probabilities <- function(theta1, theta2, venue, log_home, log_tie, offset = 0) {
  P <- if (log_tie == Inf) {
    cbind(win = 0 * theta1, tie = 1 + 0 * theta1, loss = 0 * theta1)
  } else {
    s1 <- theta1 + offset + if (is.finite(log_home)) ifelse(venue == 1, log_home, 0) else 0
    s2 <- theta2 + if (is.finite(log_home)) ifelse(venue == -1, log_home, 0) else 0
    top <- pmax(s1, s2)
    # the larger side at 1, so that an infinite strength gives certainty, not NaN
    p1 <- ifelse(s1 == top, 1, exp(s1 - top)); p2 <- ifelse(s2 == top & s1 != top, 1, exp(s2 - top))
    tie <- exp(log_tie) * sqrt(p1 * p2)
    total <- p1 + p2 + tie
    cbind(win = p1 / total, tie = tie / total, loss = p2 / total)
  }
  if (is.infinite(log_home)) {  # alpha at a boundary: the home side wins (or loses) for sure
    first_wins <- (venue == 1) == (log_home > 0)
    at <- venue != 0
    P[at, ] <- cbind(as.numeric(first_wins[at]), 0, as.numeric(!first_wins[at]))
  }
  P
}

# The offset beta'x of contests with covariates X (a column per covariate of
# the fit but the home advantage's), the first item's.
covariate_offset <- function(object, X) {
  beta <- object$global[setdiff(colnames(X), c("home", "tie"))]
  if (!length(beta)) return(0)
  drop(X[, names(beta), drop = FALSE] %*% beta)
}

# A global parameter on the log scale, at its value without the term when the
# fit has none (alpha = 1, nu = 0).
global_value <- function(object, name) {
  g <- object$global
  if (name %in% names(g)) g[[name]] else if (name == "tie") -Inf else 0
}

# davidson_probabilities() of the fit's contests, from the log-strengths, which
# stay finite where pi under- or overflows. Unnamed: names carried through
# each of its vector steps cost ten times the arithmetic with 10^6 contests.
contest_probabilities <- function(object) {
  k <- object$contests
  th <- unname(log_strengths(object))
  davidson_probabilities(th[k$i], th[k$j], k$venue, global_value(object, "home"), global_value(object, "tie"),
                         if (is.null(k$X)) 0 else covariate_offset(object, k$X))
}

#' @exportS3Method global_coef bt_contests
global_coef.bt_contests <- function(object) object$global

#' @exportS3Method global_vcov bt_contests
global_vcov.bt_contests <- function(object) object$global_vcov

# Likelihood -------------------------------------------------------------------

# log P of each observed outcome, summed; a tie is half a win to each side
# unless ties are modelled.
#' @exportS3Method log_likelihood bt_contests
log_likelihood.bt_contests <- function(object) {
  k <- object$contests
  P <- contest_probabilities(object)
  log_or_zero <- function(n, p) ifelse(n > 0, n * log(p), 0)
  if (object$ties == "davidson") {
    sum(log_or_zero(k$wins1, P[, "win"]), log_or_zero(k$wins2, P[, "loss"]), log_or_zero(k$ties, P[, "tie"]))
  } else {
    sum(log_or_zero(k$wins1 + k$ties / 2, P[, "win"]), log_or_zero(k$wins2 + k$ties / 2, P[, "loss"]))
  }
}

# Parameters at a boundary are not counted.
#' @exportS3Method model_df bt_contests
model_df.bt_contests <- function(object) length(object$pi) - 1L + sum(object$estimated)

# The saturated model: each group of contests (a pair at a venue, seen from its
# lower item) at its observed shares of the outcomes the model has, wins and
# losses (a tie half of each) or, under Davidson's model, wins, ties and
# losses. Its log-likelihood, and the free outcome probabilities it has (one or
# two a group).
#' @exportS3Method saturated_model bt_contests
saturated_model.bt_contests <- function(object) {
  k <- object$contests
  swap <- k$i > k$j
  first <- ifelse(swap, k$wins2, k$wins1); second <- ifelse(swap, k$wins1, k$wins2); ties <- k$ties
  if (object$ties != "davidson") {
    first <- first + ties / 2; second <- second + ties / 2; ties <- 0 * ties
  }
  # a pair's contests at equal covariates (the venue among them), seen from its lower item
  seen <- if (is.null(k$pattern)) k$venue else k$pattern
  group <- key_groups(pmin(k$i, k$j), pmax(k$i, k$j), as.integer(ifelse(swap, -seen, seen)))
  counts <- rowsum(cbind(first, second, ties), group, reorder = FALSE)
  n <- rowSums(counts)
  xlogx <- function(w) ifelse(w > 0, w * log(w / n), 0)
  list(logLik = sum(xlogx(counts[, 1]), xlogx(counts[, 2]), xlogx(counts[, 3])),
       free = length(n) * (if (object$ties == "davidson") 2L else 1L))
}

#' @exportS3Method tie_treatment bt_contests
tie_treatment.bt_contests <- function(object) object$ties

# The ties of each pair of items, as a symmetric sparse matrix.
#' @exportS3Method tie_totals bt_contests
tie_totals.bt_contests <- function(object) {
  k <- object$contests
  K <- length(object$pi)
  Matrix::drop0(Matrix::sparseMatrix(i = c(k$i, k$j), j = c(k$j, k$i), x = c(k$ties, k$ties), dims = c(K, K)))
}

# Standard errors and covariances ----------------------------------------------

# Fisher information of (theta, log alpha, log nu), written out densely from the
# second derivatives of each contest's log-likelihood: with x = (theta_i -
# theta_j + h log alpha) / 2 and P_1, P_2, P_t its outcome probabilities,
#   -d2/dx2 = n (P_1 + P_2 - (P_1 - P_2)^2),  -d2/dx dlambda = -n (P_1 - P_2) P_t,
#   -d2/dlambda2 = n P_t (1 - P_t).
# the information is inverted densely
max_items_contests_vcov <- 5000L

contests_information <- function(object) {
  K <- length(object$pi)
  if (K > max_items_contests_vcov)
    stop(sprintf(paste0("standard errors of the strengths need a dense %d x %d matrix: too large (at most %d items); ",
                        "the global parameters' standard errors are in summary()"), K, K, max_items_contests_vcov),
         call. = FALSE)
  k <- object$contests
  P <- contest_probabilities(object)
  n <- k$wins1 + k$wins2 + k$ties
  d <- P[, "win"] - P[, "loss"]
  xx <- n * (P[, "win"] + P[, "loss"] - d^2)
  xl <- -n * d * P[, "tie"]
  ll <- n * P[, "tie"] * (1 - P[, "tie"])
  est <- object$estimated
  X <- if (is.null(k$X)) matrix(k$venue, ncol = 1, dimnames = list(NULL, "home")) else k$X
  covariates <- intersect(names(est)[est], colnames(X))
  # dx / d(theta, beta): 1/2 at theta_i, -1/2 at theta_j, x / 2 at beta
  rows <- seq_along(n)
  A <- cbind(Matrix::sparseMatrix(i = c(rows, rows), j = c(k$i, k$j), x = rep(c(0.5, -0.5), each = length(n)),
                                  dims = c(length(n), K)),
             Matrix::Matrix(X[, match(covariates, colnames(X)), drop = FALSE] / 2, sparse = TRUE))
  I <- as.matrix(Matrix::crossprod(A, xx * A))
  if (isTRUE(est["tie"])) {
    cross <- as.vector(Matrix::crossprod(A, xl))
    I <- rbind(cbind(I, cross), c(cross, sum(ll)))
  }
  nm <- c(names(object$pi), covariates, if (isTRUE(est["tie"])) "tie")
  dimnames(I) <- list(nm, nm)
  I
}

# Covariance of the centred log-strengths and the estimated global parameters:
# the pseudo-inverse of the information, which is singular along the constant
# log-strengths only. A parameter at a boundary has NA variance.
#' @exportS3Method covariance_matrix bt_contests
covariance_matrix.bt_contests <- function(object) {
  if (all_ties(object))
    stop(paste("the strengths are not identified: every contest is a tie, so under Davidson's model the tie",
               "parameter is infinite and every contest ties whatever the strengths"), call. = FALSE)
  I <- contests_information(object)
  K <- length(object$pi)
  # with a ridge, the information of the log-posterior: the prior's precision added
  ridge <- if (is.null(object$ridge)) 0 else object$ridge
  if (ridge > 0) {
    penalised <- c(seq_len(K), if (isTRUE(object$ridge_coefficients)) which(rownames(I) %in% colnames(object$contests$X)))
    I[cbind(penalised, penalised)] <- I[cbind(penalised, penalised)] + ridge
  }
  V <- if (ridge > 0) centre_items(chol2inv(chol(I)), K)
       else centred_pseudo_inverse(I, K, "the information of the strengths and global parameters")
  names_all <- names(stats::coef(object))
  out <- matrix(NA_real_, length(names_all), length(names_all), dimnames = list(names_all, names_all))
  keep <- c(seq_len(K), K + which(object$estimated))
  out[keep, keep] <- V
  out
}

#' @exportS3Method item_covariance bt_contests
item_covariance.bt_contests <- function(object, items) {
  if (!sparse_information(object)) return(covariance_matrix(object)[items, items, drop = FALSE])
  V <- item_covariance_columns(object, items)[items, , drop = FALSE]
  (V + t(V)) / 2
}

# Fits of more than max_items_dense items whose model the fit keeps take their
# standard errors from the sparse information, as fits of pairs do; strengths
# wholly from covariates (no residual) always from the dense one.
sparse_information <- function(object)
  length(object$pi) > max_items_dense && !is.null(object$native) && !identical(object$residual, FALSE)

#' @exportS3Method item_covariance_columns bt_contests
item_covariance_columns.bt_contests <- function(object, items) {
  if (!sparse_information(object)) return(covariance_matrix(object)[seq_along(object$pi), items, drop = FALSE])
  K <- length(object$pi)
  keep <- is.finite(unname(log_strengths(object)))
  V <- matrix(NA_real_, K, length(items), dimnames = list(names(object$pi), names(object$pi)[items]))
  inside <- keep[items]
  if (!any(inside)) return(V)
  V[keep, inside] <- native_information(object, list(kind = "columns", items = as.integer(cumsum(keep)[items[inside]]),
                                                     tolerance = 1e-12))$covariance
  V
}

# Exact from the dense information of the whole model up to max_items_dense
# items (max_items_contests_vcov for strengths wholly from covariates), else
# estimated from the sparse one as for fits of pairs; none when every contest
# is a tie.
#' @exportS3Method item_standard_errors bt_contests
item_standard_errors.bt_contests <- function(object, relative_error = getOption("Quorvane.se_accuracy", 0.05), ...) {
  K <- length(object$pi)
  none <- function(method) structure(rep(NA_real_, K), accuracy = list(method = method, relative_error = NA,
                                                                       probes = 0L, deflation = 0L, unreliable = 0L))
  if (all_ties(object)) return(none("not identified"))
  if (sparse_information(object)) {
    check_number(relative_error, "Quorvane.se_accuracy", lower = 0, strict = TRUE)
    est <- native_information(object, list(kind = "variances", relative_error = as.double(relative_error),
                                           min_probes = 16L, max_probes = 4096L, seed = 1, tolerance = 1e-4))
    return(estimated_standard_errors(lapply(est, drop), is.finite(unname(log_strengths(object))), relative_error))
  }
  if (K > max_items_contests_vcov) return(none("not computed"))
  se <- sqrt(pmax(diag(covariance_matrix(object))[seq_len(K)], 0))
  structure(unname(se), accuracy = list(method = "exact", relative_error = 0, probes = 0L, deflation = 0L,
                                        unreliable = 0L))
}

# Fitted values, residuals, predictions, simulations ---------------------------

#' @exportS3Method predict bt_contests
predict.bt_contests <- function(object, newdata = NULL, type = c("prob", "link", "matrix"), se.fit = FALSE, ...) {
  type <- match.arg(type)
  if ((type == "link" || se.fit) && object$ties == "davidson")
    stop(paste("'type = \"link\"' and 'se.fit' are not available under Davidson's ties: a contest has three",
               "outcomes, whose probabilities 'type = \"prob\"' gives"), call. = FALSE)
  if ((type == "link" || se.fit) && is.null(newdata))
    stop("'type = \"link\"' and 'se.fit' need 'newdata': the contests, with their venues and covariates",
         call. = FALSE)
  NextMethod()
}

# The log-odds of the first item's win, theta_1 - theta_2 + beta'x (the home
# advantage among the covariates), and its standard error a'Va from the
# covariance of all coefficients, a = e_1 - e_2 + x on the estimated ones.
#' @exportS3Method link_predictions bt_contests
link_predictions.bt_contests <- function(object, newdata, type, se.fit) {
  pairs <- newdata_pairs(object, newdata)
  th <- log_strengths(object)
  X <- contest_covariates(object, newdata)
  log_odds <- unname(th[pairs$i] - th[pairs$j]) + if (ncol(X)) unname(drop(X %*% object$global[colnames(X)])) else 0
  fit <- if (type == "link") log_odds else stats::plogis(log_odds)
  if (!se.fit) return(fit)
  if (sparse_information(object)) {
    # the covariates as the native model has them: those it estimated
    fitted <- colnames(X)[colnames(X) %in% names(object$estimated)[object$estimated]]
    keep <- is.finite(unname(th))
    inside <- keep[pairs$i] & keep[pairs$j]
    local <- cumsum(keep)
    variance <- rep(NA_real_, length(log_odds))
    if (any(inside))
      variance[inside] <- drop(native_information(object, list(
        kind = "contrasts", first = as.integer(local[pairs$i[inside]]), second = as.integer(local[pairs$j[inside]]),
        X = unname(X[inside, fitted, drop = FALSE] + 0), tolerance = 1e-5))$variance)
    se_link <- sqrt(pmax(variance, 0))
    return(list(fit = fit, se.fit = if (type == "link") se_link else stats::plogis(log_odds) * stats::plogis(-log_odds) * se_link))
  }
  V <- covariance_matrix(object)
  K <- length(object$pi)
  estimated <- colnames(X)[object$estimated[colnames(X)]]
  A <- matrix(0, length(log_odds), ncol(V))
  A[cbind(seq_along(log_odds), pairs$i)] <- 1
  A[cbind(seq_along(log_odds), pairs$j)] <- A[cbind(seq_along(log_odds), pairs$j)] - 1
  A[, match(estimated, colnames(V))] <- X[, estimated, drop = FALSE]
  keep <- !apply(is.na(V), 2, all)
  se_link <- unname(sqrt(pmax(rowSums((A[, keep, drop = FALSE] %*% V[keep, keep, drop = FALSE]) * A[, keep, drop = FALSE]),
                              0)))
  list(fit = fit, se.fit = if (type == "link") se_link else stats::plogis(log_odds) * stats::plogis(-log_odds) * se_link)
}

# The covariates of new contests as the fit has them, the venue first: a
# matrix of a column per covariate of the fit (none without any).
contest_covariates <- function(object, newdata) {
  venue <- if (!is.null(object$home) && object$home %in% names(newdata))
             read_venue(newdata, object$home, "home", "newdata") else integer(nrow(newdata))
  cbind(if (!is.null(object$home)) cbind(home = venue),
        if (!is.null(object$design)) new_contest_design(object, newdata),
        matrix(0, nrow(newdata), 0))
}

# Without the venues: the strengths' win probabilities, with no tie model.
#' @exportS3Method win_probability_matrix bt_contests
win_probability_matrix.bt_contests <- function(object) {
  if (object$ties == "davidson")
    stop("'type = \"matrix\"' gives win probabilities without ties: under the tie model use 'newdata'", call. = FALSE)
  strength_probability_matrix(object)
}

# Outcome probabilities for new contests: under the tie model a matrix of
# P(win), P(tie), P(loss) of the first item; otherwise P(the first item wins).
# The venues are read from the column named by `home`, or from the fit's home
# column when newdata has it.
#' @exportS3Method outcome_probabilities bt_contests
outcome_probabilities.bt_contests <- function(object, newdata, home, ...) {
  home_given <- !missing(home)
  if (!home_given) home <- object$home
  # no default contests: an observed pair may have been played at either venue
  if (is.null(newdata)) stop("'newdata' must be a data frame with two columns of items", call. = FALSE)
  pairs <- newdata_pairs(object, newdata)
  i <- pairs$i; j <- pairs$j
  th <- log_strengths(object)
  # a column named by 'home' must be there; the fit's own home column may be
  # left out, for neutral venues
  venue <- if (!is.null(home) && (home_given || home %in% names(newdata))) read_venue(newdata, home, "home", "newdata")
           else integer(nrow(newdata))
  offset <- if (is.null(object$design)) 0 else covariate_offset(object, new_contest_design(object, newdata))
  P <- davidson_probabilities(th[i], th[j], venue, global_value(object, "home"), global_value(object, "tie"), offset)
  if (object$ties == "davidson") {
    rownames(P) <- NULL
    P
  } else {
    unname(P[, "win"])
  }
}

# Expected wins, a tie counting half to each side: at the maximum their row
# sums equal the observed wins.
#' @exportS3Method expected_wins bt_contests
expected_wins.bt_contests <- function(object) {
  k <- object$contests
  P <- contest_probabilities(object)
  n <- k$wins1 + k$wins2 + k$ties
  K <- length(object$pi)
  Matrix::sparseMatrix(i = c(k$i, k$j), j = c(k$j, k$i),
                       x = c(n * (P[, "win"] + P[, "tie"] / 2), n * (P[, "loss"] + P[, "tie"] / 2)),
                       dims = c(K, K), dimnames = dimnames(object$N))
}

#' @exportS3Method pair_residuals bt_contests
pair_residuals.bt_contests <- function(object, type)
  stop("residuals() are those of the pairs' binomial fit: not available for fits with a home advantage or ties",
       call. = FALSE)

# Simulated seasons: every contest replayed at its venue, as many times as it
# was played, with outcomes drawn from the fit. Each is a data frame of contests
# (item1, item2, home, outcome 1/0.5/0, count) that bradley_terry() refits with
# home = "home" and count = "count".
#' @exportS3Method simulate_outcomes bt_contests
simulate_outcomes.bt_contests <- function(object, nsim, seed) {
  k <- object$contests
  P <- contest_probabilities(object)
  n <- k$wins1 + k$wins2 + k$ties
  check_whole_contests(n)
  items <- names(object$pi)
  davidson <- object$ties == "davidson"
  with_simulation_seed(seed, function() lapply(seq_len(nsim), function(s) {
    won <- stats::rbinom(length(n), n, P[, "win"])
    # ties among the rest, drawn with their conditional probability
    rest_tie <- if (davidson) ifelse(P[, "win"] < 1, pmin(1, P[, "tie"] / (1 - P[, "win"])), 0) else 0
    tied <- if (davidson) stats::rbinom(length(n), n - won, rest_tie) else integer(length(n))
    lost <- n - won - tied
    out <- data.frame(item1 = rep(items[k$i], 3), item2 = rep(items[k$j], 3), home = rep(k$venue, 3),
                      outcome = rep(c(1, 0.5, 0), each = length(n)), count = c(won, tied, lost),
                      stringsAsFactors = FALSE)
    if (!is.null(object$design)) {
      covariates <- object$design$frame[rep(seq_len(length(n)), 3), , drop = FALSE]
      out <- cbind(out, covariates[setdiff(names(covariates), names(out))])
    }
    out <- out[out$count > 0, , drop = FALSE]
    rownames(out) <- NULL
    out
  }))
}

# Printing ---------------------------------------------------------------------

# The global parameters with their standard errors and Wald z statistics.
global_table <- function(object) {
  est <- object$global
  se <- sqrt(diag(object$global_vcov))
  z <- est / se
  data.frame(estimate = est, se = se, z = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)), row.names = names(est),
             check.names = FALSE)
}

contests_label <- function(object) paste(model_terms(object), collapse = " and ")

#' @exportS3Method model_terms bt_contests
model_terms.bt_contests <- function(object)
  c(if (!is.null(object$home)) "a home advantage", if (!is.null(object$design)) "contest covariates",
    if (object$ties == "davidson") "Davidson's ties" else NULL)

#' @exportS3Method estimation_label bt_contests
estimation_label.bt_contests <- function(object) {
  if (!isTRUE(object$ridge > 0)) return(" (maximum likelihood)")
  sprintf(" (maximum a posteriori: a ridge of %g%s)", object$ridge,
          if (object$ridge_coefficients) " on the strengths and coefficients" else "")
}

# Lines that print() and summary() add for the global parameters.
print_global <- function(object) {
  if (!length(object$global)) return(invisible())
  cat(sprintf("With %s; on the log scale:\n", contests_label(object)))
  print(global_table(object), digits = 4)
  if (nzchar(object$boundary)) cat(sprintf("At a boundary: %s\n", object$boundary))
}

#' @exportS3Method print bt_contests
print.bt_contests <- function(x, ...) {
  NextMethod()
  print_global(x)
  invisible(x)
}

# The summary of "bradley_terry" with the fit, whose global parameters its
# print method shows.
#' @exportS3Method summary bt_contests
summary.bt_contests <- function(object, ...) {
  s <- NextMethod()
  s$fit <- object
  class(s) <- c("summary_home_ties", class(s))
  s
}

#' @exportS3Method print summary_home_ties
print.summary_home_ties <- function(x, ...) {
  NextMethod()
  print_global(x$fit)
  invisible(x)
}
