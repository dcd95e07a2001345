# Sourced by the exFAT recall scripts: the work folder and its cleanup, the tools they need,
# the files put on the card (under $src), and how outputs are counted against them.
# The caller sets bench_name and cds to the repository first.
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
work="$(mktemp -d)"
mnt="$work/mnt"
loop=""
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt" || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
have() { command -v "$1" >/dev/null; }
for tool in mkfs.exfat mount.exfat-fuse losetup python3; do
  have "$tool" || { echo "$bench_name: $tool is missing" >&2; exit 1; }
done

# --- the files, made outside the card: one line per file, path<TAB>deleted (0/1) ---
src="$work/src"; mkdir -p "$src"
python3 - "$src" <<'PY'
import os, random, struct, sys, zlib, zipfile
d = sys.argv[1]
random.seed(7)
def put(path, data):
    os.makedirs(os.path.dirname(os.path.join(d, path)) or d, exist_ok=True)
    open(os.path.join(d, path), "wb").write(data)
def png(w, h, seed):
    r = random.Random(seed)
    raw = b"".join(b"\0" + bytes(r.randrange(256) for _ in range(w * 3)) for _ in range(h))
    chunk = lambda t, b: struct.pack(">I", len(b)) + t + b + struct.pack(">I", zlib.crc32(t + b))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
words = ["recovery", "card", "photo", "holiday", "beach", "family", "report", "budget", "draft", "exfat"]
def text(seed, lines):
    r = random.Random(seed)
    return ("\n".join(" ".join(r.choice(words) for _ in range(10)) for _ in range(lines)) + "\n").encode()
for i in range(8):
    put("DCIM/100CAM/IMG_%04d.png" % i, png(120 + 8 * i, 90, i))
for i in range(6):
    put("docs/note%d.txt" % i, text(100 + i, 200 + 150 * i))
for i in range(4):
    with zipfile.ZipFile(os.path.join(d, "docs/pack%d.zip" % i), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", text(200 + i, 300))
for i in range(10):
    put("data/run%02d.bin" % i, random.Random(300 + i).randbytes(3000 + 2500 * i))
for i in range(5):
    put("old/trip%d.txt" % i, text(400 + i, 120 + 40 * i))
put("old/trip.png", png(200, 150, 99))
PY
if have convert; then
  for i in 1 2 3 4; do
    convert -seed "$i" -size 320x240 plasma:fractal -quality 85 "$src/DCIM/100CAM/PHOTO_$i.jpg"
  done
fi

# --- counting: found = same bytes somewhere, named = same bytes under the same file name ---
count() { # folder listfile -> "found/expected named"
  [ -d "$1" ] || { echo "-"; return; }
  python3 - "$src" "$1" "$2" <<'PY'
import hashlib, os, sys
src, out, lst = sys.argv[1:]
md5 = lambda p: hashlib.md5(open(p, "rb").read()).hexdigest()
names = {}
for root, _, files in os.walk(out):
    for f in files:
        names.setdefault(md5(os.path.join(root, f)), set()).add(f)
wanted = [l.rstrip("\n") for l in open(lst) if l.strip()]
found = named = 0
for f in wanted:
    got = names.get(md5(os.path.join(src, f)))
    found += got is not None
    named += got is not None and os.path.basename(f) in got
print("%d/%d %d" % (found, len(wanted), named))
PY
}

declare -A secs
timed() { local label="$1"; shift; local t0; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; secs[$label]=$(echo "$(date +%s.%N) - $t0" | bc); }
