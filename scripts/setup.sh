#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang lld llvm libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsqlite3-dev libwxgtk3.2-dev libgtk-3-dev
  # run and test
  xvfb xauth netbase procps iproute2 libcap2-bin python3 python3-aiosmtpd
  snmpd snmp libsnmp-dev socat fping
  # test only: drives the built tarnview from outside
  xdotool
)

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
# The distribution starts snmpd as a service on install; the tests start their own.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now snmpd >/dev/null 2>&1 || true; fi
$sudo pkill -x snmpd >/dev/null 2>&1 || true
