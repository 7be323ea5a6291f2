# Builds a benchmark's self-contained C++ file (R's C API, OpenMP) with R CMD
# SHLIB in a scratch folder, and returns its .Call entry.
native_bench <- function(file, entry) {
  dir <- tempfile("bench")
  dir.create(dir)
  file.copy(file.path("bench", file), dir)
  writeLines(c("PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)"),
             file.path(dir, "Makevars"))
  so <- file.path(dir, paste0("bench", .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, file), stdout = FALSE)
  if (status != 0) stop("building ", file, " failed")
  dll <- dyn.load(so)
  symbol <- getNativeSymbolInfo(entry, dll)
  function(...) .Call(symbol, ...)
}
