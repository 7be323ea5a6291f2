# OMP_WAIT_POLICY=passive Rscript bench/rankings.R
# Plackett-Luce fits of rankings, run by hand from the package's root with the
# package installed in .lib (or the library QUORVANE_LIB names); every
# comparison side by side in one run, results
# as markdown tables on stdout at the end.
#   target  10^6 items and 10^6 rankings of 2 to 20 items at random (about 10^7
#           positions): plackett_luce() against bradley_terry() on 10^7 pairs of
#           the same items, at 1 and at T threads, each fit in its own process
#           (bench/rankings_child.R) for its peak memory; alternating, RANKINGS_ROUNDS
#           times each, medians.
#   mm      the same kind of data at 10^4 and 10^5 items (as many rankings):
#           Hunter's MM in vectorised plain R against plackett_luce() at T
#           threads, in this process; the ratio counts only when both reach the
#           same log-likelihood (to 1e-6 relative).
#   shapes  the same at 10^5 items on two other shapes: skill-matched fields
#           (each field drawn from a window of 100 neighbouring strengths, ids
#           unrelated to strength), the top 10 ranked of a field of 30 at
#           random, and one item chosen from 10 offered with heavy-tailed
#           (Zipf) popularity.
#   In mm and shapes, bradley_terry() at T threads beside them, on as many
#   pairs of the same shape as the rankings have positions.
# Environment (defaults in brackets):
#   RANKINGS_PARTS       the parts to run, of "target,mm,shapes" [all]
#   RANKINGS_K           items (and rankings) of the target [1e6]
#   RANKINGS_PAIRS       pairs of its Bradley-Terry fit [10 * RANKINGS_K]
#   RANKINGS_MM_K        items of the MM part ["1e4,1e5"]
#   RANKINGS_SHAPES_K    items of the shapes part [1e5]
#   RANKINGS_SHAPES      the shapes part's workloads, of
#                        "skill,top10of30,zipfchoice" [all]
#   RANKINGS_THREADS     T [6]
#   RANKINGS_ROUNDS      rounds of the package's fits [3]
#   RANKINGS_MM_SECONDS  wall time of one MM fit: past it the MM stops, not
#                        converged, and its ratio is a lower bound [600]
#   RANKINGS_MM_REPEAT   an MM that converged within this many seconds is
#                        timed again in every round, beside the package's
#                        fits, and its median taken [30]
#   RANKINGS_SUMMARY     0 to leave summary() out of the target's timings [1]
#   RANKINGS_MM_ONLY     1 to run the data and the plain-R MM only, as on a
#                        version without plackett_luce() [0]
# Every fit is given epsilon = 1e-8; the MM stops on the test bradley_terry()'s
# fits use, max_i |w_i / e_i - 1| <= epsilon (w_i the stages item i won, e_i
# their expectation).
.libPaths(c(Sys.getenv("QUORVANE_LIB", ".lib"), .libPaths()))
suppressMessages({ library(Matrix); library(Quorvane) })
env_number <- function(name, default) as.numeric(Sys.getenv(name, default))
parts <- strsplit(Sys.getenv("RANKINGS_PARTS", "target,mm,shapes"), ",")[[1]]
K_target <- env_number("RANKINGS_K", 1e6)
pairs_target <- env_number("RANKINGS_PAIRS", 10 * K_target)
K_mm <- as.numeric(strsplit(Sys.getenv("RANKINGS_MM_K", "1e4,1e5"), ",")[[1]])
K_shapes <- env_number("RANKINGS_SHAPES_K", 1e5)
shapes <- strsplit(Sys.getenv("RANKINGS_SHAPES", "skill,top10of30,zipfchoice"), ",")[[1]]
threads <- as.integer(env_number("RANKINGS_THREADS", 6))
rounds <- as.integer(env_number("RANKINGS_ROUNDS", 3))
mm_seconds <- env_number("RANKINGS_MM_SECONDS", 600)
mm_repeat_seconds <- env_number("RANKINGS_MM_REPEAT", 30)
with_summary <- Sys.getenv("RANKINGS_SUMMARY", "1") != "0"
mm_only <- Sys.getenv("RANKINGS_MM_ONLY", "0") == "1"
epsilon <- 1e-8
if (Sys.getenv("OMP_WAIT_POLICY") != "passive")
  message("OMP_WAIT_POLICY is not passive: idle threads of this process's fits may spin (the children get passive)")
