# Random inputs, valid and malformed, for every native routine, run in child R
# processes: a case passes when each call returns or raises an R error with a
# message; a child that dies (signal, abort) or hangs names the case it was on.
# Used by test-fuzz.R (a few hundred cases) and tools/fuzz.R (make fuzz).

fuzz_values <- c(0, 1, 2, 0.5, 1e-300, 1e300, .Machine$double.xmax, -1, NaN, NA, Inf, -Inf)

# A K x K dgCMatrix of random counts, sometimes with stored zeros, diagonal
# entries and extreme values.
fuzz_matrix <- function(K) {
  n <- if (K > 0) sample.int(3 * K + 1, 1) - 1 else 0
  i <- sample.int(max(K, 1), n, TRUE); j <- sample.int(max(K, 1), n, TRUE)
  x <- as.numeric(sample.int(5, n, TRUE))
  if (n && runif(1) < 0.3) x[sample.int(n, 1)] <- sample(fuzz_values, 1)
  if (n && runif(1) < 0.2) x[sample.int(n, 1)] <- 0
  m <- Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(K, K), repr = "C")
  as(m, "generalMatrix")
}

# The ways a sparse matrix object can be broken, each applied with its slots
# replaced unchecked.
fuzz_breakers <- list(
  p_decreasing = function(m) { if (length(m@p) > 2) m@p[2] <- m@p[length(m@p)] + 1L; m },
  p_start = function(m) with_fuzz_slots(m, p = c(1L, m@p[-1])),
  p_short = function(m) with_fuzz_slots(m, p = m@p[-1]),
  p_long = function(m) with_fuzz_slots(m, p = c(m@p, m@p[length(m@p)])),
  p_end = function(m) with_fuzz_slots(m, p = c(m@p[-length(m@p)], m@p[length(m@p)] + 5L)),
  p_na = function(m) with_fuzz_slots(m, p = replace(m@p, length(m@p), NA_integer_)),
  p_double = function(m) with_fuzz_slots(m, p = as.numeric(m@p)),
  p_huge = function(m) with_fuzz_slots(m, p = replace(m@p, length(m@p), .Machine$integer.max)),
  i_range = function(m) with_fuzz_slots(m, i = if (length(m@i)) replace(m@i, 1, m@Dim[1] + 3L) else 5L),
  i_negative = function(m) with_fuzz_slots(m, i = if (length(m@i)) replace(m@i, 1, -1L) else -1L),
  i_na = function(m) with_fuzz_slots(m, i = if (length(m@i)) replace(m@i, 1, NA_integer_) else NA_integer_),
  i_unsorted = function(m) with_fuzz_slots(m, i = rev(m@i)),
  i_short = function(m) with_fuzz_slots(m, i = m@i[-1]),
  i_character = function(m) with_fuzz_slots(m, i = as.character(m@i)),
  x_short = function(m) with_fuzz_slots(m, x = m@x[-1]),
  x_long = function(m) with_fuzz_slots(m, x = c(m@x, 1, 2)),
  x_integer = function(m) with_fuzz_slots(m, x = as.integer(m@x)),
  x_character = function(m) with_fuzz_slots(m, x = as.character(m@x)),
  x_list = function(m) with_fuzz_slots(m, x = as.list(m@x)),
  dim_negative = function(m) with_fuzz_slots(m, Dim = c(-1L, -1L)),
  dim_na = function(m) with_fuzz_slots(m, Dim = c(NA_integer_, m@Dim[2])),
  dim_huge = function(m) with_fuzz_slots(m, Dim = c(.Machine$integer.max, .Machine$integer.max)),
  dim_one = function(m) with_fuzz_slots(m, Dim = m@Dim[1]),
  dim_three = function(m) with_fuzz_slots(m, Dim = c(m@Dim, 1L)),
  dim_double = function(m) with_fuzz_slots(m, Dim = as.numeric(m@Dim)),
  nonsquare = function(m) Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(m@Dim[1] + 1L, m@Dim[1] + 2L)),
  null_slot = function(m) with_fuzz_slots(m, i = NULL),
  triplet = function(m) as(m, "TsparseMatrix"),
  triplet_broken = function(m) with_fuzz_slots(as(m, "TsparseMatrix"), j = rev(seq_along(m@x)) + 10L),
  row_compressed = function(m) as(m, "RsparseMatrix"),
  symmetric = function(m) Matrix::forceSymmetric(m),
  logical = function(m) m != 0,
  pattern = function(m) as(m, "nMatrix"),
  diagonal = function(m) Matrix::Diagonal(m@Dim[1], x = rep(2, m@Dim[1])),
  dense = function(m) as.matrix(m),
  empty_large = function(m) Matrix::sparseMatrix(integer(0), integer(0), x = numeric(0), dims = c(2e5, 2e5)),
  not_s4 = function(m) sample(list(NULL, 1:3, "W", list(1, 2), data.frame(a = 1), function() 1, quote(x)), 1)[[1]]
)

