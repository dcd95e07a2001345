#!/usr/bin/env bash
# Installs dependencies, builds, makes the demo card image and runs the main job on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh plain
bash scripts/make-demo-image.sh build/demo-card.img >/dev/null
./build/cli/brevindel-cli info build/demo-card.img
