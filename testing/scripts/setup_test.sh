#!/usr/bin/env bash
# scripts/setup.sh with dpkg-query, apt-get, sudo and the service tools
# replaced by recorders: "run" asks for the build and run packages only,
# "test" adds the peers of the tests, and neither touches a service or a
# process of the machine (a user's own snmpd stays as it is).
set -euo pipefail
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
fake() { # name, body
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
fake dpkg-query 'exit 1' # nothing is installed
fake id 'echo 1000'      # not root: the script goes through sudo
fake sudo 'exec "$@"'
fake apt-get 'echo "apt-get $*" >>"$LOG"'
for tool in systemctl service invoke-rc.d update-rc.d pkill killall kill; do
  fake "$tool" "echo \"$tool \$*\" >>\"\$LOG\""
done

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
check() { # mode, packages that must be asked for, packages that must not
  local mode=$1 want=$2 unwanted=$3
  export LOG="$work/$mode.log"
  : >"$LOG"
  PATH="$work/bin:$PATH" bash "$setup" "$mode" >/dev/null ||
    fail "$mode: setup.sh failed"
  local install
  install=$(grep '^apt-get install' "$LOG" || true)
  [ -n "$install" ] || fail "$mode: nothing installed"
  for p in $want; do
    grep -qw -- "$p" <<<"$install" || fail "$mode: $p not installed"
  done
  for p in $unwanted; do
    ! grep -qw -- "$p" <<<"$install" || fail "$mode: $p installed"
  done
  if grep -Ev '^apt-get ' "$LOG"; then
    fail "$mode: a service or process of the machine was touched"
  fi
}
check run "cmake ninja-build libwxgtk3.2-dev libgtest-dev" \
  "snmpd snmp libsnmp-dev socat fping python3-aiosmtpd clang xvfb"
check test "cmake libwxgtk3.2-dev snmpd snmp libsnmp-dev socat fping python3-aiosmtpd clang xvfb" ""
exit $status
