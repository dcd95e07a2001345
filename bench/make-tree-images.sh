#!/usr/bin/env bash
# make-tree-images.sh DIR — builds (once) the images the tree-build benchmark reads:
#   DIR/fat32-50k.img  FAT32 with 50000 files in 100 folders, some deleted
#   DIR/ntfs-100k.img  NTFS with 100000 files in 200 folders, some deleted
set -euo pipefail
dir="${1:?usage: make-tree-images.sh DIR}"
mkdir -p "$dir"
export MTOOLS_SKIP_CHECK=1

if [ ! -s "$dir/fat32-50k.img" ]; then
  src="$(mktemp -d)"
  for d in $(seq 1 100); do
    mkdir -p "$src/folder$d"
    for f in $(seq 1 500); do printf 'file %d in %d\n' "$f" "$d" >"$src/folder$d/document_number_$f.txt"; done
  done
  img="$dir/fat32-50k.img.tmp"
  rm -f "$img"; truncate -s 512M "$img"
  mkfs.fat -F 32 -s 8 "$img" >/dev/null
  mcopy -s -i "$img" "$src"/* ::/
  for d in $(seq 1 10); do mdel -i "$img" "::/folder$d/document_number_1*.txt"; done
  rm -rf "$src"
  mv "$img" "$dir/fat32-50k.img"
fi

if [ ! -s "$dir/ntfs-100k.img" ]; then
  img="$dir/ntfs-100k.img.tmp"
  mnt="$(mktemp -d)"
  rm -f "$img"; truncate -s 1G "$img"
  mkntfs -q -F -f "$img" >/dev/null
  ntfs-3g "$img" "$mnt"
  for d in $(seq 1 200); do
    mkdir "$mnt/folder$d"
    (cd "$mnt/folder$d" && for f in $(seq 1 500); do printf 'file %d in %d\n' "$f" "$d" >"report_$f.txt"; done)
  done
  for d in $(seq 1 20); do rm -f "$mnt/folder$d"/report_1*.txt; done
  umount "$mnt"; rmdir "$mnt"
  mv "$img" "$dir/ntfs-100k.img"
fi
echo "$dir"
