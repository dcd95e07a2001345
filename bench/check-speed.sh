#!/usr/bin/env bash
# check-speed.sh [CLI] — what checking every found file costs beside the scan that found it.
# A card image (IMAGE_MIB, 1024) filled with camera-size JPEG photos (WIDTH x HEIGHT,
# 4000x3000: a plasma picture blown up with noise, so it compresses like a photo, each copy
# with a comment of its own so no two files are alike), a few sectors of random bytes
# between them. Then `carve --types jpg --list` (the scan) and `carve --types jpg --list
# --check` (the scan and the check of every file) run twice each, the best of two kept; the
# check's time is the difference. Prints the scan time and speed over the image, the check
# time and speed over the found files' bytes, and whether every file came out intact.
# KEEP=1 keeps the image. Needs ImageMagick (convert) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
image_mib="${IMAGE_MIB:-1024}"
width="${WIDTH:-4000}"
height="${HEIGHT:-3000}"
photos="${PHOTOS:-6}"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-speed.XXXXXX")"
cleanup() { if [ -n "${KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
for tool in convert python3; do
  command -v "$tool" >/dev/null || { echo "check-speed: $tool is missing" >&2; exit 1; }
done
[ -x "$cli" ] || { echo "check-speed: $cli is missing (build brevindel-cli first)" >&2; exit 1; }

for i in $(seq 1 "$photos"); do
  convert -seed "$i" -size "$((width / 4))x$((height / 4))" plasma:fractal -resize "${width}x${height}!" \
    -attenuate 0.4 +noise Gaussian -quality 92 "$work/photo$i.jpg"
done

python3 - "$work/card.img" "$image_mib" "$work"/photo*.jpg <<'PY'
import random, struct, sys
out, mib, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
photos = [open(p, "rb").read() for p in paths]
size = mib << 20
r = random.Random(5)
with open(out, "wb") as f:
    at = 0
    n = 0
    while True:
        jpeg = photos[n % len(photos)]
        note = r.randbytes(64)
        # A comment segment of its own after the first APP segment, where the carver still
        # knows a photo's first sector.
        head = 4 + struct.unpack(">H", jpeg[4:6])[0]
        data = jpeg[:head] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + jpeg[head:]
        gap = r.randrange(1, 9) * 512
        padded = (len(data) + 511) // 512 * 512
        if at + padded + gap > size:
            break
        # Random sectors, each starting with zeros so none looks like a file's first sector.
        filler = bytearray(r.randbytes(gap))
        for s in range(0, gap, 512):
            filler[s:s + 4] = b"\0\0\0\0"
        f.write(filler)
        f.write(data + b"\0" * (padded - len(data)))
        at += gap + padded
        n += 1
    f.write(b"\0" * (size - at))
PY

best() {  # wall and CPU (user + system) seconds of the faster of two runs; its output in $work/out
  local best_wall="" best_cpu="" wall cpu
  for run in 1 2; do
    { TIMEFORMAT='%R %U %S'; time "$cli" "$@" > "$work/out.$run" 2> "$work/err"; } 2> "$work/time" || true
    read -r wall user sys < "$work/time"
    cpu=$(echo "$user + $sys" | bc -l)
    if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc -l)" = 1 ]; then
      best_wall=$wall best_cpu=$cpu
      cp "$work/out.$run" "$work/out"
    fi
  done
  echo "$best_wall $best_cpu"
}

# Once to bring the image into the page cache, so both measure work, not the disk.
"$cli" carve "$work/card.img" --types jpg --list > /dev/null 2>&1 || true
read -r scan scan_cpu <<< "$(best carve "$work/card.img" --types jpg --list)"
files=$(awk -F'\t' 'NR > 1 { n++ } END { print n + 0 }' "$work/out")
bytes=$(awk -F'\t' 'NR > 1 { s += $2 } END { print s + 0 }' "$work/out")
read -r both both_cpu <<< "$(best carve "$work/card.img" --types jpg --list --check)"
intact=$(awk -F'\t' 'NR > 1 && $5 == "intact" { n++ } END { print n + 0 }' "$work/out")
check=$(echo "$both - $scan" | bc -l)
check_cpu=$(echo "$both_cpu - $scan_cpu" | bc -l)
image_bytes=$((image_mib << 20))
printf 'image: %d MiB, %d JPEG files found, %.1f MB of files (%dx%d)\n' "$image_mib" "$files" \
  "$(echo "$bytes / 1000000" | bc -l)" "$width" "$height"
printf 'scan:  %.2f s wall, %.2f s CPU; %.0f MB/s over the image\n' "$scan" "$scan_cpu" \
  "$(echo "$image_bytes / 1000000 / $scan" | bc -l)"
if [ "$(echo "$check > 0.001" | bc -l)" = 1 ]; then
  printf 'check: %.2f s wall, %.2f s CPU; %.0f MB/s over the files (scan and check together: %.2f s)\n' \
    "$check" "$check_cpu" "$(echo "$bytes / 1000000 / $check" | bc -l)" "$both"
else
  printf 'check: within the noise of the scan (scan and check together: %.2f s)\n' "$both"
fi
printf 'intact: %d of %d\n' "$intact" "$files"
if [ "$(echo "$check < $scan" | bc -l)" = 1 ]; then
  echo "the check costs less than the scan (wall)"
else
  echo "the check costs more than the scan (wall)"
fi
