#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the fourteen functions.
set -euo pipefail
expected="HvCryptCopyKey HvCryptCreate HvCryptDecrypt HvCryptDestroy HvCryptEncrypt
HvCryptFreeDescriptor HvCryptFreeKeyList HvCryptGetErrorDescription HvCryptGetLastError
HvCryptGetPRandBytes HvCryptGetVendorInfo HvCryptKeygen HvCryptKeysInfo HvCryptRemoveKey"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ:"; diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) names exported"
