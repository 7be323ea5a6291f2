# The distributed fit: write_comparisons()'s format, and quorvane-mpi under
# mpirun against the native fit. The runs need the program (built when the
# package is installed with PETSc) and mpirun; each run costs about half a
# second of MPI start-up.

skip_without_mpi <- function() {
  program <- Quorvane:::mpi_program()
  skip_if_not(nzchar(program) && file.exists(program),
              "quorvane-mpi is not installed: the package was built without PETSc (install petsc64-dev, openmpi-bin)")
  skip_if_not(nzchar(Sys.which("mpirun")), "mpirun is not on the PATH (install openmpi-bin)")
  skip_under_valgrind()
  # the sanitizer runtimes preloaded into R would load into mpirun and the
  # program too, neither of which is built with them
  skip_if(nzchar(Sys.getenv("QUORVANE_SANITIZED")), "mpirun under the sanitizer runtimes preloaded into R")
}

# A random league of K items, `degree` opponents each drawn uniformly, closed
# by a ring so that the graph is strongly connected; and a skill-matched one,
# each item meeting opponents within 25 ranks of its own strength, at ids that
# are a random permutation of the ranks (a graph of poor expansion, whose
# solves move to the multilevel preconditioner).
mpi_league <- function(K, skill = FALSE, degree = 10, seed = 1) {
  set.seed(seed)
  s <- sort(rnorm(K))
  if (skill) {
    i <- rep(seq_len(K), each = degree / 2)
    j <- i + sample.int(25, length(i), TRUE)
    id <- sample.int(K)
  } else {
    i <- sample.int(K, K * degree / 2, TRUE)
    j <- sample.int(K, K * degree / 2, TRUE)
    i <- c(i, seq_len(K)); j <- c(j, c(2:K, 1))
    id <- seq_len(K)
  }
  keep <- j <= K & i != j
  i <- i[keep]; j <- j[keep]
  n <- sample.int(4, length(i), TRUE)
  w <- rbinom(length(i), n, plogis(s[i] - s[j]))
  if (!skill) w[seq_len(K) + length(i) - K] <- pmax(w[seq_len(K) + length(i) - K], 1)  # the ring beats forward
  Matrix::drop0(Matrix::sparseMatrix(i = c(id[i], id[j]), j = c(id[j], id[i]), x = c(w, n - w), dims = c(K, K)))
}

# The bytes of a FNV-1a 64 hash in plain R, 16-bit limbs in doubles: the
# reference the package's routine is checked against.
fnv1a64_r <- function(bytes) {
  h <- c(0x2325, 0x8422, 0x9ce4, 0xcbf2)  # the offset basis cbf29ce484222325, low limb first
  for (b in as.integer(bytes)) {
    h[1] <- bitwXor(h[1], b)
    # h * (2^40 + 0x1b3) mod 2^64: h * 0x1b3, plus h shifted left 40 bits
    p <- h * 0x1b3
    p[3] <- p[3] + h[1] * 2^8
    p[4] <- p[4] + h[2] * 2^8
    carry <- 0
    for (k in 1:4) {
      v <- p[k] + carry
      h[k] <- v %% 65536
      carry <- v %/% 65536
    }
  }
  paste(sprintf("%04x", rev(as.integer(h))), collapse = "")
}

test_that("the checksum is FNV-1a 64: the published vectors and a plain-R hash agree", {
  # test vectors of the FNV reference (Fowler, Noll, Vo): "", "a", "foobar"
  expect_identical(.Call(Quorvane:::Quorvane_fnv1a64, raw(0)), "cbf29ce484222325")
  expect_identical(.Call(Quorvane:::Quorvane_fnv1a64, charToRaw("a")), "af63dc4c8601ec8c")
  expect_identical(.Call(Quorvane:::Quorvane_fnv1a64, charToRaw("foobar")), "85944171f73967e8")
  bytes <- as.raw(c(0:255, 255:0, 7, 7, 7))
  expect_identical(.Call(Quorvane:::Quorvane_fnv1a64, bytes), fnv1a64_r(bytes))
})

