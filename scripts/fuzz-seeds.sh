#!/usr/bin/env bash
# Makes the fuzz targets' starting corpora under OUTDIR (default build-fuzz/fuzz/seeds), one folder
# per target, plus OUTDIR/templates/ with the whole images the template targets patch.
# Everything comes from the real tools (mkfs.fat + mtools, mkntfs + ntfs-3g, mkfs.exfat +
# exfat-fuse, sfdisk, ImageMagick, ffmpeg, ghostscript, zip, gzip, tar, gcab); nothing here is
# kept in git. Tools that are missing or cannot mount (no FUSE, no loop devices) only make the
# corpus smaller: each step that fails is reported and skipped.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin
OUT=${1:-build-fuzz/fuzz/seeds}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d)
MNT="$WORK/mnt"
mkdir -p "$MNT"
LOOP=""
cleanup() {
  mountpoint -q "$MNT" 2>/dev/null && { fusermount -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null; }
  [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0

T="$OUT/templates"
rm -rf "$OUT"/fuzz_* "$T"
mkdir -p "$T"
for t in fuzz_fat fuzz_exfat fuzz_ntfs fuzz_ntfs_search fuzz_fat_search fuzz_exfat_search fuzz_partitions \
  fuzz_partition_detectors fuzz_lznt1 fuzz_raw_images fuzz_raw_documents fuzz_raw_media \
  fuzz_raw_scan fuzz_fat_template fuzz_exfat_template fuzz_ntfs_template fuzz_containers_native \
  fuzz_containers_libraries fuzz_checks fuzz_file_info; do
  mkdir -p "$OUT/$t"
done

skip() { echo "fuzz-seeds: skipped: $*" >&2; }

# prefix BYTE FILE LIMIT > OUT: one mode byte, then at most LIMIT bytes of FILE.
prefix() { { printf "\\x$1"; head -c "$3" "$2"; }; }

# Bytes of FILE up to its last non-zero 512-byte sector (at least one sector); with a second
# argument, the last sector (NTFS's backup boot sector) is not counted.
used_length() {
  python3 - "$1" "${2:-}" <<'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
if sys.argv[2]:
    d = d[:-512]
n = len(d.rstrip(b'\0'))
print(max(512, (n + 511) // 512 * 512))
EOF
}

# Files with long names, nested folders and deleted entries, for every file system.
mkdir -p "$WORK/files"
printf 'short file\n' >"$WORK/files/a.txt"
head -c 3000 /dev/urandom >"$WORK/files/Long file name with spaces.bin"
seq 1 4000 >"$WORK/files/numbers.txt"
printf 'to be deleted\n' >"$WORK/files/gone.txt"

# FAT: mkfs.fat ARGS SIZE_KB; folders, long names, a deleted file and a deleted folder.
make_fat() { # name size_kb mkfs-args...
  local img="$WORK/$1.img" kb=$2
  shift 2
  rm -f "$img"
  mkfs.fat -C "$@" "$img" "$kb" >/dev/null &&
    mmd -i "$img" ::/DCIM ::/DCIM/100CANON "::/Folder with a long name" ::/OLD &&
    mcopy -i "$img" "$WORK/files/a.txt" "$WORK/files/numbers.txt" ::/ &&
    mcopy -i "$img" "$WORK/files/Long file name with spaces.bin" "::/Folder with a long name/" &&
    mcopy -i "$img" "$WORK/files/numbers.txt" ::/DCIM/100CANON/IMG_0001.JPG &&
    mcopy -i "$img" "$WORK/files/gone.txt" "$WORK/files/numbers.txt" ::/OLD/ &&
    mcopy -i "$img" "$WORK/files/gone.txt" ::/ &&
    mdel -i "$img" ::/gone.txt && mdeltree -i "$img" ::/OLD
}
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
  make_fat fat12 1024 -F 12 -n FAT12 && cp "$WORK/fat12.img" "$T/fat12.img" || skip FAT12
  make_fat fat16 4096 -F 16 -s 1 -n FAT16 && cp "$WORK/fat16.img" "$T/fat16.img" || skip FAT16
  # The smallest FAT32: one table of 65525+ one-sector clusters.
  make_fat fat32 34000 -F 32 -s 1 -f 1 -n FAT32 && cp "$WORK/fat32.img" "$T/fat32.img" || skip FAT32
  for fs in fat12 fat16 fat32; do
    [ -f "$T/$fs.img" ] || continue
    n=$(used_length "$T/$fs.img")
    # Mode bytes: intact volume with and without the deleted entries, the tables loaded.
    for m in 00 06 08; do prefix $m "$T/$fs.img" "$n" >"$OUT/fuzz_fat/$fs-$m"; done
    head -c "$n" "$T/$fs.img" >"$OUT/fuzz_fat_search/$fs"
    prefix 00 "$T/$fs.img" "$n" >"$OUT/fuzz_partition_detectors/$fs"
    head -c 65536 "$T/$fs.img" >"$OUT/fuzz_partitions/$fs"
  done
else
  skip "FAT (mkfs.fat or mtools missing)"
fi

# exFAT: mounted through a loop device by exfat-fuse when that works, empty otherwise.
if command -v mkfs.exfat >/dev/null; then
  img="$WORK/exfat.img"
  # Small clusters and the heap right behind the table keep the image's used part small.
  truncate -s 4M "$img" && { mkfs.exfat -b 4096 -c 512 -L EXFAT "$img" >/dev/null 2>&1 ||
    mkfs.exfat -L EXFAT "$img" >/dev/null; } || skip exFAT
  if [ -f "$img" ] && command -v mount.exfat-fuse >/dev/null && LOOP=$(losetup -f --show "$img" 2>/dev/null) &&
    mount.exfat-fuse "$LOOP" "$MNT" >/dev/null 2>&1; then
    mkdir -p "$MNT/DCIM/100CANON" "$MNT/Folder with a long name" "$MNT/old"
    cp "$WORK/files/a.txt" "$WORK/files/numbers.txt" "$MNT/"
    cp "$WORK/files/Long file name with spaces.bin" "$MNT/Folder with a long name/"
    cp "$WORK/files/numbers.txt" "$MNT/DCIM/100CANON/IMG_0001.JPG"
    cp "$WORK/files/gone.txt" "$WORK/files/numbers.txt" "$MNT/old/"
    for i in $(seq 1 40); do printf '%s\n' "$i" >"$MNT/DCIM/100CANON/IMG_$((1000 + i)).JPG"; done
    # Two files grown in turns: their clusters interleave, so both need the FAT chain.
    for i in $(seq 1 6); do
      head -c 700 "$WORK/files/numbers.txt" >>"$MNT/frag1.txt"; sync
      head -c 700 "$WORK/files/numbers.txt" >>"$MNT/old/frag2.txt"; sync
    done
    sync
    rm -rf "$MNT/old" "$MNT/numbers.txt"
    fusermount -u "$MNT"
    losetup -d "$LOOP"
    LOOP=""
  else
    [ -n "$LOOP" ] && losetup -d "$LOOP"
    LOOP=""
    skip "exFAT files (no loop device or FUSE): the empty volume only"
  fi
  if [ -f "$img" ]; then
    cp "$img" "$T/exfat.img"
    n=$(used_length "$img")
    head -c "$n" "$img" >"$OUT/fuzz_exfat/exfat"
    head -c 6144 "$img" >"$OUT/fuzz_exfat/exfat-boot"
    head -c "$n" "$img" >"$OUT/fuzz_fat_search/exfat"
    # The search's three cases: intact, quick-formatted (new boot region and root over the old
    # folders) and with both boot regions zeroed.
    head -c "$n" "$img" >"$OUT/fuzz_exfat_search/exfat"
    cp "$img" "$WORK/exfat-qf.img"
    mkfs.exfat -b 4096 -c 512 -L NEW "$WORK/exfat-qf.img" >/dev/null 2>&1 &&
      head -c "$n" "$WORK/exfat-qf.img" >"$OUT/fuzz_exfat_search/exfat-quick-format"
    { head -c 12288 /dev/zero; tail -c +12289 "$img" | head -c "$((n - 12288))"; } >"$OUT/fuzz_exfat_search/exfat-wiped"
    head -c 65536 "$img" >"$OUT/fuzz_partitions/exfat"
    # The main region's table offset moved into the boot region: only the backup mounts.
    python3 - "$OUT/fuzz_exfat/exfat" "$OUT/fuzz_exfat/exfat-backup" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
d[0x50:0x54] = (1).to_bytes(4, 'little')
open(sys.argv[2], 'wb').write(d)
PY
    # Damaged root folders, each reaching a path an intact card never takes: a bad bitmap entry
    # behind the files (the folder is refused and its entries taken back), an end marker in
    # front of the files (everything behind it is deleted), a folder length that is no whole
    # number of clusters, an unknown in-use entry inside a set, a fragmented file flagged as
    # contiguous, and a label longer than a label can be.
    python3 - "$OUT/fuzz_exfat/exfat" "$OUT/fuzz_exfat/exfat-" <<'PY'
import struct, sys
src = open(sys.argv[1], 'rb').read()
bps, cs = 1 << src[0x6C], 1 << (src[0x6C] + src[0x6D])
fat = struct.unpack_from('<I', src, 0x50)[0] * bps
heap = struct.unpack_from('<I', src, 0x58)[0] * bps
def root_entries(d):
    c, out = struct.unpack_from('<I', d, 0x60)[0], []
    while 2 <= c < 0xFFFFFFF7 and len(out) < 4096:
        base = heap + (c - 2) * cs
        out += [base + i for i in range(0, cs, 32) if base + i + 32 <= len(d)]
        c = struct.unpack_from('<I', d, fat + 4 * c)[0]
    return out
entries = root_entries(src)
def of_type(t):
    return [e for e in entries if src[e] == t]
def save(name, d):
    open(sys.argv[2] + name, 'wb').write(d)
if of_type(0x85) and of_type(0x00) and of_type(0xC0) and of_type(0xC1) and of_type(0x83):
    d = bytearray(src)
    e = of_type(0x00)[0]
    d[e:e + 32] = bytes([0x81]) + bytes(31)
    save('bad-bitmap-late', d)
    d = bytearray(src)
    d[of_type(0x85)[0]] = 0x00
    save('end-before-files', d)
    d = bytearray(src)
    folders = [e for e in of_type(0x85) if struct.unpack_from('<H', d, e + 4)[0] & 0x10]
    if folders:
        struct.pack_into('<Q', d, folders[0] + 32 + 0x18, cs + 1)
    files = [e for e in of_type(0x85) if not struct.unpack_from('<H', d, e + 4)[0] & 0x10]
    for f in files:
        d[f + 32 + 1] |= 0x02
    d[of_type(0xC1)[0]] = 0xA0
    save('odd-entries', d)
    d = bytearray(src)
    d[of_type(0x83)[0] + 1] = 12
    save('long-label', d)
PY
  fi
  # 4096-byte sectors, as on some USB disks and SD readers, with the bitmap packed by the table.
  img4="$WORK/exfat4k.img"
  if truncate -s 8M "$img4" && LOOP=$(losetup -b 4096 -f --show "$img4" 2>/dev/null); then
    if mkfs.exfat -b 16K -c 4K --pack-bitmap -L SECTOR4K "$LOOP" >/dev/null 2>&1 && mount.exfat-fuse "$LOOP" "$MNT" >/dev/null 2>&1; then
      mkdir -p "$MNT/DCIM" "$MNT/old"
      cp "$WORK/files/numbers.txt" "$MNT/DCIM/IMG_0001.JPG"
      cp "$WORK/files/Long file name with spaces.bin" "$WORK/files/gone.txt" "$MNT/old/"
      sync
      rm -rf "$MNT/old"
      fusermount -u "$MNT"
    else
      skip "exFAT with 4096-byte sectors"
    fi
    losetup -d "$LOOP"
    LOOP=""
    [ -s "$img4" ] && head -c "$(used_length "$img4")" "$img4" >"$OUT/fuzz_exfat/exfat-4k"
  fi
else
  skip "exFAT (mkfs.exfat missing)"
fi

# NTFS: a compressed folder, a file with enough named streams for an attribute list, long
# names and deleted files. Mounted by ntfs-3g; without FUSE, ntfscp adds a plain file.
if command -v mkntfs >/dev/null; then
  img="$WORK/ntfs.img"
  truncate -s 2M "$img" && mkntfs -F -q -Q -s 512 -c 512 -L NTFS "$img" >/dev/null 2>&1 || skip NTFS
  if [ -f "$img" ] && command -v ntfs-3g >/dev/null &&
    ntfs-3g -o streams_interface=windows "$img" "$MNT" >/dev/null 2>&1; then
    mkdir -p "$MNT/Folder with a long name/sub" "$MNT/packed" "$MNT/old"
    # 0x800: the compressed attribute; files made in the folder afterwards are compressed.
    python3 -c 'import os,sys; os.setxattr(sys.argv[1], "system.ntfs_attrib_be", (0x810).to_bytes(4, "big"))' \
      "$MNT/packed" 2>/dev/null || skip "NTFS compression"
    { printf 'BRVLZNT1'; for i in $(seq 1 3000); do printf 'line %d of a compressible file\n' $((i % 50)); done; } \
      >"$MNT/packed/text.txt"
    cp "$WORK/files/a.txt" "$WORK/files/numbers.txt" "$MNT/"
    cp "$WORK/files/Long file name with spaces.bin" "$MNT/Folder with a long name/sub/"
    for i in $(seq 1 60); do printf 'stream %d\n' "$i" >"$MNT/a.txt:stream$i"; done
    for i in $(seq 1 30); do printf '%d\n' "$i" >"$MNT/Folder with a long name/file number $i.txt"; done
    cp "$WORK/files/gone.txt" "$WORK/files/numbers.txt" "$MNT/old/"
    sync
    rm -rf "$MNT/old"
    fusermount -u "$MNT"
  elif [ -f "$img" ] && command -v ntfscp >/dev/null; then
    ntfscp -f "$img" "$WORK/files/numbers.txt" numbers.txt >/dev/null 2>&1 || true
    skip "NTFS folders (no FUSE): ntfscp only"
  fi
  if [ -f "$img" ]; then
    cp "$img" "$T/ntfs.img"
    n=$(used_length "$img" last)
    # 0xB1: the input is the image itself.
    prefix b1 "$img" "$n" >"$OUT/fuzz_ntfs/ntfs"
    prefix b1 "$img" 65536 >"$OUT/fuzz_ntfs/ntfs-64k"
    prefix 00 "$img" "$n" >"$OUT/fuzz_partition_detectors/ntfs"
    head -c "$n" "$img" >"$OUT/fuzz_fat_search/ntfs"
    head -c 65536 "$img" >"$OUT/fuzz_partitions/ntfs"
    # The compressed file's first unit, found by its leading literals; mode 3 = 64 KiB out.
    python3 - "$img" "$OUT/fuzz_lznt1" <<'EOF' || true
import sys
d = open(sys.argv[1], 'rb').read()
at = d.find(b'\x00BRVLZNT1')
if at >= 2:
    for mode in (3, 0x83, 0):
        open('%s/unit-%02x' % (sys.argv[2], mode), 'wb').write(bytes([mode]) + d[at - 2:at - 2 + 8192])
EOF
  fi
  # The untouched hand-made volume for the XOR targets, at several block sizes.
  for b in 0000 0101 0302 0703; do printf "\\x${b:0:2}\\x${b:2:2}" >"$OUT/fuzz_ntfs_search/tiny-$b"; done
  for b in 00 02; do printf "\\x$b" >"$OUT/fuzz_ntfs/tiny-$b"; done
else
  skip "NTFS (mkntfs missing)"
fi

# Partition tables by sfdisk on a 1 MiB disk: MBR, MBR with an extended partition and
# logicals, GPT; a FAT12 volume made in the first partition so that the probe finds it.
if command -v sfdisk >/dev/null; then
  mk_disk() { # name label script
    local img="$WORK/$1.img"
    rm -f "$img"
    truncate -s 1M "$img"
    printf '%b' "$3" | sfdisk -q --no-reread --no-tell-kernel -X "$2" "$img" >/dev/null 2>&1 || return 1
    mkfs.fat -F 12 --offset 64 -n PART "$img" 200 >/dev/null 2>&1 || true
    cp "$img" "$OUT/fuzz_partitions/$1"
    prefix 00 "$img" 1048576 >"$OUT/fuzz_partition_detectors/$1"
    head -c 262144 "$img" >"$OUT/fuzz_fat_search/$1"
  }
  mk_disk mbr dos 'start=64,size=400,type=b\nstart=464,size=200,type=7\nstart=664,size=300,type=83\n' || skip MBR
  mk_disk extended dos 'start=64,size=400,type=e\nstart=464,size=1000,type=5\nstart=480,size=200,type=b\nstart=700,size=300,type=7\nstart=1100,size=200,type=83\n' || skip extended
  mk_disk gpt gpt 'start=64,size=400,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=464,size=400,type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' || skip GPT
else
  skip "partition tables (sfdisk missing)"
fi

# One real file per analysed format, trimmed to 256 KiB.
R="$WORK/raw"
mkdir -p "$R"
cd "$R" || exit 1
if command -v convert >/dev/null; then
  convert -size 64x48 gradient:red-blue "$R/src.ppm" 2>/dev/null
  for ext in jpg png gif bmp tif psd webp pgm ico heic avif; do convert "$R/src.ppm" "$R/picture.$ext" 2>/dev/null || skip "$ext"; done
  convert "$R/src.ppm" -interlace JPEG "$R/progressive.jpg" 2>/dev/null || true
fi
if command -v gs >/dev/null; then
  printf '%%!PS\n/Helvetica findfont 20 scalefont setfont 72 720 moveto (Brevindel) show showpage\n' >"$R/page.ps"
  gs -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$R/document.pdf" "$R/page.ps" 2>/dev/null || skip pdf
  gs -q -dBATCH -dNOPAUSE -sDEVICE=eps2write -sOutputFile="$R/picture.eps" "$R/page.ps" 2>/dev/null || skip eps
fi
if command -v ffmpeg >/dev/null; then
  ff() { ffmpeg -nostdin -loglevel error -y "$@" || skip "ffmpeg ${*: -1}"; }
  A="-f lavfi -i sine=frequency=440:duration=1"
  V="-f lavfi -i testsrc=duration=1:size=64x48:rate=5"
  ff $A "$R/sound.mp3"
  ff $A -id3v2_version 4 -metadata title=Brevindel "$R/tagged.mp3"
  ff $A "$R/sound.wav"
  ff $A "$R/sound.au"
  ff $V $A -shortest "$R/movie.mp4"
  ff $V $A -shortest "$R/movie.mov"
  ff $V $A -shortest -ar 8000 -ac 1 -c:a libopencore_amrnb "$R/movie.3gp" 2>/dev/null || ff $V -shortest "$R/movie.3gp"
  ff $V $A -shortest "$R/movie.asf"
  ff $V -shortest "$R/movie.avi"
  ff $V -c:v flv -shortest "$R/movie.swf"
  ff $A -ac 2 -f flac "$R/sound.flac"
  ff $A -c:a libvorbis "$R/sound.ogg"
  ff $A -c:a libopus "$R/sound.opus"
  ff $V $A -shortest -c:v mpeg4 "$R/movie.mkv"
  ff $V $A -shortest -c:v mpeg4 -f matroska - >"$R/piped.mkv"
  ff $V $A -shortest -c:v mpeg2video "$R/movie.ts"
  ff $V $A -shortest -c:v mpeg2video "$R/movie.m2ts"
fi
printf '{\\rtf1\\ansi{\\fonttbl\\f0 Times;}\\f0 Brevindel}\n' >"$R/document.rtf"
printf '<!DOCTYPE html>\n<html><head><title>Brevindel</title></head><body><p>text</p></body></html>\n' >"$R/page.htm"
python3 -c 'import sys; open(sys.argv[1], "wb").write("<html><body>Brevindel</body></html>".encode("utf-16"))' "$R/unicode.htm"
command -v zip >/dev/null && (cd "$WORK/files" && zip -q "$R/archive.zip" a.txt numbers.txt) || skip zip
command -v gzip >/dev/null && gzip -c "$WORK/files/numbers.txt" >"$R/numbers.txt.gz" || skip gzip
command -v tar >/dev/null && tar -C "$WORK/files" -cf "$R/archive.tar" a.txt numbers.txt || skip tar
command -v 7z >/dev/null && (cd "$WORK/files" && 7z a -bd -bso0 "$R/archive.7z" a.txt numbers.txt) || skip 7z
command -v xz >/dev/null && xz -c "$WORK/files/numbers.txt" >"$R/numbers.txt.xz" || skip xz
command -v bzip2 >/dev/null && bzip2 -c "$WORK/files/numbers.txt" >"$R/numbers.txt.bz2" || skip bzip2
command -v zstd >/dev/null && zstd -q -c "$WORK/files/numbers.txt" >"$R/numbers.txt.zst" || skip zstd
command -v sqlite3 >/dev/null && sqlite3 "$R/table.sqlite" "create table t(a); insert into t values ('Brevindel');" || skip sqlite
python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr("mimetype", "application/vnd.oasis.opendocument.text")
z.writestr("content.xml", "<office:text>Brevindel</office:text>")
z.close()' "$R/document.odt"
command -v gcab >/dev/null && (cd "$WORK/files" && gcab -c -z "$R/archive.cab" a.txt numbers.txt) || skip cab
cd "$OUT" || exit 1

put_raw() { # target files...
  local t=$1 f
  shift
  for f in "$@"; do [ -s "$R/$f" ] && head -c 262144 "$R/$f" >"$OUT/$t/$f"; done
  return 0
}
put_raw fuzz_raw_images picture.jpg progressive.jpg picture.png picture.gif picture.bmp picture.tif picture.psd picture.eps \
  src.ppm picture.webp picture.pgm picture.ico picture.heic picture.avif
put_raw fuzz_raw_documents document.pdf document.rtf page.htm unicode.htm archive.zip numbers.txt.gz archive.tar archive.cab \
  archive.7z numbers.txt.xz numbers.txt.bz2 numbers.txt.zst table.sqlite document.odt
put_raw fuzz_raw_media sound.mp3 tagged.mp3 sound.wav sound.au movie.mp4 movie.mov movie.3gp movie.asf movie.avi movie.swf \
  sound.flac sound.ogg sound.opus movie.mkv piped.mkv movie.ts movie.m2ts
# What files hold: pictures (one with EXIF), recordings and a PDF, and the camera samples.
if command -v exiftool >/dev/null && [ -s "$R/picture.jpg" ]; then
  cp "$R/picture.jpg" "$R/exif.jpg"
  exiftool -q -overwrite_original -DateTimeOriginal='2023:07:14 09:08:07' -Make=Canon -Model='EOS R5' "$R/exif.jpg" ||
    skip "exif.jpg"
fi
put_raw fuzz_file_info exif.jpg picture.jpg picture.png picture.gif picture.bmp picture.tif picture.webp picture.heic \
  document.pdf sound.mp3 sound.wav movie.mp4 movie.mov movie.avi
CAMERA_SAMPLES=${CAMERA_SAMPLES:-/work/shared/testdata/camera-raw}
for f in CanonRaw.cr2 CanonRaw.cr3 Nikon.nef DNG.dng FujiFilm.raf Panasonic.rw2 QuickTime.heic QuickTime.mov; do
  [ -s "$CAMERA_SAMPLES/$f" ] && head -c 262144 "$CAMERA_SAMPLES/$f" >"$OUT/fuzz_file_info/$f" || true
done
# The checks: a family byte (0 JPEG, 1 PNG, 2 GZIP, 3 ZIP) before a whole file.
put_check() { # family file
  [ -s "$R/$2" ] || return 0
  { printf "\\x0$1"; head -c 262144 "$R/$2"; } >"$OUT/fuzz_checks/$2"
}
put_check 0 picture.jpg
put_check 0 progressive.jpg
put_check 1 picture.png
put_check 2 numbers.txt.gz
put_check 3 archive.zip
# The block loop: the files laid one after another on sector boundaries, behind a block size byte.
python3 - "$R" "$OUT/fuzz_raw_scan" <<'EOF'
import os, sys
names = sorted(f for f in os.listdir(sys.argv[1]) if not f.endswith(('.ppm', '.ps')))
for block, part in ((0, names[0::2]), (3, names[1::2]), (7, names)):
    disk = b''
    for n in part:
        b = open(os.path.join(sys.argv[1], n), 'rb').read()[:65536]
        disk += b + b'\0' * (-len(b) % 512)
    open('%s/disk-%d' % (sys.argv[2], block), 'wb').write(bytes([block]) + disk[:524288])
EOF

# Containers of the FAT12 card (qemu-img, ewfacquire, split's cut), behind the byte that picks
# the reader: for the native target 0 VDI, odd split; for the libraries' E01, VHD, VHDX, VMDK, qcow.
if [ -f "$T/fat12.img" ] && command -v qemu-img >/dev/null; then
  C="$WORK/containers"
  mkdir -p "$C"
  qemu-img convert -O vdi "$T/fat12.img" "$C/dyn.vdi" && prefix 00 "$C/dyn.vdi" 262144 >"$OUT/fuzz_containers_native/vdi-dynamic"
  qemu-img convert -O vdi -o static=on "$T/fat12.img" "$C/fixed.vdi" &&
    prefix 00 "$C/fixed.vdi" 262144 >"$OUT/fuzz_containers_native/vdi-fixed"
  { printf '\x01\x02'; head -c 65536 "$T/fat12.img"; } >"$OUT/fuzz_containers_native/split-3"
  { printf '\x07\x03'; head -c 65536 "$T/fat12.img"; } >"$OUT/fuzz_containers_native/split-4-missing"
  i=1
  for f in "vpc" "vhdx" "vmdk" "qcow2"; do
    qemu-img convert -O $f "$T/fat12.img" "$C/disk.$f" &&
      prefix "0$i" "$C/disk.$f" 262144 >"$OUT/fuzz_containers_libraries/$f" || skip "$f container"
    i=$((i + 1))
  done
  if command -v ewfacquire >/dev/null; then
    ewfacquire -u -q -t "$C/disk" -f encase6 "$T/fat12.img" >/dev/null 2>&1 &&
      prefix 00 "$C/disk.E01" 262144 >"$OUT/fuzz_containers_libraries/e01" || skip "E01 container"
  fi
else
  skip "containers (no qemu-img or FAT12 image)"
fi

# The template targets start from inputs that patch nothing, one per image and mode.
for m in 00 01 02 03 06 0a 0e 80; do printf "\\x$m" >"$OUT/fuzz_fat_template/mode-$m"; done
for m in 00 01 80; do printf "\\x$m" >"$OUT/fuzz_exfat_template/mode-$m"; done
for m in 00 01 80; do printf "\\x$m" >"$OUT/fuzz_ntfs_template/mode-$m"; done

for d in "$OUT"/fuzz_*; do echo "$(basename "$d"): $(ls "$d" | wc -l) seeds"; done
ls "$T"
