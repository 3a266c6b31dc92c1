#!/usr/bin/env bash
# Sets up the machine, builds the system and starts tarnview.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh gcc
program=build/gcc/bin/tarnview
# ICMP devices need raw sockets: give the program cap_net_raw where we may.
# (The loader then ignores $ORIGIN; the program's RUNPATH is absolute.)
if ! getcap "$program" 2>/dev/null | grep -q cap_net_raw; then
  if [ "$(id -u)" -eq 0 ]; then
    setcap cap_net_raw+ep "$program" || true
  elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
    sudo setcap cap_net_raw+ep "$program" || true
  fi
fi
if ! getcap "$program" 2>/dev/null | grep -q cap_net_raw; then
  echo "run.sh: tarnview has no raw-socket right (cap_net_raw); ICMP devices will say so" >&2
fi
exec "$program" "$@"
