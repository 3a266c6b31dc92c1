#!/usr/bin/env bash
# Runs a test on an X display of its own. Tests that move the mouse or type
# through the X server, or own the clipboard, would otherwise reach the
# windows of the other GUI tests that share the run's display.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "own-display: Xvfb is missing (scripts/setup.sh)" >&2; exit 1; }
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$displayfile"' EXIT
for _ in $(seq 1 300); do
  [ -s "$displayfile" ] && break
  kill -0 $xvfb 2>/dev/null || { echo "own-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "own-display: Xvfb gave no display within 30 s" >&2; exit 1; }
DISPLAY=:$(head -1 "$displayfile")
export DISPLAY
"$@"