with_fuzz_slots <- function(object, ...) {
  values <- list(...)
  for (name in names(values)) slot(object, name, check = FALSE) <- values[[name]]
  object
}

fuzz_scalar <- function(valid) {
  if (runif(1) < 0.8) return(valid)
  sample(list(NA_real_, NaN, Inf, -Inf, -1, 0, 1e308, numeric(0), c(1, 2), "1", NULL, TRUE, NA_integer_,
              .Machine$integer.max, list(1)), 1)[[1]]
}

fuzz_pi <- function(K) {
  pi <- runif(K, 0.1, 10)
  r <- runif(1)
  if (r < 0.15 && K) pi[sample.int(K, 1)] <- sample(fuzz_values, 1)
  else if (r < 0.25) pi <- runif(max(K + sample(c(-1, 1), 1), 0))
  else if (r < 0.3) pi <- sample(list(NULL, "a", list(1), as.integer(round(pi)), pi > 1, matrix(pi, 1)), 1)[[1]]
  pi
}

# Contests for the contest fit among K items: 0-based positions, covariate
# columns (signed), wins and ties, sometimes with a value out of range, of
# another type, or vectors of different lengths; the covariates and the tie
# switch sometimes malformed.
fuzz_contests <- function(K) {
  n <- sample(c(0, 1, 5, 3 * K + 1), 1)
  q <- sample(0:2, 1)
  P <- if (q) sample(1:3, 1) else 0L
  x <- list(i = sample.int(max(K, 1), n, TRUE) - 1L, j = sample.int(max(K, 1), n, TRUE) - 1L,
            pattern = if (P) sample(-P:P, n, TRUE) else integer(n), w1 = as.numeric(sample(0:3, n, TRUE)),
            w2 = as.numeric(sample(0:3, n, TRUE)), t = as.numeric(sample(0:2, n, TRUE)))
  if (n && runif(1) < 0.4) {
    field <- sample(names(x), 1)
    bad <- switch(field, i = , j = sample(list(-1L, NA_integer_, as.integer(K), 2^40, 0.5, "1"), 1)[[1]],
                  pattern = sample(list(P + 1L, NA_integer_, -P - 1L, 0.5, TRUE), 1)[[1]],
                  sample(fuzz_values, 1))
    x[[field]] <- replace(x[[field]], sample.int(n, 1), bad)
  }
  if (runif(1) < 0.1) x[sample(names(x), 1)] <- sample(list(NULL, "a", list(1), numeric(0)), 1)
  if (runif(1) < 0.1) x$t <- x$t[-1]
  # item counts stay small: a valid count of items without contests is a large fit, not a fault
  x$K <- if (runif(1) < 0.8) as.integer(K) else sample(list(K + 3L, NA_integer_, -1L, 0.5, 1e308, "1", numeric(0)), 1)[[1]]
  x$covariates <- if (runif(1) < 0.9) matrix(round(rnorm(q * P), 1), P, q)
                  else sample(list(matrix(NA_real_, 1, 1), matrix(Inf, 1, 1), "a", 1:3, NULL), 1)[[1]]
  x$davidson <- if (runif(1) < 0.9) runif(1) < 0.5 else sample(list(NA, 1:2), 1)[[1]]
  # a ridge, and structured strengths (item covariates, NA rows for items of their own strength)
  x$ridge <- if (runif(1) < 0.8) sample(c(0, 0, 0.5), 1) else sample(list(-1, NA_real_, Inf, 1:2, "a"), 1)[[1]]
  Kz <- if (is.numeric(x$K) && length(x$K) == 1 && !is.na(x$K) && x$K >= 0 && x$K < 100) x$K else K
  x["Z"] <- list(if (runif(1) < 0.6) NULL else if (runif(1) < 0.8) {
    Z <- matrix(round(rnorm(Kz * 2), 1), Kz, 2)
    if (Kz > 1 && runif(1) < 0.3) Z[1, ] <- NA
    Z
  } else sample(list(matrix(1, Kz + 1, 1), matrix(c(NA, 1), 1, 2), matrix(Inf, Kz, 1), "a"), 1)[[1]])
  x$sigma <- if (runif(1) < 0.8) sample(c(NA_real_, 0.5), 1) else sample(list(-1, 0, Inf, "a", 1:2), 1)[[1]]
  x$threads <- sample(1:2, 1)
  # a warm start (its length rarely the model's) and a request for the information at the solution
  # (list() keeps an element NULL: inside with(), a missing `start` would be stats::start)
  x["start"] <- list(if (runif(1) < 0.7) NULL else sample(list(rnorm(Kz), rnorm(Kz + 1), c(NA, rnorm(Kz)), "a", 1:2), 1)[[1]])
  x["information"] <- list(if (runif(1) < 0.5) NULL else fuzz_information_request(Kz, q))
  x
}

