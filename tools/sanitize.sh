#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# .lib-san and runs the whole test suite against it, the sanitizer runtimes
# preloaded into R (R itself is not instrumented). The first report aborts the
# R process that met it, so any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$PWD/.lib-san
mkdir -p "$lib"
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
makevars=$(mktemp)
trap 'rm -f "$makevars"' EXIT
cat >"$makevars" <<MK
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = -fsanitize=address,undefined
MK
# the loading test would run R without the runtime preloaded
R_MAKEVARS_USER=$makevars R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
grep -q -- '-fsanitize=address' "$lib/install.log" || { echo "sanitizer flags were not used"; exit 1; }

# R keeps much of its memory until exit and is not built for leak checking:
# leaks are valgrind's job (make valgrind). Everything else is fatal here.
export QUORVANE_SANITIZED=1
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:print_summary=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
log=$lib/tests.log
LD_PRELOAD="$preload" R_LIBS="$lib" Rscript tools/run-tests.R 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -Eq 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log"; then
  echo "sanitizer report found"; exit 1
fi
exit "$status"
