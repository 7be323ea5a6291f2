# The distributed fit of contests with a home advantage and Davidson's ties
# against the native one, side by side in one run: bradley_terry(home =, ties =
# "davidson", engine = "mpi") at 1, 2, 4 and 6 ranks and the same call on 6
# threads, on a random and a skill-matched league of contests.
#   R_LIBS=.lib Rscript bench/mpi_contests.R                  # 10^6 items, 5 10^6 contests
#   BENCH_MPI_K=1e5 BENCH_MPI_RANKS=1,2 R_LIBS=.lib Rscript bench/mpi_contests.R
# Columns: `user` is what bradley_terry() takes (for the MPI engine: the same
# reading of the contests, writing the parts, mpirun's start, the program,
# reading its result back); `program` the program's own time from reading the
# parts to writing theta; `max_coef_diff` and `global_diff` against the native
# fit. The machine is shared: ranks and threads stay at 6 at most.
suppressMessages(library(Quorvane))

K <- as.numeric(Sys.getenv("BENCH_MPI_K", "1e6"))
per_item <- as.numeric(Sys.getenv("BENCH_MPI_CONTESTS", "5"))
ranks <- as.integer(strsplit(Sys.getenv("BENCH_MPI_RANKS", "1,2,4,6"), ",")[[1]])
shapes <- strsplit(Sys.getenv("BENCH_MPI_LEAGUES", "random,skill"), ",")[[1]]
threads <- 6L
elapsed <- function(expr) unname(system.time(expr)["elapsed"])

# Seeded contests: normal log-strengths, every contest with a home side (alpha
# = e^0.3) and Davidson's ties (nu = 0.3, about 10 % ties); "skill" pairs items
# within 25 ranks of each other at ids unrelated to rank.
league <- function(shape, seed = 1) {
  set.seed(seed)
  n <- K * per_item
  theta <- rnorm(K)
  i <- sample.int(K, n, TRUE)
  if (shape == "random") {
    j <- (i + sample.int(K - 1, n, TRUE) - 1) %% K + 1
  } else {
    theta <- sort(theta)
    j <- i + sample(c(-25:-1, 1:25), n, TRUE)
    j <- ifelse(j < 1 | j > K, i - (j - i), j)
    id <- sample.int(K)
    theta[id] <- theta; i <- id[i]; j <- id[j]
  }
  venue <- sample(c(-1L, 1L), n, TRUE)
  y <- (theta[i] - theta[j] + 0.3 * venue) / 2
  D <- exp(y) + exp(-y) + 0.3
  u <- runif(n) * D
  data.frame(item1 = i, item2 = j, home = venue, outcome = ifelse(u < exp(y), 1, ifelse(u < exp(y) + 0.3, 0.5, 0)))
}

rows <- list()
for (shape in shapes) {
  games <- league(shape)
  cat(sprintf("%s league: %g items, %d contests\n", shape, K, nrow(games)))
  native <- NULL
  t_native <- elapsed(native <- suppressMessages(bradley_terry(games, home = "home", ties = "davidson",
                                                               component = "largest", threads = threads)))
  rows[[length(rows) + 1]] <- data.frame(league = shape, engine = sprintf("native, %d threads", threads),
                                         user = t_native, program = NA, iterations = native$iterations,
                                         cg_steps = native$cg_steps, max_coef_diff = 0, global_diff = 0)
  print(rows[[length(rows)]], row.names = FALSE)
  for (r in ranks) {
    fit <- NULL
    program <- NA
    trace <- utils::capture.output(t_user <- elapsed(
      fit <- suppressMessages(bradley_terry(games, home = "home", ties = "davidson", component = "largest",
                                            engine = "mpi", ranks = r, trace = TRUE))))
    done <- grep("^done:", trace, value = TRUE)
    if (length(done)) program <- as.numeric(sub(".*, ([0-9.]+) s$", "\\1", done))
    rows[[length(rows) + 1]] <- data.frame(league = shape, engine = sprintf("mpi, %d ranks", r), user = t_user,
                                           program = program, iterations = fit$iterations,
                                           cg_steps = fit$cg_steps, max_coef_diff = max(abs(coef(fit) - coef(native))),
                                           global_diff = max(abs(fit$global - native$global)))
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
table <- do.call(rbind, rows)
cat("\n")
print(format(table, digits = 3), row.names = FALSE)
