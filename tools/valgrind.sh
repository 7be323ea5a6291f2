#!/usr/bin/env bash
# The test suite in an R process under valgrind's memcheck. Fails on any
# invalid read, write or free, any use of uninitialised memory, and any block
# definitely lost from a stack that passes through the package's library.
# Leaks of the system's own libraries (fontconfig and pango, met by the plot
# tests) are reported by valgrind but are not the package's.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${R_LIB:-$PWD/.lib}
log=${VALGRIND_LOG:-$lib/valgrind.log}
# the interrupt tests start R children of their own, outside valgrind; the few
# tests of leagues of 10^4 items and more, whose passes the smaller tests also
# make, skip here (under memcheck they would take most of the run), and run in
# make test and make sanitize
export QUORVANE_VALGRIND=1
set +e
R_LIBS="$lib" R -d "valgrind --leak-check=full --num-callers=40 --log-file=$log" \
  --vanilla --slave -f tools/run-tests.R
status=$?
set -e
awk -f tools/valgrind-judge.awk "$log" || { echo "valgrind: errors above (full log: $log)"; exit 1; }
grep -E 'ERROR SUMMARY|definitely lost:' "$log" | sed 's/^==[0-9]*== /valgrind: /'
exit "$status"