dir.create("bench/out", showWarnings = FALSE)
report <- character(0)
add_report <- function(...) report <<- c(report, ...)

## Data. A long data frame (ranking, item, position), one row an item offered
## in a ranking, sorted by ranking then position, the unranked (position 0)
## last; rankings and items numbered from 1; attribute "theta" the true
## log-strengths.

# Index of each element within its group, for groups given sorted as 1..n.
within_index <- function(group) {
  size <- tabulate(group)
  seq_along(group) - rep.int(cumsum(size) - size, size)
}

# Fields of `sizes` (drawn at random for each of n rankings) of items drawn at
# random, without repeats within a field (a repeat is dropped, so a field is
# now and then one short).
random_fields <- function(K, n, sizes) {
  size <- sizes[sample.int(length(sizes), n, TRUE)]
  ranking <- rep.int(seq_len(n), size)
  item <- sample.int(K, length(ranking), TRUE)
  keep <- !duplicated((ranking - 1) * K + item)
  list(ranking = ranking[keep], item = item[keep])
}

# Fields of `sizes` whose items are drawn with heavy-tailed popularity: item
# of rank r in popularity (a random permutation of the ids) with weight
# 1 / r^exponent, so that a few items are offered in most fields and most
# items in few (repeats within a field dropped, as above).
zipf_fields <- function(K, n, sizes, exponent = 1) {
  size <- sizes[sample.int(length(sizes), n, TRUE)]
  ranking <- rep.int(seq_len(n), size)
  item <- sample.int(K)[sample.int(K, length(ranking), TRUE, prob = 1 / seq_len(K)^exponent)]
  keep <- !duplicated((ranking - 1) * K + item)
  list(ranking = ranking[keep], item = item[keep])
}

# Skill-matched fields: items numbered by rank of strength; each field's items
# drawn from a window of `window` consecutive ranks at a random place (twice the
# field drawn with repeats, the first `size` distinct kept).
skill_fields <- function(K, n, sizes, window = 100L) {
  size <- sizes[sample.int(length(sizes), n, TRUE)]
  low <- pmin(pmax(sample.int(K, n, TRUE) - window %/% 2L, 1L), K - window + 1L)
  ranking <- rep.int(seq_len(n), 2L * size)
  item <- low[ranking] + sample.int(window, length(ranking), TRUE) - 1L
  keep <- !duplicated((ranking - 1) * K + item)
  ranking <- ranking[keep]; item <- item[keep]
  keep <- within_index(ranking) <= size[ranking]
  list(ranking = ranking[keep], item = item[keep])
}

# Each field ordered by the model (the Gumbel trick: theta plus standard Gumbel
# noise, sorted decreasing, is a Plackett-Luce ranking); the first `top` ranked,
# the rest unranked.
order_fields <- function(fields, theta, top = Inf) {
  key <- theta[fields$item] - log(-log(runif(length(fields$item))))
  o <- order(fields$ranking, -key, method = "radix")
  ranking <- fields$ranking[o]
  slot <- within_index(ranking)
  data.frame(ranking = ranking, item = fields$item[o], position = ifelse(slot <= top, slot, 0L))
}

# Restricted to the items of the largest strongly connected component of the
# stages' wins, where the maximum-likelihood strengths exist. Each ranked item
# beats the next and the last ranked beats every unranked one: the same
# components as all the stages' wins. Dropping the other items keeps every win
# among the rest (the order is kept), so the restricted data are strongly
# connected; rankings left with fewer than two items, or none ranked, go.
largest_component_rankings <- function(d, theta) {
  K <- length(theta)
  m <- nrow(d)
  r <- d$ranking; ranked <- d$position > 0
  next_ranked <- r[-1] == r[-m] & ranked[-m] & ranked[-1]
  size <- tabulate(r); k <- tabulate(r[ranked], length(size))
  unranked <- which(!ranked)
  last <- (cumsum(size) - size + k)[r[unranked]]
  W <- sparseMatrix(i = c(d$item[-m][next_ranked], d$item[last]), j = c(d$item[-1][next_ranked], d$item[unranked]),
                    x = 1, dims = c(K, K))
  comp <- strong_components(W)
  in_largest <- comp == which.max(attr(comp, "sizes"))
  d <- d[in_largest[d$item], ]
  ranked <- d$position > 0
  size <- tabulate(d$ranking, max(r)); k <- tabulate(d$ranking[ranked], max(r))
  d <- d[size[d$ranking] >= 2 & k[d$ranking] >= 1, ]
  d$ranking <- cumsum(tabulate(d$ranking, max(r)) > 0)[d$ranking]
  ranked <- d$position > 0
  d$position[ranked] <- within_index(d$ranking[ranked])
  d$item <- cumsum(in_largest)[d$item]
  rownames(d) <- NULL
  attr(d, "theta") <- theta[in_largest]
  d
}

