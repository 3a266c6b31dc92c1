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
#include "../tests/golden_session.h"
#include "treeval/property.h"
#include "testing/fuzzcheck.h"

namespace {

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool encrypted = (data[0] & 1) != 0;
    uint32_t seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;
    CEngineSession session;
    CHECK(encrypted ? linktest::MakeGoldenSession(session) : session.Reset() == 1);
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
