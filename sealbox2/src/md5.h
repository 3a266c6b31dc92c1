#pragma once
// MD5 of RFC 1321.
#include <cstddef>
#include <cstdint>

namespace sealbox2 {

struct Md5Context {
    uint32_t state[4];
    uint32_t count[2]; // message length in bits, low word first
    unsigned char buffer[64];
};

void Md5Init(Md5Context& ctx);
void Md5Update(Md5Context& ctx, const void* data, size_t length);
// Writes the 16-byte digest and wipes the context.
void Md5Final(Md5Context& ctx, unsigned char digest[16]);
void Md5(const void* data, size_t length, unsigned char digest[16]);

// Overwrites memory so that the compiler cannot drop the stores.
void Wipe(void* data, size_t length);

} // namespace sealbox2
