#!/usr/bin/env bash
# screenshots.sh [OUT_DIR] — starts the real windows under Xvfb and saves one PNG each:
# the main window at its default and its minimum size, both at 100 % and 200 % scale, and at
# 200 % on a 1280 × 800 screen, the crash-report dialog, the second-instance message, and the
# wizard walked on the demo card: device page, both progress dialogs mid-run, result page,
# destination dialog, completion dialog, a save cancelled midway; the other ways in: the
# RAW settings page, the quick search for lost partitions, the volumes a reformatted card held,
# the result of a card without boot sectors; and a card with damaged photos (the Check column,
# "Hide Damaged Files", the damaged thumbnail's badge) and one with bad sectors (the "Full Scan"
# dialog counting them). Default OUT_DIR: build/screenshots.
# SHOTS=windows,crash,wizard,entry,checks (comma-separated) takes only those groups; default: all.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build/screenshots}")"
bin="$PWD/build/gui/brevindel"
[ -x "$bin" ] || bash scripts/build.sh plain
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
mkdir -p "$out"

work="$(mktemp -d)"
pids=()
cleanup() {
  [ -z "${slow:-}" ] || fusermount3 -u "$slow" 2>/dev/null || umount "$slow" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Private folders: the screenshots never touch the real home.
export XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The save dialog starts in the home folder: a private one, so nothing lands in the real home.
export HOME="$work/home"
mkdir -p "$HOME"
unset BREVINDEL_UNATTENDED QT_QPA_PLATFORM WAYLAND_DISPLAY

# Xvfb picks a free display number itself and writes it once it accepts connections: a number
# chosen here could belong to a server that is still going away. -noreset: otherwise the server
# resets whenever its last client leaves, and the next program started meanwhile cannot connect.
Xvfb -displayfd 3 -screen 0 2600x2000x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# Waits for a window whose whole title matches the pattern, optionally resizes it, and saves it.
shoot() { # name title [width height]
  local name="$1" title="$2" id=""
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1)" && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no window '$title' for $name" >&2; return 1; }
  if [ $# -ge 4 ]; then xdotool windowsize --sync "$id" "$3" "$4" 2>/dev/null || xdotool windowsize "$id" "$3" "$4"; fi
  sleep "${SETTLE:-1}"
  # A window grabbed before it has drawn itself after a resize comes out black: grab again
  # until something is on it.
  for _ in $(seq 20); do
    # A window that closes while it is grabbed leaves import waiting for ever.
    timeout 10 import -window "$id" "$out/$name.png" 2>/dev/null ||
      { echo "window '$title' gone before $name" >&2; return 1; }
    [ "$(convert "$out/$name.png" -format '%[fx:maxima]' info: 2>/dev/null)" != "0" ] && break
    sleep 0.3
  done
  echo "$out/$name.png"
}

# True when the group is asked for (SHOTS unset: every group).
want() { [ -z "${SHOTS:-}" ] || [[ ",$SHOTS," == *",$1,"* ]]; }

caption='Brevindel [0-9]+\.[0-9]+'

