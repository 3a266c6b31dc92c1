#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: a gcc build,
# then the same tests (and the fuzz targets) with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded tests with ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh test

jobs=$(nproc)
status=0
run_ctest() {
  local dir=$1; shift
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
     ctest --output-on-failure --no-tests=ignore -j "$jobs" "$@") || status=1
}

echo "== gcc build"
scripts/build.sh gcc
run_ctest build/gcc

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh asan
run_ctest build/asan

echo "== ThreadSanitizer build"
scripts/build.sh tsan
run_ctest build/tsan -L tsan

if [ $status -ne 0 ]; then
  echo "test.sh: some tests failed" >&2
fi
exit $status
