#!/usr/bin/env bash
# Installs the Debian packages the system needs; safe to run again: it only
# installs what is missing, and it never stops or reconfigures a service of
# the machine (the tests start their own peers on free ports).
#   scripts/setup.sh [run|test]
# run (the default, scripts/run.sh): what building and running need.
# test (scripts/test.sh, scripts/bench.sh): that and what only the tests and
# benchmarks need: the sanitizer compiler, a display, and the real peers.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsqlite3-dev libwxgtk3.2-dev libgtk-3-dev
  netbase procps iproute2 libcap2-bin
)
test_packages=(
  clang lld llvm libclang-rt-14-dev
  xvfb xauth python3 python3-aiosmtpd
  snmpd snmp libsnmp-dev socat fping
  # tests and benchmarks only: ICMP discovery compared with nmap
  nmap
  # sealbox2 known answers from the openssl tool
  openssl
  # postwell: msmtp as the local mail program, libcurl's SMTP client beside ours
  msmtp libcurl4-openssl-dev
  # net-snmp's trap receiver (its package may take UDP 162 as a service)
  snmptrapd
  # drives the built tarnview from outside
  xdotool
  # event views: printed PostScript read back as text
  ghostscript poppler-utils
  # reads and offers the map clipboard from another process
  xclip
  # the engine link through a TLS tunnel
  stunnel4
  # the web report pages rendered by headless Chromium
  chromium
)

case "${1:-run}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
