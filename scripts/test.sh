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

# The next flavour builds while the tests of the one before run: those tests
# spend much of their time waiting on peers and timers, and the build, at the
# lowest priority, takes only the processor time they leave. Its output
# follows the tests'.
bg_pid="" bg_log=""
start_build() {
  bg_log="$root/build/$1.log"
  mkdir -p "$root/build"
  set -m # a process group of its own, to renice or stop as a whole
  nice -n 19 scripts/build.sh "$1" </dev/null >"$bg_log" 2>&1 &
  bg_pid=$!
  set +m
}
finish_build() {
  # What is left of the build goes at full priority (where allowed).
  renice -n 0 -g "$bg_pid" >/dev/null 2>&1 || true
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=""
  cat "$bg_log"
  if [ $rc -ne 0 ]; then
    echo "test.sh: the build failed" >&2
    exit $rc
  fi
}
trap '[ -z "$bg_pid" ] || kill -- -"$bg_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

stamp() { echo "== $* ($(date -u +%T))"; }

stamp "gcc build"
scripts/build.sh gcc
stamp "gcc tests, AddressSanitizer + UndefinedBehaviorSanitizer build beside them"
start_build asan
run_ctest build/gcc
finish_build

stamp "AddressSanitizer + UndefinedBehaviorSanitizer tests, ThreadSanitizer build beside them"
start_build tsan
run_ctest build/asan
finish_build

stamp "ThreadSanitizer tests"
run_ctest build/tsan -L tsan

stamp "done"
if [ $status -ne 0 ]; then
  echo "test.sh: some tests failed" >&2
fi
exit $status
