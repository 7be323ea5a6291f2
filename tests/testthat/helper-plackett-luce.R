# Plain-R reference computations of the Plackett-Luce model, written from its
# formulas and independent of the package's code.
#
# A ranking i_1 > i_2 > ... > i_k of items offered with the unranked items U has
# probability
#   prod_{s=1..k} pi_{i_s} / (sum_{t>=s} pi_{i_t} + sum_{u in U} pi_u),
# theta = log(pi). Stage s chooses i_s from the choice set C_s = {i_s, ..., i_k} u U;
# a stage whose set holds one item is certain and carries no information (the
# last stage of a ranking with no unranked items).
#
# Input of every function: `rankings` a list, one element per ranking, each
# list(ranked = item indices 1..K best first, unranked = indices offered but not
# ranked, possibly integer(0) or absent); `weights` one per ranking (default 1),
# multiplying that ranking's log-likelihood; K the number of items.
#
# Optional priors, as bradley_terry() has them: a Gamma(a, b) prior on every pi
# adds sum_i (a - 1) theta_i - b exp(theta_i); a ridge adds -ridge / 2 sum_i
# theta_i^2. With the defaults (a = 1, b = 0, ridge = 0) the functions give the
# log-likelihood and its derivatives. The likelihood does not change with the
# scale of pi, so the Gamma prior has a maximum only with a > 1 and b > 0 (with
# a <= 1 it pulls the scale to 0), or a = 1 and b = 0.

# The informative stages of all the rankings: each one's chosen item, its choice
# set and its weight.
pl_reference_stages <- function(rankings, weights = NULL) {
  if (is.null(weights)) weights <- rep(1, length(rankings))
  stopifnot(length(weights) == length(rankings))
  stages <- list()
  for (r in seq_along(rankings)) {
    ranked <- as.integer(rankings[[r]]$ranked)
    unranked <- as.integer(rankings[[r]]$unranked)
    for (s in seq_along(ranked)) {
      set <- c(ranked[s:length(ranked)], unranked)
      if (length(set) > 1)
        stages[[length(stages) + 1]] <- list(chosen = ranked[s], set = set, weight = weights[r])
    }
  }
  stages
}

# log sum exp, shifted by the largest term so that no exp() overflows.
pl_reference_logsumexp <- function(x) {
  m <- max(x)
  m + log(sum(exp(x - m)))
}

# Log-likelihood: sum over stages of weight * (theta_chosen - log sum_{j in C} pi_j),
# plus the log-prior when a, b or ridge are given.
pl_reference_loglik <- function(theta, rankings, weights = NULL, a = 1, b = 0, ridge = 0) {
  value <- 0
  for (st in pl_reference_stages(rankings, weights))
    value <- value + st$weight * (theta[st$chosen] - pl_reference_logsumexp(theta[st$set]))
  # each prior term only when present, so that a strength of 0 (theta = -Inf)
  # under a proper prior gives no 0 * Inf
  if (a != 1) value <- value + (a - 1) * sum(theta)
  if (b != 0) value <- value - b * sum(exp(theta))
  if (ridge != 0) value <- value - ridge / 2 * sum(theta^2)
  value
}

# Gradient: each stage adds weight * (e_chosen - p), p the choice probabilities
# pi_j / sum_{l in C} pi_l on its set.
pl_reference_gradient <- function(theta, rankings, weights = NULL, a = 1, b = 0, ridge = 0) {
  g <- numeric(length(theta))
  for (st in pl_reference_stages(rankings, weights)) {
    p <- exp(theta[st$set] - pl_reference_logsumexp(theta[st$set]))
    g[st$set] <- g[st$set] - st$weight * p
    g[st$chosen] <- g[st$chosen] + st$weight
  }
  g <- g + (a - 1) - b * exp(theta)
  if (ridge != 0) g <- g - ridge * theta
  g
}

# Dense Hessian: each stage adds -weight * (diag(p) - p p') on its set (a
# weighted Laplacian: every row sums to 0), so the log-likelihood's Hessian is
# singular along the constant vector; the priors add -b exp(theta) - ridge on the
# diagonal.
pl_reference_hessian <- function(theta, rankings, weights = NULL, a = 1, b = 0, ridge = 0) {
  K <- length(theta)
  H <- matrix(0, K, K)
  for (st in pl_reference_stages(rankings, weights)) {
    p <- exp(theta[st$set] - pl_reference_logsumexp(theta[st$set]))
    H[st$set, st$set] <- H[st$set, st$set] - st$weight * (diag(p, length(p)) - tcrossprod(p))
  }
  diag(H) <- diag(H) - b * exp(theta) - ridge
  H
}