test_that("write_comparisons() writes W's off-diagonal records, split into parts, with their counts and hashes", {
  W <- Matrix::sparseMatrix(i = c(1, 2, 3, 1, 4, 2), j = c(2, 1, 1, 3, 2, 2), x = c(3, 1, 2.5, 1, 4, 9), dims = c(4, 4),
                            dimnames = list(c("a", "b", "c", "d"), c("a", "b", "c", "d")))
  dir <- file.path(tempfile(), "league")
  expect_warning(expect_identical(write_comparisons(W, dir, parts = 3), dir), "diagonal")
  meta <- readLines(file.path(dir, "meta.txt"))
  kv <- setNames(trimws(sub(".*=", "", meta)), trimws(sub("=.*", "", meta)))
  expect_identical(unname(kv[c("format", "K", "parts", "id_bytes")]), c("quorvane-comparisons 1", "4", "3", "4"))
  expect_identical(readLines(file.path(dir, "items.txt")), c("a", "b", "c", "d"))
  records <- do.call(rbind, lapply(0:2, function(p) {
    path <- file.path(dir, sprintf("part-%05d.bin", p))
    bytes <- readBin(path, "raw", file.size(path))
    expect_identical(kv[[sprintf("fnv1a64.%d", p)]], fnv1a64_r(bytes))
    n <- length(bytes) / 16
    expect_identical(kv[[sprintf("records.%d", p)]], as.character(n))
    m <- matrix(bytes, 16)
    data.frame(i = readBin(as.vector(m[1:4, ]), "integer", n, 4, endian = "little") + 1,
               j = readBin(as.vector(m[5:8, ]), "integer", n, 4, endian = "little") + 1,
               x = readBin(as.vector(m[9:16, ]), "double", n, 8, endian = "little"))
  }))
  # the diagonal's 9 left out; every other count once, rebuilt into W
  expect_identical(nrow(records), 5L)
  back <- Matrix::sparseMatrix(i = records$i, j = records$j, x = records$x, dims = c(4, 4))
  expect_equal(as.matrix(back), as.matrix(W) - diag(c(0, 9, 0, 0)), ignore_attr = TRUE)

  expect_error(write_comparisons(W, dir, parts = 0), "'parts'")
  expect_error(write_comparisons(W, dir, parts = 1.5), "'parts'")
})

test_that("engine = \"mpi\" is refused for what the program does not fit, and says how to get the program", {
  W <- mpi_league(30)
  expect_error(bradley_terry(W, engine = "mpi", method = "em"), "maximum likelihood by Newton's method")
  expect_error(bradley_terry(W, engine = "mpi", a = 2, b = 1), "drop 'method', 'a' and 'b'")
  expect_error(bradley_terry(W, engine = "mpi", ridge = 1), "no 'contest', 'ridge'")
  games <- data.frame(item1 = c("a", "b", "c"), item2 = c("b", "c", "a"), outcome = c(1, 0.5, 0), x = 1:3)
  expect_error(bradley_terry(games, contest = ~ x, engine = "mpi"), "no 'contest', 'ridge'")
  expect_error(bradley_terry(W, engine = "mpi", ranks = 0), "'ranks'")
  old <- Sys.getenv("QUORVANE_MPI_PROGRAM")
  on.exit(Sys.setenv(QUORVANE_MPI_PROGRAM = old))
  Sys.setenv(QUORVANE_MPI_PROGRAM = file.path(tempdir(), "no-such-program"))
  expect_error(bradley_terry(W, engine = "mpi"), "install PETSc and Open MPI .*reinstall Quorvane")
})

