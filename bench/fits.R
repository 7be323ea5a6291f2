# Rscript bench/fits.R [K ...]: time to convergence (epsilon 1e-8) of both fits and
# their peak memory, each fit in a child process under /usr/bin/time -v.
args <- commandArgs(TRUE)
Ks <- if (length(args)) as.numeric(args) else c(1e3, 1e5, 1e6)
dir.create("bench/out", showWarnings = FALSE)
rows <- list()
for (K in Ks) for (method in c("em", "ilsr")) {
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), "bench/fit_child.R", method, K, 1e-8, 100000L),
                 stdout = TRUE, stderr = TRUE)
  res <- strsplit(grep("^RESULT", out, value = TRUE), " ")[[1]]
  peak <- as.numeric(sub(".*: ", "", grep("Maximum resident", out, value = TRUE))) / 1024
  rows[[length(rows) + 1]] <- data.frame(method = method, K = K, iters = as.integer(res[4]),
                                         seconds = as.numeric(res[5]), converged = res[6],
                                         peak_MB = round(peak), stringsAsFactors = FALSE)
  print(rows[[length(rows)]])
}
rows <- do.call(rbind, rows)
for (K in Ks) {
  a <- readRDS(sprintf("bench/out/theta-em-%g.rds", K)); b <- readRDS(sprintf("bench/out/theta-ilsr-%g.rds", K))
  rows$max_dlog[rows$K == K] <- signif(max(abs(a - b)), 3)
}
print(rows, row.names = FALSE)
