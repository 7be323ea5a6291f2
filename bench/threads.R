# bradley_terry() as users call it (the whole R call, set-up included) at the
# default thread count, at one thread and at four, on an idle machine and under a
# competing load of busy processes on half the cores, with OpenMP's idle threads
# waiting passively (as `make bench` runs) and with the runtime's own wait policy
# (what a user gets, OMP_WAIT_POLICY unset).
#   Rscript bench/threads.R            every workload; BENCH_QUICK=1 for small ones
#   Rscript bench/threads.R child WORKLOAD.rds OUT.rds ROUNDS
#                                      one process's fits, the settings alternated
#   Rscript bench/threads.R report     the section again from bench/out/threads.rds
# Run from the package's root with the package installed in .lib. With
# THREADS_REPORT set (make bench sets it), the results as a section of
# bench/RESULTS.md, in markdown, are written there; else to bench/out/threads.md.
#
# The wait policy is read by the OpenMP runtime when R starts (R loads it), so
# every (workload, load, wait policy) runs in its own child process started with
# the policy set or unset; in it the three settings alternate, `rounds` times
# each, as calls in one R session would (the runtime's pool of threads is kept
# between fits), and the median of each setting is quoted.
args <- commandArgs(TRUE)
.libPaths(c(".lib", .libPaths()))

# The default's thread count as the package works it out (default_threads() in
# src/exports.cpp): half the cores available to the process, and no more than
# the cores left idle by the threads runnable on the machine, this one included.
cores_available <- function() {
  spans <- strsplit(strsplit(sub("^Cpus_allowed_list:\\s*", "",
                                 grep("^Cpus_allowed_list", readLines("/proc/self/status"), value = TRUE)), ",")[[1]], "-")
  sum(vapply(spans, function(s) diff(as.integer(range(s))) + 1, 0))
}
procs_running <- function()
  as.integer(sub("^procs_running\\s+", "", grep("^procs_running", readLines("/proc/stat"), value = TRUE)))
default_formula <- function(running, cores = cores_available()) {
  threads <- max(1L, cores %/% 2L)
  if (running > 0) threads <- min(threads, cores - (running - 1L))
  max(1L, threads)
}

if (length(args) && args[1] == "child") {
  suppressMessages({ library(Matrix); library(Quorvane) })
  W <- readRDS(args[2])
  rounds <- as.integer(args[4])
  options(Quorvane.threads = NULL)
  # The count a fit ran on, from the process's threads after it: the OpenMP
  # runtime's pool is left at the size of the last team, and a fit's last region
  # (handing N back) runs on exactly the fit's count, but a fit on one thread
  # leaves the pool as it was. So an untimed fit of three items on every core
  # comes first: a pool still at every core afterwards means one thread (the
  # default asks for half the cores at most). Its threads are given a moment to
  # go to sleep, so that they are not counted as runnable when the fit starts.
  os_threads <- function()
    as.integer(sub("^Threads:\\s*", "", grep("^Threads", readLines("/proc/self/status"), value = TRUE)))
  tiny <- Matrix::sparseMatrix(i = c(1, 2, 3, 2, 3, 1), j = c(2, 3, 1, 1, 2, 3), x = 1, dims = c(3, 3))
  cores <- cores_available()
  threads_of <- function(call) {
    bradley_terry(tiny, threads = cores)
    Sys.sleep(0.2)
    before <- os_threads()
    running <- procs_running()
    seconds <- system.time(fit <- call())[["elapsed"]]
    after <- os_threads()
    list(fit = fit, seconds = seconds, threads = if (cores > 1 && after == before) 1L else after,
         running = running)
  }
  settings <- list(default = NULL, `1` = 1L, `4` = 4L)
  rows <- list()
  thetas <- list()
  for (round in seq_len(rounds)) for (setting in names(settings)) {
    run <- threads_of(function() bradley_terry(W, threads = settings[[setting]]))
    fit <- run$fit
    rows[[length(rows) + 1]] <- data.frame(setting = setting, round = round, seconds = run$seconds,
      threads = run$threads, formula = default_formula(run$running), procs_running = run$running,
      iterations = fit$iterations, cg_steps = fit$cg_steps, converged = fit$converged, stringsAsFactors = FALSE)
    thetas[[length(thetas) + 1]] <- fit$theta
    rm(fit)
  }
  same <- all(vapply(thetas, identical, TRUE, thetas[[1]]))
  saveRDS(list(rows = do.call(rbind, rows), theta = thetas[[1]], identical = same,
               policy = Sys.getenv("OMP_WAIT_POLICY", "unset")), args[3])
  quit(save = "no")
}

