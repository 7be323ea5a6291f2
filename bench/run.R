# make bench: every competitor on the same workloads in one run, each fit in a
# child process under /usr/bin/time -v, this package's fits at one thread and at
# every core; then the home-and-ties fit and the default thread count on a
# shared machine, each in its own script; writes bench/RESULTS.md and
# bench/time-vs-K.png.
# BENCH_QUICK=1 runs small workloads only; BENCH_ONLY and BENCH_CHILD_SECONDS (below)
# narrow a run while developing.
suppressMessages({ library(Matrix); library(Quorvane) })
source("bench/league.R")
source("bench/native.R")
source("bench/report.R")
dir.create("bench/out", showWarnings = FALSE)
quick <- nzchar(Sys.getenv("BENCH_QUICK"))
epsilon <- 1e-8
started <- Sys.time()
all_threads <- parallel::detectCores()
thread_counts <- unique(c(all_threads, 1L))  # every core first: when that times out, one thread is not tried
# Idle OpenMP threads sleep instead of spinning: the machine is shared, and on
# a loaded machine spinning threads slowed a pass at 15 threads a hundredfold.
# `make bench` sets it before R starts (the runtime reads it when loaded, as the
# floor below is timed in this process); the children inherit it.
if (Sys.getenv("OMP_WAIT_POLICY") != "passive") {
  message("OMP_WAIT_POLICY is not passive in this process: set for the children only (run through make bench)")
  Sys.setenv(OMP_WAIT_POLICY = "passive")
}
load_average <- function() scan("/proc/loadavg", quiet = TRUE, n = 3)
load_at_start <- load_average()

# Caps, to keep the run within 25 minutes: a child is killed after
# `child_seconds` of wall time (recorded as timed out); the plain-R fits stop,
# not converged, after `r_seconds`; the EM on the chains stops after
# `hard_em_maxit` iterations on the skill-matched league and the chains, whose
# comparison graphs are bands of long diameter (the EM needs over 10^5
# iterations on the skill-matched league of 10^4 items).
child_seconds <- as.numeric(Sys.getenv("BENCH_CHILD_SECONDS", 60))
r_seconds <- if (quick) 10 else 30
mm_seconds <- if (quick) 5 else 15
hard_em_maxit <- 1000L
hard_families <- c("skill", "path", "ring")
Sys.setenv(BENCH_R_SECONDS = r_seconds, BENCH_MM_SECONDS = mm_seconds)

# Workloads: made one at a time, saved for the children, dropped after.
random_Ks <- if (quick) c(1e3, 1e4) else c(1e3, 1e4, 1e5, 1e6)
shaped_Ks <- if (quick) 1e4 else c(1e5, 1e6)
workloads <- list(list(name = "icehockey", family = "season", make = icehockey_wins))
for (K in random_Ks) workloads[[length(workloads) + 1]] <-
  list(name = sprintf("league-%g", K), family = "random", make = local({ K <- K; function() bench_league(K) }))
shaped <- list(skill = skill_league, zipf = zipf_league, path = path_league,
               ring = function(K) path_league(K, ring = TRUE))
for (K in shaped_Ks) for (family in names(shaped)) workloads[[length(workloads) + 1]] <-
  list(name = sprintf("%s-%g", family, K), family = family,
       make = local({ K <- K; f <- shaped[[family]]; function() largest_component(f(K)) }))

# BENCH_ONLY=regex keeps the workloads whose names match
only <- Sys.getenv("BENCH_ONLY")
if (nzchar(only)) workloads <- Filter(function(w) grepl(only, w$name), workloads)

# Which competitor runs where, with what iteration limit.
plan <- list(
  newton = list(max_K = Inf, maxit = 100L), em = list(max_K = Inf, maxit = 100000L),
  ilsr = list(max_K = 1e5, maxit = 1000L), mm_r = list(max_K = Inf, maxit = 100000L),
  newton_cg_r = list(max_K = Inf, maxit = 100L), btm = list(max_K = if (quick) 100 else 1e3, maxit = NA),
  btmodel = list(max_K = 100, maxit = NA))
