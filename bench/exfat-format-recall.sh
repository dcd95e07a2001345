#!/usr/bin/env bash
# exfat-format-recall.sh [CLI] — what comes back from a quick-formatted exFAT card, ours
# beside The Sleuth Kit's and PhotoRec's: mkfs.exfat, files in folders copied with exfat-fuse,
# then mkfs.exfat again over the same card (a new boot region, bitmap and empty root).
# Ours is `search`, then `search --build N --out` of its exFAT candidate; The Sleuth Kit is
# `tsk_recover -e` on the image; PhotoRec carves the whole image.
# A file counts as found when some output file has exactly its bytes, and as named when that
# output file also has its original name. Files in the root folder are counted apart: a quick
# format writes the new root over the old one. Needs root (loop device and FUSE mount),
# exfat-fuse, exfatprogs, python3, and for the peers tsk_recover (sleuthkit) and photorec
# (testdisk); a missing peer prints "-". KEEP=1 keeps the card and every output.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_name=exfat-format-recall
. bench/exfat-bench-common.sh

# Two files in the root folder as well: their entries go with the old root.
printf 'root note\n%.0s' $(seq 1 300) > "$src/readme.txt"
cp "$src/DCIM/100CAM/IMG_0000.png" "$src/cover.png"

# --- the card, then the quick format ---
img="$work/card.img"
truncate -s 64M "$img"
mkfs.exfat -c 4096 -L CARD "$img" >/dev/null
loop=$(losetup -f --show "$img")
mkdir -p "$mnt"
mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
(cd "$src" && find . -type d -mindepth 1 -printf '%P\n' | sort) | while read -r d; do mkdir -p "$mnt/$d"; done
(cd "$src" && find . -type f -printf '%P\n' | sort) > "$work/all"
while read -r f; do cp "$src/$f" "$mnt/$f"; done < "$work/all"
sync
umount "$mnt"; losetup -d "$loop"; loop=""
mkfs.exfat -c 4096 -L NEW "$img" >/dev/null
grep '/' "$work/all" > "$work/in-folders" || true
grep -v '/' "$work/all" > "$work/in-root" || true

ours() {
  local n
  n=$("$cli" search "$img" 2>/dev/null | awk '$2 == "exFAT" && $3 == "exFAT" { print $1; exit }')
  [ -n "$n" ] || { echo "exfat-format-recall: no exFAT candidate" >&2; return 1; }
  "$cli" search "$img" --build "$n" --out "$work/ours"
}
timed brevindel ours
if have tsk_recover; then
  timed tsk-e tsk_recover -e "$img" "$work/tsk-e"
fi
if have photorec; then
  mkdir -p "$work/pr"
  timed photorec bash -c "cd '$work' && photorec /log /d '$work/pr/rec' /cmd '$img' partition_none,options,paranoid,fileopt,everything,enable,search"
fi

printf '%-24s %-16s %-16s %-16s\n' "found/expected named" brevindel "tsk_recover -e" photorec
for set in all in-folders in-root; do
  row="$set ($(wc -l < "$work/$set") files)"
  printf '%-24s' "$row"
  for dir in ours tsk-e pr; do
    printf ' %-16s' "$(count "$work/$dir" "$work/$set")"
  done
  printf '\n'
done
printf '%-24s %-16s %-16s %-16s\n' seconds "${secs[brevindel]:--}" "${secs[tsk-e]:--}" "${secs[photorec]:--}"
