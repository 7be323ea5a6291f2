# What a user would write instead of this package, all stopping on the test the
# package's fits use: max_i |w_i / e_i - 1| <= epsilon, e_i the expected wins.

# The MM (Hunter 2004) iteration, vectorised on Matrix objects.
mm_r <- function(W, maxit = 100000L, epsilon = 1e-8) {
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
    pi <- w / d
    pi <- pi / mean(pi)
  }
  list(pi = pi, iters = k, converged = converged)
}

# Newton's method on theta = log pi, each step by Jacobi-preconditioned conjugate
# gradients on the sparse Hessian, with step halving on the log-likelihood.
newton_cg_r <- function(W, maxit = 100L, epsilon = 1e-8, cg_tolerance = 0.1) {
  K <- nrow(W)
  w <- Matrix::rowSums(W)
  U <- as(Matrix::triu(W + Matrix::t(W), 1), "TsparseMatrix")
  i <- U@i + 1L; j <- U@j + 1L; n <- U@x
  pair_sum <- function(x_i, x_j) tabulate_weighted(i, x_i, K) + tabulate_weighted(j, x_j, K)
  loglik <- function(theta) {
    d <- theta[i] - theta[j]
    sum(w * theta) - sum(n * (pmax(theta[i], theta[j]) + log1p(exp(-abs(d)))))
  }
  theta <- rep(0, K)
  converged <- FALSE
  cg_steps <- 0L
  for (k in seq_len(maxit)) {
    p <- stats::plogis(theta[i] - theta[j])
    e <- pair_sum(n * p, n * (1 - p))
    if (max(abs(w / e - 1)) <= epsilon) { converged <- TRUE; break }
    g <- w - e
    h <- n * p * (1 - p)
    H <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = -c(h, h), dims = c(K, K))
    Matrix::diag(H) <- -Matrix::rowSums(H)
    D <- Matrix::diag(H)
    s <- numeric(K); r <- g - mean(g); z <- r / D; q <- z; rz <- sum(r * z)
    stop_at <- cg_tolerance * sqrt(sum(r^2))
    while (sqrt(sum(r^2)) > stop_at) {
      Hq <- as.vector(H %*% q)
      alpha <- rz / sum(q * Hq)
      s <- s + alpha * q; r <- r - alpha * Hq
      z <- r / D; rz_next <- sum(r * z); q <- z + (rz_next / rz) * q; rz <- rz_next
      cg_steps <- cg_steps + 1L
    }
    s <- s - mean(s)
    f <- loglik(theta); t <- 1
    while (loglik(theta + t * s) < f && t > 1e-8) t <- t / 2
    theta <- theta + t * s
  }
  list(pi = exp(theta - mean(theta)), iters = k, converged = converged, cg_steps = cg_steps)
}

tabulate_weighted <- function(index, x, K) {
  out <- numeric(K)
  sums <- rowsum(x, index, reorder = FALSE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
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