# A request for a contest fit's information among K items with q covariates,
# sometimes malformed.
fuzz_information_request <- function(K, q) {
  m <- sample(0:3, 1)
  x <- switch(sample(c("variances", "columns", "contrasts"), 1),
    variances = list(kind = "variances", relative_error = 0.3, min_probes = 8L, max_probes = 16L, seed = 1,
                     tolerance = 1e-6),
    columns = list(kind = "columns", items = sample.int(max(K, 1), min(K, 2)), tolerance = 1e-8),
    contrasts = list(kind = "contrasts", first = sample.int(max(K, 1), m, TRUE), second = sample.int(max(K, 1), m, TRUE),
                     X = matrix(round(rnorm(m * q), 1), m, q), tolerance = 1e-8))
  if (runif(1) < 0.4) {
    field <- sample(names(x), 1)
    x[[field]] <- sample(list(NULL, NA, -1L, K + 1L, 0, "a", 1:3, matrix(Inf, m, max(q, 1)), list()), 1)[[1]]
  }
  if (runif(1) < 0.1) x <- sample(list("variances", NULL, list(), 1), 1)[[1]]
  x
}

# Arguments of the standard-error routines for the K x K matrix of the case
# (taken as the comparison totals): log-strengths, an extra diagonal, chosen
# items and the solves' settings, each sometimes malformed. Probe counts and
# tolerances stay modest: a valid estimate that needs many probes is a long
# run, not a fault.
fuzz_standard_errors <- function(K) {
  x <- list(theta = rnorm(K), extra = if (runif(1) < 0.3) runif(K) else numeric(0),
            items = sample.int(max(K, 1), min(K, 3)), tolerance = 1e-8, relative_error = 0.2,
            probes = c(8L, 16L), seed = 1, threads = sample(1:2, 1))
  if (runif(1) < 0.5) {
    field <- sample(names(x), 1)
    x[[field]] <- switch(field,
      theta = sample(list(numeric(0), rnorm(K + 1), c(rnorm(max(K - 1, 0)), NA), rep(Inf, K), "a", NULL), 1)[[1]],
      extra = sample(list(1:2, rep(-1, K), rep(NaN, K), "a", NULL), 1)[[1]],
      items = sample(list(0L, K + 1L, NA_integer_, -5L, 1.5, "1", integer(0)), 1)[[1]],
      tolerance = sample(list(0, -1, NaN, Inf, "x", numeric(0)), 1)[[1]],
      relative_error = sample(list(0, -1, NaN, Inf, c(1, 2)), 1)[[1]],
      probes = sample(list(c(0L, 16L), c(NA, 16L), c(8L, -1L), c(2^40, 1)), 1)[[1]],
      seed = sample(list(-1, NaN, 2^40, "s"), 1)[[1]],
      threads = sample(list(-1L, NA_integer_, 1e10, "2"), 1)[[1]])
  }
  x
}

