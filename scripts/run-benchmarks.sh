#!/usr/bin/env bash
# Runs the benchmarks and prints each figure beside the peer tool's on the same data, in the same run.
#   scripts/run-benchmarks.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUORVAN_BENCH_DIR:-$root/$build/bench-data}
mkdir -p "$work"

# --- Sequential reads of a page-cached 1 GiB image: the drive reader beside dd bs=1M ---
image=$work/seq-1g.img
if [[ ! -f $image || $(stat -c %s "$image") -ne 1073741824 ]]; then
  head -c 1073741824 /dev/urandom >"$image"
fi
cat "$image" >/dev/null  # into the page cache
dd_rates=()
for _ in 1 2 3; do
  # dd's last line: "... bytes (...) copied, S s, R GB/s"; recompute the rate from bytes and seconds.
  line=$(dd if="$image" of=/dev/null bs=1M 2>&1 | tail -n 1)
  secs=$(sed -E 's/.* copied, ([0-9.]+) s.*/\1/' <<<"$line")
  dd_rates+=("$(awk -v s="$secs" 'BEGIN { printf "%.0f", 1073741824 / s / 1048576 }')")
done
dd_best=$(printf '%s\n' "${dd_rates[@]}" | sort -n | tail -n 1)
q_json=$(QUORVAN_BENCH_IMAGE=$image "$root/$build/bench/reader_bench" --benchmark_format=json \
           --benchmark_repetitions=3 2>/dev/null)
q_best=$(python3 -c 'import json,sys
d=json.load(sys.stdin)
print(int(max(b["bytes_per_second"] for b in d["benchmarks"] if b.get("run_type")=="iteration")/1048576))' <<<"$q_json")
pct=$(awk -v q="$q_best" -v d="$dd_best" 'BEGIN { printf "%.1f", 100 * q / d }')
echo "sequential read, 1 GiB page-cached image, 1 MiB requests:"
echo "  quorvan reader: ${q_best} MiB/s"
echo "  dd bs=1M:       ${dd_best} MiB/s"
echo "  reader / dd:    ${pct} %"

# --- Enumerating a FAT32 volume of 50,000+ entries: quorvan (live and deleted) beside fls and mdir ---
# Whole commands with their output thrown away; the best of three runs each.
best_of_three() {
  local best="" t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
big=$work/fat32-big.img
[[ -f $big ]] || bash "$root/tests/fixtures/make-images.sh" --big "$work" >/dev/null
q_fat=$(best_of_three "$root/$build/bench/fat_enum_bench" "$big")
fls_fat=$(best_of_three fls -r -p "$big")
mdir_fat=$(best_of_three mdir -/ -a -i "$big" ::)
echo "enumerating $(basename "$big") (seconds, best of three):"
echo "  quorvan, live and deleted:  $q_fat"
echo "  fls -r -p:                  $fls_fat"
echo "  mdir -/ -a (live only):     $mdir_fat"
echo "  quorvan / fls:              $(awk -v q="$q_fat" -v f="$fls_fat" 'BEGIN { printf "%.2f", q / f }')"

# --- Recovering a 1 GiB file from a FAT32 image: quorvan beside cp of the same bytes and icat ---
big_src=$work/recover-1g.bin
big_img=$work/recover-1g.img
if [[ ! -f $big_img ]]; then
  head -c 1073741824 /dev/urandom >"$big_src"
  rm -f "$big_img"
  mkfs.fat -C -F 32 -s 8 -n QVBENCH "$big_img" 1150000 >/dev/null  # 1.1 GiB, 4 KiB clusters
  MTOOLS_SKIP_CHECK=1 mcopy -i "$big_img" "$big_src" ::/big.bin
fi
[[ -f $big_src ]] || MTOOLS_SKIP_CHECK=1 mcopy -i "$big_img" ::/big.bin "$big_src"
cat "$big_img" "$big_src" >/dev/null  # both into the page cache
out=$work/recover-out
inode=$(fls -p "$big_img" | awk -F'[ :\t]+' 'tolower($0) ~ /big\.bin/ { print $2; exit }')
q_rec=$(rm -rf "$out"; best_of_three bash -c "rm -rf '$out'; '$root/$build/src/cli/quorvan-cli' -q recover '$big_img' --to '$out' '/BIG.BIN' --yes")
cp_rec=$(best_of_three bash -c "rm -f '$out.cp'; cp '$big_src' '$out.cp'")
[[ -n $inode ]] || { echo "big.bin not found by fls" >&2; exit 1; }
icat_rec=$(best_of_three bash -c "icat '$big_img' '$inode' >'$out.icat'")
rate() { awk -v s="$1" 'BEGIN { printf "%.0f MiB/s", 1024 / s }'; }
echo "recovering a 1 GiB file from $(basename "$big_img") (best of three, whole commands):"
echo "  quorvan recover:  ${q_rec} s  $(rate "$q_rec")"
echo "  cp (same bytes):  ${cp_rec} s  $(rate "$cp_rec")"
echo "  icat:             ${icat_rec} s  $(rate "$icat_rec")"
echo "  quorvan / cp:     $(awk -v q="$q_rec" -v c="$cp_rec" 'BEGIN { printf "%.2f", q / c }')"
rm -rf "$out" "$out.cp" "$out.icat"
