// Map edits without windows: adding, the bytes of a copy, their paste, and
// the discovery results table.
#include "maps/editing.h"

#include <cstring>

#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "maps/editrules.h"
#include "maps/mapdoc.h"
#include "platform/base.h"
#include "platform/files.h"
#include "treeval/property.h"

namespace maps {

using plat::BYTE;
using plat::DWORD;
using plat::WORD;

// Makes the child first, then activates it at once when asked. id is cleared at the start, so a
// caller that reads it after a 0 return finds 0 and not an old id.
int AddComponentLocal(CSubmap* submap, WORD module, WORD item, int x, int y, DWORD& id,
                      int activate) {
    id = 0;
    DWORD made = 0;
    if (submap == nullptr || !submap->CreateChildAt(module, item, x, y, made))
        return 0;
    id = made;
    // Activation is an extra step: with no document, module manager or thread for the module, the
    // object still counts as added and 1 is returned.
    if (activate && CModuleMng::IsPlugInModule(module)) {
        CModuleMng* mm =
            submap->GetDocument() != nullptr ? submap->GetDocument()->GetModuleManager() : nullptr;
        if (CModuleThread* thread = mm != nullptr ? mm->GetThreadOfModule(module) : nullptr) {
            thread->QueueActivation(submap->GetActivationTarget(), id);
            thread->RunActivationQueue();
        }
    }
    return 1;
}

std::vector<BYTE> MapObjectBytes(CSubmap* submap, DWORD id) {
    CMapObject* object = nullptr;
    // An id whose low 16 bits are 0 is turned away before the lookup, so 0x00030000 gives an empty
    // result.
    if (submap == nullptr || (id & 0xFFFF) == 0 || !submap->LookupChild(object, id) ||
        object == nullptr)
        return {};
    plat::CMemFile file(1024);
    {
        // This inner block ends the archive's life before the file's bytes are detached.
        plat::CArchive ar(&file, plat::CArchive::store, 4096);
        // Stores run under the document's lock, as a save does.
        plat::CriticalSectionLock lock(
            submap->GetDocument() != nullptr ? submap->GetDocument()->GetLock() : &EngineLock);
        if (!object->SerializeRecord(ar, nullptr, kLoadDocument))
            return {};
        ar << kEndOfRecords;
        // Close writes out what is still buffered, so it has to succeed before the bytes are
        // taken.
        if (!ar.Close())
            return {};
    }
    return file.Detach();
}

int PasteMapObjectBytes(CSubmap* submap, const BYTE* data, size_t size, DWORD& id) {
    id = 0;
    if (submap == nullptr || data == nullptr || size == 0 || size > plat::CMemFile::kMaxSize / 2)
        return 0;
    // Zeros fill what ClipboardReadSize adds beyond size. Its result must not be below size, as
    // the copy writes size bytes into the buffer.
    std::vector<BYTE> buffer(ClipboardReadSize(size), 0);
    std::memcpy(buffer.data(), data, size);
    plat::CMemFile file(buffer.data(), static_cast<plat::UINT>(buffer.size()));
    plat::CArchive ar(&file, plat::CArchive::load, static_cast<int>(buffer.size()));
    DWORD pasted = 0;
    const int result = submap->SerializeRecord(ar, &pasted, kLoadPaste);
    // The outcome is already in result and pasted, so the archive is dropped without a Close.
    ar.Abort();
    if (!result || pasted == 0)
        return 0;
    id = pasted;
    return 1;
}

CProperty* FindDiscoveryResults(CSubmap* submap, DWORD id) {
    CMapObject* object = nullptr;
    if (submap == nullptr || !submap->LookupChild(object, id) || object == nullptr)
        return nullptr;
    CProperty* component = object->GetComponent();
    if (component == nullptr)
        return nullptr;
    // The lock is held for the search only; GetDiscoveryTable takes it again to read the size.
    plat::CriticalSectionLock lock(&EngineLock);
    return SearchPropertyByName(component, "DISCOVERY RESULTS", 0);
}

// False means there is no table; true with empty set means a table that has no entries. empty is
// also true on a false return.
bool GetDiscoveryTable(CSubmap* submap, DWORD id, bool& empty) {
    empty = true;
    CProperty* table = FindDiscoveryResults(submap, id);
    if (table == nullptr)
        return false;
    plat::CriticalSectionLock lock(&EngineLock);
    empty = table->GetPropertyArraySize() == 0;
    return true;
}

} // namespace maps