test_that("the distributed fit equals the native fit on 10^4 items at 1, 2 and 4 ranks", {
  skip_without_mpi()
  for (skill in c(FALSE, TRUE)) {
    W <- mpi_league(1e4, skill = skill)
    native <- bradley_terry(W)
    for (ranks in c(1, 2, 4)) {
      fit <- bradley_terry(W, engine = "mpi", ranks = ranks)
      info <- sprintf("skill %s, %d ranks", skill, ranks)
      expect_s3_class(fit, c("bt_pairs", "bradley_terry"), exact = TRUE)
      expect_true(fit$converged, info = info)
      expect_lt(max(abs(coef(fit) - coef(native))), 1e-8)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(native)), tolerance = 1e-12, info = info)
      expect_identical(fit$N, native$N)
      # under Jacobi (the random league) the program's Newton steps and CG
      # steps are the native fit's, one for one: the same Hessian products
      if (!skill) expect_identical(c(fit$iterations, fit$cg_steps), c(native$iterations, native$cg_steps), info = info)
    }
    # the likelihood equations at the estimate, in plain R: each item's wins
    # equal its expected wins, to the change test's 1e-8
    theta <- coef(fit)
    Nt <- as(fit$N, "TsparseMatrix")
    expected <- tapply(Nt@x * plogis(theta[Nt@i + 1] - theta[Nt@j + 1]), factor(Nt@i + 1, levels = 1:1e4), sum)
    expect_lt(max(abs(Matrix::rowSums(W) / expected - 1)), 1e-8)
  }
})

# Contests of a league as mpi_league() pairs its items, three a pair: each at
# a venue (the first item at home, the second, or neutral) and each a win, a
# loss or a tie under Davidson's model with home advantage alpha and tie
# parameter nu.
mpi_contest_league <- function(K, skill = FALSE, alpha = 1.5, nu = 0.6, seed = 2) {
  W <- as(mpi_league(K, skill = skill, degree = 6, seed = seed), "TsparseMatrix")
  upper <- W@i < W@j
  i <- rep(W@i[upper] + 1L, 3); j <- rep(W@j[upper] + 1L, 3)
  set.seed(seed)
  s <- rnorm(K)
  venue <- sample(c(1L, -1L, 0L), length(i), TRUE, prob = c(0.45, 0.45, 0.1))
  y <- (s[i] - s[j] + log(alpha) * venue) / 2
  D <- exp(y) + exp(-y) + nu
  u <- runif(length(i))
  outcome <- ifelse(u < exp(y) / D, 1, ifelse(u < (exp(y) + nu) / D, 0.5, 0))
  data.frame(item1 = i, item2 = j, outcome = outcome, venue = venue)
}

test_that("contests with a home advantage and Davidson's ties: the distributed fit equals the native one at 1, 2 and 4 ranks", {
  skip_without_mpi()
  for (skill in c(FALSE, TRUE)) {
    games <- mpi_contest_league(5000, skill = skill)
    games$w <- rep(c(0.5, 1, 2), length.out = nrow(games))
    for (model in list(list(home = "venue", ties = "davidson"), list(home = NULL, ties = "davidson"),
                       list(home = "venue", ties = "davidson", weights = "w"), list(home = "venue", ties = "half"))) {
      # both to a change of 1e-10: the two solvers' steps differ, and each
      # stops within its own 1e-8 of the maximum otherwise
      # (on the skill-matched league a few items at its ends never beat, or
      # never lost to, the rest: left out, before the program runs)
      native <- bradley_terry(games, home = model$home, ties = model$ties, weights = model$weights, epsilon = 1e-10,
                              component = "largest")
      for (ranks in c(1, 2, 4)) {
        # (maxit: a fit that should take ten steps and does not ends here)
        fit <- suppressWarnings(bradley_terry(games, home = model$home, ties = model$ties, weights = model$weights,
                                              engine = "mpi", ranks = ranks, epsilon = 1e-10, component = "largest",
                                              maxit = 50))
        info <- sprintf("skill %s, home %s, ties %s, weights %s, %d ranks", skill, !is.null(model$home), model$ties,
                        !is.null(model$weights), ranks)
        expect_s3_class(fit, c("bt_contests", "bradley_terry"), exact = TRUE)
        expect_true(fit$converged, info = info)
        expect_lt(max(abs(coef(fit) - coef(native))), 1e-8)
        expect_equal(fit$global, native$global, tolerance = 1e-8, info = info)
        expect_equal(fit$global_vcov, native$global_vcov, tolerance = 1e-6, info = info)
        expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(native)), tolerance = 1e-12, info = info)
        expect_identical(fit$N, native$N)
      }
    }
  }
  # the likelihood equations at the last fit (home and half ties, on the
  # skill-matched league), in plain R: each item's points (a tie half a win)
  # and the home sides' points equal their expectations
  games <- games[games$item1 %in% names(fit$pi) & games$item2 %in% names(fit$pi), ]
  theta <- log(fit$pi)[as.character(games$item1)] - log(fit$pi)[as.character(games$item2)]
  p <- plogis(theta + fit$global[["home"]] * games$venue)
  points <- tapply(games$outcome - p, factor(games$item1, levels = names(fit$pi)), sum, default = 0) -
    tapply(games$outcome - p, factor(games$item2, levels = names(fit$pi)), sum, default = 0)
  expect_lt(max(abs(points)), 1e-6)
  expect_lt(abs(sum(games$venue * (games$outcome - p))), 1e-6)
})

