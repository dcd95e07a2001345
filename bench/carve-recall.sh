#!/usr/bin/env bash
# carve-recall.sh [CLI] — byte-exact recall of file carving, ours beside PhotoRec's, per
# format family, on one generated image: files written by Debian tools, each at a 4 KiB
# aligned place between random data (no file system). A file counts as recovered when some
# output file has exactly its bytes. Needs ImageMagick, Ghostscript, ffmpeg, zip, python3,
# flac, vorbis-tools, opus-tools, p7zip, xz, bzip2, zstd, sqlite3 and photorec (testdisk);
# a missing tool leaves its formats out.
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/cli/brevindel-cli}")"
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
src="$work/src"; mkdir -p "$src"
have() { command -v "$1" >/dev/null; }

# --- the files: family<TAB>file ---
list="$work/list"; : > "$list"
add() { [ -s "$src/$2" ] && printf '%s\t%s\n' "$1" "$2" >> "$list" || true; }
if have convert; then
  convert -seed 3 -size 640x480 plasma:fractal "$src/base.png"
  for i in 1 2 3; do convert "$src/base.png" -quality $((70 + i * 5)) "$src/photo$i.jpg"; add jpeg "photo$i.jpg"; done
  convert "$src/base.png" -interlace Plane "$src/web.jpg"; add jpeg web.jpg
  convert "$src/base.png" -resize 50% "$src/shot.png"; add png shot.png
  convert "$src/base.png" -resize 25% "$src/anim.gif"; add gif anim.gif
  convert "$src/base.png" -resize 30% BMP3:"$src/icon.bmp"; add bmp icon.bmp
  convert "$src/base.png" -resize 30% -endian LSB -compress none "$src/le.tif"; add tiff le.tif
  convert "$src/base.png" -resize 30% -endian MSB -compress none "$src/be.tif"; add tiff be.tif
  convert "$src/base.png" -resize 20% "$src/base.png" -resize 20% -compress none "$src/pages.tif"; add tiff pages.tif
  convert "$src/base.png" -resize 30% "$src/layers.psd"; add psd layers.psd