# A workload: "random" fields of 2 to 20, "skill" fields of 2 to 20 from a
# window of neighbouring strengths (ids a random permutation of the ranks), or
# "top10of30", the first 10 of 30 at random ranked; n rankings of K items with
# log-strengths drawn from N(0, 1).
make_rankings <- function(shape, K, n = K, seed = 1) {
  set.seed(seed)
  theta <- rnorm(K)
  if (shape == "skill") {
    theta <- sort(theta)
    d <- order_fields(skill_fields(K, n, 2:20), theta)
    id <- sample.int(K)
    d$item <- id[d$item]
    theta[id] <- theta
  } else if (shape == "top10of30") {
    d <- order_fields(random_fields(K, n, 30L), theta, top = 10)
  } else if (shape == "zipfchoice") {
    d <- order_fields(zipf_fields(K, n, 10L), theta, top = 1)
  } else {
    d <- order_fields(random_fields(K, n, 2:20), theta)
  }
  largest_component_rankings(d, theta)
}

# Bradley-Terry contests among the same items, outcomes drawn from the model:
# random pairs, or (with `window`) pairs within `window` ranks of strength of
# each other; restricted to the largest strongly connected component.
make_pairs <- function(theta, pairs, window = NULL, seed = 2) {
  set.seed(seed)
  K <- length(theta)
  if (is.null(window)) {
    i <- sample.int(K, pairs, TRUE)
    j <- (i + sample.int(K - 1, pairs, TRUE) - 1L) %% K + 1L
  } else {
    by_rank <- order(theta)
    p <- sample.int(K, pairs, TRUE)
    q <- p + sample(c(-(window %/% 2):-1, 1:(window %/% 2)), pairs, TRUE)
    q <- ifelse(q < 1 | q > K, 2L * p - q, q)
    i <- by_rank[p]; j <- by_rank[q]
  }
  won <- runif(pairs) < plogis(theta[i] - theta[j])
  games <- data.frame(winner = ifelse(won, i, j), loser = ifelse(won, j, i))
  comp <- strong_components(sparseMatrix(i = games$winner, j = games$loser, x = 1, dims = c(K, K)))
  in_largest <- comp == which.max(attr(comp, "sizes"))
  games[in_largest[games$winner] & in_largest[games$loser], ]
}

describe <- function(d) sprintf("%d items, %d rankings, %d positions (%d ranked)", length(attr(d, "theta")),
                                max(d$ranking), nrow(d), sum(d$position > 0))

## The plain-R baseline.

# The rankings laid out as a careful R user would for vectorised passes: slot s
# of every ranking (its ranked items in order, then the unranked) as one vector
# over the n rankings, item_at[[s]] (0 where a ranking is shorter), so that
# per-ranking cumulative sums are L vector operations of length n (L the
# longest ranking), exact: no differences of long running sums. Stage s of a
# ranking chooses its item in slot s from slots s and beyond; it is informative
# when s is ranked and not the last item offered; stage_at[[s]] lists the
# rankings that have one. `incidence` is the item-by-(slot, ranking) matrix of
# the slots laid end to end.
pl_layout <- function(d, K) {
  o <- order(d$ranking, d$position == 0, d$position, method = "radix")
  r <- d$ranking[o]; item <- d$item[o]; ranked <- d$position[o] > 0
  n <- max(r)
  size <- tabulate(r, n); k <- tabulate(r[ranked], n)
  slot <- seq_along(r) - rep.int(cumsum(size) - size, size)
  L <- max(size)
  stage <- slot <= k[r] & slot < size[r]
  by_slot <- split(seq_along(r), slot)
  item_at <- lapply(by_slot, function(j) replace(integer(n), r[j], item[j]))
  stage_at <- lapply(by_slot, function(j) r[j][stage[j]])
  list(n = n, L = L, K = K, item = item, stage = stage, item_at = unname(item_at), stage_at = unname(stage_at),
       wins = tabulate(item[stage], K),
       incidence = sparseMatrix(i = item, j = (slot - 1L) * n + r, x = 1, dims = c(K, n * L)))
}