# Central differences, for checking the analytic derivatives.
pl_reference_numeric_gradient <- function(theta, rankings, weights = NULL, a = 1, b = 0, ridge = 0, h = 1e-5) {
  vapply(seq_along(theta), function(j) {
    e <- replace(numeric(length(theta)), j, h)
    (pl_reference_loglik(theta + e, rankings, weights, a, b, ridge) -
       pl_reference_loglik(theta - e, rankings, weights, a, b, ridge)) / (2 * h)
  }, 0)
}
pl_reference_numeric_hessian <- function(theta, rankings, weights = NULL, a = 1, b = 0, ridge = 0, h = 1e-5) {
  H <- vapply(seq_along(theta), function(j) {
    e <- replace(numeric(length(theta)), j, h)
    (pl_reference_gradient(theta + e, rankings, weights, a, b, ridge) -
       pl_reference_gradient(theta - e, rankings, weights, a, b, ridge)) / (2 * h)
  }, numeric(length(theta)))
  (H + t(H)) / 2
}

# Hunter's MM iteration for the Plackett-Luce model (D. R. Hunter, 2004, "MM
# algorithms for generalized Bradley-Terry models", Ann. Statist. 32, 384-406,
# the Plackett-Luce update):
#   pi_t <- w_t / sum over stages whose set holds t of weight / (sum_{j in C} pi_j),
# w_t the weighted number of stages at which t is chosen. Under the Gamma(a, b)
# prior the numerator is a - 1 + w_t and the denominator gains b (Caron and
# Doucet, 2012, J. Comput. Graph. Statist. 21, 174-196). Stops when no theta_t
# changes by more than `tol`. Maximum likelihood (b = 0) identifies theta up to a
# constant: it is centred after each step. Under a proper prior an item with
# a - 1 + w_t = 0 has pi_t = 0 (theta_t = -Inf), and the centring is over the
# others.
pl_reference_mm <- function(rankings, K, weights = NULL, tol = 1e-12, maxit = 1e5, a = 1, b = 0) {
  if (if (b == 0) a != 1 else a <= 1) stop("the Gamma prior needs a = 1 with b = 0, or a > 1 with b > 0")
  stages <- pl_reference_stages(rankings, weights)
  # the stages as one long vector of (stage, item) memberships
  member_item <- unlist(lapply(stages, `[[`, "set"))
  member_stage <- rep(seq_along(stages), vapply(stages, function(st) length(st$set), 0L))
  stage_weight <- vapply(stages, `[[`, 0, "weight")
  sum_by <- function(x, group, n) {
    out <- numeric(n)
    s <- rowsum(x, group)
    out[as.integer(rownames(s))] <- s[, 1]
    out
  }
  wins <- sum_by(stage_weight, vapply(stages, `[[`, 0L, "chosen"), K)
  if (b == 0 && any(wins == 0)) stop("an item never chosen has no maximum-likelihood strength")
  theta <- numeric(K)
  converged <- FALSE
  for (iteration in seq_len(maxit)) {
    totals <- sum_by(exp(theta)[member_item], member_stage, length(stages))
    denominator <- b + sum_by((stage_weight / totals)[member_stage], member_item, K)
    updated <- log(a - 1 + wins) - log(denominator)
    if (b == 0) updated <- updated - mean(updated)
    finite <- is.finite(updated)
    change <- max(abs(updated[finite] - theta[finite]), 0)
    theta <- updated
    if (change <= tol) {
      converged <- TRUE
      break
    }
  }
  list(theta = theta - mean(theta[is.finite(theta)]), loglik = pl_reference_loglik(theta, rankings, weights),
       iterations = iteration, converged = converged)
}

