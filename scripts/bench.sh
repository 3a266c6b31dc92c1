#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each beside its reference,
# printing every figure. Pass a name filter to run only some of them:
#   scripts/bench.sh [name-substring]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "${HV_BENCH_BUILT:-}" != 1 ]; then
  scripts/setup.sh test
  scripts/build.sh bench
  export HV_BENCH_BUILT=1
fi
# The drawing benchmarks need a display.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
filter=${1:-}
HALVERN_CONFIG_DIR=$(mktemp -d)
export HALVERN_CONFIG_DIR
export HALVERN_TEST_BIN="$root/build/bench/bin" HALVERN_SOURCE_DIR="$root"
trap 'rm -rf "$HALVERN_CONFIG_DIR"' EXIT
for b in build/bench/bin/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
