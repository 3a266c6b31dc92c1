#!/usr/bin/env bash
# The built program on a display of its own: it maps its main window, which
# xdotool finds by its process and title, and File > Exit ends it cleanly, leaving its
# window placement in the settings.
set -uo pipefail
program=$1
command -v xdotool >/dev/null || { echo "program_test: xdotool is missing (scripts/setup.sh)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "program_test: Xvfb is missing (scripts/setup.sh)" >&2; exit 1; }
rm -rf "$HALVERN_CONFIG_DIR" "$XDG_DATA_HOME"
mkdir -p "$HALVERN_CONFIG_DIR"
# A display of its own: the keys below go to whatever window has the focus,
# and on the display the other GUI tests share they closed their main frames
# (also titled "Tarnview Dezo") under them.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
pid=""
trap 'kill $pid $xvfb 2>/dev/null; rm -f "$displayfile"' EXIT
for _ in $(seq 1 300); do
  [ -s "$displayfile" ] && break
  kill -0 $xvfb 2>/dev/null || { echo "program_test: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "program_test: Xvfb gave no display within 30 s" >&2; exit 1; }
DISPLAY=:$(head -1 "$displayfile")
export DISPLAY
# The caches of an instance that ended without removing them (its folder's
# lock not held): the start sweeps them away, beside its own start.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
stale="$XDG_RUNTIME_DIR/tarnview-cache/run-stale"
mkdir -p -m 700 "$XDG_RUNTIME_DIR/tarnview-cache" "$stale"
touch "$stale/lock" "$stale/Cache_abcdef.tmp"
trap 'kill $pid $xvfb 2>/dev/null; rm -rf "$displayfile" "$XDG_RUNTIME_DIR"' EXIT
"$program" --nosplash &
pid=$!
win=""
for _ in $(seq 1 300); do
  win=$(xdotool search --onlyvisible --pid $pid --name 'Tarnview Dezo' 2>/dev/null | head -1)
  [ -n "$win" ] && break
  kill -0 $pid 2>/dev/null || { echo "program_test: tarnview ended before its window showed" >&2; exit 1; }
  sleep 0.1
done
[ -n "$win" ] || { echo "program_test: no tarnview window within 30 s" >&2; exit 1; }
echo "program_test: window $win: $(xdotool getwindowname "$win")"
# Nothing in the program draws with OpenGL: its start leaves GDK's GL set-up
# (and with it Mesa) out.
if grep -q 'libGLX\.so' /proc/$pid/maps; then
  echo "program_test: the start loaded OpenGL" >&2
  exit 1
fi
# The plug-ins of the first start run once the window is there (they start
# right after it is mapped).
for brx in rikosh icmp; do
  for _ in $(seq 1 100); do
    grep -q "/$brx\.brx\$" /proc/$pid/maps && break
    sleep 0.1
  done
  grep -q "/$brx\.brx\$" /proc/$pid/maps || { echo "program_test: $brx.brx was not loaded" >&2; exit 1; }
done
for _ in $(seq 1 100); do
  [ -e "$stale" ] || break
  sleep 0.1
done
[ ! -e "$stale" ] || { echo "program_test: the stale caches were not removed" >&2; exit 1; }
# File > Exit through the menu's keys.
for _ in $(seq 1 50); do
  xdotool windowfocus --sync "$win" 2>/dev/null
  xdotool key --clearmodifiers alt+f
  sleep 0.3
  xdotool key x
  for _ in $(seq 1 20); do
    kill -0 $pid 2>/dev/null || break 2
    sleep 0.1
  done
done
if kill -0 $pid 2>/dev/null; then
  echo "program_test: File > Exit did not end tarnview" >&2
  exit 1
fi
wait $pid
rc=$?
pid=""
[ $rc -eq 0 ] || { echo "program_test: tarnview exited with $rc" >&2; exit 1; }
grep -q '"Main Window"=hex:2c,00,00,00' "$HALVERN_CONFIG_DIR/tarnview/settings.conf" ||
  { echo "program_test: the window placement was not saved" >&2; exit 1; }
grep -q 'rikosh.brx' "$HALVERN_CONFIG_DIR/tarnview/settings.conf" ||
  { echo "program_test: the first start did not list the bundled plug-ins" >&2; exit 1; }
echo "program_test: left by File > Exit, placement and modules saved"
