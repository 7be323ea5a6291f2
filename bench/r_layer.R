# Rscript bench/r_layer.R [K] [contests] [rounds] [threads]
# bradley_terry() against its native fit, side by side in one process,
# alternating: the time the R layer adds to the Newton fit of a wins matrix
# (its checks, the result's assembly) on a random league, restricted to its
# largest strongly connected component beforehand so that both fit the same
# items. Defaults: 10^6 items, 10^7 contests, 3 rounds, 4 threads. With
# R_LAYER_REPORT set, the result as a markdown section written to that file.
args <- suppressWarnings(as.numeric(commandArgs(TRUE)[1:4]))
args <- args[!is.na(args)]
K <- if (length(args) >= 1) args[1] else 1e6
contests <- if (length(args) >= 2) args[2] else 1e7
rounds <- if (length(args) >= 3) args[3] else 3
threads <- as.integer(if (length(args) >= 4) args[4] else 4)
.libPaths(c(".lib", .libPaths()))
library(Quorvane)
set.seed(1)
theta <- rnorm(K)
i <- sample.int(K, contests, TRUE)
j <- (i + sample.int(K - 1, contests, TRUE) - 1) %% K + 1
won <- runif(contests) < plogis(theta[i] - theta[j])
W <- wins_matrix(data.frame(winner = ifelse(won, i, j), loser = ifelse(won, j, i)), items = seq_len(K))
comp <- strong_components(W)
keep <- comp == which.max(attr(comp, "sizes"))
W <- W[keep, keep]
rm(i, j, won, comp)
native <- function() .Call(Quorvane:::Quorvane_fit, W, "newton", 1, 0, 10000L, 1e-8, threads, FALSE)
user <- function() bradley_terry(W, threads = threads)
times <- list(native = numeric(0), user = numeric(0))
for (r in seq_len(rounds)) {
  gc(); times$native <- c(times$native, system.time(a <- native())[["elapsed"]])
  gc(); times$user <- c(times$user, system.time(b <- user())[["elapsed"]])
}
med <- vapply(times, stats::median, 0)
ratio <- med[["user"]] / med[["native"]]
cat(sprintf("%d items, %d stored entries of W: native %.2f s, bradley_terry() %.2f s, ratio %.3f (rounds: %s / %s)\n",
            nrow(W), length(W@x), med[["native"]], med[["user"]], ratio, paste(round(times$native, 2), collapse = " "),
            paste(round(times$user, 2), collapse = " ")))
cat(sprintf("same estimates: %s\n", isTRUE(all.equal(unname(drop(a$theta) - mean(a$theta)), unname(b$theta - mean(b$theta))))))
report <- Sys.getenv("R_LAYER_REPORT")
if (nzchar(report))
  writeLines(c(sprintf("#### random league: %d items, %d stored entries of W, %d threads", nrow(W), length(W@x), threads), "",
               sprintf("Median of %d rounds, alternating.", rounds), "",
               "| native fit | bradley_terry() | ratio | target ≤ 1.1 |", "|---|---|---|---|",
               sprintf("| %.2f s | %.2f s | %.3f | %s |", med[["native"]], med[["user"]], ratio,
                       if (ratio <= 1.1) "met" else "missed"), ""), report)
