#!/usr/bin/env bash
# Compiler launcher of the CUDA build with KORVEX_KERNEL_RESOURCES: runs the compile command given as
# arguments, keeps its diagnostics (with -Xptxas=-v, ptxas's per-kernel resource report) in <object>.ptxas
# next to the object file, and passes on everything but that report.
set -uo pipefail
object=""
previous=""
for argument in "$@"; do
  [[ "$previous" == "-o" ]] && object="$argument"
  previous="$argument"
done
[[ -n "$object" ]] || exec "$@"
report="$object.ptxas"
"$@" 2>"$report"
status=$?
grep -v -E '^ptxas info|^ +[0-9]+ bytes stack frame' "$report" >&2 || true
exit "$status"