# S[[s]][r]: the total strength of the items in slots s and beyond of ranking r.
choice_totals <- function(layout, pi) {
  pi0 <- c(0, pi)
  S <- vector("list", layout$L)
  S[[layout$L]] <- pi0[layout$item_at[[layout$L]] + 1L]
  for (s in rev(seq_len(layout$L - 1))) S[[s]] <- S[[s + 1]] + pi0[layout$item_at[[s]] + 1L]
  S
}

# Log-likelihood: sum over informative stages of theta_chosen - log S.
pl_loglik_r <- function(layout, theta) {
  theta <- theta - mean(theta)
  S <- choice_totals(layout, exp(theta))
  log_totals <- vapply(seq_len(layout$L), function(s) sum(log(S[[s]][layout$stage_at[[s]]])), 0)
  sum(theta[layout$item[layout$stage]]) - sum(log_totals)
}

# Hunter's (2004) MM iteration for the Plackett-Luce model, vectorised:
#   pi_i <- w_i / sum over the stages item i takes part in of 1 / S,
# w_i the stages item i won. An item in slot t takes part in the informative
# stages 1..t of its ranking (1..k for the unranked), so its sum is a
# cumulative sum along the slots of 1 / S at the stages; the sums over items are
# one product with the fixed item-by-slot incidence matrix (faster than
# rowsum() or tapply() over the cells). Stops when max_i |w_i / e_i - 1| <=
# epsilon (e_i = pi_i times that sum, the expected wins, so that the test is the
# relative change of the update), after maxit iterations, or once `seconds`
# have passed. Includes building the layout.
pl_mm_r <- function(d, K, maxit = 100000L, epsilon = 1e-8, seconds = Inf) {
  started <- proc.time()[["elapsed"]]
  layout <- pl_layout(d, K)
  pi <- rep(1, K)
  converged <- FALSE
  for (iteration in seq_len(maxit)) {
    S <- choice_totals(layout, pi)
    inverse <- numeric(layout$n)
    cumulative <- vector("list", layout$L)
    for (s in seq_len(layout$L)) {
      j <- layout$stage_at[[s]]
      inverse[j] <- inverse[j] + 1 / S[[s]][j]
      cumulative[[s]] <- inverse
    }
    denominator <- as.vector(layout$incidence %*% unlist(cumulative))
    criterion <- max(abs(layout$wins / (pi * denominator) - 1))
    if (criterion <= epsilon) { converged <- TRUE; break }
    if (proc.time()[["elapsed"]] - started > seconds) break
    pi <- layout$wins / denominator
    pi <- pi / exp(mean(log(pi)))
  }
  list(theta = log(pi) - mean(log(pi)), iterations = iteration, converged = converged, criterion = criterion,
       layout = layout)
}

## Timing helpers.

timed <- function(expr) {
  invisible(gc())
  t <- system.time(value <- expr, gcFirst = FALSE)[["elapsed"]]
  list(seconds = t, value = value)
}
# Coefficients in item order 1..K: the rankings' integer items are their labels.
in_item_order <- function(theta, K) {
  by_name <- theta[as.character(seq_len(K))]
  if (!anyNA(by_name)) unname(by_name) else unname(theta[seq_len(K)])
}
relative_difference <- function(x, y) abs(x - y) / abs(y)
fmt <- function(x, digits = 2) formatC(x, format = "f", digits = digits)

