# The distributed fit: comparisons written in parts (write_comparisons()) and
# the program quorvane-mpi, built with the package when PETSc and MPI are
# present, started under mpirun; bradley_terry(engine = "mpi") goes through both.

#' Write comparisons in parts for the distributed fit
#'
#' Writes a wins matrix, or anything \code{\link{bradley_terry}} accepts, as a
#' directory of comparison parts that the program \code{quorvane-mpi} reads:
#' each MPI rank reads its own parts. \code{bradley_terry(x, engine = "mpi")}
#' writes them itself; this is for data fitted by the program directly, or
#' written once and fitted many times.
#'
#' The directory holds:
#' \describe{
#'   \item{\code{meta.txt}}{\code{key = value} lines: \code{format =
#'     quorvane-comparisons 1}, \code{K} (the number of items), \code{parts},
#'     \code{id_bytes} (4 or 8), and for each part \code{p} (0, 1, ...)
#'     \code{records.p}, its number of records, and \code{fnv1a64.p}, the 64-bit
#'     FNV-1a hash of the part file's bytes as 16 hexadecimal digits.}
#'   \item{\code{part-00000.bin}, \code{part-00001.bin}, ...}{records of a
#'     winner id, a loser id (0-based, little-endian integers of
#'     \code{id_bytes} bytes) and a count (a little-endian float64); records may
#'     come in any order and be split among the parts in any way, and records
#'     of the same pair are summed. This function writes 4-byte ids.}
#'   \item{\code{items.txt}}{the item labels, one a line, in id order.}
#' }
#' Contests (\code{contests = TRUE}, or \code{home} given) are written as
#' \code{format = quorvane-contests 1}: records of the first and the second
#' item's ids, the first item's wins, the second's wins and the ties (three
#' little-endian float64) and the venue, a signed byte (1: the first item at
#' home, -1: the second, 0: neutral), one record a contest (a tie is a tie,
#' not half a win each), summed by pair and venue.
#' The program, run as \code{mpirun -np N quorvane-mpi --input DIR --output
#' OUT [--resume] [--home] [--ties half|davidson] [--maxit M] [--epsilon E]
#' [--renumber-after S] [--trace]}, fits maximum likelihood by the same Newton
#' iteration and change test as \code{bradley_terry()}: of wins, the plain
#' model; of contests, with a home advantage (\code{--home}) and with ties
#' as half a win to each side (\code{--ties half}, the default) or by
#' Davidson's model (\code{--ties davidson}), as \code{bradley_terry(home =,
#' ties =)} fits them. Their global parameters (log alpha, log nu) come
#' from the Schur complement of the strengths' block: each Newton step
#' solves that block once for the gradient and once for each global
#' parameter. On more than one rank, once the estimate has
#' settled (the change criterion at 0.1, and not before step \code{S}, 2 by
#' default; 0 never), it renumbers the items in the order of their strengths
#' where that cuts the comparisons between items on different ranks by a
#' quarter or more: on leagues whose items meet opponents of like strength
#' each rank then exchanges far fewer strengths a step. Output and
#' checkpoints keep the input's ids. It refuses a part file whose size is not a whole
#' number of records, whose record count or hash differs from \code{meta.txt},
#' or that holds an id of \code{K} or more, naming the file, and a comparison
#' graph that is not strongly connected. It writes to \code{OUT}:
#' \code{theta.bin} (the \code{K} log-strengths, float64 little-endian, shifted
#' so that the strengths have mean 1), \code{result.txt} (\code{key = value}:
#' \code{iterations}, \code{converged}, \code{loglik}, \code{criterion},
#' \code{cg_steps}, \code{seconds}, ...; of contests \code{home} (log
#' alpha), \code{tie} (log nu: \code{-inf} when there are no ties, \code{inf}
#' when all are), \code{globals}, the number estimated, their covariance
#' row by row as \code{vcov.0}, \code{vcov.1}, ..., and \code{boundary}
#' where log nu left the interior), and after every Newton step
#' \code{checkpoint.bin}, which \code{--resume} continues from. Results are
#' written under temporary names and renamed at the end, \code{result.txt}
#' last: a run that died leaves no \code{result.txt}.
#'
#' @param x a wins matrix or a data frame of contests (see \code{\link{wins_matrix}}).
#' @param dir the directory to write, created if needed; files of these names in it are replaced.
#' @param parts the number of part files, at least 1 (one a rank reads evenly).
#' @param home of a data frame of contests, the column of each contest's
#'   venue, as \code{bradley_terry()}'s \code{home} reads it; it writes the contests.
#' @param contests \code{TRUE} to write a data frame's contests with their
#'   venues and ties (the program's home advantage and Davidson's ties need
#'   them), \code{FALSE} to write its wins.
#' @param ... arguments of \code{\link{wins_matrix}} for a data frame of contests.
#' @return \code{dir}, invisibly.
#' @seealso \code{\link{bradley_terry}} with \code{engine = "mpi"}.
#' @examples
#' W <- matrix(c(0, 3, 1,
#'               2, 0, 4,
#'               1, 2, 0), 3, byrow = TRUE, dimnames = list(c("a", "b", "c"), c("a", "b", "c")))
#' dir <- write_comparisons(W, file.path(tempdir(), "league"), parts = 2)
#' list.files(dir)
#' readLines(file.path(dir, "meta.txt"))
#' games <- data.frame(item1 = c("a", "b", "c", "a"), item2 = c("b", "c", "a", "c"),
#'                     outcome = c(1, 0.5, 0, 1), venue = c(1, -1, 0, 1))
#' contests <- write_comparisons(games, file.path(tempdir(), "contests"), home = "venue")
#' readLines(file.path(contests, "meta.txt"))[1]
#' @export
write_comparisons <- function(x, dir, parts = 1, home = NULL, contests = !is.null(home), ...) {
  if (!is.character(dir) || length(dir) != 1 || is.na(dir) || !nzchar(dir))
    stop("'dir' must be the path of one directory", call. = FALSE)
  check_number(parts, "parts", lower = 1)
  if (parts != round(parts) || parts > 99999) stop("'parts' must be a whole number from 1 to 99999", call. = FALSE)
  if (!is.logical(contests) || length(contests) != 1 || is.na(contests))
    stop("'contests' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(home) && !contests) stop("'home' is written with the contests: drop 'contests = FALSE'", call. = FALSE)
  check_dots(x, ...)
  if (contests) {
    read <- read_contests(x, home, contest_columns(...))
    return(write_parts(dir, parts, read$items, read$i - 1L, read$j - 1L,
                       list(read$wins1, read$wins2, read$ties), read$venue))
  }
  W <- wins_matrix(x, ...)
  labels <- rownames(W)
  if (is.null(labels)) labels <- as.character(seq_len(nrow(W)))
  Wt <- as(W, "TsparseMatrix")
  keep <- Wt@i != Wt@j & Wt@x != 0
  write_parts(dir, parts, labels, Wt@i[keep], Wt@j[keep], list(as.double(Wt@x[keep])))
}

# The parts of records of two 0-based ids (4 bytes each), the float64 columns
# of `counts` and, of contests, the venue as a signed byte.
write_parts <- function(dir, parts, labels, first, second, counts, venue = NULL) {
  K <- length(labels)
  if (any(grepl("[\r\n]", labels))) stop("item labels must not hold line breaks: items.txt keeps one a line", call. = FALSE)
  for (count in counts)
    if (any(!is.finite(count) | count < 0)) stop("'x' must hold finite counts of at least 0", call. = FALSE)
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  if (!dir.exists(dir)) stop(sprintf("'dir': cannot create %s", dir), call. = FALSE)
  n <- length(first)
  bounds <- floor(n * (0:parts) / parts)
  meta <- c(sprintf("format = quorvane-%s 1", if (is.null(venue)) "comparisons" else "contests"), sprintf("K = %d", K),
            sprintf("parts = %d", parts), "id_bytes = 4")
  for (p in seq_len(parts) - 1L) {
    at <- seq_len(bounds[p + 2] - bounds[p + 1]) + bounds[p + 1]
    columns <- c(list(matrix(writeBin(as.integer(first[at]), raw(), size = 4, endian = "little"), 4),
                      matrix(writeBin(as.integer(second[at]), raw(), size = 4, endian = "little"), 4)),
                 lapply(counts, function(count) matrix(writeBin(as.double(count[at]), raw(), size = 8, endian = "little"), 8)),
                 if (!is.null(venue)) list(matrix(writeBin(as.integer(venue[at]), raw(), size = 1), 1)))
    bytes <- as.vector(do.call(rbind, columns))
    writeBin(bytes, file.path(dir, sprintf("part-%05d.bin", p)))
    meta <- c(meta, sprintf("records.%d = %d", p, length(at)),
              sprintf("fnv1a64.%d = %s", p, .Call(Quorvane_fnv1a64, bytes)))
  }
  writeLines(labels, file.path(dir, "items.txt"))
  writeLines(meta, file.path(dir, "meta.txt"))
  invisible(dir)
}

# The installed program, or "" when the package was built without PETSc; the
# environment variable QUORVANE_MPI_PROGRAM names another.
mpi_program <- function() {
  given <- Sys.getenv("QUORVANE_MPI_PROGRAM")
  if (nzchar(given)) return(given)
  system.file("bin", "quorvane-mpi", package = "Quorvane")
}

mpi_unavailable <- function(what)
  stop(sprintf(paste0("'engine = \"mpi\"' needs %s, which this installation lacks: install PETSc and Open MPI ",
                      "(on Debian: apt-get install petsc64-dev openmpi-bin) and reinstall Quorvane, whose configure ",
                      "then builds the program quorvane-mpi"), what), call. = FALSE)

# Runs the program on `ranks` ranks: list(status, output), the lines that
# mpirun and the ranks printed. `env`: extra environment variables (NAME=value).
run_mpi_program <- function(input, output, ranks, args = character(0), env = character(0)) {
  program <- mpi_program()
  if (!nzchar(program) || !file.exists(program)) mpi_unavailable("the program quorvane-mpi")
  mpirun <- Sys.which("mpirun")
  if (!nzchar(mpirun)) mpi_unavailable("mpirun")
  root <- identical(Sys.info()[["effective_user"]], "root")
  log <- tempfile("quorvane-mpi-", fileext = ".log")
  # Open MPI's session files in a directory of R's own, removed with it
  session <- tempfile("quorvane-mpi-session-")
  dir.create(session)
  on.exit(unlink(c(log, session), recursive = TRUE))
  env <- c(paste0("TMPDIR=", shQuote(session)), env)
  # stdin from /dev/null: mpirun would otherwise pass R's own input (a script
  # read from standard input) on to rank 0
  status <- system2(mpirun, c("-np", as.integer(ranks), if (root) "--allow-run-as-root", "--oversubscribe",
                              "--bind-to", "none", "--mca", "mpi_yield_when_idle", "1", shQuote(program),
                              "--input", shQuote(input), "--output", shQuote(output), args),
                    stdout = log, stderr = log, stdin = "/dev/null", env = env)
  list(status = status, output = if (file.exists(log)) readLines(log, warn = FALSE) else character(0))
}

# key = value lines of result.txt, numbers where they read as numbers.
read_result <- function(path) {
  lines <- readLines(path, warn = FALSE)
  key <- trimws(sub("=.*", "", lines))
  value <- trimws(sub("^[^=]*=", "", lines))
  stats::setNames(lapply(value, function(v) { x <- suppressWarnings(as.numeric(v)); if (is.na(x)) v else x }), key)
}

# An error for a run that left no result, with the ranks' own messages and
# the rank mpirun says failed.
mpi_failure <- function(run) {
  messages <- grep("^quorvane-mpi:", run$output, value = TRUE)
  failed <- regmatches(run$output, regexpr("process rank [0-9]+", run$output))
  noticed <- grep("mpirun (noticed|detected)", run$output, value = TRUE)
  text <- if (length(messages)) paste(unique(sub("^quorvane-mpi: (rank [0-9]+: )?", "", messages)), collapse = "; ")
          else if (length(noticed)) paste(noticed, collapse = "; ")
          else paste(utils::tail(run$output, 5), collapse = "\n")
  stop(sprintf("the distributed fit failed%s (mpirun exit status %s), and its output is not complete: %s",
               if (length(failed)) sprintf(": %s died", failed[1]) else "", format(run$status), text), call. = FALSE)
}

# The maximum-likelihood fit of W by quorvane-mpi on `ranks` ranks, as the
# native routine reports it.
mpi_fit <- function(W, maxit, epsilon, ranks, trace) {
  dir <- tempfile("quorvane-mpi-")
  on.exit(unlink(dir, recursive = TRUE))
  input <- file.path(dir, "input"); output <- file.path(dir, "output")
  write_comparisons(W, input, parts = ranks)
  run <- run_mpi_program(input, output, ranks,
                         c("--maxit", as.integer(maxit), "--epsilon", format(epsilon, digits = 17), if (trace) "--trace"))
  if (trace) writeLines(grep("^(iteration|done)", run$output, value = TRUE))
  if (!file.exists(file.path(output, "result.txt"))) mpi_failure(run)
  result <- read_result(file.path(output, "result.txt"))
  theta <- readBin(file.path(output, "theta.bin"), "double", n = nrow(W) + 1, size = 8, endian = "little")
  if (length(theta) != nrow(W)) stop("the distributed fit's theta.bin does not hold one value an item", call. = FALSE)
  N <- W + Matrix::t(W)
  Matrix::diag(N) <- 0
  list(theta = theta, converged = result$converged == 1, iters = as.integer(result$iterations),
       cg_steps = result$cg_steps, objective = result$loglik, N = Matrix::drop0(N), seconds = result$seconds)
}

# The fit of contests (fit_contests()'s `native`: their items, wins and ties)
# by quorvane-mpi, with a home advantage when `venue` (each contest's, 1, -1
# or 0) is given, as the native routine reports it.
mpi_contests <- function(native, venue, K, maxit, epsilon, ranks, trace) {
  dir <- tempfile("quorvane-mpi-")
  on.exit(unlink(dir, recursive = TRUE))
  input <- file.path(dir, "input"); output <- file.path(dir, "output")
  contests <- native$contests
  home <- !is.null(venue)
  if (!home) venue <- integer(length(contests$i))
  write_parts(input, ranks, as.character(seq_len(K)), contests$i - 1L, contests$j - 1L,
              list(contests$wins1, contests$wins2, contests$ties), venue)
  run <- run_mpi_program(input, output, ranks,
                         c(if (home) "--home", "--ties", if (native$davidson) "davidson" else "half",
                           "--maxit", as.integer(maxit), "--epsilon", format(epsilon, digits = 17), if (trace) "--trace"))
  if (trace) writeLines(grep("^(iteration|done)", run$output, value = TRUE))
  if (!file.exists(file.path(output, "result.txt"))) mpi_failure(run)
  result <- read_result(file.path(output, "result.txt"))
  theta <- readBin(file.path(output, "theta.bin"), "double", n = K + 1, size = 8, endian = "little")
  if (length(theta) != K) stop("the distributed fit's theta.bin does not hold one value an item", call. = FALSE)
  p <- result$globals
  V <- matrix(unlist(result[sprintf("vcov.%d", seq_len(p * p) - 1L)]), p, p, byrow = TRUE)
  total <- contests$wins1 + contests$wins2 + contests$ties
  N <- Matrix::sparseMatrix(i = c(contests$i, contests$j), j = c(contests$j, contests$i), x = c(total, total),
                            dims = c(K, K))
  log_tie <- if (native$davidson) result$tie else -Inf
  list(theta = theta, beta = if (home) result$home else numeric(0), log_tie = log_tie,
       boundary = if (is.null(result$boundary)) "" else result$boundary, global_covariance = V,
       iters = as.integer(result$iterations), converged = result$converged == 1, cg_steps = result$cg_steps,
       N = Matrix::drop0(N), solution = c(theta, if (home) result$home, if (is.finite(log_tie)) log_tie))
}
