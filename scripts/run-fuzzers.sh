#!/usr/bin/env bash
# Runs every libFuzzer target in DIR for a fixed number of runs, seeded from fuzz/corpus/<target>/.
set -euo pipefail
dir=$1; runs=${2:-20000}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for bin in "$dir"/*_fuzz; do
  name=$(basename "$bin")
  work=$(mktemp -d)
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds+=("$root/fuzz/corpus/$name")
  if "$bin" -runs="$runs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
       "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name ok ($runs runs)"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work/log"; status=1
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* 2>/dev/null || true
  fi
  rm -rf "$work"
done
exit $status
