# Reads a memcheck log; prints the records that fail the run and exits 1 if any.
  { sub(/^==[0-9]+== ?/, "") }
/^$/ { judge(); next }
/^ +(at|by) / { record = record "\n" $0; if ($0 ~ /Quorvane/) ours = 1; next }
{ if (record == "") { header = $0; record = $0 } else record = record "\n" $0 }
function judge() {
  if (header ~ /Invalid (read|write|free)|uninitialised|Mismatched free|overlap|Syscall param/ ||
      (header ~ /definitely lost/ && ours)) { print record "\n"; bad++ }
  record = ""; header = ""; ours = 0
}
END { judge(); exit bad > 0 }
