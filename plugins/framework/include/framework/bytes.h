/*
 * Moves 16- and 32-bit values one byte at a time, so neither host byte order nor pointer alignment
 * matters; the caller guarantees 2 or 4 accessible bytes.
 */
#pragma once
// Little-endian words in the datagrams that plug-ins build and check.
#include "platform/types.h"

inline void BrxPut16(plat::BYTE* at, plat::WORD v) {
    at[0] = static_cast<plat::BYTE>(v);
    at[1] = static_cast<plat::BYTE>(v >> 8);
}

inline void BrxPut32(plat::BYTE* at, plat::DWORD v) {
    at[0] = static_cast<plat::BYTE>(v);
    at[1] = static_cast<plat::BYTE>(v >> 8);
    at[2] = static_cast<plat::BYTE>(v >> 16);
    at[3] = static_cast<plat::BYTE>(v >> 24);
}

inline plat::WORD BrxGet16(const plat::BYTE* at) {
    return static_cast<plat::WORD>(at[0] | at[1] << 8);
}

inline plat::DWORD BrxGet32(const plat::BYTE* at) {
    // Widening comes before the shift: a byte of 0x80 or more, promoted to int, would reach the
    // sign bit at << 24.
    return static_cast<plat::DWORD>(at[0]) | static_cast<plat::DWORD>(at[1]) << 8 |
           static_cast<plat::DWORD>(at[2]) << 16 | static_cast<plat::DWORD>(at[3]) << 24;
}
