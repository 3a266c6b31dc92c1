#pragma once
// What crosses between the trap dispatcher (alertd32) and corvel32: the trap
// packet (a 56-byte little-endian header, then the datagram byte for byte),
// the 12-byte control record, and where the Unix-domain link lives. Header
// only: both sides compile it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace alertd32 {

inline constexpr uint32_t kTrapPacketMagic = 0x12321098;
// Any fixed value other than the packet's magic.
inline constexpr uint32_t kControlMagic = 0x4C525443;
inline constexpr size_t kTrapHeaderSize = 56;
inline constexpr size_t kControlRecordSize = 12;
// The largest UDP payload; nothing longer is ever forwarded.
inline constexpr uint32_t kMaxDatagram = 65535;
inline constexpr size_t kMaxRecordSize = kTrapHeaderSize + kMaxDatagram;

// wParam of a control record.
inline constexpr uint32_t kRegister = 1;
inline constexpr uint32_t kUnregister = 2;

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void EncodeControl(uint8_t out[kControlRecordSize], uint32_t wParam, uint32_t lParam) {
    PutU32(out, kControlMagic);
    PutU32(out + 4, wParam);
    PutU32(out + 8, lParam);
}
// True for a well-formed control record (exactly 12 bytes, the control magic).
inline bool DecodeControl(const uint8_t* rec, size_t size, uint32_t* wParam, uint32_t* lParam) {
    if (size != kControlRecordSize || GetU32(rec) != kControlMagic)
        return false;
    *wParam = GetU32(rec + 4);
    *lParam = GetU32(rec + 8);
    return true;
}

// Writes the packet header for a datagram of n bytes (the datagram itself
// follows at offset 56). src and local are 16-byte socket addresses of the
// Windows form.
inline void BuildTrapHeader(uint8_t out[kTrapHeaderSize], const uint8_t src[16],
                            const uint8_t local[16], uint32_t n) {
    PutU32(out, kTrapPacketMagic);
    PutU32(out + 4, static_cast<uint32_t>(kTrapHeaderSize + n));
    PutU32(out + 8, 16);
    std::memcpy(out + 12, src, 16);
    PutU32(out + 28, 16);
    std::memcpy(out + 32, local, 16);
    PutU32(out + 48, n);
    PutU32(out + 52, 0);
}

// Checks a received record as a trap packet; on success *n is the datagram
// length, the datagram being at offset 56. Sizes are compared in 64 bits so
// that a length near 2^32 cannot wrap past the check.
inline bool CheckTrapPacket(const uint8_t* rec, size_t size, uint32_t* n) {
    if (!rec || size < kTrapHeaderSize || GetU32(rec) != kTrapPacketMagic)
        return false;
    const uint64_t total = GetU32(rec + 4);
    const uint64_t len = GetU32(rec + 48);
    if (total > size || len > static_cast<uint64_t>(size) - kTrapHeaderSize || len > kMaxDatagram)
        return false;
    *n = static_cast<uint32_t>(len);
    return true;
}

// The 16-byte Windows form of an IPv4 socket address: family 2 (u16,
// little-endian), port and address in network order, 8 zero bytes.
inline void MakeWinSockAddrIPv4(uint8_t out[16], uint32_t addrNetOrder, uint16_t portNetOrder) {
    std::memset(out, 0, 16);
    out[0] = 2;
    std::memcpy(out + 2, &portNetOrder, 2);
    std::memcpy(out + 4, &addrNetOrder, 4);
}

// The folder of the link: $HALVERN_TRAP_DIR for tests, else
// $XDG_RUNTIME_DIR/halvern; empty when neither is set. Ignored in programs
// that run with raised rights.
inline std::string LinkDirectory() {
    if (const char* dir = secure_getenv("HALVERN_TRAP_DIR"); dir && dir[0] == '/')
        return dir;
    if (const char* run = secure_getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
        return std::string(run) + "/halvern";
    return std::string();
}
inline std::string SocketPath(const std::string& dir) {
    return dir + "/alertd32.sock";
}
inline std::string LockPath(const std::string& dir) {
    return dir + "/alertd32.lock";
}

// The link folder must be a real folder of this user that nobody else can
// enter (0700). With create, a missing one is made. False with errno set
// (EPERM for a folder that fails the check).
inline bool CheckLinkDirectory(const std::string& dir, bool create) {
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !create)
            return false;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::lstat(dir.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// True when the peer of a connected Unix-domain socket runs as this user.
inline bool PeerIsOwnUser(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.pid > 0 && cred.uid == ::geteuid();
}

} // namespace alertd32
