# Set-up, build and run on a Debian machine. Everything the package needs comes
# from Debian's packages; the package is installed into .lib inside the checkout.
R_LIB    := $(CURDIR)/.lib
RSCRIPT  := R_LIBS=$(R_LIB) Rscript
# knitr, rmarkdown and pandoc build the vignette (R CMD build, make vignette);
# R CMD check --as-cran wants qpdf once a package has built documents in inst/doc
DEB_DEPS := r-base-dev r-cran-rcpparmadillo r-cran-matrix r-cran-testthat \
            r-cran-bradleyterry2 r-cran-psychotools r-cran-generics r-cran-qvcalc \
            r-cran-knitr r-cran-rmarkdown r-cran-survival pandoc qpdf
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps mpi-deps need install docs vignette demo test check sanitize valgrind fuzz bench core-test clean

deps:
	@$(MAKE) --no-print-directory need PACKAGES="$(DEB_DEPS)"

# need PACKAGES="...": installs those of the Debian packages that are missing.
need:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# PETSc (with 64-bit indices) and Open MPI for the distributed fit
# (quorvane-mpi): installed where they can be; without them the package builds
# as before and its MPI tests skip.
MPI_DEPS := petsc64-dev openmpi-bin

mpi-deps:
	@$(MAKE) --no-print-directory need PACKAGES="$(MPI_DEPS)" || \
	  echo "PETSc and Open MPI could not be installed: quorvane-mpi is not built and its tests skip"

install: deps mpi-deps
	@mkdir -p $(R_LIB)
	MAKE="make -j8" R CMD INSTALL --preclean --no-multiarch -l $(R_LIB) . >$(R_LIB)/install.log 2>&1 || { cat $(R_LIB)/install.log; exit 1; }
	@echo "Quorvane installed into $(R_LIB)"

# man/ and NAMESPACE from the roxygen comments, read from the installed package.
docs: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	rm -f src/*.o src/*.so

# The vignette as HTML in doc/, from the package installed in .lib; on two
# threads, as under R CMD check. An installation from the built tarball has it
# as vignette("quorvane", package = "Quorvane").
vignette: install
	$(RSCRIPT) -e 'options(Quorvane.threads = 2); rmarkdown::render("vignettes/quorvane.Rmd", output_dir = "doc", intermediates_dir = tempdir(), quiet = TRUE)'
	@echo "vignette written to $(CURDIR)/doc/quorvane.html"

demo: install
	$(RSCRIPT) inst/scripts/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

# checkbashisms (devscripts) checks configure and cleanup under --as-cran
check: deps
	@$(MAKE) --no-print-directory need PACKAGES=devscripts
	tools/check.sh

sanitize: deps
	tools/sanitize.sh

valgrind: install
	@$(MAKE) --no-print-directory need PACKAGES=valgrind
	R_LIB=$(R_LIB) tools/valgrind.sh

fuzz: install
	$(RSCRIPT) tools/fuzz.R 10000

# Idle OpenMP threads sleep rather than spin (the machine may be shared); set
# before R starts, since the OpenMP runtime reads it when it is loaded.
bench: install
	OMP_WAIT_POLICY=passive $(RSCRIPT) bench/run.R

# The fits' core without R: the units below built standalone over Debian's
# Armadillo headers, configured as RcppArmadillo configures them (LAPACK and
# BLAS linked directly, Armadillo's own sparse eigensolver, no ARPACK or
# SuperLU), and run by tests/core/run.cpp. exports.cpp and intake.cpp are the
# R-facing units and are left out. Built in .core-build with -Werror, so
# a warning fails the target.
CORE_DEPS   := g++ make libarmadillo-dev liblapack-dev libblas-dev
# every unit but the two that read and write R objects
CORE_UNITS  := $(filter-out exports intake,$(basename $(notdir $(wildcard src/*.cpp))))
CORE_BUILD  := $(CURDIR)/.core-build
CORE_CXX    ?= g++
CORE_FLAGS  := -std=gnu++14 -O2 -fopenmp -Wall -Wextra -Werror \
               -DQUORVANE_STANDALONE -DARMA_64BIT_WORD=1 -DARMA_DONT_USE_OPENMP \
               -DARMA_DONT_USE_WRAPPER -DARMA_DONT_USE_ARPACK -DARMA_DONT_USE_SUPERLU -I$(CURDIR)/src
CORE_LIBS   := -fopenmp -llapack -lblas
CORE_OBJS   := $(CORE_UNITS:%=$(CORE_BUILD)/%.o) $(CORE_BUILD)/run.o

core-test:
	@$(MAKE) --no-print-directory need PACKAGES="$(CORE_DEPS)"
	@$(MAKE) --no-print-directory -j$$(nproc) $(CORE_BUILD)/run
	$(CORE_BUILD)/run

$(CORE_BUILD)/run: $(CORE_OBJS)
	$(CORE_CXX) -o $@ $^ $(CORE_LIBS)

$(CORE_BUILD)/%.o: src/%.cpp
	@mkdir -p $(CORE_BUILD)
	$(CORE_CXX) $(CORE_FLAGS) -MMD -MP -c $< -o $@

$(CORE_BUILD)/run.o: tests/core/run.cpp
	@mkdir -p $(CORE_BUILD)
	$(CORE_CXX) $(CORE_FLAGS) -MMD -MP -c $< -o $@

-include $(wildcard $(CORE_BUILD)/*.d)

clean:
	rm -rf $(R_LIB) $(CURDIR)/.lib-san $(CORE_BUILD) $(CURDIR)/doc src/*.o src/*.so
	./cleanup
