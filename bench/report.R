# Writes bench/RESULTS.md and bench/time-vs-K.png from one run of bench/run.R.
write_report <- function(results, floor_table, workloads, label, started) {
  fmt <- function(x, digits = 3) ifelse(is.na(x), "–", formatC(signif(x, digits), digits = digits, format = "fg"))
  sci <- function(x) ifelse(is.na(x), "–", formatC(x, digits = 1, format = "e"))
  get <- function(workload, method, field) {
    v <- results[results$workload == workload & results$method == method, field]
    if (length(v)) v else NA
  }
  leagues <- grep("^league", unique(results$workload), value = TRUE)
  lines <- c("# Benchmark results", "",
    sprintf("Written by `make bench` (bench/run.R) on %s, in %.0f minutes. Machine: %d cores (shared), %.0f GiB;",
            format(Sys.time(), "%Y-%m-%d"), as.numeric(difftime(Sys.time(), started, units = "mins")),
            parallel::detectCores(), as.numeric(sub(" kB", "", sub("MemTotal: *", "", readLines("/proc/meminfo")[1]))) / 2^20),
    "every fit single-threaded, one at a time, each in its own R process.", "",
    "Workloads: seeded leagues from `bench/league.R` (K items with log-normal strengths, about 10 opponents each,",
    "1 to 4 games a pair), restricted to their largest strongly connected component; and the shipped",
    "2009-10 ice-hockey season. Every fit stops on the same test, max |wᵢ/eᵢ − 1| ≤ 1e-8 (wᵢ wins, eᵢ expected",
    "wins), except BTm and btmodel, which stop on their own criteria (a deviance change of 1e-10 for BTm).", "",
    "Columns: seconds is the median of 3 runs when a run takes under 20 s, else of one run (a fit under",
    "0.5 s is repeated within its run and timed on average); s / iteration leaves out the set-up, as the",
    "difference from a run of one iteration; fit MB is the",
    "rise of the process's peak resident memory during the fit over its memory just before it, data loaded;",
    "process MB is the whole child's maximum resident set (`/usr/bin/time -v`, R itself about 60 MB).",
    "max Δ log π is the largest difference of centred log-strengths from a reference fit (this package's",
    "Newton fit to 1e-12), Δ logLik the difference of log-likelihoods from it.", "")
  for (workload in unique(results$workload)) {
    r <- results[results$workload == workload, ]
    lines <- c(lines, sprintf("## %s: K = %s items, %s stored entries of N", workload, format(r$K[1], big.mark = " "),
                              format(r$N_entries[1], big.mark = " ")), "",
               "| method | runs | seconds | iterations | s / iteration | converged | fit MB | process MB | max Δ log π | Δ logLik | × Newton-CG time |",
               "|---|---|---|---|---|---|---|---|---|---|---|")
    newton_time <- get(workload, "newton", "seconds")
    for (k in seq_len(nrow(r))) {
      x <- r[k, ]
      conv <- if (x$capped) {
        # iterations it would need: the EM's for the MM (the same fixed point), the
        # count at the next smaller K for ILSR
        smaller <- results[results$method == x$method & results$K < x$K & !results$capped, ]
        need <- if (x$method == "mm_r") get(workload, "em", "iterations") else smaller$iterations[which.max(smaller$K)]
        sprintf("no: %d iterations only (time budget); at %d iterations about %s s", x$iterations, need,
                fmt(x$seconds + x$s_per_iter * (need - x$iterations)))
      } else if (x$converged) "yes" else "no"
      lines <- c(lines, sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |", label[[x$method]], x$runs,
                                fmt(x$seconds), ifelse(is.na(x$iterations), "–", x$iterations), sci(x$s_per_iter), conv,
                                fmt(x$fit_MB), fmt(x$process_MB), sci(x$max_dlog), sci(x$dloglik),
                                fmt(x$seconds / newton_time)))
    }
    lines <- c(lines, "")
  }

  # Targets
  t <- c("## Targets", "")
  if (!is.null(floor_table) && nrow(floor_table)) {
    t <- c(t, "One EM iteration against the floor loop (reads N's upper-triangle arrays once; median of 9, same process):", "",
           "| K | stored entries of N | floor s | EM iteration s | ratio |", "|---|---|---|---|---|",
           sprintf("| %s | %s | %s | %s | %s |", format(floor_table$K), format(floor_table$N_entries, big.mark = " "),
                   fmt(floor_table$floor), fmt(floor_table$iteration), fmt(floor_table$iteration / floor_table$floor)), "")
  }
  t <- c(t, "| target | workload | measured | met |", "|---|---|---|---|")
  if (!is.null(floor_table)) for (k in seq_len(nrow(floor_table))) {
    ratio <- floor_table$iteration[k] / floor_table$floor[k]
    t <- c(t, sprintf("| one EM iteration ≤ 2× the floor | league-%g | %s× | %s |", floor_table$K[k], fmt(ratio),
                      if (ratio <= 2) "yes" else "**no**"))
  }
  for (w in leagues) {
    ratio <- get(w, "mm_r", "s_per_iter") / get(w, "em", "s_per_iter")
    t <- c(t, sprintf("| EM ≥ 5× faster per iteration than plain-R MM | %s | %s× | %s |", w, fmt(ratio),
                      if (!is.na(ratio) && ratio >= 5) "yes" else "**no**"))
  }
  for (w in unique(results$workload)) {
    r <- results[results$workload == w, ]
    ours <- r[r$method %in% c("em", "ilsr", "newton"), ]
    others <- r[!(r$method %in% c("em", "ilsr", "newton")) & r$converged & !r$capped, ]
    if (!nrow(others)) next
    best_ours <- min(ours$seconds); best_other <- min(others$seconds)
    t <- c(t, sprintf("| fastest fit of this package ahead of every competitor that converges | %s | %s s against %s s (%s), %s× | %s |",
                      w, fmt(best_ours), fmt(best_other), label[[others$method[which.min(others$seconds)]]],
                      fmt(best_other / best_ours), if (best_ours < best_other) "yes" else "**no**"))
    for (m in c("em", "ilsr")) {
      if (is.na(get(w, m, "seconds"))) next
      slower <- others$method[others$seconds < get(w, m, "seconds")]
      if (length(slower)) t <- c(t, sprintf("| %s ahead of every competitor that converges | %s | behind %s | **no** |",
                                             label[[m]], w, paste(label[slower], collapse = ", ")))
    }
  }
  ratio <- get("league-1000", "btm", "seconds") / get("league-1000", "em", "seconds")
  t <- c(t, sprintf("| EM ≥ 100× faster than BTm | league-1000 | %s× | %s |", fmt(ratio),
                    if (!is.na(ratio) && ratio >= 100) "yes" else "**no**"))
  big <- "league-1e+06"
  if (big %in% results$workload) {
    r <- results[results$workload == big, ]
    N_MB <- (16 * r$N_entries[1] + 8 * (r$K[1] + 1)) / 2^20
    for (m in c("em", "ilsr", "newton")) {
      if (is.na(get(big, m, "fit_MB"))) next
      ratio <- get(big, m, "fit_MB") / N_MB
      t <- c(t, sprintf("| %s fit's memory ≤ 3× the bytes of N (%s MB as the fit stores it) | %s | %s MB, %s× | %s |",
                        label[[m]], fmt(N_MB), big, fmt(get(big, m, "fit_MB")), fmt(ratio),
                        if (!is.na(ratio) && ratio <= 3) "yes" else "**no**"))
    }
    for (m in c("em", "newton_cg_r")) {
      ratio <- get(big, m, "seconds") / get(big, "newton", "seconds")
      t <- c(t, sprintf("| Newton-CG ≥ 10× faster than %s | %s | %s× | %s |", label[[m]], big, fmt(ratio),
                        if (!is.na(ratio) && ratio >= 10) "yes" else "**no**"))
    }
  }
  lines <- c(lines, t, "")
  notes <- "bench/NOTES.md"
  if (file.exists(notes)) lines <- c(lines, readLines(notes))
  writeLines(lines, "bench/RESULTS.md")

  png("bench/time-vs-K.png", width = 900, height = 650, res = 110)
  on.exit(dev.off())
  r <- results[results$workload %in% leagues & !results$capped, ]
  methods <- unique(r$method)
  cols <- setNames(seq_along(methods) + 1, methods)
  plot(range(r$K), range(r$seconds), log = "xy", type = "n", xlab = "items K", ylab = "seconds to convergence",
       main = "Time to max |w/e - 1| <= 1e-8 (median, log-log)")
  for (m in methods) {
    x <- r[r$method == m, ]
    lines(x$K, x$seconds, type = "b", col = cols[[m]], pch = 19, lwd = 2)
  }
  legend("bottomright", legend = label[methods], col = cols[methods], pch = 19, lwd = 2, bty = "n")
}
