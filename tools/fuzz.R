# make fuzz: Rscript tools/fuzz.R [cases] [first seed]. Random valid and malformed
# inputs through every native routine in child R processes (tests/testthat/helper-fuzz.R);
# fails if any child dies or hangs, or any error comes without a message.
suppressMessages({ library(Matrix); library(Quorvane) })
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
first <- if (length(args) >= 2) as.integer(args[2]) else 1L
source("tests/testthat/helper-fuzz.R")
elapsed <- system.time(run <- fuzz_run(n, first = first, helper = "tests/testthat/helper-fuzz.R"))[["elapsed"]]
o <- run$outcomes
cat(sprintf("fuzz: %d cases (seeds %d to %d), %d calls in %.0f s\n", n, first, first + n - 1, nrow(o), elapsed))
print(table(routine = o$routine, outcome = ifelse(o$result == "ok", "result", "R error")))
messages <- sort(table(gsub("[0-9]+", "#", o$result[o$result != "ok"])), decreasing = TRUE)
cat(sprintf("\n%d distinct error messages (numbers as #); the most frequent:\n", length(messages)))
top <- utils::head(messages, 25)
cat(sprintf("%7d  %s", as.integer(top), names(top)), sep = "\n")
if (length(run$failures)) {
  cat("\nFAILURES:\n", paste(run$failures, collapse = "\n"), "\n")
  quit(status = 1)
}
cat("\nno crash, no hang, every error with a message\n")
