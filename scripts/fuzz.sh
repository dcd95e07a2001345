#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS (default 20; CI's smoke stage gives 10) from the corpora that
# scripts/fuzz-seeds.sh makes, with the target's dictionary, and prints each target's final edge
# (cov) and feature (ft) counts. A crash fails the run and shows the end of its log.
#   FUZZ_BUILD   build folder (default build-fuzz, configured with -DBREVINDEL_FUZZ=ON)
#   FUZZ_ONLY    run only the targets whose names match this extended regex
#   FUZZ_BARE=1  no seeds and no dictionary, as the targets ran before they had them
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
BUILD=${FUZZ_BUILD:-build-fuzz}
SEEDS="$BUILD/fuzz/seeds"
[ -f "$SEEDS/stamp" ] || { bash scripts/fuzz-seeds.sh "$SEEDS" >/dev/null && touch "$SEEDS/stamp"; }

# The dictionaries each target reads from (fuzz/dict/NAME.dict), merged when several.
dicts_of() {
  case "$1" in
    fuzz_fat | fuzz_fat_template) echo fat ;;
    fuzz_exfat | fuzz_exfat_template) echo exfat ;;
    fuzz_ntfs | fuzz_ntfs_search) echo ntfs ;;
    fuzz_ntfs_template) echo ntfs lznt1 ;;
    fuzz_fat_search) echo fat exfat ntfs ;;
    fuzz_exfat_search) echo exfat ;;
    fuzz_partitions | fuzz_partition_detectors) echo partitions fat ntfs exfat ;;
    fuzz_ldm_database) echo ldm partitions ;;
    fuzz_lznt1) echo lznt1 ;;
    fuzz_raw_images) echo raw_images ;;
    fuzz_raw_documents) echo raw_documents ;;
    fuzz_raw_media) echo raw_media ;;
    fuzz_raw_scan) echo raw_images raw_documents raw_media ;;
    fuzz_scan_file) echo scan_file ;;
    fuzz_containers_native | fuzz_containers_libraries) echo containers ;;
    fuzz_checks) echo raw_images raw_documents ;;
    fuzz_file_info) echo file_info ;;
  esac
}

RUN="$BUILD/fuzz/run"
rm -rf "$RUN"
mkdir -p "$RUN"
printf '%-26s %8s %8s %10s\n' target cov ft execs
for f in "$BUILD"/fuzz/fuzz_*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  name=$(basename "$f")
  [ -z "${FUZZ_ONLY:-}" ] || [[ $name =~ $FUZZ_ONLY ]] || continue
  corpus="$RUN/$name"
  mkdir -p "$corpus"
  args=(-seed=1 -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=1 "$corpus")
  # Debian 12's libewf leaks a chunk buffer when a read of a damaged E01 fails; the leak is
  # the library's, inside its own allocations, and would stop the run at the first seed.
  leaks=1
  [ "$name" = fuzz_containers_libraries ] && leaks=0
  args=(-detect_leaks=$leaks "${args[@]}")
  if [ "${FUZZ_BARE:-0}" != 1 ]; then
    dict="$RUN/$name.dict"
    : >"$dict"
    for d in $(dicts_of "$name"); do cat "fuzz/dict/$d.dict" >>"$dict"; done
    [ -s "$dict" ] && args=(-dict="$dict" "${args[@]}")
    [ -d "$SEEDS/$name" ] && args+=("$SEEDS/$name")
  fi
  log="$RUN/$name.log"
  if ! ASAN_OPTIONS="detect_leaks=$leaks${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$f" "${args[@]}" >"$log" 2>&1; then
    echo "fuzz: $name failed" >&2
    tail -40 "$log" >&2
    exit 1
  fi
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
  printf '%-26s %8s %8s %10s\n' "$name" "${cov:-?}" "${ft:-?}" "${execs:-?}"
done
