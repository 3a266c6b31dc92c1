// Received bytes in arbitrary splits through the frame reader, plain and
// encrypted, appended, fed in place or read straight into it: no crash, no
// leak, and the buffer never outgrows what arrived, or the room one read
// within the maximum may get.
//
// Byte 0: bit 0 chooses the encrypted mode; byte 1 seeds the split sizes.
// The rest is what the engine sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/router.h"
#include "engine/session.h"
#include "link/frame.h"
#include "../tests/golden_session.h"
#include "treeval/property.h"
#include "testing/fuzzcheck.h"

namespace {} // namespace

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
        // Fed in place as the link does (the bytes then go, spoilt), or
        // appended.
        uint8_t* read = nullptr;
        if ((seed & 0x300) == 0x300) {
            // Read straight into the reader, as the link's socket does.
            size_t room = 0;
            uint8_t* into = reader.Space(room);
            CHECK(into != nullptr && room > 0);
            if (n > room)
                n = room;
            memcpy(into, data + offset, n);
            reader.Commit(n);
        } else if ((seed & 0x100) != 0) {
            read = static_cast<uint8_t*>(malloc(n));
            CHECK(read != nullptr);
            memcpy(read, data + offset, n);
            CHECK(reader.Feed(read, n));
        } else {
            CHECK(reader.Append(data + offset, n));
        }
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
                free(read);
                return 0; // the link would end here
            }
            break;
        }
        CHECK(reader.Keep());
        if (read != nullptr) {
            memset(read, 0xee, n);
            free(read);
        }
        CHECK(reader.Held() <= offset);
        // Room for a read is never more than the maximum message, or a
        // default read beside what is held.
        CHECK(reader.Capacity() <= std::max<size_t>(kMax, offset + (64 << 10)) + 4096 + 64);
    }
    return 0;
}
