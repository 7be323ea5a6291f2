# summary() of a fit (standard errors of every item) against the fit itself, on
# seeded random leagues of about ten opponents an item.
#   Rscript bench/summary.R            runs K = 10^5 and 10^6, each in its own process
#   Rscript bench/summary.R K THREADS  one league, prints one line of results
# Peak memory is the rise of the process's peak resident memory during each step
# over its resident memory just before it (the peak is reset before each step).
args <- commandArgs(TRUE)
if (length(args) == 0) {
  threads <- 4L
  for (K in c(1e5, 1e6)) {
    out <- system2("Rscript", c("bench/summary.R", format(K, scientific = FALSE), threads), stdout = TRUE)
    cat(grep("^RESULT", out, value = TRUE), sep = "\n")
  }
  quit(save = "no")
}
suppressMessages({ library(Matrix); library(Quorvane) })
source("bench/league.R")
K <- as.numeric(args[1])
options(Quorvane.threads = as.integer(args[2]))
status_kb <- function(field) as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)))
measured <- function(expr) {
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, seconds = t, MB = (status_kb("VmHWM") - before) / 1024)
}
W <- bench_league(K)
fit <- measured(bradley_terry(W))
s <- measured(summary(fit$value))
acc <- s$value$se
cat(sprintf("RESULT K=%d pairs=%d threads=%s fit %.2f s %.0f MB | summary %.2f s %.0f MB, %d probes, SE within %.3f | ratio %.1f\n",
            length(fit$value$pi), length(fit$value$N@x) / 2, args[2], fit$seconds, fit$MB, s$seconds, s$MB,
            acc$probes, acc$relative_error, s$seconds / fit$seconds))
