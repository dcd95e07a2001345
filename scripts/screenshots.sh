#!/usr/bin/env bash
# screenshots.sh [OUT_DIR] — starts the real windows under Xvfb and saves one PNG each:
# the main window at its default and its minimum size, both at 100 % and 200 % scale, the
# crash-report dialog, and the second-instance message. Default OUT_DIR: build/screenshots.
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
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Private folders: the screenshots never touch the real home.
export XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset BREVINDEL_UNATTENDED QT_QPA_PLATFORM WAYLAND_DISPLAY

display=":$(( 90 + RANDOM % 9 ))"
Xvfb "$display" -screen 0 2600x2000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# Waits for a window whose whole title matches the pattern, optionally resizes it, and saves it.
shoot() { # name title [width height]
  local name="$1" title="$2" id=""
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1)" && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no window '$title' for $name" >&2; return 1; }
  if [ $# -ge 4 ]; then xdotool windowsize "$id" "$3" "$4"; fi
  sleep 1
  import -window "$id" "$out/$name.png"
  echo "$out/$name.png"
}

caption='Brevindel [0-9]+\.[0-9]+'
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

# The crash reporter, over a log and a crash file like a real crash leaves.
mkdir -p "$XDG_STATE_HOME/brevindel"
printf 'Brevindel started, pid 4242\r\n' >"$XDG_STATE_HOME/brevindel/brevindel.log"
printf 'Brevindel crashed\nsignal: 11 (SIGSEGV)\n' >"$XDG_STATE_HOME/brevindel/crash0.txt"
for scale in 1 2; do
  QT_SCALE_FACTOR=$scale "$bin" -report &
  pids+=($!)
  shoot "crash-report-${scale}x" "Brevindel Error Report"
  kill "${pids[-1]}" 2>/dev/null || true
done
