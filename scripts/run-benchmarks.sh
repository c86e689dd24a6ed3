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
q_fat=$(best_of_three "$root/$build/bench/enum_bench" "$big")
fls_fat=$(best_of_three fls -r -p "$big")
mdir_fat=$(best_of_three mdir -/ -a -i "$big" ::)
echo "enumerating $(basename "$big") (seconds, best of three):"
echo "  quorvan, whole tree of live and deleted:  $q_fat"
echo "  fls -r -p:                                $fls_fat"
echo "  mdir -/ -a (live only):                   $mdir_fat"
echo "  quorvan / fls:                            $(awk -v q="$q_fat" -v f="$fls_fat" 'BEGIN { printf "%.2f", q / f }')"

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
# Each copy leaves a gigabyte of dirty pages; the next run would wait for their write-back. Old copies
# are removed and flushed before each timed run, for both tools alike, and the two alternate.
timed_copy() {
  rm -rf "$out" "$out.cp"; sync
  { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1
}
q_rec="" cp_rec=""
for _ in 1 2 3 4 5; do
  t=$(timed_copy "$root/$build/src/cli/quorvan-cli" -q recover "$big_img" --to "$out" /BIG.BIN --yes)
  if [[ -z $q_rec ]] || awk -v a="$t" -v b="$q_rec" 'BEGIN { exit !(a < b) }'; then q_rec=$t; fi
  t=$(timed_copy cp "$big_src" "$out.cp")
  if [[ -z $cp_rec ]] || awk -v a="$t" -v b="$cp_rec" 'BEGIN { exit !(a < b) }'; then cp_rec=$t; fi
done
[[ -n $inode ]] || { echo "big.bin not found by fls" >&2; exit 1; }
icat_rec=$(best_of_three bash -c "icat '$big_img' '$inode' >'$out.icat'")
rate() { awk -v s="$1" 'BEGIN { printf "%.0f MiB/s", 1024 / s }'; }
echo "recovering a 1 GiB file from $(basename "$big_img") (whole commands; quorvan and cp best of five, icat of three):"
echo "  quorvan recover:  ${q_rec} s  $(rate "$q_rec")"
echo "  cp (same bytes):  ${cp_rec} s  $(rate "$cp_rec")"
echo "  icat:             ${icat_rec} s  $(rate "$icat_rec")"
echo "  quorvan / cp:     $(awk -v q="$q_rec" -v c="$cp_rec" 'BEGIN { printf "%.2f", q / c }')"
rm -rf "$out" "$out.cp" "$out.icat"

# --- Enumerating an ext2 volume of 120,000 inodes: quorvan (live and deleted) beside fls and debugfs lsdel ---
# quorvan and fls -r -p list every named entry, live or deleted, with its path; debugfs lsdel only lists the
# deleted inodes (no names, no walk): the bare scan. The volume is built once (seconds) and kept in $work.
ext2_big=$work/ext2-big.img
if [[ -f $ext2_big ]] || python3 "$root/tests/fixtures/ext2_tool.py" big "$work" >/dev/null; then
  cat "$ext2_big" >/dev/null  # into the page cache
  e_listed=$("$root/$build/bench/enum_bench" "$ext2_big" 2>&1 >/dev/null | awk '{ print $1; exit }')
  q_ext2=$(best_of_three "$root/$build/bench/enum_bench" "$ext2_big")
  fls_ext2=$(best_of_three fls -r -p "$ext2_big")
  lsdel_ext2=$(best_of_three debugfs -R lsdel "$ext2_big")
  echo "enumerating $(basename "$ext2_big"), 120,000 inodes, 100,000 files, 2,000 deleted (seconds, best of three):"
  echo "  quorvan, tree of live and deleted ($e_listed entries):  $q_ext2"
  echo "  fls -r -p:                                          $fls_ext2"
  echo "  debugfs -R lsdel (deleted inodes only):             $lsdel_ext2"
  echo "  quorvan / fls:                                      $(awk -v q="$q_ext2" -v f="$fls_ext2" \
    'BEGIN { printf "%.2f (at most 0.3 wanted)", q / f }')"
else
  echo "Ext2 benchmarks skipped: $(basename "$ext2_big") could not be built (see above)"
fi

# --- Imaging a 4 GiB image file: quorvan image beside dd bs=1M and ddrescue, whole commands ---
# Random bytes (no holes to skip); the source in the page cache; each copy removed and flushed before the next
# timed run, the three tools alternating. QUORVAN_BENCH_IMAGE_MIB sets a smaller size for a quick check.
img_mib=${QUORVAN_BENCH_IMAGE_MIB:-4096}
img_src=$work/image-src-${img_mib}m.img
if [[ ! -f $img_src || $(stat -c %s "$img_src") -ne $((img_mib * 1048576)) ]]; then
  head -c $((img_mib * 1048576)) /dev/urandom >"$img_src"
fi
cat "$img_src" >/dev/null
img_out=$work/image-out.img
timed_image() {
  rm -f "$img_out" "$img_out.map"; sync
  { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1
}
q_img="" dd_img="" dr_img=""
keep_best() { if [[ -z ${!1} ]] || awk -v a="$2" -v b="${!1}" 'BEGIN { exit !(a < b) }'; then printf -v "$1" '%s' "$2"; fi; }
for _ in 1 2 3; do
  keep_best q_img "$(timed_image "$root/$build/src/cli/quorvan-cli" -q image --yes "$img_src" "$img_out")"
  keep_best dd_img "$(timed_image dd if="$img_src" of="$img_out" bs=1M)"
  if command -v ddrescue >/dev/null; then
    keep_best dr_img "$(timed_image ddrescue -q "$img_src" "$img_out" "$img_out.map")"
  fi
done
rm -f "$img_out" "$img_out.map"
mib_rate() { awk -v s="$1" -v m="$img_mib" 'BEGIN { printf "%.0f MiB/s", m / s }'; }
echo "imaging a ${img_mib} MiB image file (whole commands, best of three):"
echo "  quorvan image:  ${q_img} s  $(mib_rate "$q_img")"
echo "  dd bs=1M:       ${dd_img} s  $(mib_rate "$dd_img")"
[[ -n $dr_img ]] && echo "  ddrescue:       ${dr_img} s  $(mib_rate "$dr_img")"
echo "  quorvan / dd rate: $(awk -v q="$q_img" -v d="$dd_img" 'BEGIN { printf "%.2f (at least 0.9 wanted)", d / q }')"

# --- Enumerating an NTFS volume of 208,000+ MFT records: quorvan (the whole tree) beside fls and ntfsundelete ---
# quorvan and fls both list every record that holds a file, live or deleted, with its path; ntfsundelete -s only
# looks at the records the MFT bitmap marks free (the deleted ones): the bare scan, the figure to approach.
# The volume is built once (about a minute; it needs root and /dev/fuse for ntfs-3g) and kept in $work.
ntfs_big=$work/ntfs-big.img
ntfs_json=$work/ntfs-big.json
if [[ ! -f $ntfs_big || ! -f $ntfs_json ]] && ! bash "$root/tests/fixtures/make-images.sh" --big-ntfs "$work" >/dev/null
then
  echo "NTFS benchmarks skipped: $(basename "$ntfs_big") could not be built (see above)"
  exit 0
fi
json_field() { python3 -c 'import json,sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2:]: v = v[k]
print(v)' "$ntfs_json" "$@"; }
cat "$ntfs_big" >/dev/null  # into the page cache
q_listed=$("$root/$build/bench/enum_bench" "$ntfs_big" 2>&1 >/dev/null | awk '{ print $1; exit }')
q_ntfs=$(best_of_three "$root/$build/bench/enum_bench" "$ntfs_big")
fls_ntfs=$(best_of_three fls -r -p "$ntfs_big")
und_ntfs=$(best_of_three ntfsundelete -s -f "$ntfs_big")
echo "enumerating $(basename "$ntfs_big"), $(json_field mft_records) MFT records (seconds, best of three):"
echo "  quorvan, tree of live and deleted ($q_listed entries):  $q_ntfs"
echo "  fls -r -p:                                          $fls_ntfs"
echo "  ntfsundelete -s (free records only):               $und_ntfs"
echo "  quorvan / fls:                                      $(awk -v q="$q_ntfs" -v f="$fls_ntfs" \
  'BEGIN { printf "%.2f (at most 0.25 wanted)", q / f }')"

# --- Reading a 256 MiB compressed file of that volume: quorvan cat beside icat, whole commands ---
c_path=$(json_field compressed path)
c_record=$(json_field compressed record)
c_size=$(json_field compressed size)
c_sha=$(json_field compressed sha256)
q_sha=$("$root/$build/src/cli/quorvan-cli" -q cat "$ntfs_big" "$c_path" 2>/dev/null | sha256sum | cut -d' ' -f1)
icat_sha=$(icat "$ntfs_big" "$c_record" | sha256sum | cut -d' ' -f1)
[[ $q_sha == "$c_sha" ]] || { echo "quorvan-cli cat $c_path: wrong bytes" >&2; exit 1; }
[[ $icat_sha == "$c_sha" ]] || echo "  (icat $c_record gives other bytes than were written)" >&2
q_cat=$(best_of_three "$root/$build/src/cli/quorvan-cli" -q cat "$ntfs_big" "$c_path")
icat_cat=$(best_of_three icat "$ntfs_big" "$c_record")
mib_rate() { awk -v b="$c_size" -v s="$1" 'BEGIN { printf "%.0f MiB/s", b / 1048576 / s }'; }
echo "reading \"$c_path\" ($((c_size >> 20)) MiB, LZNT1-compressed) to /dev/null (best of three, whole commands):"
echo "  quorvan-cli cat (opens and lists the volume first):  ${q_cat} s  $(mib_rate "$q_cat")"
echo "  icat (by record number):                            ${icat_cat} s  $(mib_rate "$icat_cat")"
echo "  quorvan / icat:                                     $(awk -v q="$q_cat" -v i="$icat_cat" \
  'BEGIN { printf "%.2f", q / i }')"

# --- LZNT1 decompression throughput: the decoder alone, beside icat's rate on the compressed file above ---
lznt1_line=$("$root/$build/bench/lznt1_bench" --benchmark_filter='^$' 2>/dev/null | grep '^LZNT1 decompression:')
echo "LZNT1 decompression (MB/s of output):"
echo "  quorvan decoder, 64 KiB units in memory:  $(sed -E 's/^LZNT1 decompression: //' <<<"$lznt1_line")"
echo "  icat, whole command on the file above:    $(awk -v b="$c_size" -v s="$icat_cat" \
  'BEGIN { printf "%.0f MB/s", b / 1e6 / s }')"
