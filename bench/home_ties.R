# Rscript bench/home_ties.R [K] [contests] [rounds] [threads] [shape]
# The fit with a home advantage and Davidson's ties against the plain Newton fit
# of the same contests (ties as half wins, no home advantage), timed side by
# side in one process, alternating, `rounds` times each, on one thread and on
# `threads`; run by hand from the package's root with the package installed in
# .lib. Defaults: 10^6 items, 10^7 contests, 3 rounds, 1 and 4 threads, shape
# "random". Both fits' native inputs are built once, outside the timings.
# Shapes: "random" pairs; "skill", each contest between items within 25 ranks
# of each other (a ladder or an Elo-matched arena), ids unrelated to rank;
# "zipf", one side drawn uniformly and the other with weight 1 / rank, so that
# a few popular items take part in most contests.
args <- suppressWarnings(as.numeric(commandArgs(TRUE)[1:4]))
args <- args[!is.na(args)]
K <- if (length(args) >= 1) args[1] else 1e6
contests <- if (length(args) >= 2) args[2] else 1e7
rounds <- if (length(args) >= 3) args[3] else 3
threads <- if (length(args) >= 4) args[4] else 4
shape <- if (length(commandArgs(TRUE)) >= 5) commandArgs(TRUE)[5] else "random"
stopifnot(shape %in% c("random", "skill", "zipf"))
.libPaths(c(".lib", .libPaths()))
library(Quorvane)

peak_MB <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

# A seeded league: log-normal strengths, random pairs, every contest with a home
# side, outcomes drawn from the model with alpha = e^0.3 and nu = 0.3 (about
# 10 % ties); restricted to its largest strongly connected component, where the
# maximum-likelihood estimates exist (nearly all items at 20 contests an item).
set.seed(1)
t_data <- system.time({
  theta <- rnorm(K)
  i <- sample.int(K, contests, TRUE)
  if (shape == "random") {
    j <- (i + sample.int(K - 1, contests, TRUE) - 1) %% K + 1
  } else if (shape == "skill") {
    theta <- sort(theta)
    j <- i + sample(c(-25:-1, 1:25), contests, TRUE)
    j <- ifelse(j < 1 | j > K, i - (j - i), j)
    id <- sample.int(K)  # ids unrelated to rank
    theta[id] <- theta; i <- id[i]; j <- id[j]
  } else {
    j <- sample.int(K, contests, TRUE, prob = 1 / seq_len(K))
    j <- sample.int(K)[j]  # popular items at random ids
    keep <- i != j
    i <- i[keep]; j <- j[keep]
    contests <- length(i)
  }
  venue <- sample(c(-1L, 1L), contests, TRUE)
  s1 <- theta[i] + 0.3 * (venue == 1); s2 <- theta[j] + 0.3 * (venue == -1)
  p1 <- exp(s1); p2 <- exp(s2); pt <- 0.3 * sqrt(p1 * p2)
  u <- runif(contests) * (p1 + p2 + pt)
  outcome <- ifelse(u < p1, 1, ifelse(u < p1 + p2, 0, 0.5))
  rm(s1, s2, p1, p2, pt, u)
  games <- data.frame(item1 = i, item2 = j, home = venue, outcome = outcome)
  rm(i, j, venue, outcome)
  comp <- strong_components(wins_matrix(games, items = seq_len(K)))
  keep <- comp == which.max(attr(comp, "sizes"))
  new_id <- cumsum(keep)
  games <- games[keep[games$item1] & keep[games$item2], ]
  games$item1 <- new_id[games$item1]; games$item2 <- new_id[games$item2]
  theta <- theta[keep]
  K <- sum(keep)
})[["elapsed"]]
cat(sprintf("%s league: %g items, %g contests (%.1f %% ties), generated in %.1f s\n", shape, K, nrow(games),
            100 * mean(games$outcome == 0.5), t_data))

# Both fits' native inputs, built once and outside the timings: the wins matrix
# (ties half) for the plain fit, the contest vectors for the other.
W <- wins_matrix(games)
cat(sprintf("wins matrix: %d stored entries; N: %d\n", length(W@x), length(Matrix::drop0(W + Matrix::t(W))@x)))
first <- games$item1 - 1L; second <- games$item2 - 1L
wins1 <- as.double(games$outcome == 1); wins2 <- as.double(games$outcome == 0); ties <- as.double(games$outcome == 0.5)
venue <- games$home
eps <- 1e-8
plain_fit <- function(threads) .Call(Quorvane:::Quorvane_fit, W, "newton", 1, 0, 1000L, eps, as.integer(threads), FALSE, NULL, NULL)
home_ties_fit <- function(threads) .Call(Quorvane:::Quorvane_contests, first, second, venue, matrix(1, 1, 1), wins1,
                                         wins2, ties, as.integer(K), TRUE, 0, FALSE, NULL, NA_real_, 1000L, eps,
                                         as.integer(threads), FALSE, NULL, NULL)

