#!/usr/bin/env bash
# exfat-recall.sh [CLI] — what comes back from an exFAT card, ours beside The Sleuth Kit's
# and PhotoRec's, on one generated card: mkfs.exfat, files in folders copied with exfat-fuse
# (photos and documents whole, data files fragmented), then some files and a whole folder
# deleted.
# A file counts as found when some output file has exactly its bytes, and as named when that
# output file also has its original name. Printed for all files, the deleted ones and the
# live ones. Needs root (loop device and FUSE mount), exfat-fuse, exfatprogs, python3, and for
# the peers tsk_recover (sleuthkit) and photorec (testdisk); a missing peer prints "-".
# ImageMagick adds JPEG photos when installed. KEEP=1 keeps the card and every output.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_name=exfat-recall
. bench/exfat-bench-common.sh

# --- the card ---
img="$work/card.img"
truncate -s 64M "$img"
mkfs.exfat -c 4096 -L CARD "$img" >/dev/null
loop=$(losetup -f --show "$img")
mkdir -p "$mnt"
mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
(cd "$src" && find . -type d -mindepth 1 -printf '%P\n' | sort) | while read -r d; do mkdir -p "$mnt/$d"; done
# Files are copied whole, as a camera writes them (contiguous), except data/: its files go
# in two passes, each one's second half after everything else's first half, so that they
# are fragmented (FAT-chained).
(cd "$src" && find . -type f -printf '%P\n' | sort) > "$work/all"
half() { echo $(( ($(stat -c %s "$1") / 2 + 4095) / 4096 * 4096 )); }
while read -r f; do
  case "$f" in
    data/*) head -c "$(half "$src/$f")" "$src/$f" > "$mnt/$f" ;;
    *) cp "$src/$f" "$mnt/$f" ;;
  esac
done < "$work/all"
grep '^data/' "$work/all" | while read -r f; do
  h=$(half "$src/$f"); [ "$(stat -c %s "$src/$f")" -gt "$h" ] && tail -c +"$((h + 1))" "$src/$f" >> "$mnt/$f"
done
sync
# Deleted: every third file, and the folder "old" with everything in it.
: > "$work/deleted"
awk 'NR % 3 == 0' "$work/all" | grep -v '^old/' | while read -r f; do rm "$mnt/$f"; echo "$f" >> "$work/deleted"; done
grep '^old/' "$work/all" >> "$work/deleted"
rm -r "$mnt/old"
umount "$mnt"; losetup -d "$loop"; loop=""
grep -vxF -f "$work/deleted" "$work/all" > "$work/live" || true

timed brevindel "$cli" recover "$img" --out "$work/ours"
if have tsk_recover; then
  timed tsk-a tsk_recover -a "$img" "$work/tsk-a"
  timed tsk-e tsk_recover -e "$img" "$work/tsk-e"
fi
if have photorec; then
  mkdir -p "$work/pr"
  timed photorec bash -c "cd '$work' && photorec /log /d '$work/pr/rec' /cmd '$img' partition_none,options,paranoid,fileopt,everything,enable,search"
fi

printf '%-20s %-16s %-16s %-16s %-16s\n' "found/expected named" brevindel "tsk_recover -a" "tsk_recover -e" photorec
for set in all deleted live; do
  row="$set ($(wc -l < "$work/$set") files)"
  printf '%-20s' "$row"
  for dir in ours tsk-a tsk-e pr; do
    printf ' %-16s' "$(count "$work/$dir" "$work/$set")"
  done
  printf '\n'
done
printf '%-20s %-16s %-16s %-16s %-16s\n' seconds "${secs[brevindel]:--}" "${secs[tsk-a]:--}" "${secs[tsk-e]:--}" \
  "${secs[photorec]:--}"
