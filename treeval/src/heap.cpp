// The library's globals: live sets, statistics, the common sections, buffer
// release, and what runs when the library is loaded and unloaded.
#include <cstring>

#include "internal.h"

using namespace plat;

namespace treeval_detail {
constinit LiveSet g_liveNodes;
constinit LiveSet g_liveValues;
constinit Stats g_stats;
} // namespace treeval_detail

using treeval_detail::g_stats;

CRITICAL_SECTION CProperty::m_CommonCriticalSection;

int CProperty::CreateHeap() {
    InitializeCriticalSection(&m_CommonCriticalSection);
    return 1;
}

int CProperty::DestroyHeap() {
    DeleteCriticalSection(&m_CommonCriticalSection);
    return 1;
}

int CProperty::FreeDescriptor(void*& buffer) {
    if (buffer == nullptr)
        return 0;
    free(buffer);
    buffer = nullptr;
    return 1;
}

void* CProperty::AllocateDescriptorLocal(size_t size) {
    void* p = malloc(size ? size : 1);
    if (p)
        treeval_detail::AddStat(g_stats.nameBytes, static_cast<int64_t>(size));
    return p;
}

void CProperty::FreeDescriptorLocal(void* buffer, size_t size) {
    if (buffer == nullptr)
        return;
    free(buffer);
    treeval_detail::AddStat(g_stats.nameBytes, -static_cast<int64_t>(size));
}

namespace {
DWORD Clamp32(int64_t v) {
    if (v < 0)
        return 0;
    return v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<DWORD>(v);
}
} // namespace

int CProperty::GetMemoryInfo(SPropertyMemInfo* info) {
    if (info == nullptr || info->dwSize != sizeof(SPropertyMemInfo))
        return 0;
    int64_t nodes = g_stats.nodes.load(std::memory_order_relaxed);
    int64_t values = g_stats.values.load(std::memory_order_relaxed);
    info->dwPropertyCount = Clamp32(nodes);
    info->dwPropertyBytes = Clamp32(nodes * static_cast<int64_t>(sizeof(CProperty)));
    info->dwNameBytes = Clamp32(g_stats.nameBytes.load(std::memory_order_relaxed));
    info->dwValueCount = Clamp32(values);
    info->dwValueBytes = Clamp32(values * static_cast<int64_t>(sizeof(CValue)));
    info->dwValueDataBytes = Clamp32(g_stats.valueDataBytes.load(std::memory_order_relaxed));
    memset(info->dwReserved, 0, sizeof info->dwReserved);
    info->dwDescriptorCount = 0;
    return 1;
}

namespace {
// The common sections exist before any user of the library runs: the
// library's constructor runs before those of the objects that link it.
__attribute__((constructor)) void TreevalLoad() {
    CProperty::CreateHeap();
    CValue::CreateHeap();
}

__attribute__((destructor)) void TreevalUnload() {
    CValue::DestroyHeap();
    CProperty::DestroyHeap();
}
} // namespace
