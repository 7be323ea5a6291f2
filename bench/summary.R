# summary() of a fit (standard errors of every item) against the fit itself,
# on seeded leagues of about ten opponents an item: random, skill-matched,
# heavy-tailed (Zipf) and a ring, and a random league of contests with a home
# advantage and Davidson's ties. Also a second summary() (the standard errors
# kept with the fit) and predict(se.fit = TRUE) for 1000 new pairs.
#   Rscript bench/summary.R                  every league at K = 10^5, and random and skill at 10^6
#   Rscript bench/summary.R LEAGUE K THREADS one league, prints one line of results
# SUMMARY_SIZES="1e5" limits the sizes; SUMMARY_PREDICT=0 leaves predict() out;
# SUMMARY_LIBRARY loads the package from that library (a build of another
# version, for a run before and after). Peak memory is the rise of the
# process's peak resident memory during each step over its resident memory
# just before it (the peak is reset before each step).
args <- commandArgs(TRUE)
if (length(args) == 0) {
  threads <- 4L
  sizes <- as.numeric(strsplit(Sys.getenv("SUMMARY_SIZES", "1e5,1e6"), ",")[[1]])
  for (K in sizes) for (league in c("random", "skill", "zipf", "ring", "home_ties")) {
    if (K > 1e5 && !league %in% c("random", "skill")) next
    out <- system2("Rscript", c("bench/summary.R", league, format(K, scientific = FALSE), threads), stdout = TRUE)
    cat(grep("^RESULT", out, value = TRUE), sep = "\n")
  }
  quit(save = "no")
}
if (nzchar(Sys.getenv("SUMMARY_LIBRARY"))) .libPaths(c(Sys.getenv("SUMMARY_LIBRARY"), .libPaths()))
suppressMessages({ library(Matrix); library(Quorvane) })
source("bench/league.R")
league <- args[1]
K <- as.numeric(args[2])
threads <- as.integer(args[3])
options(Quorvane.threads = threads)
status_kb <- function(field) as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)))
measured <- function(expr) {
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, seconds = t, MB = (status_kb("VmHWM") - before) / 1024)
}
# Contests of a random league with a home side in each and ties (about one in
# eight), as a data frame of item1, item2, outcome and venue.
home_ties_contests <- function(K, degree = 10, seed = 5) {
  set.seed(seed)
  n <- K * degree / 2
  i <- sample.int(K, n, TRUE)
  j <- (i + sample.int(K - 1, n, TRUE) - 1) %% K + 1
  theta <- rnorm(K)
  venue <- sample(c(-1L, 1L), n, TRUE)
  u <- runif(n)
  p <- 0.88 * plogis(theta[i] - theta[j] + 0.3 * venue)
  data.frame(item1 = i, item2 = j, venue = venue, outcome = ifelse(u < p, 1, ifelse(u < 0.88, 0, 0.5)))
}
data <- switch(league,
  random = bench_league(K),
  skill = largest_component(skill_league(K)),
  zipf = largest_component(zipf_league(K)),
  ring = path_league(K, ring = TRUE),
  home_ties = home_ties_contests(K))
fit <- if (league == "home_ties") {
  measured(bradley_terry(data, home = "venue", ties = "davidson", component = "largest", threads = threads))
} else {
  measured(bradley_terry(data, threads = threads))
}
s <- measured(summary(fit$value))
again <- measured(summary(fit$value))
items <- names(fit$value$pi)
set.seed(9)
new <- data.frame(item1 = sample(items, 1000, TRUE), item2 = sample(items, 1000, TRUE))
# (a Davidson fit's contests have three outcomes: no link to predict)
p <- if (league == "home_ties" || Sys.getenv("SUMMARY_PREDICT") == "0") list(seconds = NA, MB = NA) else measured(predict(fit$value, new, type = "link", se.fit = TRUE))
acc <- s$value$se
cat(sprintf(paste("RESULT %s K=%d threads=%d fit %.2f s %.0f MB | summary %.2f s %.0f MB, %d probes, %d deflated,",
                  "SE within %.3f | ratio %.2f | again %.3f s | predict 1000 se.fit %.2f s %.0f MB\n"),
            league, length(fit$value$pi), threads, fit$seconds, fit$MB, s$seconds, s$MB, acc$probes,
            as.integer(acc$deflation), acc$relative_error, s$seconds / fit$seconds, again$seconds, p$seconds, p$MB))