test_that("the contests' parts hold each contest's ids, counts and venue; wins parts refuse a home advantage", {
  skip_without_mpi()
  games <- data.frame(item1 = c("a", "b", "c", "a"), item2 = c("b", "c", "a", "c"), outcome = c(1, 0.5, 0, 1),
                      venue = c(1L, -1L, 0L, 1L))
  dir <- file.path(tempfile(), "contests")
  write_comparisons(games, dir, parts = 2, home = "venue")
  meta <- readLines(file.path(dir, "meta.txt"))
  expect_identical(meta[1], "format = quorvane-contests 1")
  bytes <- readBin(file.path(dir, "part-00001.bin"), "raw", 100)
  expect_length(bytes, 2 * 33)
  m <- matrix(bytes, 33)
  expect_identical(readBin(as.vector(m[1:8, ]), "integer", 4, 4, endian = "little"), c(2L, 0L, 0L, 2L))
  expect_identical(readBin(as.vector(m[9:32, ]), "double", 6, 8, endian = "little"), c(0, 1, 0, 1, 0, 0))
  expect_identical(readBin(m[33, ], "integer", 2, 1, signed = TRUE), c(0L, 1L))
  out <- file.path(dirname(dir), "out")
  wins <- write_comparisons(games, file.path(dirname(dir), "wins"))
  run <- Quorvane:::run_mpi_program(wins, out, 1, "--home")
  expect_error(Quorvane:::mpi_failure(run), "without venues or ties")
  # a venue byte of 2 is refused with the file named
  m[33, 1] <- as.raw(2)
  writeBin(as.vector(m), file.path(dir, "part-00001.bin"))
  meta[grep("^fnv1a64.1", meta)] <- sprintf("fnv1a64.1 = %s", fnv1a64_r(as.vector(m)))
  writeLines(meta, file.path(dir, "meta.txt"))
  run <- Quorvane:::run_mpi_program(dir, out, 2, "--home")
  expect_error(Quorvane:::mpi_failure(run), "part-00001.bin: record 0 has venue 2")
  expect_false(file.exists(file.path(out, "result.txt")))
})

test_that("the distributed fit is an ordinary fit: print, summary, vcov and predict as the native one's", {
  skip_without_mpi()
  W <- mpi_league(60, degree = 8, seed = 3)
  dimnames(W) <- list(sprintf("team%02d", 1:60), sprintf("team%02d", 1:60))
  native <- bradley_terry(W)
  fit <- bradley_terry(W, engine = "mpi", ranks = 2)
  expect_output(print(fit), "60 items")
  expect_equal(coef(summary(fit)), coef(summary(native)), tolerance = 1e-7)
  expect_equal(vcov(fit), vcov(native), tolerance = 1e-7)
  newdata <- data.frame(item1 = c("team01", "team07"), item2 = c("team60", "team02"))
  expect_equal(predict(fit, newdata, type = "prob"), predict(native, newdata, type = "prob"), tolerance = 1e-8)
  # two components, one never beating the other either way round: the program
  # refuses (item 0 reaches too few, or too few reach it), and R names the components
  for (cut in list(list(1:30, 31:60), list(31:60, 1:30))) {
    W2 <- W
    W2[cut[[1]], cut[[2]]] <- 0
    expect_error(bradley_terry(W2, engine = "mpi", ranks = 2), "2 strongly connected components")
  }
})