ours <- c("em", "ilsr", "newton")
label <- c(em = "Quorvane EM", ilsr = "Quorvane ILSR", newton = "Quorvane Newton-CG", mm_r = "plain-R MM",
           newton_cg_r = "plain-R Newton-CG", btm = "BradleyTerry2 BTm", btmodel = "psychotools btmodel",
           landed_em = "landed EM")

# The landed version's EM (the package before its threaded core), installed from
# git into bench/out, for a side-by-side comparison on the largest random league.
landed_commit <- Sys.getenv("BENCH_LANDED", "400ab49")
landed_lib <- normalizePath("bench/out/landed-lib", mustWork = FALSE)
if (!file.exists(file.path(landed_lib, "Quorvane", "DESCRIPTION"))) {
  source_dir <- tempfile("landed")
  dir.create(source_dir)
  dir.create(landed_lib, showWarnings = FALSE)
  ok <- system(sprintf("git archive %s | tar -x -C %s", landed_commit, source_dir)) == 0 &&
    system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-multiarch", "-l", landed_lib, source_dir),
            stdout = FALSE, stderr = FALSE) == 0
  if (!ok) { message("could not install the landed version ", landed_commit); landed_lib <- NULL }
}
landed_workload <- sprintf("league-%g", max(random_Ks))  # and league-100000 in a full run
# At 10^6 items the landed EM runs 100 iterations only, for its seconds per
# iteration; its time to convergence is estimated from the iterations it needed
# in a full run on the same workload (bench/RESULTS.md of that version).
landed_maxit <- if (quick) 100000L else 100L
landed_full_iterations <- c(`league-1e+06` = 1144L)

run_child <- function(method, file, maxit, threads = 1L, eps = epsilon, library_path = NULL) {
  theta_file <- tempfile("theta", "bench/out", ".rds")
  on.exit(unlink(theta_file))
  out <- suppressWarnings(system2("timeout", c("-s", "KILL", child_seconds, "/usr/bin/time", "-v",
                                               file.path(R.home("bin"), "Rscript"), "bench/child.R",
                                               if (method == "landed_em") "em" else method, file, eps, maxit,
                                               threads, theta_file, library_path),
                                  stdout = TRUE, stderr = TRUE))
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) {
    message(method, " on ", file, ": no result (timed out after ", child_seconds, " s, or failed)\n",
            paste(utils::tail(out, 5), collapse = "\n"))
    return(NULL)
  }
  res <- strsplit(line, " ")[[1]]
  list(iters = suppressWarnings(as.integer(res[2])), seconds = as.numeric(res[3]), converged = res[4] == "TRUE",
       fit_MB = as.numeric(res[5]), cg_steps = suppressWarnings(as.integer(res[6])),
       process_MB = as.numeric(sub(".*: ", "", grep("Maximum resident", out, value = TRUE))) / 1024,
       theta = readRDS(theta_file))
}

loglik <- function(W, theta) {
  T <- as(W, "TsparseMatrix")
  d <- theta[T@j + 1] - theta[T@i + 1]
  sum(T@x * -(pmax(d, 0) + log1p(exp(-abs(d)))))
}

