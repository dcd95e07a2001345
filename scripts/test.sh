#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test: plain, a short smoke run of each
# fuzz target, then the tests again under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

bash scripts/build.sh plain
(cd build && ctest --output-on-failure -j2)

# Fuzz targets: clang + libFuzzer; a crash fails the run.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBREVINDEL_FUZZ=ON \
  -DBREVINDEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  echo "fuzz smoke: $f"
  "$f" -seed=1 -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 >"$f.log" 2>&1 ||
    { tail -40 "$f.log"; exit 1; }
done

bash scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2)