# The section of bench/RESULTS.md from one run's results: the table, whether
# the default met its two targets, and how the threads were counted.
write_section <- function(saved, report) {
  runs <- saved$runs; same <- saved$identical; busy <- saved$busy
  fmt <- function(x) formatC(x, digits = 2, format = "f")
  # one line per workload, load, wait policy and setting
  key <- unique(runs[, c("workload", "K", "load", "policy", "setting")])
  table <- do.call(rbind, lapply(seq_len(nrow(key)), function(k) {
    x <- merge(key[k, ], runs)
    one <- runs[runs$workload == key$workload[k] & runs$load == key$load[k] & runs$policy == key$policy[k] &
                  runs$setting == "1", ]
    data.frame(key[k, ], threads = paste(unique(range(x$threads)), collapse = "–"),
               seconds = stats::median(x$seconds), ratio = stats::median(x$seconds) / stats::median(one$seconds),
               converged = all(x$converged), stringsAsFactors = FALSE)
  }))
  load_label <- function(load) if (load == 0) "none added" else sprintf("%d busy", load)
  setting_label <- c(default = "default", `1` = "1 thread", `4` = "4 threads")
  lines <- c(
    sprintf("Run at %s on %d cores (%s); load average (1, 5, 15 min) %s at the start, %s at the end.",
            format(saved$started, "%Y-%m-%d %H:%M %Z"), saved$all_threads,
            if (saved$quick) "BENCH_QUICK: small workloads" else "full run",
            paste(fmt(saved$load["start", ]), collapse = ", "), paste(fmt(saved$load["end", ]), collapse = ", ")),
    "",
    "| workload | items | load | wait policy | setting | threads | median s | ratio to 1 thread |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", table$workload, format(table$K, big.mark = " ", trim = TRUE),
            vapply(table$load, load_label, ""), table$policy, setting_label[table$setting], table$threads,
            fmt(table$seconds), fmt(table$ratio)),
    "")
  # The two things the default must do: not lose to one thread when other
  # processes hold cores, and still scale when they do not.
  at <- function(w, p, load, setting) table[table$workload == w & table$policy == p & table$load == load &
                                              table$setting == setting, ]
  cases <- unique(table[, c("workload", "policy")])
  loaded <- do.call(rbind, lapply(seq_len(nrow(cases)), function(k) at(cases$workload[k], cases$policy[k], busy, "default")))
  idle <- do.call(rbind, lapply(seq_len(nrow(cases)), function(k) at(cases$workload[k], cases$policy[k], 0L, "default")))
  lines <- c(lines,
    "| workload | wait policy | default / 1 thread, loaded (threads) | not slower under load | default / 1 thread, idle (threads) | scales when idle |",
    "|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s× (%s) | %s | %s× (%s) | %s |", cases$workload, cases$policy, fmt(loaded$ratio), loaded$threads,
            ifelse(loaded$ratio <= 1, "met", sprintf("missed by %.0f %%", 100 * (loaded$ratio - 1))),
            fmt(idle$ratio), idle$threads, ifelse(idle$ratio < 1, "met", "missed")),
    "",
    sprintf(paste("Under %d busy processes the default was no slower than one thread in %d of %d cases (its time",
                  "%s–%s× one thread's); with no load added it was faster than one thread in %d of %d (%s–%s×)."),
            busy, sum(loaded$ratio <= 1), nrow(loaded), fmt(min(loaded$ratio)), fmt(max(loaded$ratio)),
            sum(idle$ratio < 1), nrow(idle), fmt(min(idle$ratio)), fmt(max(idle$ratio))),
    "")
  default <- runs[runs$setting == "default", ]
  agree <- sum(default$formula == default$threads)
  lines <- c(lines,
    sprintf(paste("Threads: the count each fit ran on, read from the process after the call (the OpenMP pool is",
                  "left at the size of the fit's last team); the default's rule worked out in R from /proc/stat",
                  "just before the call gave the same count in %s of %d default calls (the rest are the machine's",
                  "runnable threads changing in between). Runnable threads on the machine before a default call,",
                  "this one included: median %g (range %d–%d) with no load added, %g (%d–%d) under the load."),
            if (agree == nrow(default)) "all" else agree, nrow(default),
            stats::median(default$procs_running[default$load == 0]), min(default$procs_running[default$load == 0]),
            max(default$procs_running[default$load == 0]), stats::median(default$procs_running[default$load > 0]),
            min(default$procs_running[default$load > 0]), max(default$procs_running[default$load > 0])),
    "",
    sprintf(paste("Estimates identical (identical() on the log-strengths) across settings and rounds within each",
                  "process: %s; across loads and wait policies: %s. Fits converged: %s."),
            if (all(same$within)) "yes" else "no", if (all(same$across)) "yes" else "no",
            if (all(runs$converged)) "all" else "not all"),
    "")
  writeLines(lines, report)
  invisible(list(lines = lines, table = table))
}
report <- Sys.getenv("THREADS_REPORT", "bench/out/threads.md")
if (length(args) && args[1] == "report") {
  out <- write_section(readRDS("bench/out/threads.rds"), report)
  cat(out$lines, sep = "\n")
  quit(save = "no")
}

