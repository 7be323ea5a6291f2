# make bench: every competitor on the same workloads in one run, each fit in a
# child process under /usr/bin/time -v; writes bench/RESULTS.md and bench/time-vs-K.png.
# BENCH_QUICK=1 runs the small workloads only.
suppressMessages({ library(Matrix); library(Quorvane) })
source("bench/league.R")
source("bench/native.R")
dir.create("bench/out", showWarnings = FALSE)
quick <- nzchar(Sys.getenv("BENCH_QUICK"))
epsilon <- 1e-8
started <- Sys.time()

# Workloads, saved once and read by every child.
Ks <- if (quick) c(1e3, 1e4) else c(1e3, 1e4, 1e5, 1e6)
workloads <- list(icehockey = icehockey_wins())
for (K in Ks) workloads[[sprintf("league-%g", K)]] <- bench_league(K)
files <- character(0)
for (name in names(workloads)) {
  files[[name]] <- sprintf("bench/out/%s.rds", name)
  saveRDS(workloads[[name]], files[[name]])
}

# Which competitor runs where, and with what iteration limit, to keep the run
# within 20 minutes. The plain-R MM at 10^6 items runs a fixed number of
# iterations only: its seconds per iteration are measured and its time to
# convergence estimated from them. The ILSR fit stops at 10^5 items: at 10^6 a
# few of its iterations (one sparse LU solve each) took over 5 minutes.
plan <- list(
  em = list(max_K = Inf, maxit = 100000L), ilsr = list(max_K = 1e5, maxit = 1000L),
  newton = list(max_K = Inf, maxit = 100L), mm_r = list(max_K = Inf, maxit = 100000L),
  newton_cg_r = list(max_K = Inf, maxit = 100L), btm = list(max_K = 1e3, maxit = NA),
  btmodel = list(max_K = 100, maxit = NA))
capped <- list(mm_r = c(`league-1e+06` = 30L))
label <- c(em = "Quorvane EM", ilsr = "Quorvane ILSR", newton = "Quorvane Newton-CG", mm_r = "plain-R MM",
           newton_cg_r = "plain-R Newton-CG", btm = "BradleyTerry2 BTm", btmodel = "psychotools btmodel")

run_child <- function(method, name, maxit) {
  theta_file <- sprintf("bench/out/theta-%s-%s.rds", method, name)
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), "bench/child.R", method, files[[name]],
                                    epsilon, maxit, theta_file), stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) { message(paste(utils::tail(out, 20), collapse = "\n")); return(NULL) }
  res <- strsplit(line, " ")[[1]]
  list(iters = suppressWarnings(as.integer(res[2])), seconds = as.numeric(res[3]), converged = res[4] == "TRUE",
       fit_MB = as.numeric(res[5]),
       process_MB = as.numeric(sub(".*: ", "", grep("Maximum resident", out, value = TRUE))) / 1024,
       theta = readRDS(theta_file))
}

loglik <- function(W, theta) {
  T <- as(W, "TsparseMatrix")
  sum(T@x * -log1p(exp(theta[T@j + 1] - theta[T@i + 1])))
}

rows <- list()
for (name in names(workloads)) {
  W <- workloads[[name]]
  K <- nrow(W)
  N_entries <- length((W + Matrix::t(W))@x)
  reference <- drop(.Call(asNamespace("Quorvane")$Quorvane_BT_newton, W, 1, 0, 100L, 1e-12)$pi)
  reference <- log(reference) - mean(log(reference))
  ll_reference <- loglik(W, reference)
  for (method in names(plan)) {
    if (K > plan[[method]]$max_K) next
    cap <- capped[[method]][name]
    maxit <- if (!is.null(cap) && !is.na(cap)) cap else plan[[method]]$maxit
    runs <- list(run_child(method, name, maxit))
    if (is.null(runs[[1]])) next
    # repeats for the fits that take seconds, the median quoted
    if (runs[[1]]$seconds < 20) runs <- c(runs, list(run_child(method, name, maxit), run_child(method, name, maxit)))
    seconds <- stats::median(vapply(runs, `[[`, 0, "seconds"))
    r <- runs[[1]]
    # seconds per iteration without the set-up (N, start, ...): from a run of one iteration
    per_iteration <- if (method %in% c("em", "mm_r", "ilsr") && !is.na(r$iters) && r$iters > 1) {
      one <- run_child(method, name, 1L)
      max(seconds - one$seconds, 0) / (r$iters - 1)
    } else if (!is.na(r$iters)) seconds / r$iters else NA
    rows[[length(rows) + 1]] <- data.frame(
      workload = name, K = K, N_entries = N_entries, method = method,
      runs = length(runs), seconds = seconds, iterations = r$iters,
      s_per_iter = per_iteration,
      converged = r$converged, capped = !is.null(cap) && !is.na(cap),
      fit_MB = stats::median(vapply(runs, `[[`, 0, "fit_MB")), process_MB = max(vapply(runs, `[[`, 0, "process_MB")),
      max_dlog = max(abs(r$theta - reference)), dloglik = loglik(W, r$theta) - ll_reference,
      stringsAsFactors = FALSE)
    print(rows[[length(rows)]][, c("workload", "method", "runs", "seconds", "iterations", "converged", "fit_MB", "max_dlog")],
          row.names = FALSE)
  }
}
results <- do.call(rbind, rows)
saveRDS(results, "bench/out/results.rds")

# The floor: one EM iteration against a loop that only reads N's pair arrays.
time_em_iteration <- native_bench("em_iteration.cpp", "time_em_iteration")
floor_rows <- list()
for (K in intersect(Ks, c(1e5, 1e6))) {
  t <- time_em_iteration(workloads[[sprintf("league-%g", K)]], 9L)
  floor_rows[[length(floor_rows) + 1]] <- data.frame(K = K, N_entries = 2 * t[["pairs"]], floor = t[["floor"]],
                                                     iteration = t[["iteration"]])
}
floor_table <- do.call(rbind, floor_rows)
saveRDS(floor_table, "bench/out/floor.rds")

source("bench/report.R")
write_report(results, floor_table, workloads, label, started)
cat(readLines("bench/RESULTS.md"), sep = "\n")
