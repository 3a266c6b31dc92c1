#!/usr/bin/env bash
# Sets up the machine, builds the system and starts tarnview.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh gcc
exec build/gcc/bin/tarnview "$@"