suppressMessages({ library(Matrix); library(Quorvane) })
source("bench/league.R")
dir.create("bench/out", showWarnings = FALSE)
quick <- nzchar(Sys.getenv("BENCH_QUICK"))
rounds <- 3L
all_threads <- parallel::detectCores()
busy <- all_threads %/% 2L
load_average <- function() scan("/proc/loadavg", quiet = TRUE, n = 3)
started <- Sys.time()
load_at_start <- load_average()
workloads <- if (quick) {
  list(`league-1e4` = function() bench_league(1e4), `skill-1e4` = function() largest_component(skill_league(1e4)))
} else {
  list(`league-1e5` = function() bench_league(1e5), `league-1e6` = function() bench_league(1e6),
       `skill-1e6` = function() largest_component(skill_league(1e6)))
}
policies <- c(passive = "OMP_WAIT_POLICY=passive", unset = "-u OMP_WAIT_POLICY")

# The competing load: `n` processes spinning in a shell loop, each under
# `timeout` so that none outlives a run killed before it could stop them.
start_load <- function(n) {
  pids <- vapply(seq_len(n), function(i)
    as.integer(system("timeout 3600 sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!", intern = TRUE)), 0L)
  Sys.sleep(1)
  pids
}
stop_load <- function(pids) {
  for (pid in pids) tools::pskill(pid, tools::SIGTERM)  # timeout passes it on to its loop
  Sys.sleep(0.5)
  alive <- pids[file.exists(file.path("/proc", pids))]
  for (pid in alive) tools::pskill(pid, tools::SIGKILL)
}
with_load <- function(n, code) {
  if (n == 0) return(code)
  pids <- start_load(n)
  on.exit(stop_load(pids), add = TRUE)
  force(code)
}

run_child <- function(file, policy) {
  out <- tempfile("threads", "bench/out", ".rds")
  on.exit(unlink(out))
  status <- system2("env", c(policies[[policy]], file.path(R.home("bin"), "Rscript"), "bench/threads.R", "child",
                             file, out, rounds), stdout = FALSE)
  if (status != 0 || !file.exists(out)) stop("the child on ", file, " (wait policy ", policy, ") failed")
  readRDS(out)
}

rows <- list()
identical_rows <- list()
for (name in names(workloads)) {
  W <- workloads[[name]]()
  file <- sprintf("bench/out/threads-%s.rds", name)
  saveRDS(W, file, compress = FALSE)
  K <- nrow(W)
  rm(W)
  thetas <- list()
  for (load in c(0L, busy)) with_load(load, for (policy in names(policies)) {
    message(sprintf("%s (K = %d), %d busy processes, wait policy %s (%.0f s so far)", name, K, load, policy,
                    as.numeric(difftime(Sys.time(), started, units = "secs"))))
    res <- run_child(file, policy)
    r <- res$rows
    r$workload <- name; r$K <- K; r$load <- load; r$policy <- policy
    rows[[length(rows) + 1]] <- r
    thetas[[sprintf("%d %s", load, policy)]] <- res$theta
    identical_rows[[length(identical_rows) + 1]] <- data.frame(workload = name, load = load, policy = policy,
      within = res$identical, stringsAsFactors = FALSE)
    med <- tapply(r$seconds, r$setting, stats::median)
    message(sprintf("  median s: default %.2f (threads %s), 1: %.2f, 4: %.2f", med[["default"]],
                    paste(r$threads[r$setting == "default"], collapse = ","), med[["1"]], med[["4"]]))
  })
  across <- all(vapply(thetas, identical, TRUE, thetas[[1]]))
  identical_rows <- lapply(identical_rows, function(x) { if (x$workload == name) x$across <- across; x })
  unlink(file)
}
runs <- do.call(rbind, rows)
same <- do.call(rbind, identical_rows)
saved <- list(runs = runs, identical = same, load = rbind(start = load_at_start, end = load_average()),
              started = started, quick = quick, busy = busy, all_threads = all_threads)
saveRDS(saved, "bench/out/threads.rds")
out <- write_section(saved, report)
print(out$table, row.names = FALSE)
cat(out$lines, sep = "\n")
