# What a user would write instead of this package, all stopping on the test the
# package's fits use: max_i |w_i / e_i - 1| <= epsilon, e_i the expected wins.

# The MM (Hunter 2004) iteration, vectorised on Matrix objects.
mm_r <- function(W, maxit = 100000L, epsilon = 1e-8, seconds = Inf) {
  started <- proc.time()[["elapsed"]]
  N <- W + Matrix::t(W)
  w <- Matrix::rowSums(W)
  row <- N@i + 1L
  col <- rep(seq_len(ncol(N)), diff(N@p))
  pi <- rep(1, nrow(W))
  R <- N
  converged <- FALSE
  for (k in seq_len(maxit)) {
    R@x <- N@x / (pi[row] + pi[col])
    d <- Matrix::colSums(R)  # N is symmetric
    if (max(abs(w / (pi * d) - 1)) <= epsilon) { converged <- TRUE; break }
    if (proc.time()[["elapsed"]] - started > seconds) break
    pi <- w / d
    pi <- pi / mean(pi)
  }
  list(pi = pi, iters = k, converged = converged)
}

# Newton's method on theta = log pi as a careful R user would write it: the pairs
# as N's upper triangle in compressed columns, fixed for the whole fit; each
# Newton step fills the values of a sparse Hessian whose pattern (N plus the
# diagonal, both triangles, which multiplies faster than the symmetric storage)
# is built once, and solves H s = g by Jacobi-preconditioned conjugate
# gradients to a relative residual of `forcing` times the convergence criterion
# (at most `max_tolerance`; forcing = 1 measured fastest of 0.01, 0.1, 1 and 3),
# so that the solves tighten as the fit converges; step halving on the
# log-likelihood, whose probabilities serve the next step.
# `seconds` bounds the wall time: the fit stops, not converged, once it is spent.
newton_cg_r <- function(W, maxit = 100L, epsilon = 1e-8, forcing = 1, max_tolerance = 0.5, seconds = Inf) {
  started <- proc.time()[["elapsed"]]
  out_of_time <- function() proc.time()[["elapsed"]] - started > seconds
  K <- nrow(W)
  w <- Matrix::rowSums(W)
  U <- as(Matrix::triu(W + Matrix::t(W), 1), "generalMatrix")
  i <- U@i + 1L                        # the pair's first item (row)
  j <- rep.int(seq_len(K), diff(U@p))  # its second item (column)
  n <- U@x
  first_totals <- Matrix::rowSums(U)
  # Hessian pattern; pair_of gives each stored entry's pair, or minus its item
  # on the diagonal
  m <- length(n)
  H <- Matrix::sparseMatrix(i = c(i, j, seq_len(K)), j = c(j, i, seq_len(K)), x = c(seq_len(m), seq_len(m), -seq_len(K)))
  pair_of <- H@x
  off <- pair_of > 0
  pair_of_off <- pair_of[off]
  item_of_diagonal <- -pair_of[!off]
  # sums over the pairs of item i's and item j's terms
  pair_sum <- function(x_i, x_j) {
    U@x <- x_i; by_i <- Matrix::rowSums(U)
    U@x <- x_j; by_j <- Matrix::colSums(U)
    by_i + by_j
  }
  # log-likelihood sum_ij W_ij log p_ij, from p = P(i beats j) for each pair (a
  # p that underflows gives -Inf, and the step is halved)
  win_p <- function(theta) stats::plogis(theta[i] - theta[j])
  loglik <- function(theta, p) dot(w - first_totals, theta) + dot(n, log(p))
  dot <- function(x, y) drop(crossprod(x, y))
  theta <- numeric(K)
  p <- win_p(theta)
  f <- loglik(theta, p)
  converged <- FALSE
  steps <- cg_steps <- 0L
  repeat {
    e <- pair_sum(n * p, n - n * p)
    criterion <- max(abs(w / e - 1))
    if (criterion <= epsilon) { converged <- TRUE; break }
    if (steps >= maxit || out_of_time()) break
    g <- w - e
    h <- n * p * (1 - p)
    D <- pair_sum(h, h)
    H@x[off] <- -h[pair_of_off]
    H@x[!off] <- D[item_of_diagonal]
    # H is singular along the constant vector; g is orthogonal to it
    s <- numeric(K); r <- g - mean(g); z <- r / D; q <- z; rz <- dot(r, z)
    stop_at <- min(max_tolerance, forcing * criterion) * sqrt(dot(r, r))
    while (sqrt(dot(r, r)) > stop_at && !out_of_time()) {
      Hq <- (H %*% q)@x
      alpha <- rz / dot(q, Hq)
      s <- s + alpha * q; r <- r - alpha * Hq
      z <- r / D; rz_next <- dot(r, z); q <- z + (rz_next / rz) * q; rz <- rz_next
      cg_steps <- cg_steps + 1L
    }
    s <- s - mean(s)
    t <- 1
    repeat {
      p_next <- win_p(theta + t * s)
      f_next <- loglik(theta + t * s, p_next)
      # no decrease, allowing for the rounding of a sum of a million terms
      if (f_next >= f - 1e-12 * abs(f) || t <= 1e-8) break
      t <- t / 2
    }
    theta <- theta + t * s
    f <- f_next; p <- p_next
    steps <- steps + 1L
  }
  list(pi = exp(theta - mean(theta)), theta = theta - mean(theta), iters = steps, converged = converged,
       cg_steps = cg_steps)
}

# BradleyTerry2's BTm (a glm) on the table of compared pairs.
btm_fit <- function(W, epsilon = 1e-8) {
  U <- as(Matrix::triu(W + Matrix::t(W), 1), "TsparseMatrix")
  i <- U@i + 1L; j <- U@j + 1L
  levels <- as.character(seq_len(nrow(W)))
  pairs <- data.frame(win1 = W[cbind(i, j)], win2 = W[cbind(j, i)],
                      p1 = factor(levels[i], levels), p2 = factor(levels[j], levels))
  fit <- suppressWarnings(BradleyTerry2::BTm(cbind(win1, win2), p1, p2, data = pairs,
                                             control = stats::glm.control(epsilon = epsilon * 1e-2, maxit = 100)))
  theta <- c(0, stats::coef(fit))
  list(pi = exp(theta), iters = fit$iter, converged = fit$converged)
}

# psychotools' btmodel: one row per distinct (pair, outcome), weighted by its count;
# a tie enters as half a win each way.
btmodel_fit <- function(W, epsilon = 1e-8) {
  K <- nrow(W)
  Tt <- as(W, "TsparseMatrix")
  i <- Tt@i + 1L; j <- Tt@j + 1L; x <- Tt@x
  labels <- as.character(seq_len(K))
  keep <- x > 0; i <- i[keep]; j <- j[keep]; x <- x[keep]
  # paircomp orders the pairs 1:2, 1:3, 2:3, 1:4, 2:4, 3:4, ...
  pair_index <- function(a, b) { lo <- pmin(a, b); hi <- pmax(a, b); (hi - 1) * (hi - 2) / 2 + lo }
  n_pairs <- K * (K - 1) / 2
  m <- matrix(NA_real_, length(i), n_pairs)
  m[cbind(seq_along(i), pair_index(i, j))] <- ifelse(i < j, 1, -1)
  pc <- psychotools::paircomp(m, labels = labels)
  fit <- suppressWarnings(psychotools::btmodel(pc, weights = x, type = "logit", ref = 1))
  theta <- stats::coef(fit, ref = TRUE)
  list(pi = exp(theta), iters = NA_integer_, converged = TRUE)
}