# Rankings of K items for the Plackett-Luce routines: items (1-based), sizes,
# numbers ranked, weights, the log-strengths and a vector of the products,
# sometimes malformed (an item out of range or twice in a ranking, sizes that
# do not add up, more ranked than offered, NA, negative weights, ...).
fuzz_rankings <- function(K) {
  n <- sample(c(0, 1, 4, 2 * K + 1), 1)
  size <- sample(0:min(K, 5), n, TRUE)
  item <- unlist(lapply(size, function(m) sample.int(max(K, 1), min(m, K))), use.names = FALSE)
  size <- as.integer(pmin(size, K))
  x <- list(item = as.integer(item), size = size, ranked = as.integer(vapply(size, function(m) sample(0:m, 1), 0L)),
            weight = if (runif(1) < 0.5) NULL else as.numeric(sample(0:3, n, TRUE)), K = as.integer(K),
            theta = round(rnorm(K), 1), v = rnorm(K), ridge = sample(c(0, 0, 0.5), 1),
            a = sample(c(1, 1, 2), 1), b = 0, threads = sample(1:2, 1))
  if (x$a > 1) x$b <- 1
  if (runif(1) < 0.5) {
    field <- sample(c("item", "size", "ranked", "weight", "K", "theta", "v", "ridge", "prior"), 1)
    bad <- function(v, values) if (length(v)) replace(v, sample.int(length(v), 1), sample(values, 1)[[1]]) else sample(values, 1)[[1]]
    switch(field,
      item = x$item <- bad(x$item, list(0L, K + 1L, NA_integer_, -3L, x$item[1])),
      size = x$size <- bad(x$size, list(-1L, NA_integer_, 1e5L, 0L)),
      ranked = x$ranked <- bad(x$ranked, list(-1L, NA_integer_, 99L)),
      weight = x["weight"] <- list(sample(list(-1, NaN, Inf, "w", numeric(n + 1)), 1)[[1]]),
      K = x$K <- sample(list(K + 2L, -1L, NA_integer_, 0.5, "K", 2^40), 1)[[1]],
      theta = x["theta"] <- list(sample(list(rnorm(K + 1), c(NA, rnorm(K)), rep(Inf, K), seq(-900, 900, length.out = K), "a", NULL), 1)[[1]]),
      v = x["v"] <- list(sample(list(rnorm(K + 1), rep(NaN, K), NULL), 1)[[1]]),
      ridge = x$ridge <- sample(list(-1, NaN, Inf, 1:2), 1)[[1]],
      prior = { x$a <- sample(list(0.5, 2, NaN, -1), 1)[[1]]; x$b <- sample(list(0, 2, -1, Inf), 1)[[1]] })
  }
  if (runif(1) < 0.1) x[sample(c("item", "size", "ranked"), 1)] <- list(sample(list(NULL, "a", 1.5, list(1)), 1)[[1]])
  x["start"] <- list(if (runif(1) < 0.7) NULL else sample(list(x$theta, rnorm(K + 1), c(NA, rnorm(K)), "s"), 1)[[1]])
  x["information"] <- list(if (runif(1) < 0.5) NULL else fuzz_information_request(K, 0))
  x
}

