// The RFC 1157 conversions on any list a provider's caller may hand in: into
// a library list, back into a new RFC 1157 list and synchronised into it.
// Nothing is read outside what the caller gave, the new list's count names
// exactly its written entries, and every provider block is given back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api.h"
#include "sysbridge.h"

using namespace corvel32;

namespace {

long g_live = 0;
void* Alloc(uint32_t n) {
    ++g_live;
    return std::calloc(1, n ? n : 1);
}
void Free(void* p) {
    if (p) {
        --g_live;
        std::free(p);
    }
}
const SysSnmpApi kApi{Alloc, Free};

HSNMP_SESSION Session() {
    static HSNMP_SESSION s = [] {
        SetSysSnmpApi(&kApi);
        SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr);
        return SnmpOpenEx(HV_SNMP_NOTIFY_NONE, 0, 0);
    }();
    return s;
}

const uint8_t kTypes[] = {2, 4, 5, 6, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x80, 0x30};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HSNMP_SESSION session = Session();
    if (!session)
        std::abort();
    // Each varbind: type, name length, value length, then the name's and the
    // value's bytes (sub-identifiers one byte each); owned by vectors of
    // exactly their size.
    std::vector<std::vector<uint32_t>> names, oids;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<Rfc1157VarBind> vbs;
    size_t i = 0;
    while (i + 3 <= size && vbs.size() < 64) {
        uint8_t type = kTypes[data[i] % sizeof kTypes];
        uint32_t nameLen = data[i + 1] % 140, valueLen = data[i + 2] % 40;
        i += 3;
        names.emplace_back();
        for (uint32_t k = 0; k < nameLen && i < size; ++k)
            names.back().push_back(data[i++]);
        oids.emplace_back();
        bytes.emplace_back();
        for (uint32_t k = 0; k < valueLen && i < size; ++k) {
            oids.back().push_back(data[i]);
            bytes.back().push_back(data[i++]);
        }
        Rfc1157VarBind vb{};
        vb.name = {static_cast<uint32_t>(names.back().size()),
                   names.back().empty() ? nullptr : names.back().data()};
        vb.value.asnType = type;
        if (type == 6)
            vb.value.asnValue.object = {static_cast<uint32_t>(oids.back().size()),
                                        oids.back().empty() ? nullptr : oids.back().data()};
        else if (type == 4 || type == 0x40 || type == 0x44)
            vb.value.asnValue.string = {bytes.back().empty() ? nullptr : bytes.back().data(),
                                        static_cast<uint32_t>(bytes.back().size()), 0};
        else
            vb.value.asnValue.unsigned32 = valueLen * 0x01010101u;
        vbs.push_back(vb);
    }
    HvRfc1157VarBindList in{vbs.empty() ? nullptr : vbs.data(), static_cast<uint32_t>(vbs.size())};
    HSNMP_VBL h = HvSnmpConvertMsRfc1157VblToWinSnmpVbl(session, &in);
    if (h) {
        uint32_t n = static_cast<uint32_t>(SnmpCountVbl(h));
        if (n != vbs.size())
            std::abort();
        HvRfc1157VarBindList out{};
        smiUINT32 status = 0, index = 0;
        bool ok = HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(session, h, &out, &status, &index);
        if (out.len > n || (ok && out.len != n) ||
            (!ok && n && SnmpGetLastError(0) == 14 && (status != 3 || index == 0 || index > n)))
            std::abort();
        if (out.len == n)
            HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(session, h, &out, &status, &index);
        for (uint32_t k = 0; k < out.len; ++k)
            FreeRfc1157Vb(kApi, out.list[k]);
        Free(out.list);
        SnmpFreeVbl(h);
    }
    if (g_live != 0)
        std::abort();
    return 0;
}
