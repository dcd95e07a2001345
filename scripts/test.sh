#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test: plain, a short smoke run of each
# fuzz target, then the tests again under ASan+UBSan, and the tests that scan on several
# threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

bash scripts/build.sh plain
(cd build && ctest --output-on-failure -j2)

# Desktop integration and the Debian package: validate the files, build the .deb, install it
# and start both programs from it.
appstreamcli validate --no-net build/data/org.ondrix.Brevindel.metainfo.xml
desktop-file-validate data/org.ondrix.Brevindel.desktop
(cd build && rm -f brevindel_*.deb && cpack -G DEB >/dev/null)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends --reinstall ./build/brevindel_*.deb >/dev/null
/usr/bin/brevindel --version
/usr/bin/brevindel-cli --help >/dev/null

# Fuzz targets: clang + libFuzzer, each run from its seed corpus (made by the build) with its
# dictionary; a crash fails the run.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBREVINDEL_FUZZ=ON -DBREVINDEL_WERROR=ON \
  -DBREVINDEL_TESTS=OFF -DBREVINDEL_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build-fuzz
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

bash scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$PWD/../scripts/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2)

# The scan runs its controllers and read-ahead on several threads: those tests again under
# ThreadSanitizer, which fails on the first race it sees.
bash scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/brevindel_tests --gtest_brief=1 \
  --gtest_filter='ScanContainer*:ScanSession*:BlockCache*:ScanFile*:RawCarve*:CancelThreads*:ExfatSearch*'