## MM against plackett_luce(), and against bradley_terry() on pairs of the
## same shape, in this process.
compare_in_process <- function(label, d, games = NULL) {
  K <- length(attr(d, "theta"))
  cat(sprintf("\n%s: %s\n", label, describe(d)))
  mm <- timed(pl_mm_r(d, K, epsilon = epsilon, seconds = mm_seconds))
  mm_ll <- pl_loglik_r(mm$value$layout, mm$value$theta)
  cat(sprintf("plain-R MM: %.2f s, %d iterations (%.1f ms each), converged %s, criterion %.2g, log-likelihood %.8f\n",
              mm$seconds, mm$value$iterations, 1000 * mm$seconds / mm$value$iterations, mm$value$converged,
              mm$value$criterion, mm_ll))
  row <- data.frame(workload = label, K = K, rankings = max(d$ranking), positions = nrow(d),
                    mm_seconds = mm$seconds, mm_iterations = mm$value$iterations, mm_converged = mm$value$converged)
  if (mm_only) return(row)
  whole <- fit_only <- bt <- numeric(0)
  # a short MM is timed again in every round, beside the package's fits, and
  # the medians compared; a long one (or one stopped by its budget) once
  mm_times <- mm$seconds
  for (r in seq_len(rounds)) {
    if (r > 1 && mm$value$converged && mm$seconds < mm_repeat_seconds)
      mm_times <- c(mm_times, timed(pl_mm_r(d, K, epsilon = epsilon, seconds = mm_seconds))$seconds)
    a <- timed(plackett_luce(d, epsilon = epsilon, threads = threads)); whole <- c(whole, a$seconds)
    x <- rankings(d)
    b <- timed(plackett_luce(x, epsilon = epsilon, threads = threads)); fit_only <- c(fit_only, b$seconds)
    if (!is.null(games)) bt <- c(bt, timed(bradley_terry(games, epsilon = epsilon, threads = threads))$seconds)
  }
  fit <- b$value
  ours_ll <- as.numeric(logLik(fit))
  theta <- in_item_order(coef(fit), K)
  # the ratio counts when both reached the maximum; an MM stopped by its budget
  # gives a lower bound
  agree <- relative_difference(ours_ll, mm_ll) <= 1e-6
  cat(sprintf(paste("plackett_luce(): %.3f s from the data frame, %.3f s from rankings(), %s iterations, converged %s,",
                    "log-likelihood %.8f (relative difference from the MM's %.2g; at its coefficients in plain R %.2g),",
                    "max |theta - theta_MM| %.2g\n"),
              median(whole), median(fit_only), format(fit$iterations), format(fit$converged), ours_ll,
              relative_difference(ours_ll, mm_ll), relative_difference(ours_ll, pl_loglik_r(mm$value$layout, theta)),
              max(abs(theta - mm$value$theta))))
  row$mm_seconds <- median(mm_times)
  row$mm_rounds <- length(mm_times)
  if (length(mm_times) > 1)
    cat(sprintf("plain-R MM over %d rounds: median %.2f s (%.2f to %.2f)\n", length(mm_times), median(mm_times),
                min(mm_times), max(mm_times)))
  transform(row, ours_seconds = median(whole), ours_fit_seconds = median(fit_only),
            ours_iterations = fit$iterations, ours_converged = fit$converged,
            loglik_rel_diff = relative_difference(ours_ll, mm_ll), agree = agree,
            ratio = median(mm_times) / median(whole),
            bt_seconds = if (length(bt)) median(bt) else NA, bt_pairs = if (is.null(games)) NA else nrow(games))
}