test_that("exchanges split into rounds, parts split every way, a pair's records in several parts and 8-byte ids give the same fit", {
  skip_without_mpi()
  # a random league: its solves stay with Jacobi, whose runs repeat to the bit
  # (GAMG's parallel products sum other ranks' terms in the order they arrive)
  W <- mpi_league(2000, seed = 6)
  dir <- tempfile()
  one <- file.path(dir, "one")
  write_comparisons(W, one, parts = 1)
  many <- file.path(dir, "many")
  write_comparisons(W, many, parts = 7)
  # W as two halves, each pair's counts in both part files
  half <- floor(W / 2)
  write_comparisons(half, file.path(dir, "h0"))
  write_comparisons(W - half, file.path(dir, "h1"))
  split <- file.path(dir, "split")
  dir.create(split)
  file.copy(file.path(dir, "h0", "part-00000.bin"), file.path(split, "part-00000.bin"))
  file.copy(file.path(dir, "h1", "part-00000.bin"), file.path(split, "part-00001.bin"))
  meta <- readLines(file.path(dir, "h1", "meta.txt"))
  writeLines(c(sub("^parts = 1", "parts = 2", readLines(file.path(dir, "h0", "meta.txt"))),
               sub("\\.0 =", ".1 =", grep("^(records|fnv1a64)", meta, value = TRUE))), file.path(split, "meta.txt"))
  # the same records with 8-byte ids: each id's 4 bytes and 4 zero bytes
  wide <- file.path(dir, "wide")
  dir.create(wide)
  m <- matrix(readBin(file.path(one, "part-00000.bin"), "raw", file.size(file.path(one, "part-00000.bin"))), 16)
  zero <- matrix(as.raw(0), 4, ncol(m))
  bytes <- as.vector(rbind(m[1:4, ], zero, m[5:8, ], zero, m[9:16, ]))
  writeBin(bytes, file.path(wide, "part-00000.bin"))
  meta <- readLines(file.path(one, "meta.txt"))
  meta <- sub("^id_bytes = 4", "id_bytes = 8", meta)
  meta <- sub("^fnv1a64.0 = .*", paste("fnv1a64.0 =", .Call(Quorvane:::Quorvane_fnv1a64, bytes)), meta)
  writeLines(meta, file.path(wide, "meta.txt"))
  theta <- function(out) readBin(file.path(out, "theta.bin"), "double", 2001, 8, endian = "little")
  run <- Quorvane:::run_mpi_program(wide, file.path(dir, "d"), 3)
  expect_identical(run$status, 0L)
  run <- Quorvane:::run_mpi_program(one, file.path(dir, "a"), 3)
  expect_identical(run$status, 0L)
  # 3 ranks on 7 parts, exchanging at most 5 records a pair of ranks a round
  run <- Quorvane:::run_mpi_program(many, file.path(dir, "b"), 3, env = "QUORVANE_MPI_CHUNK=5")
  expect_identical(run$status, 0L)
  run <- Quorvane:::run_mpi_program(split, file.path(dir, "c"), 3)
  expect_identical(run$status, 0L)
  expect_length(theta(file.path(dir, "a")), 2000)
  expect_identical(theta(file.path(dir, "a")), theta(file.path(dir, "b")))
  expect_equal(theta(file.path(dir, "c")), theta(file.path(dir, "a")), tolerance = 1e-12)
  expect_identical(theta(file.path(dir, "d")), theta(file.path(dir, "a")))
  # the program's log-likelihood is the native fit's
  result <- Quorvane:::read_result(file.path(dir, "a", "result.txt"))
  expect_equal(result$loglik, as.numeric(logLik(bradley_terry(W))), tolerance = 1e-12)
  # built on PETSc's 64-bit indices wherever this machine has them
  has_64 <- nzchar(Sys.which("pkg-config")) &&
    identical(suppressWarnings(system2("pkg-config", c("--exists", "PETSc64"))), 0L)
  expect_identical(result$index_bytes, if (has_64) 8 else 4)
})