fi
python3 - "$src" <<'PY'
import sys, zipfile, io, random
d = sys.argv[1]
random.seed(5)
words = ["recovery", "card", "photo", "holiday", "beach", "family", "report", "budget", "draft"]
text = "\n".join(" ".join(random.choice(words) for _ in range(12)) for _ in range(3000)) + "\n"
open(d + "/notes.txt", "w").write(text)
open(d + "/page.html", "w").write("<!DOCTYPE html>\n<html><head><title>Saved</title></head><body>\n" +
    "".join("<p>%s</p>\n" % l for l in text.splitlines()[:800]) + "</body></html>\n")
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(d + "/letter.docx", "wb") as f:
    with zipfile.ZipFile(Stream(f), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>" * 50)
        z.writestr("word/document.xml", "<w:t>%s</w:t>" % text[:20000])
PY
add text notes.txt; add html page.html; add office letter.docx
if have zip; then (cd "$src" && zip -q -X archive.zip notes.txt page.html); add zip archive.zip; fi
if have gzip; then gzip -9 -k -n "$src/notes.txt"; add gzip notes.txt.gz; fi
if have gs; then
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$src/doc.pdf" \
    -c '/Helvetica findfont 14 scalefont setfont 72 700 moveto (A document) show showpage' >/dev/null
  add pdf doc.pdf
fi
if have ffmpeg; then
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=3" "$src/tone.wav"; add wav tone.wav
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=660:duration=4" -c:a libmp3lame -b:a 96k "$src/song.mp3" 2>/dev/null && add mp3 song.mp3
  ffmpeg -loglevel error -f lavfi -i "testsrc=duration=2:size=160x120:rate=10" -pix_fmt yuv420p "$src/clip.mp4" 2>/dev/null && add mp4 clip.mp4
  ffmpeg -loglevel error -f lavfi -i "testsrc=duration=2:size=160x120:rate=10" "$src/clip.avi" 2>/dev/null && add avi clip.avi
fi
if have ffmpeg; then
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=330:duration=5" -ac 2 "$src/voice.wav"
  v="ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=3:size=160x120:rate=10 -i $src/voice.wav -shortest"
  $v -c:v mpeg4 -c:a flac "$src/film.mkv" 2>/dev/null && add mkv film.mkv
  $v -c:v libvpx -c:a libopus "$src/film.webm" 2>/dev/null && add webm film.webm
  $v -c:v mpeg2video -c:a mp2 "$src/tv.ts" 2>/dev/null && add ts tv.ts
  $v -c:v mpeg2video -c:a ac3 "$src/cam.m2ts" 2>/dev/null && add mts cam.m2ts
  $v -c:v libtheora -c:a libvorbis "$src/film.ogv" 2>/dev/null && add ogv film.ogv
  ffmpeg -loglevel error -i "$src/voice.wav" "$src/voice.aiff" && add aiff voice.aiff
  $v -c:v flv1 -c:a libmp3lame -ar 44100 "$src/clip.flv" 2>/dev/null && add flv clip.flv
  if have flac; then flac -s -f -o "$src/voice.flac" "$src/voice.wav" >/dev/null 2>&1 && add flac voice.flac; fi
  if have oggenc; then oggenc -Q -o "$src/voice.ogg" "$src/voice.wav" >/dev/null 2>&1 && add ogg voice.ogg; fi
  if have opusenc; then opusenc --quiet "$src/voice.wav" "$src/voice.opus" >/dev/null 2>&1 && add opus voice.opus; fi
fi
if have 7z; then (cd "$src" && 7z a -bd -bso0 notes.7z notes.txt page.html); add 7z notes.7z; fi
if have xz; then xz -k -f "$src/notes.txt"; add xz notes.txt.xz; fi
if have bzip2; then bzip2 -k -f "$src/notes.txt"; add bz2 notes.txt.bz2; fi
if have zstd; then zstd -q -f "$src/notes.txt"; add zst notes.txt.zst; fi
if have sqlite3; then
  sqlite3 "$src/shop.sqlite" "create table t(a, b); insert into t values (1, readfile('$src/page.html'));"
  add sqlite shop.sqlite
fi
python3 - "$src" <<'PY'
import sys, zipfile
d = sys.argv[1]
text = open(d + "/notes.txt").read()
def write(name, entries):
    with zipfile.ZipFile(d + "/" + name, "w", zipfile.ZIP_DEFLATED) as z:
        for i, (n, c) in enumerate(entries):
            z.writestr(n, c, compress_type=zipfile.ZIP_STORED if n == "mimetype" else None)
write("sheet.xlsx", [("[Content_Types].xml", "<Types/>"), ("xl/workbook.xml", text[:30000])])
write("slides.pptx", [("[Content_Types].xml", "<Types/>"), ("ppt/presentation.xml", text[:30000])])
write("letter.odt", [("mimetype", "application/vnd.oasis.opendocument.text"), ("content.xml", text[:30000])])
write("sheet.ods", [("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), ("content.xml", text[:20000])])
write("book.epub", [("mimetype", "application/epub+zip"), ("OEBPS/ch1.xhtml", text[:40000])])
PY
add office sheet.xlsx; add office slides.pptx; add odf letter.odt; add odf sheet.ods; add epub book.epub

# --- the image: random gaps, then each file at a 4 KiB boundary ---
img="$work/mixed.img"
python3 - "$src" "$list" "$img" <<'PY'
import sys, random
src, lst, img = sys.argv[1:]
random.seed(11)
with open(img, "wb") as out:
    for line in open(lst):
        fam, name = line.rstrip("\n").split("\t")
        out.write(random.randbytes(4096 * random.randint(1, 8)))
        data = open(src + "/" + name, "rb").read()
        out.write(data)
        pad = -out.tell() % 4096
        out.write(random.randbytes(pad))
    out.write(random.randbytes(4096 * 64))
PY

recall() { # label folder
  local label="$1" dir="$2" fam name total=0 found=0 sums
  sums="$(find "$dir" -type f -exec md5sum {} + 2>/dev/null | cut -d' ' -f1 | sort -u || true)"
  declare -A famTotal famFound
  while IFS=$'\t' read -r fam name; do
    famTotal[$fam]=$(( ${famTotal[$fam]:-0} + 1 )); total=$((total + 1))
    if grep -qx "$(md5sum < "$src/$name" | cut -d' ' -f1)" <<< "$sums"; then
      famFound[$fam]=$(( ${famFound[$fam]:-0} + 1 )); found=$((found + 1))
    fi
  done < "$list"
  for fam in "${!famTotal[@]}"; do echo "$fam ${famFound[$fam]:-0}/${famTotal[$fam]}"; done | sort > "$work/$label.recall"
  echo "$found/$total" > "$work/$label.total"
}

start=$(date +%s.%N)
"$cli" carve "$img" --types all --out "$work/ours" >/dev/null 2>&1 || true
ours=$(echo "$(date +%s.%N) - $start" | bc)
recall ours "$work/ours"
if have photorec; then
  start=$(date +%s.%N)
  mkdir -p "$work/pr"
  (cd "$work" && photorec /log /d "$work/pr/rec" /cmd "$img" partition_none,options,paranoid,fileopt,everything,enable,search \
    >/dev/null 2>&1) || true
  theirs=$(echo "$(date +%s.%N) - $start" | bc)
  recall photorec "$work/pr"
else
  theirs="-"; : > "$work/photorec.recall"; echo "-" > "$work/photorec.total"
fi

printf '%-8s %-10s %-10s\n' family brevindel photorec
join -a1 -e- -o 0,1.2,2.2 "$work/ours.recall" "$work/photorec.recall" | while read -r f a b; do
  printf '%-8s %-10s %-10s\n' "$f" "$a" "$b"
done
printf '%-8s %-10s %-10s\n' all "$(cat "$work/ours.total")" "$(cat "$work/photorec.total")"
printf '%-8s %-10s %-10s\n' seconds "$ours" "$theirs"