# With HOME_TIES_AGAINST=LIBRARY (a library holding an earlier version, such as
# 623f240), the home-and-ties fit of this version and of that one instead, each
# in its own child process (bench/home_ties_child.R) on the same inputs,
# alternating, `rounds` times each at 1 and at `threads` threads; medians and
# their ratio, and whether the estimates agree.
against <- Sys.getenv("HOME_TIES_AGAINST")
if (nzchar(against)) {
  inputs <- tempfile(fileext = ".rds")
  saveRDS(list(first = first, second = second, venue = venue, wins1 = wins1, wins2 = wins2, ties = ties, K = K,
               eps = eps), inputs)
  rm(W); invisible(gc())
  child <- function(library, t) {
    out <- system2("Rscript", c("bench/home_ties_child.R", library, inputs, t, 1), stdout = TRUE)
    v <- strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]]
    setNames(as.numeric(v), c("seconds", "iterations", "cg_steps", "log_home", "log_tie"))
  }
  runs <- list()
  for (r in seq_len(rounds)) for (t in unique(c(1, threads))) for (version in c("old", "new")) {
    res <- child(if (version == "old") against else ".lib", t)
    cat(sprintf("%s, %d thread(s): %.2f s, %g iterations, %g CG steps\n", version, t, res[["seconds"]],
                res[["iterations"]], res[["cg_steps"]]))
    runs[[length(runs) + 1]] <- data.frame(version = version, threads = t, t(res))
  }
  runs <- do.call(rbind, runs)
  for (t in unique(c(1, threads))) {
    old <- runs[runs$version == "old" & runs$threads == t, ]; new <- runs[runs$version == "new" & runs$threads == t, ]
    cat(sprintf(paste("| %s | %d | %.2f [%.2f-%.2f] | %.2f [%.2f-%.2f] | %.2f | %g, %g / %g, %g |",
                      "log alpha differs by %.1e, log nu by %.1e\n"), shape, t,
                median(old$seconds), min(old$seconds), max(old$seconds), median(new$seconds), min(new$seconds),
                max(new$seconds), median(new$seconds) / median(old$seconds), old$iterations[1], old$cg_steps[1],
                new$iterations[1], new$cg_steps[1], max(abs(old$log_home - new$log_home)),
                max(abs(old$log_tie - new$log_tie))))
  }
  unlink(inputs)
  quit(save = "no")
}

timings <- list()
record <- function(name, f) {
  gc()
  t <- system.time(fit <- f())[["elapsed"]]
  timings[[length(timings) + 1]] <<- data.frame(fit = name, seconds = t, iterations = fit$iters,
                                                cg_steps = fit$cg_steps, converged = fit$converged,
                                                peak_MB = round(peak_MB()))
  cat(sprintf("%-28s %7.2f s, %3d iterations, converged %s, process peak so far %.0f MB\n", name, t, fit$iters,
              fit$converged, peak_MB()))
  fit
}
for (r in seq_len(rounds)) for (t in unique(c(1, threads))) {
  plain <- record(sprintf("plain Newton, %d thread(s)", t), function() plain_fit(t))
  both <- record(sprintf("home and ties, %d thread(s)", t), function() home_ties_fit(t))
  if (t == 1) both_1 <- both
}
timings <- do.call(rbind, timings)
med <- tapply(timings$seconds, timings$fit, median)
cat(sprintf("\nmedian seconds over %d rounds:\n", rounds))
print(round(med, 2))
for (t in unique(c(1, threads)))
  cat(sprintf("home and ties / plain Newton at %d thread(s): %.2f\n", t,
              med[[sprintf("home and ties, %d thread(s)", t)]] / med[[sprintf("plain Newton, %d thread(s)", t)]]))
cat(sprintf("estimates: log alpha %.4f (SE %.6g, true 0.3), log nu %.4f (SE %.6g, true %.4f); CG steps %g\n",
            both$log_home, sqrt(both$global_covariance[1, 1]), both$log_tie, sqrt(both$global_covariance[2, 2]),
            log(0.3), both$cg_steps))
cat(sprintf("correlation of fitted and true log-strengths: %.4f\n", cor(drop(both$theta), theta)))
cat(sprintf("identical results at 1 and %d threads: %s\n", threads,
            identical(both$theta, both_1$theta) && identical(both$global_covariance, both_1$global_covariance)))

# With HOME_TIES_REPORT set (make bench sets it), this run as a section of
# bench/RESULTS.md, in markdown.
report <- Sys.getenv("HOME_TIES_REPORT")
if (nzchar(report)) {
  first_of <- function(name) timings[timings$fit == name, ][1, ]
  rows <- vapply(unique(c(1, threads)), function(t) {
    p <- sprintf("plain Newton, %d thread(s)", t); h <- sprintf("home and ties, %d thread(s)", t)
    ratio <- med[[h]] / med[[p]]
    sprintf("| %d | %.2f s (%d iterations) | %.2f s (%d iterations, %g CG steps) | %.2f | %s |", t, med[[p]],
            first_of(p)$iterations, med[[h]], first_of(h)$iterations, first_of(h)$cg_steps, ratio,
            if (ratio <= 2 && all(timings$converged)) "met" else "missed")
  }, "")
  writeLines(c(
    sprintf("#### %s league: %d items, %d contests (%.1f %% ties), every contest with a home side", shape, K,
            nrow(games), 100 * mean(games$outcome == 0.5)),
    "",
    sprintf("Median of %d round(s), the two fits timed alternately in one process.", rounds),
    "",
    "| threads | plain Newton | home and ties | ratio | target ≤ 2 |",
    "|---|---|---|---|---|",
    rows,
    "",
    sprintf(paste("log α = %.4f (SE %.3g, true 0.3), log ν = %.4f (SE %.3g, true %.4f); results identical at 1 and",
                  "%d threads: %s; process peak %.0f MB."),
            both$log_home, sqrt(both$global_covariance[1, 1]), both$log_tie, sqrt(both$global_covariance[2, 2]),
            log(0.3), threads, identical(both$theta, both_1$theta) &&
              identical(both$global_covariance, both_1$global_covariance), max(timings$peak_MB)),
    ""), report)
}
