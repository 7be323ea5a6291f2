# Writes bench/RESULTS.md and bench/time-vs-K.png from one run of bench/run.R.
write_report <- function(results, floor_table, identical_table, label, run, home_ties = character(0),
                         shared = character(0)) {
  fmt <- function(x, digits = 3) ifelse(is.na(x), "–", formatC(signif(x, digits), digits = digits, format = "fg"))
  sci <- function(x) ifelse(is.na(x), "–", formatC(x, digits = 1, format = "e"))
  big <- function(x) format(x, big.mark = " ", scientific = FALSE, trim = TRUE)
  T <- run$all_threads
  pick <- function(workload, method, threads = 1L) {
    r <- results[results$workload == workload & results$method == method & results$threads == threads, ]
    if (nrow(r)) r[1, ] else NULL
  }
  value <- function(workload, method, field, threads = 1L) {
    r <- pick(workload, method, threads)
    if (is.null(r)) NA else r[[field]]
  }
  floor_of <- function(workload, threads) {
    f <- floor_table[floor_table$workload == workload & floor_table$threads == threads, ]
    if (is.null(floor_table) || !nrow(f)) NA else f$floor[1]
  }
  met <- function(ok) if (isTRUE(ok)) "met" else "**missed**"
  N_MB <- function(entries, K) (12 * entries + 4 * (K + 1)) / 2^20
  newton_steps <- function(r) r$iterations  # the fits report Newton steps as iterations

  lines <- c("# Benchmark results", "",
    sprintf("Written by `make bench` (bench/run.R)%s on %s, in %.0f minutes. Machine: %d cores (shared with other work), %.0f GiB.",
            if (run$quick) " with BENCH_QUICK=1 (small workloads only)" else "", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            as.numeric(difftime(Sys.time(), run$started, units = "mins")), T,
            as.numeric(sub(" kB", "", sub("MemTotal: *", "", readLines("/proc/meminfo")[1]))) / 2^20),
    sprintf(paste("One fit at a time, each in its own R process. This package's fits run at 1 thread and at %d threads",
                  "(every core); the other competitors are single-threaded R. The children run with",
                  "`OMP_WAIT_POLICY=passive`, so idle OpenMP threads sleep rather than spin."), T),
    if (!is.null(run$load)) sprintf(paste("Load average (1, 5, 15 minutes) of the machine from other work: %s at the start, %s at the end;",
                                          "timings at every core suffer most when it is high."),
                                    paste(run$load["start", ], collapse = ", "), paste(run$load["end", ], collapse = ", ")),
    "",
    "Workloads (`bench/league.R`, seeded), each restricted to its largest strongly connected component:",
    "",
    "- **icehockey**: the shipped 2009-10 ice-hockey season.",
    "- **league-K**: random leagues: log-normal strengths, about 10 opponents each drawn uniformly, 1 to 4 games a pair.",
    "- **skill-K**: skill-matched: items ranked by a log-normal strength, each meeting about 10 opponents within 25 ranks, 1 to 4 games a pair.",
    "- **zipf-K**: heavy-tailed participation: one side of each pair uniform, the other drawn with weight 1/rank (Zipf), so a few items take part in a large share of the comparisons.",
    "- **path-K**, **ring-K**: a ladder: items along a chain in order of strength, each meeting its neighbour and next neighbour, 6 to 14 games a pair; the ring closes the chain.",
    "",
    "In every generated workload item ids are a random permutation, so memory order follows neither rank nor chain.",
    "Every fit stops on the same test, max |wᵢ/eᵢ − 1| ≤ 1e-8 (wᵢ wins, eᵢ expected wins), except BTm and",
    "btmodel, which stop on their own criteria.", "",
    sprintf(paste("Caps: a child is killed after %d s of wall time (\"timed out\"); the plain-R Newton-CG stops, not converged,",
                  "after %d s, the plain-R MM after %d s; the EM stops after %d iterations on the skill-matched league and the chains (path, ring), whose",
                  "graphs are bands of long diameter (it needs over 10⁵ iterations on skill-10000); ILSR runs up to 10⁵ items,",
                  "and on the other generated workloads to 10⁴ (its sparse LU fills in: 30 s on skill-10000); BTm to 10³ (10² with BENCH_QUICK),",
                  "btmodel to 10²."), run$child_seconds, run$r_seconds, run$mm_seconds, run$hard_em_maxit), "",
    paste("Columns: seconds is the median of 3 runs when a run takes 0.5 to 20 s, else of one (a fit under 0.5 s is",
          "repeated within its run for half a second and timed on average), set-up (reading W, forming N) included; iterations are",
          "Newton steps for the Newton fits; s / pass is the seconds per pass over the pairs without the set-up,",
          "from the difference with a run of one iteration (for Newton, passes = iterations + CG steps);",
          "× floor is that against the read-only streaming floor at the same thread count (below); fit MB is the rise",
          "of the process's peak resident memory during the fit over its memory just before it, data loaded,",
          "and × N its ratio to N's bytes as a dgCMatrix (12 bytes a stored entry); process MB is the child's",
          "maximum resident set (`/usr/bin/time -v`, R itself about 60 MB). max Δ log π is the largest difference",
          "of centred log-strengths from a reference fit (this package's Newton fit to 1e-12 at every core),",
          "Δ logLik the difference of log-likelihoods from it. The plain-R Newton-CG, written independently,",
          "checks the reference."), "")

  for (workload in unique(results$workload)) {
    r <- results[results$workload == workload, ]
    lines <- c(lines, sprintf("## %s: K = %s items, %s stored entries of N (%s MB as a dgCMatrix)", workload, big(r$K[1]),
                              big(r$N_entries[1]), fmt(N_MB(r$N_entries[1], r$K[1]))), "",
      "| method | threads | runs | seconds | iterations | CG steps | converged | s / pass | × floor | fit MB | × N | process MB | max Δ log π | Δ logLik |",
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (k in seq_len(nrow(r))) {
      x <- r[k, ]
      conv <- if (isTRUE(x$skipped)) sprintf("not run (timed out at %d threads)", T)
        else if (x$timed_out) sprintf("timed out (%d s)", run$child_seconds)
        else if (x$converged) "yes"
        else if (x$method == "newton_cg_r" && x$seconds >= run$r_seconds) sprintf("no (stopped at %d s)", run$r_seconds)
        else if (x$method == "mm_r" && x$seconds >= run$mm_seconds) sprintf("no (stopped at %d s)", run$mm_seconds)
        else if (x$method == "landed_em" && workload %in% names(run$landed_full_iterations)) {
          need <- run$landed_full_iterations[[workload]]
          sprintf("no: %d iterations only; at %d, about %s s", x$iterations, need,
                  fmt(x$seconds + x$s_per_iter * (need - x$iterations)))
        } else if (x$capped_maxit) sprintf("no (iteration cap)") else "no"
      floor <- floor_of(workload, x$threads)
      lines <- c(lines, sprintf("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", label[[x$method]],
                                x$threads, x$runs, if (isTRUE(x$skipped)) "–" else if (x$timed_out) sprintf("> %d", run$child_seconds) else fmt(x$seconds),
                                ifelse(is.na(x$iterations), "–", x$iterations), ifelse(is.na(x$cg_steps), "–", x$cg_steps),
                                conv, sci(x$s_per_pass), fmt(x$s_per_pass / floor), fmt(x$fit_MB),
                                fmt(x$fit_MB / N_MB(x$N_entries, x$K)), fmt(x$process_MB), sci(x$max_dlog), sci(x$dloglik)))
    }
    for (m in c("em", "landed_em")) for (k in which(r$method == m & !is.na(r$start_seconds)))
      lines <- c(lines, sprintf("| %s: set-up and spectral start | %d | 1 | %s | – | – | – | – | – | – | – | – | – | – |",
                                label[[m]], r$threads[k], fmt(r$start_seconds[k])))
    lines <- c(lines, "",
      sprintf("(The set-up and spectral start row: a run of one iteration less one iteration's time.)"), "")
  }

  if (!is.null(floor_table) && nrow(floor_table)) {
    lines <- c(lines, "## Passes over the pairs against the floor", "",
      paste("Timed in one process on N's compressed rows (start, partner, total: 8 + 4 + 8 bytes a stored entry),",
            "OpenMP over fixed blocks of 4096 items, median of 9: the floor streams start, partner and total once",
            "(and π sequentially) and sums them; the EM iteration gathers π at each partner and writes eᵢ, dᵢ and the",
            "next πᵢ per item; the Hessian-vector product gathers v at each partner with a curvature stored per entry."), "",
      "| workload | threads | floor s | EM iteration s | × floor | Hessian product s | × floor |", "|---|---|---|---|---|---|---|",
      sprintf("| %s | %d | %s | %s | %s | %s | %s |", floor_table$workload, floor_table$threads, sci(floor_table$floor),
              sci(floor_table$iteration), fmt(floor_table$iteration / floor_table$floor), sci(floor_table$hessian_product),
              fmt(floor_table$hessian_product / floor_table$floor)), "")
  }
  if (!is.null(identical_table) && nrow(identical_table)) {
    lines <- c(lines, sprintf("## The same strengths at 1 and at %d threads", T), "",
      "Largest difference of centred log-strengths between the fit at 1 thread and at every core (0 means bitwise equal):", "",
      paste(sprintf("%s %s: %s", identical_table$workload, label[identical_table$method], sci(identical_table$max_difference)),
            collapse = "; "), "")
  }

  # Targets
  t <- c("## Targets", "", "| target | workload | measured | |", "|---|---|---|---|")
  row <- function(target, workload, measured, ok) sprintf("| %s | %s | %s | %s |", target, workload, measured, met(ok))
  largest <- max(results$K[results$family == "random"])
  league <- unique(results$workload[results$family == "random" & results$K == largest])
  for (threads in unique(c(T, 1L))) {
    ours <- value(league, "newton", "seconds", threads)
    theirs <- value(league, "newton_cg_r", "seconds")
    ratio <- theirs / ours
    if (threads == T) {
      t <- c(t, row(sprintf("Newton fit at %d threads ≥ 20× faster than the plain-R Newton-CG, and ≤ 1 s", T), league,
                    sprintf("%s s against %s s: %s×", fmt(ours), fmt(theirs), fmt(ratio)),
                    isTRUE(ratio >= 20 && ours <= 1 && value(league, "newton_cg_r", "converged"))))
    } else {
      t <- c(t, row("Newton fit at 1 thread ≥ 3× faster than the plain-R Newton-CG", league,
                    sprintf("%s s against %s s: %s×", fmt(ours), fmt(theirs), fmt(ratio)), isTRUE(ratio >= 3)))
    }
  }
  for (w in unique(floor_table$workload)) for (threads in unique(c(1L, T))) {
    ratio <- value(w, "em", "s_per_pass", threads) / floor_of(w, threads)
    if (is.na(ratio)) next
    t <- c(t, row(sprintf("one EM iteration ≤ 2.5× the floor at %d thread%s", threads, if (threads > 1) "s" else ""), w,
                  sprintf("%s s against %s s: %s×", sci(value(w, "em", "s_per_pass", threads)), sci(floor_of(w, threads)),
                          fmt(ratio)), ratio <= 2.5))
  }
  for (w in intersect(c("league-100000", league), unique(results$workload[results$method == "landed_em"]))) {
    landed <- pick(w, "landed_em")
    need <- if (w %in% names(run$landed_full_iterations) && !landed$converged) run$landed_full_iterations[[w]] else landed$iterations
    landed_seconds <- if (need > landed$iterations) landed$seconds + landed$s_per_iter * (need - landed$iterations) else landed$seconds
    for (threads in unique(c(T, 1L))) {
      em <- pick(w, "em", threads)
      if (is.null(em)) next
      ratio <- landed_seconds / em$seconds
      if (em$timed_out) {
        t <- c(t, row(sprintf("EM to 1e-8 at %d thread%s ≥ 20× faster than the landed EM (%s)", threads, if (threads > 1) "s" else "",
                              run$landed_commit), w, sprintf("timed out (> %d s) against %s s: under %s×", run$child_seconds,
                                                            fmt(landed_seconds), fmt(ratio)), FALSE))
        next
      }
      t <- c(t, row(sprintf("EM to 1e-8 at %d thread%s ≥ 20× faster than the landed EM (%s)", threads, if (threads > 1) "s" else "",
                            run$landed_commit), w,
                    sprintf("%s s, %d iterations against %s s%s, %d iterations: %s×", fmt(em$seconds), em$iterations,
                            fmt(landed_seconds), if (need > landed$iterations) " (estimated)" else "", need, fmt(ratio)),
                    em$converged && ratio >= 20))
    }
  }
  for (w in unique(results$workload)) for (threads in unique(c(1L, T))) {
    r <- pick(w, "newton", threads)
    if (is.null(r)) next
    t <- c(t, row(sprintf("Newton iterations to 1e-8 ≤ 12 (%d thread%s)", threads, if (threads > 1) "s" else ""), w,
                  if (r$timed_out) "timed out" else sprintf("%s%s", r$iterations, if (r$converged) "" else ", not converged"),
                  !r$timed_out && r$converged && r$iterations <= 12))
  }
  for (w in unique(results$workload[results$family %in% c("skill", "path", "ring")])) {
    r <- pick(w, "newton", T)
    if (is.null(r)) next
    per_step <- r$cg_steps / max(r$iterations, 1)
    t <- c(t, row("CG steps per Newton step ≤ 100", w,
                  if (r$timed_out) "timed out" else sprintf("%s CG steps in %s steps: %s", r$cg_steps, r$iterations, fmt(per_step)),
                  !r$timed_out && isTRUE(per_step <= 100)))
  }
  skill <- sub("league", "skill", league)
  if (skill %in% results$workload) for (threads in unique(c(T, 1L))) {
    a <- pick(skill, "newton", threads); b <- pick(league, "newton", threads)
    ratio <- a$seconds / b$seconds
    t <- c(t, row(sprintf("skill-matched Newton fit within 5× the random league's (%d thread%s)", threads, if (threads > 1) "s" else ""),
                  skill, sprintf("%s%s s against %s s: %s×", if (a$timed_out) "> " else "", fmt(a$seconds), fmt(b$seconds), fmt(ratio)),
                  !a$timed_out && a$converged && ratio <= 5))
  }
  if (!is.null(identical_table) && nrow(identical_table)) {
    worst <- max(identical_table$max_difference)
    t <- c(t, row(sprintf("results the same at 1 and %d threads", T), "all",
                  sprintf("largest difference of log-strengths %s", sci(worst)), worst == 0))
  }
  lines <- c(lines, t, "")
  if (length(home_ties))
    lines <- c(lines, "## Home advantage and Davidson's ties", "",
               paste("The fit with a home advantage and Davidson's ties (both estimated) against the plain Newton fit",
                     "of the same contests (a tie half a win to each side), both to max |wᵢ/eᵢ − 1| ≤ 1e-8, with",
                     "native inputs built once outside the timings (`bench/home_ties.R`). Outcomes are drawn from the",
                     "model with log α = 0.3 and ν = 0.3; each league is cut to its largest strongly connected",
                     "component. Target: the home-and-ties fit within 2× the plain fit's time."), "", home_ties)
  if (length(shared)) lines <- c(lines, threads_section(shared))
  notes <- "bench/NOTES.md"
  if (file.exists(notes)) lines <- c(lines, readLines(notes))
  writeLines(lines, "bench/RESULTS.md")

  png("bench/time-vs-K.png", width = 900, height = 650, res = 110)
  on.exit(dev.off())
  r <- results[results$family == "random" & results$converged & results$method != "landed_em", ]
  r$series <- ifelse(r$method %in% c("em", "ilsr", "newton"), sprintf("%s, %d thread%s", label[r$method], r$threads,
                                                                      ifelse(r$threads > 1, "s", "")), label[r$method])
  series <- unique(r$series)
  cols <- setNames(seq_along(series) + 1, series)
  plot(range(r$K), range(r$seconds), log = "xy", type = "n", xlab = "items K", ylab = "seconds to convergence",
       main = "Random leagues: time to max |w/e - 1| <= 1e-8 (log-log)")
  for (s in series) {
    x <- r[r$series == s, ]
    lines(x$K, x$seconds, type = "b", col = cols[[s]], pch = 19, lwd = 2, lty = if (grepl("1 thread$", s)) 2 else 1)
  }
  legend("bottomright", legend = series, col = cols[series], pch = 19, lwd = 2, bty = "n", cex = 0.8)
}

# The section on the default thread count, around the table bench/threads.R writes.
threads_section <- function(shared)
  c("## Threads on a shared machine", "",
    paste("`bradley_terry(W)` as users call it (the whole R call: the wins matrix's checks, the connectivity",
          "search, the fit and its result) at the default thread count (`threads` and the option unset), at",
          "one thread and at four (`bench/threads.R`), the Newton fit to max |wᵢ/eᵢ − 1| ≤ 1e-8. Each",
          "(workload, load, wait policy) runs in its own R process, the policy set or unset before R starts",
          "(the OpenMP runtime reads it when R loads it); in it the three settings alternate, three times",
          "each, as calls in one session would, and the median is quoted. The load is as many processes",
          "spinning in a shell loop as half the cores, started before the process and stopped after it;",
          "\"none added\" is the machine as found, with whatever else was running on it. Ratio: the",
          "setting's median seconds over one thread's in the same process (below 1 is faster). Targets: the",
          "default no slower than one thread under the load, and faster than one thread without it."),
    "", shared)