mm_rows <- list()
if ("mm" %in% parts) for (K in K_mm) {
  d <- make_rankings("random", K)
  mm_rows[[length(mm_rows) + 1]] <- compare_in_process(sprintf("random fields of 2-20, %g items", K), d,
                                                       if (!mm_only) make_pairs(attr(d, "theta"), nrow(d)))
}
if ("shapes" %in% parts) {
  if ("skill" %in% shapes) {
    d <- make_rankings("skill", K_shapes)
    mm_rows[[length(mm_rows) + 1]] <- compare_in_process(
      sprintf("skill-matched fields of 2-20, %g items", K_shapes), d,
      if (!mm_only) make_pairs(attr(d, "theta"), nrow(d), window = 100L))
  }
  if ("top10of30" %in% shapes) {
    d <- make_rankings("top10of30", K_shapes)
    mm_rows[[length(mm_rows) + 1]] <- compare_in_process(
      sprintf("top 10 of 30, %g items", K_shapes), d, if (!mm_only) make_pairs(attr(d, "theta"), nrow(d)))
  }
  if ("zipfchoice" %in% shapes) {
    d <- make_rankings("zipfchoice", K_shapes)
    mm_rows[[length(mm_rows) + 1]] <- compare_in_process(
      sprintf("one chosen from 10, Zipf popularity, %g items", K_shapes), d,
      if (!mm_only) make_pairs(attr(d, "theta"), nrow(d)))
  }
}
if (length(mm_rows)) {
  mm_rows <- do.call(rbind, mm_rows)
  add_report("", sprintf("#### Hunter's MM in plain R against plackett_luce() at %d threads (median of %d), epsilon 1e-8",
                         threads, rounds), "")
  if (mm_only) {
    add_report("| workload | items | rankings | positions | MM seconds | MM iterations | MM converged |",
               "|---|---|---|---|---|---|---|",
               with(mm_rows, sprintf("| %s | %d | %d | %d | %s | %d | %s |", workload, K, rankings, positions,
                                     fmt(mm_seconds), mm_iterations, mm_converged)))
  } else {
    add_report(paste("| workload | items | positions | MM seconds (iterations; rounds timed, median) | plackett_luce() from the data frame",
                     "| from rankings() | MM / ours (target ≥ 20) | same log-likelihood (relative difference) |",
                     "bradley_terry() on as many pairs as positions |"),
               "|---|---|---|---|---|---|---|---|---|",
               with(mm_rows, sprintf("| %s | %d | %d | %s (%d; %d%s) | %s s (%s iterations) | %s s | %s%s | %s (%.1g) | %s |",
                                     workload, K, positions, fmt(mm_seconds), mm_iterations, mm_rounds,
                                     ifelse(mm_converged, "", ", not converged"), fmt(ours_seconds, 3),
                                     ours_iterations, fmt(ours_fit_seconds, 3),
                                     ifelse(mm_converged, "", "≥ "), fmt(ratio, 1),
                                     ifelse(!mm_converged, "MM short of the maximum",
                                            ifelse(agree, "yes", "NO: ratio not counted")), loglik_rel_diff,
                                     ifelse(is.na(bt_seconds), "", sprintf("%s s", fmt(bt_seconds, 3))))))
  }
}

