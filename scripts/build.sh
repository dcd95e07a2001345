#!/usr/bin/env bash
# build.sh [plain|asan|tsan] [TARGET...] — configures and builds into build/, build-asan/ or
# build-tsan/ (the last: the test program only, under ThreadSanitizer, for the tests that run
# threads). With targets, builds only those.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-plain}"
shift || true
target=()
for t in "$@"; do target+=(--target "$t"); done
case "$kind" in
  plain) dir=build; extra=() ;;
  asan)  dir=build-asan; extra=(-DBREVINDEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)  dir=build-tsan; target=(--target brevindel_tests)
         extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVINDEL_GUI=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread
                -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread) ;;
  *) echo "usage: build.sh [plain|asan|tsan] [TARGET...]" >&2; exit 2 ;;
esac
# ccache, when present, keyed to paths inside the checkout so that every clone shares its cache.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DBREVINDEL_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" "${target[@]}"
