// Received bytes in arbitrary splits through the frame reader, plain and
// encrypted: no crash, no leak, and the buffer never outgrows what arrived.
//
// Byte 0: bit 0 chooses the encrypted mode; byte 1 seeds the split sizes.
// The rest is what the engine sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/router.h"
#include "engine/session.h"
#include "link/frame.h"
#include "treeval/property.h"

namespace {

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                      \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// A session holding session key 00..0F, taken from the engine's reply as
// the link does (link key 10..1F).
void MakeEncrypted(CEngineSession& session) {
    static const uint8_t sealed[16] = {0x1f, 0xbd, 0x59, 0xb5, 0x8e, 0x56, 0x72, 0x69,
                                       0x4a, 0x96, 0x4c, 0x32, 0x5e, 0x89, 0xf9, 0x9b};
    uint8_t link[16];
    for (int i = 0; i < 16; ++i)
        link[i] = static_cast<uint8_t>(0x10 + i);
    session.SetLinkKey(link, 16);
    CProperty* reply = CreateEngineMessage(kMsgLogon, ServiceSession);
    CProperty* c = nullptr;
    reply->AddProperty(c, 1);
    reply->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_UINT32, static_cast<plat::DWORD>(0x10000));
    reply->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BOOLEAN, 0);
    CProperty* k = nullptr;
    reply->AddProperty(k, 1);
    k->SetValue(PROP_SYNTAX_BOOLEAN, 1);
    k->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BINARY, sealed, 16, 1);
    int need = 0, enc = 0;
    CHECK(session.ReadLogonReply(reply, need, enc));
    delete reply;
    session.SetEncrypted(1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool encrypted = (data[0] & 1) != 0;
    uint32_t seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;
    CEngineSession session;
    CHECK(session.Reset() == 1);
    if (encrypted)
        MakeEncrypted(session);
    constexpr uint64_t kMax = 1 << 20;
    CFrameReader reader(kMax);
    size_t offset = 0;
    while (offset < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > size - offset)
            n = size - offset;
        CHECK(reader.Append(data + offset, n));
        offset += n;
        for (;;) {
            CProperty* m = nullptr;
            std::string why;
            CFrameReader::Result r = reader.Next(session, m, why);
            if (r == CFrameReader::kMessage) {
                delete m;
                continue;
            }
            CHECK(m == nullptr);
            if (r == CFrameReader::kError) {
                CHECK(reader.Held() == 0);
                return 0; // the link would end here
            }
            break;
        }
        CHECK(reader.Held() <= offset);
        CHECK(reader.Capacity() <= offset + 4096 + 64);
    }
    return 0;
}