time_passes <- native_bench("em_iteration.cpp", "time_em_iteration")
rows <- list()
floor_rows <- list()
identical_rows <- list()
for (workload in workloads) {
  name <- workload$name
  W <- workload$make()
  file <- sprintf("bench/out/%s.rds", name)
  saveRDS(W, file)
  K <- nrow(W)
  N <- symmetric_totals(W)
  N_entries <- length(N@x)
  message(sprintf("%s: K = %d, %d stored entries of N (%.0f s so far)", name, K, N_entries,
                  as.numeric(difftime(Sys.time(), started, units = "secs"))))

  # the floor and the passes, at each thread count
  if (K >= 9e4 || quick && K >= 9e3) for (threads in thread_counts) {
    t <- time_passes(N@p, N@i, N@x, threads, 9L)
    floor_rows[[length(floor_rows) + 1]] <- data.frame(workload = name, K = K, threads = threads, N_entries = N_entries,
      floor = t[["floor"]], iteration = t[["iteration"]], hessian_product = t[["hessian_product"]])
  }
  rm(N)

  # reference: this package's Newton fit to 1e-12 at every core, not tried when
  # the fit to 1e-8 timed out
  reference <- NULL
  ll_reference <- NA
  set_reference <- function() {
    ref <- run_child("newton", file, 100L, all_threads, eps = 1e-12)
    reference <<- if (is.null(ref)) rep(NA_real_, K) else ref$theta
    ll_reference <<- loglik(W, reference)
  }

  thetas <- list()
  competitors <- names(plan)
  if (name %in% c(landed_workload, "league-100000") && !is.null(landed_lib)) competitors <- c(competitors, "landed_em")
  for (method in competitors) {
    spec <- if (method == "landed_em") list(max_K = Inf, maxit = if (K > 1e5) landed_maxit else 100000L) else plan[[method]]
    if (K > spec$max_K) next
    # ILSR's sparse LU fills in on the skill-matched league (30 s at 10^4 items)
    if (method == "ilsr" && !(workload$family %in% c("season", "random")) && K > 1e4) next
    maxit <- if (method == "em" && workload$family %in% hard_families) hard_em_maxit else spec$maxit
    timed_out <- FALSE
    for (threads in if (method %in% ours) thread_counts else 1L) {
      lib <- if (method == "landed_em") landed_lib else NULL
      skipped <- timed_out
      runs <- if (!skipped) list(run_child(method, file, maxit, threads, library_path = lib)) else list(NULL)
      if (method == "newton" && is.null(reference))
        if (is.null(runs[[1]])) reference <- rep(NA_real_, K) else set_reference()
      if (is.null(runs[[1]])) {
        timed_out <- TRUE
        rows[[length(rows) + 1]] <- data.frame(workload = name, family = workload$family, K = K, N_entries = N_entries,
          method = method, threads = threads, runs = 0L, seconds = child_seconds, iterations = NA, cg_steps = NA,
          s_per_iter = NA, s_per_pass = NA, start_seconds = NA, converged = FALSE, timed_out = TRUE, skipped = skipped,
          capped_maxit = maxit < spec$maxit, fit_MB = NA, process_MB = NA, max_dlog = NA, dloglik = NA,
          stringsAsFactors = FALSE)
        next
      }
      # repeats for the fits that take seconds, the median quoted (a child
      # repeats a shorter fit itself)
      if (runs[[1]]$seconds >= 0.5 && runs[[1]]$seconds < 20 && (runs[[1]]$converged || method %in% ours)) runs <- c(runs, list(run_child(method, file, maxit, threads, library_path = lib)),
                                          list(run_child(method, file, maxit, threads, library_path = lib)))
      runs <- Filter(Negate(is.null), runs)
      seconds <- stats::median(vapply(runs, `[[`, 0, "seconds"))
      r <- runs[[1]]
      if (method %in% ours) thetas[[paste(method, threads)]] <- r$theta
      # seconds per iteration (and per pass over the pairs) without the set-up:
      # the difference from a run of one iteration
      per_iteration <- per_pass <- start_seconds <- NA
      if (method %in% c("em", "mm_r", "ilsr", "newton", "landed_em") && !is.na(r$iters) && r$iters > 1) {
        one <- run_child(method, file, 1L, threads, library_path = lib)
        if (!is.null(one)) {
          per_iteration <- max(seconds - one$seconds, 0) / (r$iters - one$iters)
          passes <- function(x) x$iters + if (is.na(x$cg_steps)) 0 else x$cg_steps
          per_pass <- if (method == "newton") max(seconds - one$seconds, 0) / (passes(r) - passes(one)) else per_iteration
          if (method %in% c("em", "landed_em")) start_seconds <- max(one$seconds - per_iteration, 0)
        }
      }
      rows[[length(rows) + 1]] <- data.frame(workload = name, family = workload$family, K = K, N_entries = N_entries,
        method = method, threads = threads, runs = length(runs), seconds = seconds, iterations = r$iters,
        cg_steps = r$cg_steps, s_per_iter = per_iteration, s_per_pass = per_pass, start_seconds = start_seconds,
        converged = r$converged, timed_out = FALSE, skipped = FALSE, capped_maxit = maxit < spec$maxit && !r$converged,
        fit_MB = stats::median(vapply(runs, `[[`, 0, "fit_MB")), process_MB = max(vapply(runs, `[[`, 0, "process_MB")),
        max_dlog = max(abs(r$theta - reference)), dloglik = loglik(W, r$theta) - ll_reference,
        stringsAsFactors = FALSE)
      print(rows[[length(rows)]][, c("workload", "method", "threads", "runs", "seconds", "iterations", "cg_steps",
                                     "converged", "fit_MB", "max_dlog")], row.names = FALSE)
    }
  }
  # the same answer at every thread count
  for (method in ours) {
    a <- thetas[[paste(method, 1L)]]; b <- thetas[[paste(method, all_threads)]]
    if (!is.null(a) && !is.null(b) && all_threads > 1)
      identical_rows[[length(identical_rows) + 1]] <- data.frame(workload = name, method = method,
        max_difference = max(abs(a - b)), stringsAsFactors = FALSE)
  }
  rm(W)
  invisible(gc())
  unlink(file)
}
# Home advantage and Davidson's ties against the plain Newton fit of the same
# contests, at one thread and at every core, on three shapes of league; each
# run of bench/home_ties.R (a child process) writes its section of the report.
home_ties <- character(0)
for (shape in c("random", "skill", "zipf")) {
  section <- sprintf("bench/out/home_ties-%s.md", shape)
  unlink(section)
  size <- if (quick) c(1e4, 1e5) else c(1e6, 1e7)
  rounds <- if (shape == "random" && !quick) 3 else 1  # the target's workload, then two other shapes
  message(sprintf("home advantage and ties, %s league (%.0f s so far)", shape,
                  as.numeric(difftime(Sys.time(), started, units = "secs"))))
  system2(file.path(R.home("bin"), "Rscript"), c("bench/home_ties.R", size, rounds, all_threads, shape),
          env = sprintf("HOME_TIES_REPORT=%s", section), stdout = FALSE)
  if (file.exists(section)) home_ties <- c(home_ties, readLines(section)) else message("no result for ", shape)
}
# The default thread count against one thread and four, on an idle machine and
# under a competing load, with and without passive waiting (bench/threads.R, a
# child process that runs its own children, writes its section of the report).
threads_file <- "bench/out/threads.md"
unlink(threads_file)
message(sprintf("threads on a shared machine (%.0f s so far)", as.numeric(difftime(Sys.time(), started, units = "secs"))))
system2(file.path(R.home("bin"), "Rscript"), "bench/threads.R", env = sprintf("THREADS_REPORT=%s", threads_file),
        stdout = FALSE)
shared <- if (file.exists(threads_file)) readLines(threads_file) else { message("no result for the threads"); character(0) }
results <- do.call(rbind, rows)
floor_table <- do.call(rbind, floor_rows)
identical_table <- do.call(rbind, identical_rows)
run <- list(load = rbind(start = load_at_start, end = load_average()), started = started, quick = quick, all_threads = all_threads, child_seconds = child_seconds,
                  r_seconds = r_seconds, mm_seconds = mm_seconds, hard_em_maxit = hard_em_maxit, landed_commit = landed_commit,
                  landed_workload = landed_workload, landed_maxit = landed_maxit,
                  landed_full_iterations = landed_full_iterations)
# Rscript -e 'source("bench/report.R"); do.call(write_report, readRDS("bench/out/results.rds"))'
# writes the report again from this run's results
saveRDS(list(results = results, floor_table = floor_table, identical_table = identical_table, label = label, run = run,
             home_ties = home_ties, shared = shared), "bench/out/results.rds")
write_report(results, floor_table, identical_table, label, run, home_ties, shared)
cat(readLines("bench/RESULTS.md"), sep = "\n")
