#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each beside its reference,
# printing every figure. Pass a name filter to run only some of them:
#   scripts/bench.sh [name-substring]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh bench
filter=${1:-}
export HALVERN_CONFIG_DIR=$(mktemp -d)
export HALVERN_TEST_BIN="$root/build/bench/bin" HALVERN_SOURCE_DIR="$root"
trap 'rm -rf "$HALVERN_CONFIG_DIR"' EXIT
for b in build/bench/bin/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
