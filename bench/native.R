# Builds a benchmark's C++ file together with the package's sources (flags as the
# package builds them) in a scratch folder, and returns its .Call entry.
native_bench <- function(file, entry) {
  loadNamespace("Rcpp")
  dir <- tempfile("bench")
  dir.create(dir)
  file.copy(c(file.path("bench", file), list.files("src", "\\.(cpp|h)$", full.names = TRUE)), dir)
  file.remove(file.path(dir, "exports.cpp"))
  writeLines(c(readLines("src/Makevars"),
               sprintf("PKG_CPPFLAGS += -I%s -I%s",
                       system.file("include", package = "Rcpp"), system.file("include", package = "RcppArmadillo"))),
             file.path(dir, "Makevars"))
  so <- file.path(dir, paste0("bench", .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, list.files(dir, "\\.cpp$")),
                    stdout = FALSE)
  if (status != 0) stop("building ", file, " failed")
  dll <- dyn.load(so)
  symbol <- getNativeSymbolInfo(entry, dll)
  function(...) .Call(symbol, ...)
}
