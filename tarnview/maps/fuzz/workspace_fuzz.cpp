// Reads the records of the workspace files, and whole workspace files, from
// arbitrary bytes. Whatever the bytes, a decoder stops cleanly, reads
// nothing outside them and allocates nothing they cannot back; a record
// that decoded encodes to bytes that decode the same again.
//
// The first input byte chooses: 0 the workspace kind and engine records,
// 1 map windows, 2 Map options, 3 EventManager options, 4 a whole options
// file, 5 a whole workspace file. The rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "maps/workspacefile.h"
#include "testing/fuzzcheck.h"

using plat::BYTE;

namespace {

bool StartsWith(const std::vector<BYTE>& bytes, const std::vector<BYTE>& prefix) {
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A file of the bytes, by a path only this process sees.
std::string FileOf(const std::vector<BYTE>& bytes) {
    static int fd = memfd_create("workspace", 0);
    CHECK(fd >= 0);
    CHECK(ftruncate(fd, 0) == 0);
    CHECK(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::vector<BYTE> bytes(data + 1, data + size);
    switch (data[0] % 6) {
    case 0: {
        CWorkspaceFileData w;
        if (DecodeWorkspaceKind(bytes, w))
            CHECK(StartsWith(bytes, EncodeWorkspaceKind(w)));
        if (DecodeEngineRecord(bytes, w)) {
            CWorkspaceFileData again;
            CHECK(DecodeEngineRecord(EncodeEngineRecord(w), again));
            CHECK(again.port == w.port && again.host == w.host);
        }
        break;
    }
    case 1: {
        // The map windows are stored exactly as read, so a record that
        // decoded is its own encoding followed by whatever trailed it.
        CMapWindowsRecord r;
        if (DecodeMapWindows(bytes, r))
            CHECK(StartsWith(bytes, EncodeMapWindows(r)));
        break;
    }
    case 2: {
        CMapOptionsRecord o, again;
        if (DecodeMapOptions(bytes, o)) {
            CHECK(o.mapWidth >= kMapSizeMin && o.mapWidth <= kMapSizeMax);
            CHECK(o.mapHeight >= kMapSizeMin && o.mapHeight <= kMapSizeMax);
            CHECK(o.gridWidth >= kGridMin && o.gridWidth <= kGridMax);
            CHECK(o.gridHeight >= kGridMin && o.gridHeight <= kGridMax);
            const auto stored = EncodeMapOptions(o);
            CHECK(DecodeMapOptions(stored, again) && EncodeMapOptions(again) == stored);
        }
        break;
    }
    case 3: {
        CEventManagerRecord e, again;
        if (DecodeEventManager(bytes, e)) {
            const auto stored = EncodeEventManager(e);
            CHECK(DecodeEventManager(stored, again) && EncodeEventManager(again) == stored);
        }
        break;
    }
    case 4: {
        CWorkspaceOptionsData o;
        ReadOptionsFile(FileOf(bytes), o);
        break;
    }
    default: {
        CWorkspaceFileData w;
        if (ReadWorkspaceFile(FileOf(bytes), w))
            CHECK(w.kind == kWorkspaceLocal || w.kind == kWorkspaceRemote);
        break;
    }
    }
    return 0;
}