test_that("on several ranks a skill-matched league is renumbered by strength and a random one is not, with the same fit", {
  skip_without_mpi()
  dir <- tempfile()
  theta <- function(out) readBin(file.path(out, "theta.bin"), "double", 1e4 + 1, 8, endian = "little")
  # the trace's count of the entries whose two items sit on different ranks
  crossing <- function(run) {
    line <- grep("renumbered by strength", run$output, value = TRUE)
    expect_length(line, 1)
    as.numeric(regmatches(line, gregexpr("[0-9]+", line))[[1]])
  }
  for (skill in c(TRUE, FALSE)) {
    W <- mpi_league(1e4, skill = skill)
    input <- file.path(dir, paste0("in", skill))
    write_comparisons(W, input, parts = 3)
    out <- file.path(dir, paste0("renumbered", skill))
    run <- Quorvane:::run_mpi_program(input, out, 4, "--trace")
    expect_identical(run$status, 0L)
    kept <- file.path(dir, paste0("kept", skill))
    expect_identical(Quorvane:::run_mpi_program(input, kept, 4, c("--renumber-after", "0"))$status, 0L)
    counts <- crossing(run)
    if (skill) {
      # ids unrelated to strength put most entries across ranks; strength order few
      expect_match(run$output, "^renumbered by strength", all = FALSE)
      expect_lt(counts[2], counts[1] / 2)
      # theta written back in the input's ids: the native fit's, item by item
      expect_lt(max(abs(theta(out) - log(bradley_terry(W)$pi))), 1e-8)
      expect_lt(max(abs(theta(out) - theta(kept))), 1e-8)
    } else {
      expect_match(run$output, "^not renumbered by strength", all = FALSE)
      expect_gte(counts[2], 0.75 * counts[1])
      expect_identical(theta(out), theta(kept))
    }
  }
  expect_match(paste(Quorvane:::run_mpi_program(input, out, 1, c("--renumber-after", "-1"))$output, collapse = "\n"),
               "--renumber-after must be at least 0")
})

test_that("damaged parts are refused with the file named, and no result is written", {
  skip_without_mpi()
  W <- mpi_league(200)
  source_dir <- tempfile()
  write_comparisons(W, source_dir, parts = 2)
  part <- function(dir) file.path(dir, "part-00001.bin")
  read_part <- function(dir) readBin(part(dir), "raw", file.size(part(dir)))
  cases <- list(
    list(name = "truncated", damage = function(d) writeBin(utils::head(read_part(d), -3), part(d)),
         message = "part-00001.bin: its size, [0-9]+ bytes, is not a multiple of the 16-byte record"),
    list(name = "a record short", damage = function(d) writeBin(utils::head(read_part(d), -16), part(d)),
         message = "part-00001.bin: holds [0-9]+ records, meta.txt says"),
    list(name = "a flipped byte", damage = function(d) { b <- read_part(d); b[20] <- xor(b[20], as.raw(1)); writeBin(b, part(d)) },
         message = "part-00001.bin: checksum [0-9a-f]{16} does not match"),
    list(name = "an id of K", damage = function(d) {
      b <- read_part(d); b[1:4] <- writeBin(200L, raw(), size = 4, endian = "little"); writeBin(b, part(d))
      meta <- readLines(file.path(d, "meta.txt"))
      meta <- sub("^fnv1a64.1 = .*", paste("fnv1a64.1 =", .Call(Quorvane:::Quorvane_fnv1a64, b)), meta)
      writeLines(meta, file.path(d, "meta.txt"))
    }, message = "part-00001.bin: record 0 has id 200, not below K = 200"),
    list(name = "a missing part", damage = function(d) file.remove(part(d)), message = "part-00001.bin: cannot open")
  )
  for (case in cases) {
    dir <- tempfile()
    dir.create(dir)
    file.copy(list.files(source_dir, full.names = TRUE), dir)
    case$damage(dir)
    out <- tempfile()
    run <- Quorvane:::run_mpi_program(dir, out, 2)
    expect_false(identical(run$status, 0L), info = case$name)
    expect_match(paste(run$output, collapse = "\n"), case$message, info = case$name)
    expect_false(file.exists(file.path(out, "result.txt")), info = case$name)
    expect_false(file.exists(file.path(out, "theta.bin")), info = case$name)
    expect_error(Quorvane:::mpi_failure(run), "part-00001.bin", info = case$name)
  }
})

