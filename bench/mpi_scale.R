# The distributed fit at scale, side by side in one run: quorvane-mpi at 1, 2,
# 4 and 8 ranks (and at the most ranks without the renumbering by strength)
# against bradley_terry() on as many threads, on the random and skill-matched
# leagues of bench/league.R at 10^7 items (about 10^8 stored wins).
#   R_LIBS=.lib OMP_WAIT_POLICY=passive Rscript bench/mpi_scale.R
#   BENCH_MPI_K=1e6 BENCH_MPI_RANKS=1,4 BENCH_MPI_LEAGUES=skill R_LIBS=.lib Rscript bench/mpi_scale.R
# The program runs from parts written once, with the league's W released
# first, so that the ranks have the machine's memory; `program` is its own
# time (reading the parts to writing theta), `peak_rank_mb` the largest
# resident set of any rank, `between_ranks` the entries whose two items sit on
# different ranks before and after the renumbering (from --trace).
suppressMessages({
  library(Quorvane)
  library(Matrix)
})
source(file.path(if (file.exists("bench/league.R")) "bench" else ".", "league.R"))

K <- as.numeric(Sys.getenv("BENCH_MPI_K", "1e7"))
ranks <- as.integer(strsplit(Sys.getenv("BENCH_MPI_RANKS", "1,2,4,8"), ",")[[1]])
leagues <- strsplit(Sys.getenv("BENCH_MPI_LEAGUES", "random,skill"), ",")[[1]]
most <- max(ranks)
elapsed <- function(expr) unname(system.time(expr)["elapsed"])
rows <- list()
for (league in leagues) {
  W <- switch(league, random = random_league(K), skill = largest_component(skill_league(K)))
  items <- nrow(W); stored <- length(W@x)
  cat(sprintf("%s league: %d items, %d stored wins\n", league, items, stored))
  invisible(gc())
  native <- NULL
  t_native <- elapsed(native <- bradley_terry(W, threads = most))
  theta_native <- log(native$pi)
  native_iterations <- native$iterations; native_cg <- native$cg_steps
  rm(native); invisible(gc())
  dir <- tempfile("bench-mpi-scale-")
  t_write <- elapsed(write_comparisons(W, file.path(dir, "in"), parts = most))
  rm(W); invisible(gc())
  rows[[length(rows) + 1]] <- data.frame(league = league, items = items, engine = sprintf("native, %d threads", most),
                                         seconds = t_native, iterations = native_iterations, cg_steps = native_cg,
                                         peak_rank_mb = NA, between_ranks = "", vs_native = 0,
                                         ratio_to_native = 1)
  runs <- c(lapply(ranks, function(r) list(ranks = r, args = character(0))),
            if (most > 1) list(list(ranks = most, args = c("--renumber-after", "0"))))
  for (run in runs) {
    out <- file.path(dir, "out")
    unlink(out, recursive = TRUE)
    mpi <- Quorvane:::run_mpi_program(file.path(dir, "in"), out, run$ranks, c("--trace", run$args))
    if (!file.exists(file.path(out, "result.txt"))) Quorvane:::mpi_failure(mpi)
    result <- Quorvane:::read_result(file.path(out, "result.txt"))
    theta <- readBin(file.path(out, "theta.bin"), "double", items + 1, 8, endian = "little")
    line <- grep("renumbered by strength", mpi$output, value = TRUE)
    counts <- if (length(line)) paste(regmatches(line, gregexpr("[0-9]+", line))[[1]], collapse = " -> ") else ""
    if (length(line) && grepl("^not", line)) counts <- paste("kept:", counts)
    rows[[length(rows) + 1]] <- data.frame(league = league, items = items,
                                           engine = sprintf("mpi, %d ranks%s", run$ranks,
                                                            if (length(run$args)) ", no renumbering" else ""),
                                           seconds = result$seconds, iterations = result$iterations,
                                           cg_steps = result$cg_steps, peak_rank_mb = result$peak_rank_mb,
                                           between_ranks = counts, vs_native = max(abs(theta - theta_native)),
                                           ratio_to_native = result$seconds / t_native)
    print(rows[[length(rows)]], row.names = FALSE)
    cat(grep("^(read parts|exchange|rows of N|strong connectivity|set-up|renumbering|iteration|done)", mpi$output,
             value = TRUE), sep = "\n")
  }
  unlink(dir, recursive = TRUE)
}
table <- do.call(rbind, rows)
cat("\n")
print(format(table, digits = 3), row.names = FALSE)
