#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a scratch copy of its seeds.
set -euo pipefail
target=$1 work=$2 seconds=$3 seed=${4:-}
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
if [ -n "$seed" ] && [ -d "$seed" ]; then cp -r "$seed"/. "$work/corpus/"; fi
exec "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
