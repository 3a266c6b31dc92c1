#!/usr/bin/env bash
# Sets up the machine, builds the system and starts tarnview.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh gcc
if [ ! -x build/gcc/bin/tarnview ]; then
  echo "run.sh: the tarnview program is not part of this build yet;" \
       "the libraries and plug-ins are built in build/gcc/bin" >&2
  exit 0
fi
exec build/gcc/bin/tarnview "$@"
