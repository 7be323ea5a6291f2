#!/usr/bin/env bash
# R CMD build (which builds the vignette), then R CMD check --as-cran on the
# tarball (which runs the vignette's code and builds it again). Fails on any ERROR or
# WARNING, and on any NOTE not listed in ALLOWED_NOTES (each one explained in
# .ci/run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${CHECK_DIR:-$(mktemp -d)}
mkdir -p "$out"
cd "$out"
# R CMD build installs the package to build the vignette, and R CMD check
# installs it again: compile with six jobs unless MAKE says otherwise
export MAKE="${MAKE:-make -j6}"
# the vignette sets two threads for its fits, as many as R CMD check allows
start=$SECONDS
R CMD build --no-manual "$root" >build.log 2>&1 || { cat build.log; exit 1; }
echo "R CMD build (with the vignette): $((SECONDS - start)) s"
tarball=$(ls -t Quorvane_*.tar.gz | head -n 1)

# Offline machine: no CRAN to ask about the package's name or its dependencies'
# versions.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_=false
R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1 || true
log=Quorvane.Rcheck/00check.log
[ -f "$log" ] || { cat check.log; exit 1; }

ALLOWED_NOTES='checking installed package size\|checking for future file timestamps'
status=$(grep '^Status:' "$log" || echo "Status: no status")
echo "R CMD check: $status"
bad=0
grep -q 'ERROR\|WARNING' <<<"$status" && bad=1
while read -r note; do
  [ -z "$note" ] && continue
  if ! grep -q "$ALLOWED_NOTES" <<<"$note"; then echo "unexpected: $note"; bad=1; fi
done < <(grep -E '^\* checking .* \.\.\. (\[.*\] )?NOTE' "$log" || true)
if [ "$bad" != 0 ]; then cat "$log"; exit 1; fi
grep -A4 'NOTE' "$log" || true
