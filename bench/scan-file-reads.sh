#!/usr/bin/env bash
# scan-file-reads.sh [CLI] — scan once, rebuild from the saved scan: on a generated 1 GiB FAT32
# card (sparse; 300 files in 30 folders, some deleted, then quick-formatted), the wall time of
# `search --save-scan` (the one full pass) and of `search --scan-file --build N --out DIR`
# (the rebuild and the save), and the bytes each read of the device, counted by the program
# itself (--read-stats: page-cache hits count too). Needs mtools.
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
img="$work/card.img"; src="$work/src"; mkdir -p "$src"

truncate -s 1G "$img"
mkfs.fat -F 32 -n OLDCARD "$img" >/dev/null
for d in $(seq -w 0 29); do
  mmd -i "$img" "::/DIR$d"
  for f in $(seq -w 0 9); do
    head -c $((20000 + 997 * 10#$d + 131 * 10#$f)) /dev/urandom >"$src/F$d$f.BIN"
  done
  mcopy -i "$img" "$src"/F"$d"?.BIN "::/DIR$d/"
  mdel -i "$img" "::/DIR$d/F${d}9.BIN"
done
# The quick format: the old folders are found by their clusters, not through the new root.
mkfs.fat -F 32 -n NEWCARD "$img" >/dev/null
size=$(stat -c %s "$img")

now() { date +%s.%N; }
t0=$(now)
"$cli" search "$img" --save-scan "$work/card.scan" --read-stats >"$work/list.txt" 2>"$work/first.err"
t1=$(now)
# The old volume: the FAT32 candidate with the most folders.
n=$(awk '$2 == "FAT" && $3 == "FAT32" { if ($8 + 0 > best) { best = $8 + 0; n = $1 } } END { print n }' "$work/list.txt")
mkdir "$work/out"
t2=$(now)
"$cli" search "$img" --scan-file "$work/card.scan" --build "$n" --out "$work/out" --read-stats \
  >"$work/second.txt" 2>"$work/second.err"
t3=$(now)
first=$(sed -nE 's/^device bytes read: ([0-9]+) .*/\1/p' "$work/first.err")
second=$(sed -nE 's/^device bytes read: ([0-9]+) .*/\1/p' "$work/second.err")
saved=$(find "$work/out" -type f | wc -l)

printf 'device: %d bytes (1 GiB FAT32, 300 files written, 30 deleted, quick-formatted)\n' "$size"
printf 'scan file: %d bytes, candidate %s rebuilt, %d files saved\n' "$(stat -c %s "$work/card.scan")" "$n" "$saved"
printf '%-44s %8s %14s %8s\n' command seconds "bytes read" "% dev"
awk -v t="$(echo "$t1 - $t0" | bc)" -v b="$first" -v s="$size" \
  'BEGIN { printf "%-44s %8.2f %14d %7.2f%%\n", "search --save-scan (the full pass)", t, b, 100 * b / s }'
awk -v t="$(echo "$t3 - $t2" | bc)" -v b="$second" -v s="$size" \
  'BEGIN { printf "%-44s %8.2f %14d %7.2f%%\n", "search --scan-file --build N --out DIR", t, b, 100 * b / s }'