# Moore-Penrose inverse of a symmetric matrix, from its eigenvalues.
pl_reference_pinv <- function(A) {
  e <- eigen((A + t(A)) / 2, symmetric = TRUE)
  keep <- e$values > max(abs(e$values)) * nrow(A) * .Machine$double.eps * 100
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

# Direct maximisation, where the maximum exists (for maximum likelihood: the
# stages' wins make a strongly connected graph): BFGS with the analytic
# gradient at a tight tolerance (theta_1 held at 0 for maximum likelihood, every
# theta free under a proper prior), then Newton steps with the dense Hessian's
# pseudo-inverse.
# Returns the centred theta (and theta_raw, the maximiser itself, which differs
# from it by a constant and matters under a proper prior), the log-likelihood at
# the maximum, the log-posterior `objective`, the standard errors of the centred
# theta, sqrt(diag(C V C)) with C = I - 11'/K and V the pseudo-inverse of minus
# the Hessian of the objective (its inverse under a proper prior), V itself,
# the analytic Hessian and its largest difference from central differences of
# the analytic gradient.
pl_reference_fit <- function(rankings, K, weights = NULL, a = 1, b = 0, ridge = 0) {
  if (if (b == 0) a != 1 else a <= 1) stop("the Gamma prior needs a = 1 with b = 0, or a > 1 with b > 0")
  proper <- b > 0 || ridge > 0  # the level of theta identified
  free <- if (proper) seq_len(K) else seq_len(K)[-1]
  expand <- function(par) replace(numeric(K), free, par)
  objective <- function(theta) pl_reference_loglik(theta, rankings, weights, a, b, ridge)
  gradient <- function(theta) pl_reference_gradient(theta, rankings, weights, a, b, ridge)
  opt <- stats::optim(numeric(length(free)), function(par) -objective(expand(par)),
                      function(par) -gradient(expand(par))[free], method = "BFGS",
                      control = list(reltol = 1e-14, maxit = 10000))
  theta <- expand(opt$par)
  newton_steps <- 0L
  for (k in 1:50) {
    V <- pl_reference_pinv(-pl_reference_hessian(theta, rankings, weights, a, b, ridge))
    step <- drop(V %*% gradient(theta))
    # Newton from the BFGS optimum only refines it: stop once a step no longer
    # raises the objective beyond rounding
    if (objective(theta + step) < objective(theta) - 1e-12 * abs(objective(theta))) break
    theta <- theta + step
    newton_steps <- k
    if (max(abs(step)) < 1e-13) break
  }
  H <- pl_reference_hessian(theta, rankings, weights, a, b, ridge)
  V <- pl_reference_pinv(-H)
  C <- diag(K) - 1 / K
  centred_vcov <- C %*% V %*% C
  list(theta = theta - mean(theta), theta_raw = theta, loglik = pl_reference_loglik(theta, rankings, weights),
       objective = objective(theta), se = sqrt(pmax(diag(centred_vcov), 0)), vcov = centred_vcov,
       gradient_max = max(abs(gradient(theta))), hessian = H,
       hessian_check = max(abs(pl_reference_numeric_hessian(theta, rankings, weights, a, b, ridge) - H)),
       optim_convergence = opt$convergence, newton_steps = newton_steps)
}

# The rankings of two items (two ranked, none unranked; or one chosen from two)
# as contests for bradley_terry(): data.frame(winner, loser), with a column
# `weight` when weights are given. The rankings kept are in attribute "which".
pl_reference_pairs <- function(rankings, weights = NULL) {
  pair <- lapply(rankings, function(r) c(r$ranked, r$unranked))
  two <- which(vapply(pair, length, 0L) == 2L)
  out <- data.frame(winner = vapply(pair[two], `[`, 0, 1), loser = vapply(pair[two], `[`, 0, 2))
  out$winner <- as.integer(out$winner)
  out$loser <- as.integer(out$loser)
  if (!is.null(weights)) out$weight <- weights[two]
  attr(out, "which") <- two
  out
}

# Rankings drawn from the model with log-strengths theta: each of n fields holds
# `size` distinct items drawn at random (a vector of sizes is recycled), ranked by
# theta plus standard Gumbel noise, which gives the Plackett-Luce order
# (Yellott, 1977, J. Math. Psych. 15, 109-144); the first `top` of each are
# ranked and the rest offered but unranked (top = Inf ranks the whole field).
pl_reference_simulate <- function(theta, n, size, top = Inf) {
  size <- rep_len(size, n)
  lapply(seq_len(n), function(r) {
    field <- sample.int(length(theta), size[r])
    ordered <- field[order(theta[field] - log(-log(stats::runif(size[r]))), decreasing = TRUE)]
    k <- min(top, size[r])
    list(ranked = ordered[seq_len(k)], unranked = ordered[-seq_len(k)])
  })
}

# The rankings as a long data frame (ranking, item, position), position 0 for
# the unranked: one of the inputs rankings() reads.
pl_reference_long <- function(rankings) {
  do.call(rbind, lapply(seq_along(rankings), function(r) {
    ranked <- as.integer(rankings[[r]]$ranked); unranked <- as.integer(rankings[[r]]$unranked)
    data.frame(ranking = r, item = c(ranked, unranked),
               position = c(seq_along(ranked), integer(length(unranked))))
  }))
}
