#!/usr/bin/env bash
# Installs dependencies, builds, makes the demo card image and recovers its deleted photos.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh plain brevindel-cli brevindel
bash scripts/make-demo-image.sh build/demo-card.img >/dev/null
rm -rf build/demo-recovered && mkdir -p build/demo-recovered
./build/cli/brevindel-cli partitions build/demo-card.img
./build/cli/brevindel-cli recover build/demo-card.img --deleted-only --include '*.JPG' --out build/demo-recovered
find build/demo-recovered -type f
