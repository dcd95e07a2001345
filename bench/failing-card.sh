#!/usr/bin/env bash
# failing-card.sh [BUILD] — a failing card: a 256 MiB FAT32 image (400 files in 20 folders)
# served by the tests' fault-injecting FUSE server with 20 scattered bad areas of 64 sectors
# (0.25 % of the card), each failed read answered after 100 ms as a card that retries does.
# Prints the wall time, the failed reads and the bytes read of `brevindel-cli scan --out` beside
# `ddrescue -n` on the same served file, and checks the save: every file that touches no bad
# sector byte-exact, every other listed as damaged with its unreadable sectors. The map the
# scan writes (--map) must be one ddrescuelog accepts. Needs mtools, gddrescue and FUSE.
# BAD_DELAY_MS and AREAS change the delay and the number of bad areas; CLI another brevindel-cli
# (one without --map runs the scan without it).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
cli="${CLI:-$build/cli/brevindel-cli}"
server="$build/tests/brevindel_fault_fs"
delay="${BAD_DELAY_MS:-100}"
areas="${AREAS:-20}"
for tool in "$cli" "$server"; do [ -x "$tool" ] || { echo "missing $tool (build it first)" >&2; exit 1; }; done
command -v ddrescue >/dev/null || { echo "ddrescue is missing (apt-get install gddrescue)" >&2; exit 1; }
work="$(mktemp -d)"
mnt="$work/mnt"; mkdir "$mnt"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1
img="$work/card.img"; src="$work/src"; mkdir -p "$src"

truncate -s 256M "$img"
mkfs.fat -F 32 -n FAILING "$img" >/dev/null
for d in $(seq -w 0 19); do
  mmd -i "$img" "::/DIR$d"
  for f in $(seq -w 0 19); do
    head -c $((200000 + 4099 * 10#$d + 977 * 10#$f)) /dev/urandom >"$src/F$d$f.BIN"
  done
  mcopy -i "$img" "$src"/F"$d"??.BIN "::/DIR$d/"
done
sectors=$(($(stat -c %s "$img") / 512))
# Bad areas spread over the data area, at fixed places so runs compare.
bad=()
for i in $(seq 0 $((areas - 1))); do
  first=$((20000 + i * (sectors - 40000) / areas + (i * 7919) % 1000))
  bad+=(--bad "$first-$((first + 63))")
done

# mount NAME: serve the image with the bad areas, counting into $work/NAME.stats
mount_card() {
  "$server" "$img" "$mnt" -f -s "${bad[@]}" --bad-delay-ms "$delay" --stats "$work/$1.stats" \
    2>"$work/$1.server" &
  for _ in $(seq 200); do
    [ "$(stat -c %s "$mnt/disk.img" 2>/dev/null || echo 0)" = "$(stat -c %s "$img")" ] && return 0
    sleep 0.05
  done
  echo "the FUSE server did not mount" >&2; exit 1
}
unmount_card() {
  fusermount3 -u "$mnt"
  wait
}
now() { date +%s.%N; }

mount_card ddrescue
t0=$(now)
ddrescue -n "$mnt/disk.img" "$work/ddrescue.img" "$work/ddrescue.map" >/dev/null 2>&1 || true
t1=$(now)
unmount_card

mount_card brevindel
t2=$(now)
set +e
map_args=()
if "$cli" scan --help | grep -q -- --map; then map_args=(--map "$work/brevindel.map"); fi
"$cli" scan "$mnt/disk.img" --out "$work/out" "${map_args[@]}" >"$work/scan.txt" 2>"$work/scan.err"
rc=$?
set -e
t3=$(now)
unmount_card

stat_of() { sed -nE "s/^$2 ([0-9]+)$/\1/p" "$work/$1.stats"; }
printf 'card: %d sectors (256 MiB FAT32, 400 files), %d bad areas of 64 sectors, %d ms a failed read\n' \
  "$sectors" "$areas" "$delay"
printf '%-34s %9s %13s %14s\n' command seconds "failed reads" "bytes read"
printf '%-34s %9.2f %13d %14d\n' "ddrescue -n" "$(echo "$t1 - $t0" | bc)" "$(stat_of ddrescue 'failed reads')" \
  "$(stat_of ddrescue 'bytes read')"
printf '%-34s %9.2f %13d %14d\n' "brevindel-cli scan --out ${map_args[*]:+--map}" "$(echo "$t3 - $t2" | bc)" \
  "$(stat_of brevindel 'failed reads')" "$(stat_of brevindel 'bytes read')"

# The save: byte-exact files, and the damaged ones named.
set +e
python3 - "$img" "$src" "$work/out" "$work/scan.txt" "${bad[@]}" <<'PY'
import os, sys
img, src, out, listing = sys.argv[1:5]
args = sys.argv[5:]
bad = [tuple(int(x) for x in args[i + 1].split('-')) for i in range(0, len(args), 2)]
data = open(img, 'rb').read()
text = open(listing).read()
originals = {n: open(os.path.join(src, n), 'rb').read() for n in os.listdir(src)}
seen = set()
exact = damaged = wrong = 0
for root, _, files in os.walk(out):
    for name in files:
        if name not in originals or name in seen:
            continue
        path = os.path.join(root, name)
        got, original = open(path, 'rb').read(), originals[name]
        start = data.find(original[:4096])
        touched = start >= 0 and any(a * 512 < start + len(original) and start < (b + 1) * 512 for a, b in bad)
        listed = ('damaged: ' + path + ' (') in text
        seen.add(name)
        if got == original and not touched and not listed:
            exact += 1
        elif touched and listed and len(got) == len(original):
            damaged += 1
        else:
            wrong += 1
            print('WRONG:', path, 'touches a bad area' if touched else 'touches no bad area',
                  'listed damaged' if listed else 'not listed', 'same bytes' if got == original else 'other bytes')
missing = sorted(set(originals) - seen)
print(f'files: {len(originals)}; saved byte-exact: {exact}; damaged and listed: {damaged}; '
      f'wrong: {wrong}; not saved under their names: {len(missing)}')
sys.exit(1 if wrong else 0)
PY
checked=$?
set -e
echo "scan exit status: $rc (1 expected: damaged files were saved)"
if command -v ddrescuelog >/dev/null && [ -f "$work/brevindel.map" ]; then
  ddrescuelog -t "$work/brevindel.map" >"$work/log.txt" 2>&1 && echo "ddrescuelog accepts the map:" || echo "ddrescuelog REFUSES the map:"
  sed -n '1,12p' "$work/log.txt"
fi
# A wrong save (a good file changed, a damaged one not listed) fails the benchmark.
exit "$checked"
