# Rscript bench/covariates.R [K] [contests] [rounds] [threads] [shape]
# The fits with covariates against the plain fit of the same contests, all as
# users call them (bradley_terry() on a data frame of contests), timed side by
# side in one process, alternating, `rounds` times each, on `threads`
# threads: ten contest covariates (contest = ~ x1 + ... + x10), five item
# covariates with a random residual (items =, strength = ~ z1 + ... + z5) and
# the same without a residual. Run by hand from the package's root with the
# package installed in .lib. Defaults: 10^6 items, 10^7 contests, 2 rounds,
# 4 threads, shape "random"; "skill" pairs each contest within 25 ranks, ids
# unrelated to rank. With COVARIATES_REPORT set, the results as a markdown
# section written to that file; with COVARIATES_LIBRARY, the package loaded
# from that library instead (an earlier version, for a run before and after).
args <- suppressWarnings(as.numeric(commandArgs(TRUE)[1:4]))
args <- args[!is.na(args)]
K <- if (length(args) >= 1) args[1] else 1e6
contests <- if (length(args) >= 2) args[2] else 1e7
rounds <- if (length(args) >= 3) args[3] else 2
threads <- if (length(args) >= 4) args[4] else 4
shape <- if (length(commandArgs(TRUE)) >= 5) commandArgs(TRUE)[5] else "random"
stopifnot(shape %in% c("random", "skill"))
.libPaths(c(Sys.getenv("COVARIATES_LIBRARY", ".lib"), .libPaths()))
library(Quorvane)

peak_MB <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

# A seeded league: strengths from five item covariates and a residual of
# sd 0.5, contests with ten covariates of known effects, outcomes drawn from
# the model; restricted to its largest strongly connected component so that
# the plain maximum-likelihood fit exists too.
set.seed(1)
t_data <- system.time({
  Z <- matrix(rnorm(5 * K), K, 5, dimnames = list(NULL, paste0("z", 1:5)))
  gamma <- c(0.5, -0.3, 0.2, 0.1, -0.4)
  theta <- drop(Z %*% gamma) + rnorm(K, sd = 0.5)
  i <- sample.int(K, contests, TRUE)
  if (shape == "random") {
    j <- (i + sample.int(K - 1, contests, TRUE) - 1) %% K + 1
  } else {
    rank <- order(order(theta))
    by_rank <- order(theta)
    j <- rank[i] + sample(c(-25:-1, 1:25), contests, TRUE)
    j <- ifelse(j < 1 | j > K, rank[i] - (j - rank[i]), j)
    j <- by_rank[j]
  }
  X <- matrix(rnorm(10 * contests), contests, 10, dimnames = list(NULL, paste0("x", 1:10)))
  beta <- seq(-0.25, 0.25, length.out = 10)
  eta <- theta[i] - theta[j] + drop(X %*% beta)
  outcome <- as.numeric(runif(contests) < plogis(eta))
  games <- data.frame(item1 = i, item2 = j, outcome = outcome, X)
  rm(i, j, X, eta, outcome)
  comp <- strong_components(wins_matrix(games, items = seq_len(K)))
  keep <- comp == which.max(attr(comp, "sizes"))
  new_id <- cumsum(keep)
  games <- games[keep[games$item1] & keep[games$item2], ]
  games$item1 <- new_id[games$item1]; games$item2 <- new_id[games$item2]
  items <- data.frame(item = seq_len(sum(keep)), Z[keep, ])
  theta <- theta[keep]
  K <- sum(keep)
})[["elapsed"]]
cat(sprintf("%s league: %g items, %g contests, generated in %.1f s\n", shape, K, nrow(games), t_data))

contest_formula <- as.formula(paste("~", paste0("x", 1:10, collapse = " + ")))
strength_formula <- ~ z1 + z2 + z3 + z4 + z5
fits <- list(
  "plain" = function() bradley_terry(games, threads = threads),
  "ten contest covariates" = function() bradley_terry(games, contest = contest_formula, threads = threads),
  "five item covariates, residual" = function() bradley_terry(games, items = items, strength = strength_formula,
                                                               threads = threads),
  "five item covariates, no residual" = function() bradley_terry(games, items = items, strength = strength_formula,
                                                                  residual = FALSE, threads = threads))
timings <- list()
last <- list()
for (r in seq_len(rounds)) for (name in names(fits)) {
  gc()
  t <- system.time(fit <- suppressMessages(fits[[name]]()))[["elapsed"]]
  last[[name]] <- fit
  timings[[length(timings) + 1]] <- data.frame(fit = name, seconds = t, iterations = fit$iterations,
                                               cg_steps = fit$cg_steps, converged = fit$converged)
  cat(sprintf("%-36s %7.2f s, %3d iterations, %6g CG steps, converged %s, peak %.0f MB\n", name, t, fit$iterations,
              fit$cg_steps, fit$converged, peak_MB()))
}
timings <- do.call(rbind, timings)
med <- tapply(timings$seconds, timings$fit, median)[names(fits)]
ratio <- med / med[["plain"]]
target <- c(NA, 2, 3, 3)
cat("\nmedian seconds, and the ratio to the plain fit:\n")
print(data.frame(seconds = round(med, 2), ratio = round(ratio, 2), target = target))
beta_hat <- last[["ten contest covariates"]]$global
cat(sprintf("largest |beta - true beta| / SE (the incidental strengths bias beta outward): %.2f\n",
            max(abs(beta_hat - seq(-0.25, 0.25, length.out = 10)) / sqrt(diag(last[["ten contest covariates"]]$global_vcov)))))
structured <- last[["five item covariates, residual"]]
cat(sprintf("gamma %s (true 0.5 -0.3 0.2 0.1 -0.4); sigma %.4f (true 0.5)\n",
            paste(sprintf("%.3f", structured$gamma), collapse = " "), sigma(structured)))

report <- Sys.getenv("COVARIATES_REPORT")
if (nzchar(report)) {
  rows <- vapply(names(fits), function(name) {
    first <- timings[timings$fit == name, ][1, ]
    sprintf("| %s | %.2f s | %d | %g | %s | %s |", name, med[[name]], first$iterations, first$cg_steps,
            if (name == "plain") "1" else sprintf("%.2f", ratio[[name]]),
            if (name == "plain") "" else if (ratio[[name]] <= target[match(name, names(fits))] && all(timings$converged))
              sprintf("≤ %g: met", target[match(name, names(fits))]) else sprintf("≤ %g: missed", target[match(name, names(fits))]))
  }, "")
  writeLines(c(
    sprintf("#### %s league: %d items, %d contests, %d threads", shape, K, nrow(games), threads), "",
    sprintf("Median of %d round(s), the fits timed alternately in one process, each as bradley_terry() on the data frame.",
            rounds), "",
    "| fit | time | iterations | CG steps | ratio to plain | target |", "|---|---|---|---|---|---|", rows, "",
    sprintf("γ = %s (true 0.5, −0.3, 0.2, 0.1, −0.4), σ = %.4f (true 0.5, %s); process peak %.0f MB.",
            paste(sprintf("%.3f", structured$gamma), collapse = ", "), sigma(structured),
            "its traces estimated from random probes", peak_MB()), ""), report)
}
