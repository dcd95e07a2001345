#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need (Debian 12).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
  libgtest-dev libgmock-dev libbenchmark-dev libboost-regex-dev zlib1g-dev libjpeg62-turbo-dev
  # SHA-256 of saved files in the save report (libcrypto)
  libssl-dev
  # disk-image containers: E01/Ex01, VHD/VHDX, VMDK, qcow2
  libewf-dev libvhdi-dev libvmdk-dev libqcow-dev
  # brevindel-cli: its argument parser (header-only) and the maker of its manual page
  libcli11-dev help2man
  # image makers and oracles used by the tests and the demo
  dosfstools mtools ntfs-3g fuse3 exfatprogs exfat-fuse sleuthkit fdisk parted mount
  # a FUSE FAT driver that names itself, not the image, as the mount's source
  fusefat
  imagemagick xxd python3
  # sets EXIF dates and cameras on the test photos
  libimage-exiftool-perl
  # containers made from the test images (qemu-img convert, ewfacquire)
  qemu-utils ewf-tools
  # unpacking the shared dynamic-disk images (tar -J)
  xz-utils
  # the FUSE server that serves test images with failing sectors
  libfuse3-dev
  # sample files for the RAW analyser tests
  ffmpeg zip gzip tar gcab ghostscript
  # OLE compound files for the file checks (gsf createole)
  libgsf-bin
  flac vorbis-tools opus-tools p7zip-full bzip2 zstd sqlite3
  # the carver measures xz and bzip2 streams with their decoders
  liblzma-dev libbz2-dev
  # the carving peer the recall benchmark compares with (bench/carve-recall.sh)
  testdisk bc
  # the rescue peer the failing-card benchmark compares with, and its map checker (bench/failing-card.sh)
  gddrescue
  # the GUI: Qt 6 Widgets and D-Bus, its run-time plugins, libzip for crash reports
  qt6-base-dev qt6-qpa-plugins libqt6svg6 libzip-dev
  # the preview's and thumbnails' TIFF and WebP pictures
  qt6-image-formats-plugins
  # GUI tests and screenshots: a private D-Bus, a virtual X server
  dbus-daemon xvfb xauth xdotool
  # desktop files and the Debian package
  appstream desktop-file-utils dpkg-dev file
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
