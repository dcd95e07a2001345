#!/usr/bin/env bash
# make-demo-image.sh OUT.img — a 64 MiB FAT32 camera card with photos, some deleted.
set -euo pipefail
out="${1:?usage: make-demo-image.sh OUT.img}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rm -f "$out"
truncate -s 64M "$out"
mkfs.fat -F 32 -n DEMOCARD "$out" >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$out" ::DCIM ::DCIM/100DEMO
for i in 1 2 3 4 5 6; do
  convert -size 640x480 "plasma:fractal" -seed "$i" -quality 85 "$work/IMG_000$i.JPG" 2>/dev/null ||
    convert -size 640x480 xc:"rgb($((i*40)),90,160)" -quality 85 "$work/IMG_000$i.JPG"
  mcopy -i "$out" "$work/IMG_000$i.JPG" ::DCIM/100DEMO/
done
# Deleted photos: the user's loss the demo recovers.
mdel -i "$out" ::DCIM/100DEMO/IMG_0002.JPG ::DCIM/100DEMO/IMG_0005.JPG
echo "$out"
