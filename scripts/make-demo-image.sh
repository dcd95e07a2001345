#!/usr/bin/env bash
# make-demo-image.sh OUT.img — a 96 MiB camera card: MBR, one FAT32 partition at sector
# 8192 (as cameras format them), photos in DCIM, two of them deleted.
set -euo pipefail
out="${1:?usage: make-demo-image.sh OUT.img}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
start=8192
rm -f "$out"
truncate -s 96M "$out"
echo "start=$start, type=c" | sfdisk -q "$out"
total=$(( $(stat -c %s "$out") / 512 ))
mkfs.fat -F 32 -n DEMOCARD --offset="$start" "$out" $(( (total - start) / 2 )) >/dev/null
export MTOOLS_SKIP_CHECK=1
vol="$out@@$(( start * 512 ))"
mmd -i "$vol" ::DCIM ::DCIM/100DEMO
for i in 1 2 3 4 5 6; do
  convert -size 640x480 "plasma:fractal" -seed "$i" -quality 85 "$work/IMG_000$i.JPG" 2>/dev/null ||
    convert -size 640x480 xc:"rgb($((i*40)),90,160)" -quality 85 "$work/IMG_000$i.JPG"
  mcopy -i "$vol" "$work/IMG_000$i.JPG" ::DCIM/100DEMO/
done
# Deleted photos: the loss the demo recovers.
mdel -i "$vol" ::DCIM/100DEMO/IMG_0002.JPG ::DCIM/100DEMO/IMG_0005.JPG
echo "$out"