test_that("a rank that dies leaves no result, names the rank, and --resume reaches the same fit", {
  skip_without_mpi()
  W <- mpi_league(1e4, skill = TRUE, seed = 7)
  dir <- tempfile()
  input <- file.path(dir, "in")
  write_comparisons(W, input, parts = 2)
  whole <- Quorvane:::run_mpi_program(input, file.path(dir, "whole"), 2, "--trace")
  expect_identical(whole$status, 0L)
  # renumbered by strength at the start of step 4 (step 3 settled the estimate)
  expect_identical(grep("^(iteration [0-9]+:|renumbered)", whole$output, value = TRUE)[4],
                   grep("^renumbered", whole$output, value = TRUE))
  reference <- Quorvane:::read_result(file.path(dir, "whole", "result.txt"))
  expect_gt(reference$iterations, 4)
  # a skill-matched graph: Jacobi fell short and GAMG took over, before the kill too
  expect_identical(reference$multilevel, 1)
  theta <- function(out) readBin(file.path(out, "theta.bin"), "double", 1e4 + 1, 8, endian = "little")
  # rank 1 killed once the checkpoint of Newton step 2 is written, and of step
  # 4 (after the renumbering, which the checkpoint does not show)
  for (step in c(2, 4)) {
    out <- file.path(dir, paste0("out", step))
    died <- Quorvane:::run_mpi_program(input, out, 2, env = paste0("QUORVANE_MPI_TEST_ABORT=1:", step))
    expect_false(identical(died$status, 0L))
    expect_false(file.exists(file.path(out, "result.txt")))
    expect_false(file.exists(file.path(out, "theta.bin")))
    expect_error(Quorvane:::mpi_failure(died), "process rank 1 died.*not complete")
    checkpoint <- readBin(file.path(out, "checkpoint.bin"), "double", 7 + 1e4, 8, endian = "little")
    expect_identical(checkpoint[1:2], c(step, 1e4))
    # theta in the input's ids: near the fit's, item by item
    at_step <- checkpoint[-(1:7)]
    expect_gt(cor(at_step, theta(file.path(dir, "whole"))), if (step == 2) 0.4 else 0.9999)

    resumed <- Quorvane:::run_mpi_program(input, out, 2, "--resume")
    expect_identical(resumed$status, 0L)
    result <- Quorvane:::read_result(file.path(out, "result.txt"))
    expect_identical(result$converged, 1, info = step)
    expect_identical(result$iterations, reference$iterations, info = step)
    # the solves' rounding differs between the runs (GAMG's parallel
    # products sum in the order other ranks' terms arrive): as close as the
    # fit is to the native one
    expect_lt(max(abs(theta(out) - theta(file.path(dir, "whole")))), 1e-8)
    expect_equal(result$loglik, reference$loglik, tolerance = 1e-12)
  }
})

test_that("ranks that read different meta.txt files are refused before the fit", {
  skip_without_mpi()
  dir <- tempfile()
  write_comparisons(mpi_league(50), file.path(dir, "a"))
  write_comparisons(mpi_league(60), file.path(dir, "b"))
  program <- Quorvane:::mpi_program()
  root <- if (identical(Sys.info()[["effective_user"]], "root")) "--allow-run-as-root"
  # one rank on each input, through mpirun's colon-separated programs
  output <- suppressWarnings(system2(Sys.which("mpirun"),
    c(root, "--oversubscribe", "--bind-to", "none", "-np", "1", program, "--input", file.path(dir, "a"), "--output",
      file.path(dir, "out"), ":", "-np", "1", program, "--input", file.path(dir, "b"), "--output", file.path(dir, "out")),
    stdout = TRUE, stderr = TRUE, stdin = "/dev/null", env = paste0("TMPDIR=", tempdir())))
  expect_false(is.null(attr(output, "status")))
  expect_match(paste(output, collapse = "\n"), "meta.txt differs between ranks \\(K from 50 to 60\\)")
  expect_false(file.exists(file.path(dir, "out", "result.txt")))
})
