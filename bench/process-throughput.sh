#!/usr/bin/env bash
# process-throughput.sh [CLI] — the whole `brevindel-cli search --json IMG` and
# `brevindel-cli carve --list IMG` processes, as a user runs them, against
# `dd if=IMG of=/dev/null bs=512K` on the same page-cached image, in one run.
#
# The image is random data with real files (pictures by ImageMagick, text, zip, gzip) at
# sector boundaries every ~700 KiB. One image per size (MB, default "1100 4500"); each is read
# once by dd before timing so that every run reads from the page cache. The three commands
# run REPS times (default 5), rotating their order every round; the medians are compared.
#
#   SIZES="1100 4500" REPS=5 IMGDIR=/tmp KEEP_IMAGES=1 OUTDIR=DIR bash bench/process-throughput.sh
#
# OUTDIR keeps the first round's listings (search-SIZE.json, carve-SIZE.txt) for diffing
# two builds. The machine's load is printed with the results: on a shared machine the
# ratios of one run mean more than any single speed.
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
sizes="${SIZES:-1100 4500}"
reps="${REPS:-5}"
imgdir="${IMGDIR:-/tmp}"
[ -x "$cli" ] || { echo "process-throughput: no $cli (build brevindel-cli first)" >&2; exit 1; }
for tool in convert openssl python3 dd; do
  command -v "$tool" >/dev/null || { echo "process-throughput: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d)"
images=()
cleanup() {
  rm -rf "$work"
  [ -n "${KEEP_IMAGES:-}" ] || rm -f "${images[@]}"
}
trap cleanup EXIT
[ -z "${OUTDIR:-}" ] || mkdir -p "$OUTDIR"

# --- the files put into the images ---
src="$work/src"; mkdir -p "$src"
convert -seed 3 -size 320x240 plasma:fractal "$src/base.png"
convert "$src/base.png" -quality 85 "$src/a.jpg"
convert "$src/base.png" -resize 200% -quality 80 "$src/b.jpg"
convert "$src/base.png" "$src/c.gif"
convert "$src/base.png" BMP3:"$src/d.bmp"
convert "$src/base.png" -compress none "$src/e.tif"
convert "$src/base.png" "$src/f.psd"
cp "$src/base.png" "$src/g.png"
python3 - "$src" <<'PY'
import random, sys, zipfile, gzip
d = sys.argv[1]
random.seed(5)
words = ["recovery", "card", "photo", "holiday", "beach", "family", "report", "budget", "draft"]
text = "\n".join(" ".join(random.choice(words) for _ in range(12)) for _ in range(2000)) + "\n"
open(d + "/h.txt", "w").write(text)
with zipfile.ZipFile(d + "/i.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("notes.txt", text)
open(d + "/j.gz", "wb").write(gzip.compress(text.encode(), mtime=0))
PY

# Random data (AES-CTR keystream: fast and not compressible), then the files patched in.
make_image() { # path megabytes
  local tmp="$1.part"
  head -c "$(( $2 * 1000000 / 512 * 512 ))" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 > "$tmp"
  python3 - "$tmp" "$src" <<'PY'
import os, random, sys
path, d = sys.argv[1], sys.argv[2]
files = [open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n != "base.png"]
size = os.path.getsize(path)
r = random.Random(11)
fd = os.open(path, os.O_WRONLY)
at, k = 0, 0
while True:
    # Every file starts on a sector boundary, as a file system would place it.
    at = (at + r.randrange(600, 800) * 1024 + 511) // 512 * 512
    data = files[k % len(files)]
    if at + len(data) > size:
        break
    os.pwrite(fd, data, at)
    at += len(data)
    k += 1
os.close(fd)
PY
  mv "$tmp" "$1"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One timed run: appends "wall user sys" to $work/times.NAME; output to $2 (or /dev/null).
TIMEFORMAT='%3R %3U %3S'
timed() { # name output command...
  local name="$1" out="$2"; shift 2
  { time "$@" > "$out" 2>/dev/null || true; } 2>> "$work/times.$name"
}

avail_mb() { awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo; }
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(avail_mb) MB memory available"
echo "cli:     $cli"
for mb in $sizes; do
  img="$imgdir/brevindel-throughput-$mb.img"
  free_mb=$(df -Pm "$imgdir" | awk 'NR == 2 {print $4}')
  if [ ! -s "$img" ]; then
    if [ "$free_mb" -lt $(( mb + 1000 )) ]; then echo "$mb MB: skipped, $free_mb MB free in $imgdir"; continue; fi
    make_image "$img" "$mb"
  fi
  images+=("$img")
  if [ "$(avail_mb)" -lt $(( mb * 3 / 2 )) ]; then
    echo "$mb MB: skipped, the image would not stay in the page cache ($(avail_mb) MB available)"
    continue
  fi
  bytes=$(stat -c %s "$img")
  dd if="$img" of=/dev/null bs=512K status=none # into the page cache
  rm -f "$work"/times.*
  names=(dd search carve)
  for (( r = 0; r < reps; r++ )); do
    for (( j = 0; j < 3; j++ )); do
      name="${names[$(( (r + j) % 3 ))]}"
      out=/dev/null
      [ -n "${OUTDIR:-}" ] && [ "$r" -eq 0 ] && [ "$name" != dd ] && out="$OUTDIR/$name-$mb.out"
      case "$name" in
        dd) timed dd /dev/null dd if="$img" of=/dev/null bs=512K status=none ;;
        search) timed search "$out" "$cli" search "$img" --json ;;
        carve) timed carve "$out" "$cli" carve "$img" --list ;;
      esac
    done
  done
  printf '%s: %.2f GB, %d rounds, load %s\n' "$(basename "$img")" "$(awk -v b="$bytes" 'BEGIN {print b / 1e9}')" \
    "$reps" "$(cut -d' ' -f1-3 /proc/loadavg)"
  # Wall time is what the person waits for; on a busy machine it is mostly waiting for a
  # core, so the CPU time (user + system, all threads) is compared too.
  dd_wall=$(cut -d' ' -f1 "$work/times.dd" | median)
  dd_cpu=$(awk '{print $2 + $3}' "$work/times.dd" | median)
  for name in dd search carve; do
    wall=$(cut -d' ' -f1 "$work/times.$name" | median)
    user=$(cut -d' ' -f2 "$work/times.$name" | median)
    sys=$(cut -d' ' -f3 "$work/times.$name" | median)
    cpu=$(awk '{print $2 + $3}' "$work/times.$name" | median)
    all=$(cut -d' ' -f1 "$work/times.$name" | sort -n | tr '\n' ' ')
    awk -v n="$name" -v b="$bytes" -v w="$wall" -v u="$user" -v s="$sys" -v c="$cpu" -v d="$dd_wall" \
        -v dc="$dd_cpu" -v a="$all" 'BEGIN {
      printf "  %-7s %6.2f GB/s  %5.1f %% of dd   median %.3f s (user %.3f s, sys %.3f s; cpu %5.1f %% of dd)   walls: %s\n",
             n, b / w / 1e9, 100 * d / w, w, u, s, 100 * dc / c, a }'
  done
done
