#!/usr/bin/env bash
# fat-fragmented-recall.sh [CLI] — deleted photos that were written around small live files:
# how many come back byte for byte, and under their names, for us, The Sleuth Kit and
# PhotoRec, on one generated FAT16 card. The card: holes of 8 clusters between 2-cluster live
# files, the rest of the volume filled, then five camera photos written (each lands in three
# holes) and deleted. Needs mtools, ImageMagick, tsk_recover (sleuthkit) and photorec (testdisk);
# a missing peer is shown as "-".
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
have() { command -v "$1" >/dev/null; }
img="$work/card.img"; src="$work/src"; mkdir -p "$src"

mkfs.fat -C -F 16 -s 1 -n FRAGMENTS "$img" 8192 >/dev/null
mmd -i "$img" ::/DCIM ::/KEEP
for i in $(seq 0 29); do
  head -c 4096 /dev/urandom > "$src/hole$i"; mcopy -i "$img" "$src/hole$i" "::/HOLE$i.BIN"
  head -c 1000 /dev/urandom > "$src/live$i"; mcopy -i "$img" "$src/live$i" "::/KEEP/LIVE$i.TXT"
done
free=$(mdir -i "$img" ::/ | grep "bytes free" | tr -dc 0-9)
head -c "$free" /dev/urandom > "$src/filler"; mcopy -i "$img" "$src/filler" ::/FILLER.BIN
for i in $(seq 0 29); do mdel -i "$img" "::/HOLE$i.BIN"; done
# noise pictures of about 10 KB: each needs more than two holes and fits in three
for i in 0 1 2 3 4; do
  convert -seed $((i + 1)) -size 84x63 xc: +noise Random -quality 92 "$src/IMG_000$i.JPG"
  mcopy -i "$img" "$src/IMG_000$i.JPG" "::/DCIM/IMG_000$i.JPG"
done
for i in 0 1 2 3 4; do mdel -i "$img" "::/DCIM/IMG_000$i.JPG"; done

count() { # folder → "byte-exact named"
  local dir="$1" exact=0 named=0 f sums
  sums="$(find "$dir" -type f -exec md5sum {} + 2>/dev/null || true)"
  for i in 0 1 2 3 4; do
    f="$src/IMG_000$i.JPG"; sum=$(md5sum < "$f" | cut -d' ' -f1)
    if grep -q "^$sum " <<< "$sums"; then
      exact=$((exact + 1))
      grep "^$sum " <<< "$sums" | grep -qi "MG_000$i\.JPG$" && named=$((named + 1))
    fi
  done
  echo "$exact/5 $named/5"
}

"$cli" recover "$img" --deleted-only --out "$work/ours" >/dev/null 2>&1 || true
ours=$(count "$work/ours")
tsk="- -"
if have tsk_recover; then tsk_recover "$img" "$work/tsk" >/dev/null 2>&1 || true; tsk=$(count "$work/tsk"); fi
pr="- -"
if have photorec; then
  (cd "$work" && photorec /log /d "$work/pr/rec" /cmd "$img" partition_none,options,paranoid,fileopt,everything,enable,search \
    >/dev/null 2>&1) || true
  pr=$(count "$work/pr")
fi
printf '%-12s %-10s %-10s\n' tool byte-exact named
read -r a b <<< "$ours"; printf '%-12s %-10s %-10s\n' brevindel "$a" "$b"
read -r a b <<< "$tsk"; printf '%-12s %-10s %-10s\n' sleuthkit "$a" "$b"
read -r a b <<< "$pr"; printf '%-12s %-10s %-10s\n' photorec "$a" "$b"
