#!/usr/bin/env bash
# The demonstration: a FAT16 sample image with live and deleted files (a committed test fixture) is listed,
# recovered whole into demo-out/, and the recovered files are checked against the image's manifest.
#   scripts/demo.sh BUILD_FOLDER      (make demo passes its build folder)
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cli="$build/src/cli/quorvan-cli"
name=fat16-volume
manifest="$root/tests/fixtures/manifest.json"
image="$build/demo/$name.img"
out=demo-out

# FAT keeps local times; the sample was written in UTC, so it is read in UTC too.
export TZ=UTC

mkdir -p "$build/demo"
xz -dc "$root/tests/fixtures/images/$name.img.xz" >"$image"

echo "== The deleted entries of $name (quorvan-cli ls -r --deleted)"
echo "   (folders that are live are listed because deleted entries lie below them)"
"$cli" -q ls -r --deleted "$image"
echo

echo "== Recovering everything into $out/ (quorvan-cli recover --all --to $out)"
rm -rf "$out"
status=0
"$cli" recover --all --condense --to "$out" "$image" || status=$?
# 1: some deleted files could not be read whole (their clusters were taken by other files since).
if [[ $status -ne 0 && $status -ne 1 ]]; then
  echo "demo: quorvan-cli recover ended with status $status" >&2
  exit "$status"
fi
echo

echo "== Checking $out/ against the manifest"
python3 "$root/scripts/demo_check.py" "$manifest" "$name" "$out"
