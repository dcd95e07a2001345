#!/usr/bin/env bash
# big-card.sh [CLI] — a big FAT32 card with many small files, ours beside PhotoRec and The
# Sleuth Kit: a sparse card image with one partition, mkfs.fat with 32 KiB clusters, small
# files (PNG thumbnails, JPEG photos, CSV and text notes; 8.3 names in both cases and long
# names) in folders copied by mtools, then about a tenth of them deleted, two whole folders
# among them.
# For `scan --out`, `search --build N --out`, PhotoRec and `tsk_recover -e` it prints: files
# saved; files saved under a name that is not theirs (the bytes are a written file's, the
# name is not, or the bytes are no written file's at all, outside "Raw Files"); files saved
# without a name (found by content); named recall (written files saved with their bytes
# under their name; a deleted 8.3 name may have lost its first character); found recall
# (written files whose bytes came back under any name); and the wall, user and system time.
# Every written file holds bytes of its own, so bytes tell which file came back.
# Sizes: CARD_GIB (32), FILES (52000), FOLDERS (550). BUILD_N (1) is the candidate that
# `search --build` opens. KEEP=1 keeps the card and every output. Needs root for nothing;
# needs mkfs.fat, mtools, sfdisk, python3, and for the peers photorec (testdisk) and
# tsk_recover (sleuthkit); a missing peer prints "-".
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
card_gib="${CARD_GIB:-32}"
files="${FILES:-52000}"
folders="${FOLDERS:-550}"
build_n="${BUILD_N:-1}"
work="$(mktemp -d "${TMPDIR:-/tmp}/big-card.XXXXXX")"
cleanup() { if [ -n "${KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
have() { command -v "$1" >/dev/null; }
for tool in mkfs.fat mcopy mdel mdeltree sfdisk python3; do
  have "$tool" || { echo "big-card: $tool is missing" >&2; exit 1; }
done
[ -x "$cli" ] || { echo "big-card: $cli is missing (build brevindel-cli first)" >&2; exit 1; }

# --- the files, made outside the card; every file's bytes are its own ---
src="$work/src"; mkdir -p "$src"
base_jpeg="$work/base.jpg"
if have convert; then
  convert -seed 3 -size 64x48 plasma:fractal -quality 80 "$base_jpeg"
else
  : > "$base_jpeg"
fi
python3 - "$src" "$files" "$folders" "$base_jpeg" <<'PY'
import os, random, struct, sys, zlib
src, total, folders, base = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
jpeg = open(base, "rb").read()
r = random.Random(27)
def chunk(t, b):
    return struct.pack(">I", len(b)) + t + b + struct.pack(">I", zlib.crc32(t + b))
def png(seed):
    g = random.Random(seed)
    w, h = g.randrange(8, 40), g.randrange(8, 40)
    raw = b"".join(b"\0" + g.randbytes(w * 3) for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
def photo(seed):
    # The base picture with a comment segment of its own after SOI.
    g = random.Random(seed)
    note = g.randbytes(g.randrange(200, 6000))
    return jpeg[:2] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + jpeg[2:]
words = ["card", "photo", "holiday", "beach", "family", "report", "budget", "draft", "music", "album"]
def text(seed, tag):
    g = random.Random(seed)
    lines = [tag] + [" ".join(g.choice(words) for _ in range(8)) for _ in range(g.randrange(3, 60))]
    return ("\n".join(lines) + "\n").encode()
def csv(seed, tag):
    g = random.Random(seed)
    rows = [tag, "id,value,score"] + ["%d,%d,%.3f" % (i, g.randrange(10**6), g.random()) for i in range(g.randrange(5, 120))]
    return ("\n".join(rows) + "\n").encode()
tops = ["Music", "Photos", "Docs", "Data", "Notes"]
per = max(1, total // folders)
n = 0
for f in range(folders):
    top = tops[f % len(tops)]
    sub = "%s/%s_%03d" % (top, top[:4], f // len(tops))
    os.makedirs(os.path.join(src, sub), exist_ok=True)
    count = per if f < folders - 1 else total - n
    for i in range(count):
        kind = (n + i) % 5
        tag = "%s/%d" % (sub, i)
        if kind == 0:
            name, data = "thumb_%03d.png" % i, png(n + i)
        elif kind == 1 and jpeg:
            name, data = "Photo %03d from the trip.jpg" % i, photo(n + i)
        elif kind == 2:
            name, data = "data_%03d.csv" % i, csv(n + i, tag)
        elif kind == 3:
            name, data = "NOTE_%03d.TXT" % i, text(n + i, tag)
        else:
            name, data = "IMG_%04d.PNG" % i, png(10**7 + n + i)
        open(os.path.join(src, sub, name), "wb").write(data)
    n += count
PY
(cd "$src" && find . -type f -printf '%P\n' | sort) > "$work/all"

# --- the card: one partition at sector 2048, FAT32 with 64 sectors per cluster ---
img="$work/card.img"
truncate -s "${card_gib}G" "$img"
echo "label: dos
start=2048, type=c" | sfdisk -q "$img"
part_sectors=$(( card_gib * 1024 * 1024 * 2 - 2048 ))
mkfs.fat -F 32 -s 64 -n BIGCARD --offset 2048 "$img" $(( part_sectors / 2 )) >/dev/null
vol="$img@@$(( 2048 * 512 ))"
t0=$(date +%s)
(cd "$src" && mcopy -s -Q -i "$vol" ./* ::/)
echo "card: ${card_gib} GiB, $(wc -l < "$work/all") files in $(cd "$src" && find . -mindepth 2 -type d | wc -l) folders, copied in $(( $(date +%s) - t0 )) s" >&2

# Deleted: two whole folders, and every tenth file of the rest (one mdel per folder).
(cd "$src" && find . -mindepth 2 -maxdepth 2 -type d -printf '%P\n' | sort) > "$work/folders"
mapfile -t gone_dirs < <(awk -v n="$(wc -l < "$work/folders")" 'NR == 7 || NR == int(n / 2) + 1' "$work/folders")
: > "$work/deleted"
for d in "${gone_dirs[@]}"; do
  mdeltree -i "$vol" "::/$d"
  grep "^$d/" "$work/all" >> "$work/deleted"
done
grep -v -F -f <(printf '%s/\n' "${gone_dirs[@]}") "$work/all" | awk 'NR % 10 == 4' > "$work/deleted-files"
cat "$work/deleted-files" >> "$work/deleted"
while read -r d; do
  args=()
  while read -r f; do args+=("::/$f"); done < <(grep "^$d/[^/]*$" "$work/deleted-files")
  [ ${#args[@]} -gt 0 ] && mdel -i "$vol" "${args[@]}"
done < <(sed 's,/[^/]*$,,' "$work/deleted-files" | sort -u)
echo "deleted: $(wc -l < "$work/deleted") files, the folders ${gone_dirs[*]}" >&2

# --- the runs ---
declare -A wall usr sys
timed() { # label command... : wall, user and system seconds of the whole process
  local label="$1"; shift
  local tf="$work/time.$label"
  /usr/bin/time -f "%e %U %S" -o "$tf" "$@" >"$work/log.$label" 2>&1 || true
  read -r wall[$label] usr[$label] sys[$label] < "$tf" || true
}
timed scan "$cli" scan "$img" --out "$work/scan"
timed search "$cli" search "$img" --build "$build_n" --out "$work/search"
if have photorec; then
  mkdir -p "$work/pr"
  timed photorec bash -c "cd '$work/pr' && photorec /log /d '$work/pr/rec' /cmd '$img' partition_none,fileopt,everything,enable,search"
fi
have tsk_recover && timed tsk tsk_recover -e -o 2048 "$img" "$work/tsk"

# --- counting ---
count() { # folder [carver] -> "saved wrong-name unnamed named-recall found-recall"
  [ -d "$1" ] || { echo "- - - - -"; return; }
  python3 - "$src" "$work/all" "$1" "${2:-}" <<'PY'
import hashlib, os, sys
src, lst, out, carver = sys.argv[1:]
digest = lambda p: hashlib.sha1(open(p, "rb").read()).digest()
wanted = [l.rstrip("\n") for l in open(lst) if l.strip()]
by_bytes = {digest(os.path.join(src, f)): os.path.basename(f) for f in wanted}
def same_name(saved, name):
    # A deleted 8.3 name has lost its first character: '#' here, '_' in The Sleuth Kit.
    return saved == name or (len(saved) == len(name) and saved[:1] in "#_" and saved[1:] == name[1:])
saved = wrong = unnamed = 0
named, found = set(), set()
for root, _, files in os.walk(out):
    raw = bool(carver) or "/Raw Files" in root
    for f in files:
        if f in ("report.xml", "photorec.log") or f.endswith(".ses"):
            continue
        saved += 1
        d = digest(os.path.join(root, f))
        name = by_bytes.get(d)
        if name is not None:
            found.add(d)
        if raw:
            unnamed += 1
        elif name is not None and same_name(f, name):
            named.add(d)
        else:
            wrong += 1
print("%d %d %d %.2f%% %.2f%%" % (saved, wrong, unnamed, 100.0 * len(named) / len(wanted),
                                  100.0 * len(found) / len(wanted)))
PY
}
written=$(wc -l < "$work/all")
echo "written: $written files (live and deleted), of them deleted: $(wc -l < "$work/deleted")"
printf '%-22s %9s %11s %9s %13s %13s %8s %8s %8s\n' tool saved wrong-name unnamed named-recall found-recall wall-s user-s sys-s
for run in scan:scan search:search pr:photorec tsk:tsk; do
  dir="${run%%:*}"; label="${run#*:}"
  carver=""; [ "$label" = photorec ] && carver=1
  read -r s w u nr fr <<< "$(count "$work/$dir" "$carver")"
  case "$label" in
    scan) title="scan --out" ;; search) title="search --build $build_n" ;;
    photorec) title="photorec" ;; tsk) title="tsk_recover -e" ;;
  esac
  printf '%-22s %9s %11s %9s %13s %13s %8s %8s %8s\n' "$title" "$s" "$w" "$u" "$nr" "$fr" \
    "${wall[$label]:--}" "${usr[$label]:--}" "${sys[$label]:--}"
done
