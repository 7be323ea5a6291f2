# One fit in its own R process, for bench/rankings.R:
#   Rscript bench/rankings_child.R KIND DATA.rds THREADS COEF.rds SUMMARY
# KIND "pl": rankings() of the long data frame, then plackett_luce(); "bt":
# wins_matrix() of the pairs, then bradley_terry(); SUMMARY 1 times summary()
# of the fit too. Prints "RESULT intake_s fit_s summary_s iterations converged
# loglik intake_peak_MB fit_peak_MB fit_rise_MB": the peaks are the process's
# VmHWM during each step (reset before it), the rise is the fit's peak over the
# resident memory before it. The coefficients go to COEF.rds.
args <- commandArgs(TRUE)
kind <- args[1]; threads <- as.integer(args[3]); with_summary <- args[5] == "1"
.libPaths(c(Sys.getenv("QUORVANE_LIB", ".lib"), .libPaths()))
suppressMessages({ library(Matrix); library(Quorvane) })
d <- readRDS(args[2])
status_kb <- function(field)
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)))
reset_peak <- function() writeLines("5", "/proc/self/clear_refs")
elapsed <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]

invisible(gc()); reset_peak()
t_intake <- elapsed(x <- if (kind == "pl") rankings(d) else wins_matrix(d))
intake_peak <- status_kb("VmHWM")
rm(d)
invisible(gc())
before <- status_kb("VmRSS")
reset_peak()
t_fit <- elapsed(fit <- if (kind == "pl") plackett_luce(x, epsilon = 1e-8, threads = threads)
                                  else bradley_terry(x, epsilon = 1e-8, threads = threads))
fit_peak <- status_kb("VmHWM")
t_summary <- if (with_summary) elapsed(s <- summary(fit)) else NA
saveRDS(coef(fit), args[4])
cat(sprintf("RESULT %.3f %.3f %.3f %d %s %.10f %.1f %.1f %.1f\n", t_intake, t_fit, t_summary, as.integer(fit$iterations),
            isTRUE(fit$converged), as.numeric(logLik(fit)), intake_peak / 1024, fit_peak / 1024,
            (fit_peak - before) / 1024))