# Arguments of the bootstrap beside the case's matrix (as W) or contests: the
# replicates, type, seed, reference item, summary, its probabilities and top,
# and the cells' multiplicities of the draws alone, each sometimes malformed.
# Replicates stay few: many replicates of a valid fit are a long run, not a fault.
fuzz_bootstrap <- function(K) {
  x <- list(R = sample(0:3, 1), type = sample(c("contests", "poisson", "none"), 1), seed = sample(0:5, 1),
            reference = sample(0:max(K, 1), 1), summary = runif(1) < 0.5, probabilities = c(0.025, 0.5, 0.975),
            top = 1L, by_row = runif(1) < 0.5, start = if (runif(1) < 0.7) rnorm(K) else numeric(0),
            m = as.numeric(sample.int(4, max(K, 1), TRUE)))
  if (runif(1) < 0.5) {
    field <- sample(names(x), 1)
    x[[field]] <- switch(field,
      R = sample(list(-1, NA, 2^40, "2", 1.5), 1)[[1]],
      type = sample(list("jackknife", NA_character_, 1, character(0)), 1)[[1]],
      seed = sample(list(-1, NaN, 2^40, "s"), 1)[[1]],
      reference = sample(list(-1, K + 5, NA, 0.5), 1)[[1]],
      summary = sample(list(NA, 1, "yes", logical(0)), 1)[[1]],
      probabilities = sample(list(c(-1, 0.5), NA_real_, "a", 2), 1)[[1]],
      top = sample(list(0, -1, NA), 1)[[1]],
      by_row = sample(list(NA, 2, NULL), 1)[[1]],
      start = sample(list(c(NaN, rnorm(K)), rep(Inf, K), "a", NULL, rnorm(K + 2)), 1)[[1]],
      m = sample(list(c(0, 1), c(1.5, 2), -1, NA_real_, 1e300, "m", integer(0)), 1)[[1]])
  }
  x
}

# Case `seed`: its inputs and the calls to make.
fuzz_case <- function(seed) {
  set.seed(seed)
  K <- sample(c(0:6, 10, 30, 100), 1)
  W <- fuzz_matrix(K)
  breaker <- if (runif(1) < 0.6) sample(names(fuzz_breakers), 1) else "none"
  if (breaker != "none") W <- fuzz_breakers[[breaker]](W)
  list(seed = seed, breaker = breaker, W = W, pi = fuzz_pi(K),
       a = fuzz_scalar(sample(c(1, 1, 2, 0.5), 1)), b = fuzz_scalar(sample(c(0, 0, 1), 1)),
       maxit = fuzz_scalar(sample(c(0L, 1L, 5L, 50L), 1)), epsilon = fuzz_scalar(sample(c(1e-8, 1e-3, 0), 1)),
       contests = fuzz_contests(K), se = fuzz_standard_errors(K), boot = fuzz_bootstrap(K),
       rankings = fuzz_rankings(K))
}

# A bounded iteration count for the fits: a fuzzed maxit of .Machine$integer.max
# on data that never converges would be a long fit, not a hang.
fuzz_maxit <- function(maxit) if (is.numeric(maxit) && length(maxit) == 1 && !is.na(maxit) && maxit > 200) 200L else maxit

