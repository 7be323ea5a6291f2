# Rscript bench/bootstrap.R
# bootstrap() as users call it, timed side by side in one process against
# what a careful user would write without it, on THREADS threads (default 6:
# the machine is shared):
#   small: 200 replicates of a league of 150 items and 2 * 10^6 contests
#     (aggregated into W), against the same replicates drawn in R (rmultinom
#     over W's cells) and refitted by bradley_terry(), one after another on
#     all threads, and under parallel::mclapply() on THREADS processes; and
#     against one fit. Shapes: random pairs, skill-matched (within 25 ranks),
#     Zipf participation (one side drawn with weight 1 / rank).
#   large: BOOT_LARGE_R replicates (default 20) of BOOT_LARGE_K items
#     (default 10^6) and 10 contests an item, against one fit of the same
#     data; keep = "summary", its peak memory stated. The fit has a Gamma(2, 1)
#     prior: at 10 contests an item a resampled league is almost never
#     strongly connected, so maximum-likelihood replicates would not exist.
# BOOT_SIZES selects ("small,large" by default); BOOT_REPORT names a file
# for the results as a markdown section. Run from the package's root with the
# package installed in .lib, with OMP_WAIT_POLICY=passive.
.libPaths(c(Sys.getenv("BENCH_LIB", ".lib"), .libPaths()))
suppressMessages({ library(Quorvane); library(Matrix) })
threads <- as.integer(Sys.getenv("THREADS", "6"))
sizes <- strsplit(Sys.getenv("BOOT_SIZES", "small,large"), ",")[[1]]
large_K <- as.numeric(Sys.getenv("BOOT_LARGE_K", "1e6"))
large_R <- as.integer(Sys.getenv("BOOT_LARGE_R", "20"))
lines <- character(0)
say <- function(...) { line <- sprintf(...); cat(line, "\n"); lines <<- c(lines, line) }

peak_MB <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}
resident_MB <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# `contests` contests among K items of log-normal strengths, aggregated into W.
league <- function(K, contests, shape, seed = 1) {
  set.seed(seed)
  theta <- rnorm(K)
  i <- sample.int(K, contests, TRUE)
  j <- switch(shape,
    random = (i + sample.int(K - 1, contests, TRUE) - 1) %% K + 1,
    skill = {  # items in order of strength, opponents within 25 ranks
      theta <- sort(theta)
      d <- sample(c(-25:-1, 1:25), contests, TRUE)
      ifelse(i + d < 1 | i + d > K, i - d, i + d)
    },
    zipf = {
      j <- sample.int(K, contests, TRUE, prob = 1 / seq_len(K))
      ifelse(j == i, j %% K + 1, j)
    })
  won <- runif(contests) < plogis(theta[i] - theta[j])
  drop0(sparseMatrix(i = ifelse(won, i, j), j = ifelse(won, j, i), x = 1, dims = c(K, K)))
}

if ("small" %in% sizes) {
  R <- 200
  say("### 200 replicates, 150 items, 2 * 10^6 contests (%d threads)", threads)
  say("")
  say("| league | cells of W | one fit (s) | bootstrap() (s) | × one fit | R loop, all threads (s) | mclapply, %d processes (s) | bootstrap() vs mclapply |", threads)
  say("|---|---|---|---|---|---|---|---|")
  for (shape in c("random", "skill", "zipf")) {
    W <- league(150, 2e6, shape)
    fit <- bradley_terry(W, threads = threads)
    one <- median(vapply(1:5, function(k) elapsed(bradley_terry(W, threads = threads)), 1))
    boot_s <- elapsed(b <- suppressWarnings(bootstrap(fit, R = R, seed = 1, threads = threads)))
    # the careful user's replicates: W's cells drawn multinomially, refitted
    refit <- function(r) {
      Wr <- W
      Wr@x <- as.vector(stats::rmultinom(1, sum(W@x), W@x))
      tryCatch(coef(bradley_terry(drop0(Wr), threads = 1)), error = function(e) rep(NA_real_, nrow(W)))
    }
    set.seed(1)
    loop_s <- elapsed(for (r in seq_len(R)) {
      Wr <- W
      Wr@x <- as.vector(stats::rmultinom(1, sum(W@x), W@x))
      tryCatch(bradley_terry(drop0(Wr), threads = threads), error = function(e) NULL)
    })
    set.seed(1)
    fork_s <- elapsed(parallel::mclapply(seq_len(R), refit, mc.cores = threads, mc.set.seed = TRUE))
    say("| %s | %d | %.3f | %.2f | %.0f | %.2f | %.2f | %.1f× faster |", shape, length(W@x), one, boot_s, boot_s / one,
        loop_s, fork_s, fork_s / boot_s)
  }
  say("")
}

if ("large" %in% sizes) {
  K <- large_K
  say("### %d replicates, %g items, %g contests (%d threads)", large_R, K, 10 * K, threads)
  say("")
  say("| league | one fit (s) | bootstrap() (s) | per replicate (s) | replicate × one fit | 200 replicates × one fit (projected) | memory (MB) |")
  say("|---|---|---|---|---|---|---|")
  for (shape in c("random", "skill")) {
    W <- league(K, 10 * K, shape)
    comp <- strong_components(W)
    keep <- comp == which.max(attr(comp, "sizes"))
    W <- W[keep, keep]
    gc()
    one <- elapsed(fit <- bradley_terry(W, a = 2, b = 1, threads = threads))
    before <- resident_MB()
    boot_s <- elapsed(b <- suppressWarnings(bootstrap(fit, R = large_R, seed = 1, threads = threads, keep = "summary")))
    rise <- peak_MB() - before
    per <- boot_s / large_R
    stopifnot(length(b$failed) == 0)
    say("| %s (%d items in the largest component, %d cells) | %.2f | %.1f | %.2f | %.2f | %.0f | peak rise %.0f (of which %.0f the single-precision replicates) |",
        shape, nrow(W), length(W@x), one, boot_s, per, per / one, 200 * per / one, rise, 4 * large_R * nrow(W) / 2^20)
    rm(W, fit, b); gc()
  }
  say("")
}

report <- Sys.getenv("BOOT_REPORT")
if (nzchar(report)) writeLines(lines, report)
