#!/usr/bin/env bash
# containers.sh [CLI] — the scan speed of each disk-image container beside the raw image it
# was made from: `brevindel-cli search IMG` (the whole one-pass scan) on a FAT32 card of
# random-filled files, raw and converted by qemu-img (VHD, VHDX, VMDK, qcow2, VDI), ewfacquire
# (E01, uncompressed and compressed) and split. Every image is read once before it is timed so
# that all of them come from the page cache; each prints the median wall time of REPS runs
# (default 3) and the disk's megabytes per second.
#
#   SIZE_MB=512 FILL_MB=300 REPS=3 bash bench/containers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
size_mb="${SIZE_MB:-512}"
fill_mb="${FILL_MB:-300}"
reps="${REPS:-3}"
[ -x "$cli" ] || { echo "containers: no $cli (build brevindel-cli first)" >&2; exit 1; }
for tool in mkfs.fat mcopy qemu-img python3; do
  command -v "$tool" >/dev/null || { echo "containers: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

raw="$work/card.img"
mkfs.fat -F 32 -C "$raw" $((size_mb * 1024)) >/dev/null
mkdir -p "$work/files"
for i in $(seq 1 $((fill_mb / 4))); do head -c 4194304 /dev/urandom >"$work/files/f$i.bin"; done
mcopy -i "$raw" "$work/files"/* ::/
rm -rf "$work/files"

# name, file to open, and the files it consists of (a glob) for its size and the warm-up.
declare -a names paths globs
add() { names+=("$1"); paths+=("$2"); globs+=("${3:-$2}"); }
add raw "$raw"
for f in vpc vhdx vmdk qcow2 vdi; do
  qemu-img convert -O $f "$raw" "$work/disk.$f" && add "$f" "$work/disk.$f"
done
qemu-img convert -O vdi -o static=on "$raw" "$work/fixed.vdi" && add "vdi fixed" "$work/fixed.vdi"
qemu-img convert -c -O qcow2 "$raw" "$work/packed.qcow2" && add "qcow2 compressed" "$work/packed.qcow2"
if command -v ewfacquire >/dev/null; then
  ewfacquire -u -q -t "$work/plain" -f encase6 "$raw" >/dev/null && add "E01" "$work/plain.E01" "$work/plain.E*"
  ewfacquire -u -q -t "$work/packed" -f encase6 -c deflate:fast "$raw" >/dev/null &&
    add "E01 deflate" "$work/packed.E01" "$work/packed.E*"
fi
split -b 100M "$raw" "$work/split.img." && add "split raw" "$work/split.img.aa" "$work/split.img.*"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)   disk: ${size_mb} MiB, ${fill_mb} MiB of files"
printf '%-18s %12s %10s %10s\n' container file_MiB seconds MB/s
for i in "${!names[@]}"; do
  p="${paths[$i]}"
  # shellcheck disable=SC2086 # the glob is meant to expand
  cat ${globs[$i]} >/dev/null
  "$cli" search "$p" >/dev/null 2>&1 || true
  times=()
  for _ in $(seq 1 "$reps"); do
    start=$(date +%s.%N)
    "$cli" search "$p" >"$work/out.txt" 2>&1 || { echo "containers: search failed on ${names[$i]}:" >&2; tail -3 "$work/out.txt" >&2; break; }
    times+=("$(echo "$(date +%s.%N) - $start" | bc -l)")
  done
  [ ${#times[@]} -eq "$reps" ] || continue
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((reps + 1) / 2))p")
  # shellcheck disable=SC2086
  file_mib=$(du -cm --apparent-size ${globs[$i]} | tail -1 | cut -f1)
  printf '%-18s %12s %10.2f %10.1f\n' "${names[$i]}" "$file_mib" "$median" \
    "$(echo "$size_mb * 1.048576 / $median" | bc -l)"
done