## The target: each fit in its own process.
if ("target" %in% parts) {
  t_data <- system.time({
    d <- make_rankings("random", K_target)
    theta_true <- attr(d, "theta")
    K <- length(theta_true)
    games <- make_pairs(theta_true, pairs_target)
  })[["elapsed"]]
  pairs_items <- length(unique(c(games$winner, games$loser)))
  cat(sprintf("\ntarget: %s; %d pairs of %d items; generated in %.1f s\n", describe(d), nrow(games), pairs_items,
              t_data))
  rankings_file <- tempfile("rankings", "bench/out", ".rds")
  pairs_file <- tempfile("pairs", "bench/out", ".rds")
  saveRDS(d, rankings_file, compress = FALSE)
  saveRDS(games, pairs_file, compress = FALSE)
  if (mm_only) {
    # the MM's seconds per iteration at this size
    mm <- timed(pl_mm_r(d, K, maxit = 5L, epsilon = epsilon))
    cat(sprintf("plain-R MM at the target: %.2f s for 5 iterations, layout included\n", mm$seconds))
  } else {
    child <- function(kind, t) {
      coef_file <- tempfile("coef", "bench/out", ".rds")
      on.exit(unlink(coef_file))
      out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                      c("bench/rankings_child.R", kind, if (kind == "pl") rankings_file else pairs_file,
                                        t, coef_file, as.integer(with_summary)),
                                      stdout = TRUE, stderr = TRUE, env = "OMP_WAIT_POLICY=passive"))
      line <- grep("^RESULT", out, value = TRUE)
      if (!length(line)) {
        message(kind, " at ", t, " threads: no result\n", paste(utils::tail(out, 10), collapse = "\n"))
        return(NULL)
      }
      v <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
      res <- data.frame(kind = kind, threads = t, intake = as.numeric(v[1]), fit = as.numeric(v[2]),
                        summary = as.numeric(v[3]), iterations = as.integer(v[4]), converged = v[5] == "TRUE",
                        loglik = as.numeric(v[6]), intake_peak_MB = as.numeric(v[7]), fit_peak_MB = as.numeric(v[8]),
                        fit_rise_MB = as.numeric(v[9]))
      cat(sprintf("%s, %d thread(s): intake %.2f s, fit %.2f s, summary %.2f s, %d iterations, converged %s, peak %.0f MB\n",
                  kind, t, res$intake, res$fit, res$summary, res$iterations, res$converged, res$fit_peak_MB))
      list(row = res, coef = readRDS(coef_file))
    }
    runs <- list(); coefs <- list()
    for (r in seq_len(rounds)) for (t in unique(c(1L, threads))) for (kind in c("pl", "bt")) {
      res <- child(kind, t)
      if (is.null(res)) next
      runs[[length(runs) + 1]] <- res$row
      if (r == 1) coefs[[paste(kind, t)]] <- res$coef
    }
    runs <- do.call(rbind, runs)
    med <- function(kind, t, what) median(runs[runs$kind == kind & runs$threads == t, what])
    first <- function(kind, t, what) runs[runs$kind == kind & runs$threads == t, what][1]
    theta_pl <- in_item_order(coefs[["pl 1"]], K)
    pl_ll <- first("pl", 1L, "loglik")
    ll_check <- relative_difference(pl_ll, pl_loglik_r(pl_layout(d, K), theta_pl))
    same <- vapply(c("pl", "bt"), function(kind) identical(coefs[[paste(kind, 1)]], coefs[[paste(kind, threads)]]), TRUE)
    cat(sprintf(paste("plackett_luce(): log-likelihood %.6f, at its coefficients in plain R: relative difference %.2g;",
                      "correlation with the true log-strengths %.4f; identical at 1 and %d threads: %s (bradley_terry(): %s)\n"),
                pl_ll, ll_check, cor(theta_pl, theta_true), threads, same[["pl"]], same[["bt"]]))
    rows <- vapply(unique(c(1L, threads)), function(t) {
      sprintf("| %d | %s s (%d iterations) | %s s (%d iterations) | %s | %s s / %s s | %s | %s | %.0f / %.0f MB (fit's rise %.0f / %.0f) |",
              t, fmt(med("pl", t, "fit")), first("pl", t, "iterations"), fmt(med("bt", t, "fit")),
              first("bt", t, "iterations"), fmt(med("pl", t, "fit") / med("bt", t, "fit")),
              fmt(med("pl", t, "intake")), fmt(med("bt", t, "intake")),
              fmt((med("pl", t, "intake") + med("pl", t, "fit")) / (med("bt", t, "intake") + med("bt", t, "fit"))),
              if (with_summary) sprintf("%s s / %s s", fmt(med("pl", t, "summary")), fmt(med("bt", t, "summary")))
              else "not timed",
              max(runs$fit_peak_MB[runs$kind == "pl" & runs$threads == t]),
              max(runs$fit_peak_MB[runs$kind == "bt" & runs$threads == t]),
              max(runs$fit_rise_MB[runs$kind == "pl" & runs$threads == t]),
              max(runs$fit_rise_MB[runs$kind == "bt" & runs$threads == t]))
    }, "")
    add_report("", sprintf("#### plackett_luce() against bradley_terry(): %s; %d pairs of %d items", describe(d),
                           nrow(games), pairs_items), "",
               sprintf(paste("Each fit in its own process, alternating, median of %d; intake is rankings() of the long data",
                             "frame and wins_matrix() of the pairs; peak is the process's VmHWM during the fit."), rounds),
               "",
               paste("| threads | plackett_luce() | bradley_terry() | PL / BT | intake PL / BT | PL / BT with intake",
                     "| summary() PL / BT | peak PL / BT |"),
               "|---|---|---|---|---|---|---|---|", rows, "",
               sprintf(paste("Converged: %s. Log-likelihood of the fit %.6f, %.2g relative from plain R's at its",
                             "coefficients; correlation with the true log-strengths %.4f; coefficients identical at 1 and",
                             "%d threads: %s (bradley_terry(): %s)."),
                       all(runs$converged), pl_ll, ll_check, cor(theta_pl, theta_true), threads, same[["pl"]], same[["bt"]]))
  }
  unlink(c(rankings_file, pairs_file))
}

cat("\n", paste(report, collapse = "\n"), "\n", sep = "")