fuzz_calls <- function(case) {
  maxit <- fuzz_maxit(case$maxit)
  list(
    em = function() .Call("Quorvane_BT_EM", case$W, case$a, case$b, maxit, case$epsilon, PACKAGE = "Quorvane"),
    ilsr = function() .Call("Quorvane_ILSR", case$W, maxit, case$epsilon, PACKAGE = "Quorvane"),
    prob = function() .Call("Quorvane_btprob_vec", case$pi, PACKAGE = "Quorvane"),
    fitted = function() .Call("Quorvane_fitted_vec", case$pi, case$W, PACKAGE = "Quorvane"),
    components = function() .Call("Quorvane_components", case$W, 2L, PACKAGE = "Quorvane"),
    newton = function() .Call("Quorvane_BT_newton", case$W, case$a, case$b, maxit, case$epsilon, PACKAGE = "Quorvane"),
    threaded = function() .Call("Quorvane_fit", case$W, "newton", case$a, case$b, maxit, case$epsilon, 2L, FALSE,
                                PACKAGE = "Quorvane"),
    contests = function() with(case$contests, .Call("Quorvane_contests", i, j, pattern, covariates, w1, w2, t, K,
                                                    davidson, ridge, FALSE, Z, sigma, maxit, case$epsilon, threads,
                                                    FALSE, start, information, PACKAGE = "Quorvane")),
    contrasts = function() with(case$se, .Call("Quorvane_contrast_variances", case$W, theta, extra, items, rev(items),
                                               tolerance, threads, PACKAGE = "Quorvane")),
    covariance = function() with(case$se, .Call("Quorvane_centred_covariance", case$W, theta, extra, items, tolerance,
                                                threads, PACKAGE = "Quorvane")),
    variances = function() with(case$se, .Call("Quorvane_centred_variances", case$W, theta, extra, relative_error,
                                               probes[1], probes[2], seed, tolerance, threads, PACKAGE = "Quorvane")),
    rankings = function() with(case$rankings, .Call("Quorvane_rankings", item, size, ranked, weight, K, a, b, ridge,
                                                    maxit, case$epsilon, threads, FALSE, start, information,
                                                    PACKAGE = "Quorvane")),
    ranking_loglik = function() with(case$rankings, .Call("Quorvane_ranking_loglik", item, size, ranked, K, theta,
                                                          threads, PACKAGE = "Quorvane")),
    ranking_derivatives = function() with(case$rankings, .Call("Quorvane_ranking_derivatives", item, size, ranked,
                                                               weight, K, theta, v, threads, PACKAGE = "Quorvane")),
    ranking_components = function() with(case$rankings, .Call("Quorvane_ranking_components", item, size, ranked,
                                                              weight, K, threads, PACKAGE = "Quorvane")),
    # the intake's checks, position by position: each position's ranking from the sizes, places from the
    # numbers ranked (so that repeats and ties come up), malformed as the rankings are
    ranking_checks = function() with(case$rankings, {
      r <- if (is.integer(size) && !anyNA(size) && all(size >= 0) && sum(size) <= 2e5) rep.int(seq_along(size), size)
           else size
      place <- if (is.numeric(ranked) && length(ranked) && length(item)) rep_len(ranked, length(item)) else ranked
      .Call("Quorvane_ranking_checks", r, item, place, K, length(size), threads, PACKAGE = "Quorvane")
    }),
    # the runs of a column of ranking ids: in runs, out of order, NA, doubles, not numbers
    ranking_runs = function() with(case$rankings, {
      id <- if (is.integer(size) && !anyNA(size) && all(size >= 0) && sum(size) <= 2e5) rep.int(seq_along(size), size)
            else size
      .Call("Quorvane_ranking_runs", switch(case$seed %% 4 + 1, id, rev(id), as.double(id) / 3, item),
            threads, PACKAGE = "Quorvane")
    }),
    # the intake's scan of a numeric column: of numbers with NA, of malformed ones, of what is not numbers
    value_summary = function() with(case$rankings, .Call("Quorvane_value_summary",
                                                           switch(case$seed %% 3 + 1, item, ranked, size),
                                                           threads, PACKAGE = "Quorvane")),
    # the checksum of the comparison parts, of bytes and of what is not bytes
    checksum = function() .Call("Quorvane_fnv1a64", switch(case$seed %% 3 + 1, case$pi, as.raw(seq_along(case$pi) %% 256),
                                                           case$W), PACKAGE = "Quorvane"),
    # the bootstrap of the plain model, of the contests model, of rankings and the draws alone, one a case
    bootstrap = function() with(case$boot, {
      data <- switch(case$seed %% 4 + 1,
                     list(W = case$W, a = case$a, b = case$b, maxit = maxit, epsilon = case$epsilon),
                     with(case$contests, list(first = i, second = j, pattern = pattern, covariates = covariates,
                                              first_wins = w1, second_wins = w2, ties = t, K = K, davidson = davidson,
                                              ridge = ridge, ridge_coefficients = FALSE, Z = case$contests$Z,
                                              sigma = case$contests$sigma,
                                              maxit = maxit, epsilon = case$epsilon)),
                     with(case$rankings, list(item = item, size = size, ranked = ranked, weight = weight, K = K,
                                              a = a, b = b, ridge = ridge, maxit = maxit, epsilon = case$epsilon)),
                     list(m = m))
      .Call("Quorvane_bootstrap", data, start, by_row, R, type, seed, reference, summary, probabilities, top,
            case$contests$threads, PACKAGE = "Quorvane")
    })
  )
}