# The damaged photos: a card with six photos, one overwritten in its middle by another file's
# bytes and one cut short, then the same card with bad sectors under a photo, read slowly.
check_shots() {
  local card="$work/checks.img" photos="$work/photos" id quiet
  mkdir -p "$photos"
  for i in 1 2 3 4 5 6; do
    convert -size 640x480 -seed "$i" plasma:fractal -quality 85 "$photos/IMG_000$i.JPG"
  done
  local size
  size=$(stat -c %s "$photos/IMG_0003.JPG")
  head -c 6000 /dev/urandom | dd of="$photos/IMG_0003.JPG" bs=1 seek=$((size / 2)) conv=notrunc status=none
  size=$(stat -c %s "$photos/IMG_0005.JPG")
  truncate -s $((size / 3)) "$photos/IMG_0005.JPG"
  rm -f "$card"
  mkfs.fat -C -n CHECKCARD "$card" 16384 >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -i "$card" "$photos"/*.JPG ::/
  "$bin" -run "$card" &
  local run=$!
  pids+=($run)
  shoot "checks-device-page" "$caption" 1100 720 >/dev/null
  id="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
  clickFromCorner "$id" 60 23 # "Next >"
  quiet=0
  for _ in $(seq 600); do
    if xdotool search --onlyvisible --name "^(Full Scan|Building directory tree)\$" >/dev/null 2>&1; then
      quiet=0
    else
      quiet=$((quiet + 1)); [ $quiet -ge 20 ] && break
    fi
    sleep 0.1
  done
  # The volume's top folder is listed, photos and all.
  SETTLE=4 shoot "result-check-column" "$caption"
  xdotool mousemove --window "$id" "${HIDE_X:-690}" 48 click 1 # "Hide Damaged Files"
  SETTLE=3 shoot "result-hide-damaged" "$caption"
  xdotool mousemove --window "$id" "${HIDE_X:-690}" 48 click 1
  xdotool mousemove --window "$id" 560 48 click 1 # "Thumbnail"
  SETTLE=5 shoot "result-damaged-thumbnail" "$caption"
  kill "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true

  # Two bad areas past the photos, each failed read taking 150 ms: the count
  # grows as the scan passes them.
  if [ -x build/tests/brevindel_fault_fs ] && [ -e /dev/fuse ]; then
    local failing="$work/failing"
    mkdir -p "$failing"
    build/tests/brevindel_fault_fs "$card" "$failing" --bad 5000-5031 --bad 20000-20047 \
      --delay-ms 0 --bad-delay-ms 150 -f &
    pids+=($!)
    for _ in $(seq 50); do [ -e "$failing/disk.img" ] && break; sleep 0.1; done
    "$bin" -run "$failing/disk.img" &
    run=$!
    pids+=($run)
    shoot "failing-device-page" "$caption" 1100 720 >/dev/null
    id="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
    clickFromCorner "$id" 60 23 # "Next >"
    SETTLE=${FAILING_SETTLE:-7} shoot "full-scan-unreadable" "Full Scan" || true
    kill "$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
    fusermount3 -u "$failing" 2>/dev/null || umount "$failing" 2>/dev/null || true
  fi
}
if want windows; then
for scale in 1 2; do
  QT_SCALE_FACTOR=$scale "$bin" -run &
  pids+=($!)
  shoot "main-window-${scale}x" "$caption"
  shoot "main-window-minimum-${scale}x" "$caption" $((610 * scale)) $((480 * scale))
  # A second copy is refused while the first runs.
  QT_SCALE_FACTOR=$scale "$bin" -run &
  pids+=($!)
  shoot "already-running-${scale}x" "Brevindel"
  kill "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
done

# 200 % on a laptop's 1280 × 800 screen: the window must fit and Next be within reach. A
# screen of its own, since the window sizes itself to the screen it opens on.
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp -noreset 4>"$work/small-display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/small-display" ] && break; sleep 0.1; done
if [ -s "$work/small-display" ]; then
  (
    export DISPLAY=":$(head -n 1 "$work/small-display")"
    for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
    QT_SCALE_FACTOR=2 "$bin" -run &
    small=$!
    shoot "main-window-2x-on-1280x800" "$caption"
    id="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
    xdotool windowactivate --sync "$id" 2>/dev/null || true
    xdotool key --window "$id" Return # the focus is on "Next >"
    sleep 1
    shoot "device-page-2x-on-1280x800" "$caption"
    kill "$small" 2>/dev/null || true
    wait "$small" 2>/dev/null || true
  ) || true
fi
fi # windows

# The crash reporter, over a log and a crash file like a real crash leaves.
if want crash; then
mkdir -p "$XDG_STATE_HOME/brevindel"
printf 'Brevindel started, pid 4242\r\n' >"$XDG_STATE_HOME/brevindel/brevindel.log"
printf 'Brevindel crashed\nsignal: 11 (SIGSEGV)\n' >"$XDG_STATE_HOME/brevindel/crash0.txt"
for scale in 1 2; do
  QT_SCALE_FACTOR=$scale "$bin" -report &
  pids+=($!)
  shoot "crash-report-${scale}x" "Brevindel Error Report"
  kill "${pids[-1]}" 2>/dev/null || true
done
fi # crash

# The wizard on the demo card. Its reads go through the fault-injecting FUSE server with a
# delay, so the progress dialogs stay up long enough to be seen; without FUSE they flash by.
demo="$PWD/build/demo-card.img"
[ -f "$demo" ] || bash scripts/make-demo-image.sh "$demo" >/dev/null
card="$demo"
if [ -x build/tests/brevindel_fault_fs ] && [ -e /dev/fuse ]; then
  slow="$work/slow"
  mkdir -p "$slow"
  build/tests/brevindel_fault_fs "$demo" "$slow" --delay-ms 60 -f &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$slow/disk.img" ] && break; sleep 0.1; done
  [ -e "$slow/disk.img" ] && card="$slow/disk.img"
fi
# Clicks at a point given from the window's bottom-right corner.
clickFromCorner() { # window dx dy
  local w h
  eval "$(xdotool getwindowgeometry --shell "$1")"
  w=$WIDTH h=$HEIGHT
  xdotool mousemove --window "$1" $((w - $2)) $((h - $3)) click 1
}
if want wizard; then
"$bin" -run "$card" &
pids+=($!)
shoot "device-page" "$caption" 1000 700
main="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
clickFromCorner "$main" 60 23 # "Next >"
shoot "full-scan" "Full Scan" || true
SETTLE=0.2 shoot "building-tree" "Building directory tree" || true
# The scan is over when neither progress dialog has been up for three seconds (the tree
# dialog opens a moment after the scan dialog closes).
quiet=0
for _ in $(seq 1200); do
  if xdotool search --onlyvisible --name "^(Full Scan|Building directory tree)\$" >/dev/null 2>&1; then
    quiet=0
  else
    quiet=$((quiet + 1)); [ $quiet -ge 30 ] && break
  fi
  sleep 0.1
done
shoot "result-page" "$caption"
# Into DCIM/100DEMO (rows of the file list), where the deleted photos are, then as a grid.
xdotool mousemove --window "$main" 320 139 click --repeat 2 --delay 80 1
sleep 0.5
xdotool mousemove --window "$main" 320 121 click --repeat 2 --delay 80 1
sleep 0.5
shoot "result-folder" "$caption"
xdotool mousemove --window "$main" 560 48 click 1 # "Thumbnail"
SETTLE=4 shoot "result-thumbnails" "$caption"
xdotool mousemove --window "$main" 560 48 click 1
sleep 0.5
# The first photo's preview.
xdotool mousemove --window "$main" 320 121 click --repeat 2 --delay 80 1
SETTLE=2 shoot "preview" "File Preview - .*" || true
xdotool key Escape
sleep 0.5
# Finding a file by name ("Find File") in the photo folder.
xdotool mousemove --window "$main" 458 48 click 1
shoot "find-file" "Find file by name" || true
xdotool key Escape
sleep 0.5
# Back in the volume's top folder for the rest.
xdotool key BackSpace
sleep 0.3
xdotool key BackSpace
sleep 0.5
# The check box of the first volume in the folder tree (at 100 % scale).
xdotool mousemove --window "$main" 40 83 click 1
sleep 0.5
shoot "result-page-checked" "$caption"
# The search dialog, from its toolbar button ("Search Files").
xdotool mousemove --window "$main" 350 48 click 1
shoot "search-files" "Search files" || true
xdotool key Escape
sleep 0.5
clickFromCorner "$main" 60 23 # "Save >"
shoot "save-destination" "Save Files"
dest="$(xdotool search --onlyvisible --name "^Save Files\$" | head -n 1)"
xdotool key Return # saves into the private home folder
shoot "save-complete" "Save"
xdotool key Escape
sleep 0.5
# Again, cancelled while it runs: "Quit Saving?" holds the save, Yes ends it after the file
# under way, and the count says how many files were kept.
clickFromCorner "$main" 60 23 # "Save >"
shoot "save-destination-again" "Save Files" >/dev/null
xdotool key Return
if SETTLE=0.3 shoot "saving" "Saving"; then
  xdotool key Escape
  SETTLE=0.5 shoot "quit-saving" "Saving" || true
  xdotool key y
  shoot "save-cancelled" "Save" || true
  xdotool key Escape
  sleep 0.5
fi
shoot "result-page-minimum" "$caption" 610 480 || true
kill "${pids[-1]}" 2>/dev/null || true
fi # wizard

# The other ways in, each on a copy of the demo card changed the way a card gets lost.
if want entry; then
export MTOOLS_SKIP_CHECK=1
start=8192
# Ends the program started last. Asked to quit politely it would ask first whether to leave
# the result, which nobody answers here.
quit() {
  kill -KILL "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
}
# Keys go to the focused window: a click on the page's header gives it the focus (keys sent to
# a window that does not have it are ignored by the toolkit).
focusMain() {
  xdotool mousemove --window "$1" 300 20 click 1
  sleep 0.3
}
# Waits until neither progress dialog has been up for three seconds.
waitScan() {
  local quiet=0
  for _ in $(seq 1200); do
    if xdotool search --onlyvisible --name "^(Full Scan|Building directory tree)\$" >/dev/null 2>&1; then
      quiet=0
    else
      quiet=$((quiet + 1)); [ $quiet -ge 30 ] && break
    fi
    sleep 0.1
  done
}

# The RAW settings page, from the device page's toolbar.
"$bin" -run "$demo" &
pids+=($!)
shoot "device-page-again" "$caption" 1000 700 >/dev/null
main="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
focusMain "$main"
xdotool key ctrl+comma
shoot "settings-page" "Advanced Settings" || true
xdotool key Escape
quit

# A card whose partition table was wiped: the quick search finds its volume by name.
lost="$work/lost-table.img"
cp "$demo" "$lost"
dd if=/dev/zero of="$lost" bs=1 seek=446 count=64 conv=notrunc status=none
"$bin" -run "$lost" &
pids+=($!)
shoot "lost-device-page" "$caption" 1000 700 >/dev/null
main="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
focusMain "$main"
xdotool key ctrl+l
SETTLE=0.2 shoot "lost-partition-search" "Quick scan lost partitions" || true
shoot "lost-partitions-found" "Lost Partitions" || true
xdotool key Return # "Scan" the one found
waitScan
shoot "lost-partition-result" "$caption" || true
quit

# Nothing on the card but files: "Preparing Full Scan" goes on to the full scan by itself.
blank="$work/blank.img"
truncate -s 32M "$blank"
dd if="$demo" of="$blank" bs=1M skip=8 seek=8 count=8 conv=notrunc status=none
dd if=/dev/zero of="$blank" bs=512 seek=16384 count=64 conv=notrunc status=none
"$bin" -run "$blank" &
pids+=($!)
shoot "blank-device-page" "$caption" 1000 700 >/dev/null
main="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
focusMain "$main"
xdotool key ctrl+l
SETTLE=1.5 shoot "preparing-full-scan" "Preparing Full Scan" || true
waitScan
quit

# A card quick-formatted with another file system: the old volume is offered with its score.
# (Enough folders for the old volume to be rebuilt from them.)
reformatted="$work/reformatted.img"
mkfs.fat -C -F 32 -s 2 -n OLDCARD "$reformatted" 131072 >/dev/null
mmd -i "$reformatted" ::DCIM ::DCIM/100CANON ::DOCS
for i in 1 2 3 4; do
  convert -size 320x240 "plasma:fractal" -seed "$((i + 10))" -quality 85 "$work/IMG_010$i.JPG" 2>/dev/null ||
    convert -size 320x240 xc:"rgb($((i*50)),120,90)" -quality 85 "$work/IMG_010$i.JPG"
  mcopy -i "$reformatted" "$work/IMG_010$i.JPG" ::DCIM/100CANON/
done
printf 'Packing list for the holiday\n' >"$work/NOTES.TXT"
mcopy -i "$reformatted" "$work/NOTES.TXT" ::DOCS/
mkfs.fat -F 16 -n NEWCARD "$reformatted" >/dev/null
"$bin" -run "$reformatted" &
pids+=($!)
shoot "reformatted-device-page" "$caption" 1000 700 >/dev/null
main="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
clickFromCorner "$main" 60 23 # "Next >"
waitScan
shoot "reformatted-result" "$caption" || true
focusMain "$main"
xdotool key alt+v
shoot "found-volumes" "Volumes Found" || true
xdotool key Return # opens the one chosen
waitScan
shoot "found-volume-opened" "$caption" || true
quit

# A card whose boot sectors are gone (the table's and the volume's; the FAT32 backup is left):
# the volume rebuilt from what is left comes first, selected, before the files found by content.
noboot="$work/no-boot.img"
cp "$demo" "$noboot"
for sector in 0 "$start"; do
  dd if=/dev/zero of="$noboot" bs=512 seek="$sector" count=1 conv=notrunc status=none
done
"$bin" -run "$noboot" &
pids+=($!)
shoot "no-boot-device-page" "$caption" 1000 700 >/dev/null
main="$(xdotool search --onlyvisible --name "^${caption}\$" | head -n 1)"
clickFromCorner "$main" 60 23 # "Next >"
waitScan
shoot "no-boot-sectors-result" "$caption" || true
quit
fi # entry

if want checks; then
  check_shots
fi