# In the child: runs cases from..to, writing "start <seed>" before each case to
# `progress` and one line per call to `outcomes`: seed, breaker, routine, and
# "ok" or the error message.
fuzz_child <- function(from, to, progress, outcomes) {
  suppressMessages(library(Quorvane))
  out <- file(outcomes, "w")
  on.exit(close(out))
  for (seed in from:to) {
    cat("start", seed, "\n", file = progress)
    case <- fuzz_case(seed)
    for (routine in names(calls <- fuzz_calls(case))) {
      result <- tryCatch({ calls[[routine]](); "ok" },
                         error = function(e) paste("error:", gsub("[\r\n]+", " ", conditionMessage(e))))
      writeLines(paste(seed, case$breaker, routine, result, sep = "\t"), out)
    }
    flush(out)
  }
  cat("done", to, "\n", file = progress)
}

# Runs n cases from seed `first` in children of `batch` cases each. Returns the
# outcomes (a data frame) and the failures: cases whose child died or hung, and
# errors without a message.
fuzz_run <- function(n, first = 1, batch = 500, timeout = 300, helper = NULL) {
  helper <- normalizePath(helper)
  lib <- dirname(find.package("Quorvane"))
  dir <- tempfile("fuzz"); dir.create(dir)
  progress <- file.path(dir, "progress")
  outcomes <- list(); failures <- character(0)
  seed <- first; last <- first + n - 1
  while (seed <= last) {
    to <- min(seed + batch - 1, last)
    out_file <- file.path(dir, sprintf("outcomes-%d", seed))
    unlink(progress)
    code <- sprintf(".libPaths(c(%s, .libPaths())); library(Matrix); source(%s); fuzz_child(%d, %d, %s, %s)",
                    deparse(lib), deparse(helper), seed, to, deparse(progress), deparse(out_file))
    status <- system2("timeout", c(timeout, file.path(R.home("bin"), "Rscript"), "--vanilla", "-e", shQuote(code)),
                      stdout = FALSE, stderr = file.path(dir, "stderr"))
    if (file.exists(out_file) && file.size(out_file) > 0)
      outcomes[[length(outcomes) + 1]] <- utils::read.delim(out_file, header = FALSE, quote = "",
                                                            col.names = c("seed", "breaker", "routine", "result"),
                                                            stringsAsFactors = FALSE)
    state <- if (file.exists(progress)) strsplit(trimws(readLines(progress, warn = FALSE)), " ")[[1]] else c("start", seed)
    if (status == 0 && state[1] == "done") { seed <- to + 1; next }
    crashed <- as.integer(state[2])
    why <- if (status == 124) "hung" else sprintf("child ended with status %d", status)
    tail_err <- paste(utils::tail(readLines(file.path(dir, "stderr"), warn = FALSE), 5), collapse = " | ")
    failures <- c(failures, sprintf("case %d: %s (%s)", crashed, why, tail_err))
    seed <- crashed + 1
  }
  outcomes <- do.call(rbind, outcomes)
  silent <- outcomes$result %in% c("error:", "error: ") | grepl("unknown reason", outcomes$result)
  failures <- c(failures, sprintf("case %d (%s): %s without a message", outcomes$seed[silent],
                                  outcomes$routine[silent], outcomes$result[silent]))
  list(outcomes = outcomes, failures = failures)
}
