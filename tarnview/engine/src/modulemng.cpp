/*
 * Manages plug-in and built-in modules: it loads and removes them, numbers them, counts their use,
 * runs their threads and saves their list. A module is described by a property tree whose long
 * value 1 leads back to its CModule record. m_pPlugIns holds the plug-in trees by position, and
 * m_numbers maps a module number to that position. LoadModule reserves a number, picks a thread,
 * opens the library, calls the plug-in's start-up and registers the result; RemoveModule takes
 * these steps back. EngineLock guards the shared tables, but is not taken here around a plug-in's
 * start-up or cleanup.
 */
#include "engine/modulemng.h"

#include <new>
#include <vector>

#include "engine/dib.h"
#include "engine/moduleloader.h"
#include "engine/modulethread.h"
#include "engine/registry.h"
#include "engine/resources.h"
#include "engine/router.h"
#include "platform/message.h"
#include "treeval/property.h"

using plat::BYTE;
using plat::CArchive;
using plat::CriticalSectionLock;
using plat::DWORD;
using plat::DWORD_PTR;
using plat::WORD;

// Usable only while a CModuleMng exists: its constructor initializes the lock and its destructor
// deletes it.
plat::CRITICAL_SECTION EngineLock;
CModuleMng* ModuleManager = nullptr;

namespace {

constexpr const char* kCompany = "HALVERN";
constexpr int kBuiltInUsage = 1;
constexpr DWORD kBuiltInVersion = 0x10000;

// GetValue hands out a descriptor that has to be given back, so the text is copied before
// FreeDescriptor. A missing node or a failed read gives an empty string.
std::string TextOf(const CProperty* node) {
    std::string text;
    char* s = nullptr;
    if (node != nullptr && node->GetValue(PROP_SYNTAX_OCTETS, s) && s != nullptr) {
        text = s;
        CProperty::FreeDescriptor(s);
    }
    return text;
}

// Appends a child with the id and returns it (null when memory runs out).
CProperty* AddChild(CProperty* parent, DWORD id) {
    CProperty* child = nullptr;
    return parent->AddProperty(child, 2, id) != PROP_NO_INDEX ? child : nullptr;
}

// Unlinks a description from its record before the record goes, so that
// the record's destructor leaves the tree alone.
void ReleaseRecordWithout(CModule* record) {
    record->m_pDescription = nullptr;
    delete record;
}

} // namespace

// --- module record ---

CModule::~CModule() {
    // The record owns its description. Code that wants the tree to outlive the record must set
    // m_pDescription to null first, as ReleaseRecordWithout does.
    if (m_pDescription != nullptr) {
        CriticalSectionLock lock(&EngineLock);
        m_pDescription->SetAutoDelete(1);
        delete m_pDescription;
        m_pDescription = nullptr;
    }
}

// Builds the new tree apart from the record and swaps it in only when all four fields are set.
// After a failure the record still has its former description.
CProperty* CModule::CreateDescription(const char* name) {
    CriticalSectionLock lock(&EngineLock);
    auto* root = new CProperty(&EngineLock);
    if (root == nullptr)
        return nullptr;
    root->SetAutoDelete(0);
    CProperty* c = nullptr;
    // Readers fetch a field by its position in the array, and AddChild appends, so this order must
    // agree with the MODULE_ constants.
    const bool ok =
        (c = AddChild(root, MODULE_NAME)) && c->SetValue(PROP_SYNTAX_OCTETS, name) &&
        (c = AddChild(root, MODULE_COMPANY)) && c->SetValue(PROP_SYNTAX_OCTETS, kCompany) &&
        (c = AddChild(root, MODULE_USAGE)) && c->SetValue(PROP_SYNTAX_INT, kBuiltInUsage) &&
        (c = AddChild(root, MODULE_VERSION)) && c->SetValue(PROP_SYNTAX_UINT32, kBuiltInVersion);
    if (!ok) {
        root->SetAutoDelete(1);
        delete root;
        return nullptr;
    }
    if (m_pDescription != nullptr) {
        m_pDescription->SetAutoDelete(1);
        delete m_pDescription;
    }
    m_pDescription = root;
    return root;
}

CProperty* CModule::AddItem(const char* name, int smallBitmap, int largeBitmap) {
    CriticalSectionLock lock(&EngineLock);
    if (m_pDescription == nullptr)
        return nullptr;
    const DWORD count = m_pDescription->GetPropertyArraySize();
    // Items follow the fixed fields: with two items present, count is MODULE_FIRST_ITEM + 2 and
    // the new item gets k = 2. GetModuleItem adds MODULE_FIRST_ITEM back to find it.
    const DWORD k = count > MODULE_FIRST_ITEM ? count - MODULE_FIRST_ITEM : 0;
    CProperty* item = AddChild(m_pDescription, k);
    if (item == nullptr)
        return nullptr;
    CProperty* c = nullptr;
    const bool ok =
        (c = AddChild(item, ITEM_NAME)) && c->SetValue(PROP_SYNTAX_OCTETS, name) &&
        (c = AddChild(item, ITEM_SMALL_BITMAP)) && c->SetValue(PROP_SYNTAX_INT, smallBitmap) &&
        (c = AddChild(item, ITEM_LARGE_BITMAP)) && c->SetValue(PROP_SYNTAX_INT, largeBitmap);
    if (!ok) {
        // The unfinished item is the last child, so removing the last position leaves earlier
        // items where they were.
        m_pDescription->DeleteProperty(m_pDescription->GetPropertyArraySize() - 1);
        return nullptr;
    }
    return item;
}

CProperty* CModule::GetItem(DWORD k) const {
    return GetModuleItem(m_pDescription, k);
}

// --- description readers ---

DWORD GetModuleId(const CProperty* description) {
    return description != nullptr ? description->GetId() : 0;
}

std::string GetModuleName(const CProperty* description) {
    return description != nullptr ? TextOf(description->GetProperty(MODULE_NAME)) : std::string();
}

std::string GetModuleCompany(const CProperty* description) {
    return description != nullptr ? TextOf(description->GetProperty(MODULE_COMPANY))
                                  : std::string();
}

// A missing description or version field reads as 0, which comparisons cannot tell from a stored
// 0.
DWORD GetModuleVersion(const CProperty* description) {
    DWORD version = 0;
    if (description != nullptr) {
        if (const CProperty* c = description->GetProperty(MODULE_VERSION))
            c->GetValue(PROP_SYNTAX_UINT32, version);
    }
    return version;
}

int GetModuleUsageCount(const CProperty* description) {
    int count = 0;
    if (description != nullptr) {
        if (const CProperty* c = description->GetProperty(MODULE_USAGE))
            c->GetValue(PROP_SYNTAX_INT, count);
    }
    return count;
}

// Changes an existing usage field only. A description without one gives 0 and does not gain the
// field.
int SetModuleUsageCount(CProperty* description, int count) {
    if (description == nullptr)
        return 0;
    CProperty* c = description->GetProperty(MODULE_USAGE);
    return c != nullptr && c->SetValue(PROP_SYNTAX_INT, count) ? 1 : 0;
}

CProperty* GetModuleItem(const CProperty* description, DWORD k) {
    // Without this bound the sum below could wrap for a k near 0xFFFFFFFF and return one of the
    // leading fields as if it were an item.
    if (description == nullptr || k > 0xFFFFFFFF - MODULE_FIRST_ITEM)
        return nullptr;
    return description->GetProperty(MODULE_FIRST_ITEM + k);
}

std::string GetItemName(const CProperty* item) {
    return item != nullptr ? TextOf(item->GetProperty(ITEM_NAME)) : std::string();
}

CProperty* GetItemSmallBitmap(const CProperty* item) {
    return item != nullptr ? item->GetProperty(ITEM_SMALL_BITMAP) : nullptr;
}

CProperty* GetItemLargeBitmap(const CProperty* item) {
    return item != nullptr ? item->GetProperty(ITEM_LARGE_BITMAP) : nullptr;
}

// The link is set by RegisterModule or ResolveModuleBitmaps, and a stored 0 comes back as null.
// The record is only borrowed; the caller must not delete it while the tables still hold its
// description.
CModule* GetModuleRecord(const CProperty* description) {
    DWORD_PTR word = 0;
    if (description == nullptr || !description->GetPropertyLong(1, word))
        return nullptr;
    return reinterpret_cast<CModule*>(word);
}

// --- bitmaps ---

int LoadItemBitmap(CProperty* bitmap, const CModule* record) {
    if (bitmap == nullptr || record == nullptr || record->m_hLibrary == nullptr)
        return 0;
    int id = 0;
    if (!bitmap->GetValue(PROP_SYNTAX_INT, id))
        return 0;
    // Only the low 16 bits name the resource: 0x10065 becomes 0x65, and -1 becomes 0xFFFF.
    const plat::UINT resourceId = static_cast<plat::UINT>(id) & 0xFFFF;
    plat::HRSRC found = plat::FindResource(record->m_hLibrary, resourceId, plat::RT_BITMAP);
    if (found == nullptr)
        return 0;
    plat::HGLOBAL loaded = plat::LoadResource(record->m_hLibrary, found);
    const void* bits = loaded != nullptr ? plat::LockResource(loaded) : nullptr;
    const DWORD available = plat::SizeofResource(record->m_hLibrary, found);
    if (bits == nullptr)
        return 0;
    // The bitmap comes from the plug-in's file: it is measured against its
    // resource before a byte of it is copied.
    const plat::LONGLONG size = GetDibSize(bits, available);
    if (size < 0)
        return 0;
    return bitmap->SetValue(PROP_SYNTAX_BINARY, bits, static_cast<DWORD>(size), 1);
}

int ResolveModuleBitmaps(CModule* record) {
    if (record == nullptr || record->m_pDescription == nullptr)
        return 0;
    CriticalSectionLock lock(&EngineLock);
    // Ends at the first missing position, so items must follow one another without gaps. A bitmap
    // that fails to load is skipped and does not fail the module.
    for (DWORD k = 0;; ++k) {
        CProperty* item = GetModuleItem(record->m_pDescription, k);
        if (item == nullptr)
            break;
        LoadItemBitmap(GetItemSmallBitmap(item), record);
        LoadItemBitmap(GetItemLargeBitmap(item), record);
    }
    // Built-in modules do not pass through RegisterModule, so this is where they get the link that
    // GetModuleRecord reads.
    record->m_pDescription->SetPropertyLong(1, reinterpret_cast<DWORD_PTR>(record));
    return 1;
}

// --- the manager ---

CModuleMng::CModuleMng() {
    // Comes first because both property trees are handed this lock.
    plat::InitializeCriticalSection(&EngineLock);
    m_pPlugIns = new CProperty(&EngineLock);
    m_pBuiltIns = new CProperty(&EngineLock);
    plat::WNDCLASS wc{};
    wc.lpfnWndProc = ModuleWindowProc;
    wc.lpszClassName = kModuleWindowClass;
    m_bClassRegistered = plat::RegisterClass(&wc) != 0;
}

CModuleMng::~CModuleMng() {
    // Must precede the steps below: removing modules and ending threads still needs the tables,
    // the window class and the lock.
    CModuleMng::Shutdown();
    // Every thread is gone; whatever was left in the tables goes now.
    {
        CriticalSectionLock lock(&EngineLock);
        delete m_pPlugIns;
        delete m_pBuiltIns;
        m_pPlugIns = m_pBuiltIns = nullptr;
    }
    if (m_bClassRegistered)
        plat::UnregisterClass(kModuleWindowClass, nullptr);
    plat::DeleteCriticalSection(&EngineLock);
}

// Accepts a bare number or a plug-in id. With a first plug-in id of 1024, both 5 and 1029 give 5.
// Bits above the low 16 are dropped, so callers that must refuse larger values check them
// beforehand.
WORD CModuleMng::ModuleNumberOf(DWORD idOrNumber) {
    const WORD low = static_cast<WORD>(idOrNumber);
    return low >= kFirstPlugInModuleId ? static_cast<WORD>(low - kFirstPlugInModuleId) : low;
}

// The router is stored first because CreateModuleThread passes it to the new thread. Loads without
// a thread of their own use thread 0, so they fail until such a thread exists.
int CModuleMng::Initialize(CMessageRouter* router) {
    m_pRouter = router;
    WORD index = 0;
    return CreateModuleThread(&index, kModuleWindowClass);
}

void CModuleMng::Shutdown() {
    // Modules go before the threads, since a plug-in's cleanup is called through its thread.
    FreeBuiltInModules();
    RemoveAllModules();
    ClearSavedModuleIds();
    // Threads of their own went with their plug-ins; anything still running
    // is ended here.
    std::vector<WORD> indices;
    {
        // Indices are copied because DestroyModuleThread erases from m_threads, which would upset
        // a loop over the map, and because it has to wait without the lock.
        CriticalSectionLock lock(&EngineLock);
        for (const auto& [index, thread] : m_threads)
            indices.push_back(index);
    }
    for (WORD index : indices)
        DestroyModuleThread(index);
}

void CModuleMng::AdvanceNextNumber() {
    // With no number left the search below would circle forever, so m_wNextNumber stays where it
    // is. RemoveModule corrects it once a number is freed.
    if (m_numbers.size() + m_reservedNumbers.size() >= kModuleNumberCount)
        return;
    do {
        m_wNextNumber = static_cast<WORD>((m_wNextNumber + 1) % kModuleNumberCount);
    } while (IsNumberTaken(m_wNextNumber));
}

// Finding and reserving happen under one hold of the lock, so two loads cannot get the same
// number. GetFreeModuleId enters the lock again, which the owning thread may do. A successful call
// has to be matched by registration or by ReleaseModuleNumber.
int CModuleMng::ReserveModuleNumber(WORD* outNumber) {
    CriticalSectionLock lock(&EngineLock);
    WORD number = 0;
    if (!GetFreeModuleId(&number))
        return 0;
    // The next number moves on only when a plug-in registers: a load that
    // fails leaves it where it was.
    m_reservedNumbers.insert(number);
    *outNumber = number;
    return 1;
}

void CModuleMng::ReleaseModuleNumber(WORD number) {
    CriticalSectionLock lock(&EngineLock);
    m_reservedNumbers.erase(number);
}

void CModuleMng::AdvanceNextThread() {
    // Guards the loop in the same way as for numbers: with all indices in use it would not end.
    if (m_threads.size() >= kMaxModuleThreads)
        return;
    do {
        m_wNextThread = static_cast<WORD>((m_wNextThread + 1) % kMaxModuleThreads);
    } while (m_threads.count(m_wNextThread) != 0);
}

// Compares addresses, not names: it detects a library that returned a tree already installed.
// Modules with equal names and versions are left to CanRegisterModule. The caller holds the lock.
bool CModuleMng::IsInPlugInTable(const CProperty* description) const {
    for (DWORD i = 0; i < m_pPlugIns->GetPropertyArraySize(); ++i) {
        if (m_pPlugIns->GetProperty(i) == description)
            return true;
    }
    return false;
}

// Only proposes a number and does not claim it. The answer can be out of date once the lock is
// released, so callers hold the lock around this call and the claim.
int CModuleMng::GetFreeModuleId(WORD* outNumber) {
    CriticalSectionLock lock(&EngineLock);
    if (m_numbers.size() + m_reservedNumbers.size() >= kModuleNumberCount) {
        SetLastError(MODULE_ERROR_TOO_MANY);
        return 0;
    }
    if (IsNumberTaken(m_wNextNumber))
        AdvanceNextNumber();
    if (outNumber != nullptr)
        *outNumber = m_wNextNumber;
    return 1;
}

// Refuses a module whose name, company and version all match an installed one; a different version
// alone is enough to pass. With assignId 0 the id already in the description is checked as well.
int CModuleMng::CanRegisterModule(const CModule* record, int assignId) {
    if (record == nullptr || record->m_pDescription == nullptr) {
        SetLastError(MODULE_ERROR_UNKNOWN);
        return 0;
    }
    CriticalSectionLock lock(&EngineLock);
    if (m_pPlugIns->GetPropertyArraySize() >= kModuleNumberCount) {
        SetLastError(MODULE_ERROR_TOO_MANY);
        return 0;
    }
    const CProperty* d = record->m_pDescription;
    const std::string name = GetModuleName(d);
    const std::string company = GetModuleCompany(d);
    const DWORD version = GetModuleVersion(d);
    for (DWORD i = 0; i < m_pPlugIns->GetPropertyArraySize(); ++i) {
        const CProperty* other = m_pPlugIns->GetProperty(i);
        if (other != nullptr && GetModuleName(other) == name &&
            GetModuleCompany(other) == company && GetModuleVersion(other) == version) {
            SetLastError(MODULE_ERROR_INSTALLED);
            return 0;
        }
    }
    if (assignId == 0) {
        // An id from outside (a remote engine) must name a plug-in number
        // that is free; it never replaces another module.
        const DWORD id = d->GetId();
        // With a first plug-in id of 1024, id 3 is refused here, while 1029 goes on and is checked
        // as number 5.
        if (id < kFirstPlugInModuleId || id > 0xFFFF) {
            SetLastError(MODULE_ERROR_INDEX);
            return 0;
        }
        if (IsNumberTaken(ModuleNumberOf(id))) {
            SetLastError(MODULE_ERROR_INSTALLED);
            return 0;
        }
    }
    return 1;
}

// On success the tables hold the description and the description leads to the record. On failure
// the record stays with the caller, who has to dispose of it. With assignId 0 the number is
// derived from the id the description already has.
int CModuleMng::RegisterModule(CModule* record, WORD* outNumber, int assignId) {
    CriticalSectionLock lock(&EngineLock);
    if (!CanRegisterModule(record, assignId))
        return 0;
    CProperty* description = record->m_pDescription;
    WORD number = 0;
    if (assignId != 0) {
        if (!GetFreeModuleId(&number))
            return 0;
        description->SetId(ModuleIdOfNumber(number));
    } else {
        number = ModuleNumberOf(description->GetId());
    }
    // With auto-delete off, taking the description out of the table later unlinks it without
    // destroying it.
    description->SetAutoDelete(0);
    description->SetPropertyLong(1, reinterpret_cast<DWORD_PTR>(record));
    CProperty* attached = description;
    const DWORD position = m_pPlugIns->AddProperty(attached, 0);
    if (position == PROP_NO_INDEX) {
        SetLastError(MODULE_ERROR_UNKNOWN);
        return 0;
    }
    // The table's own id carries the number of entries, and Serialize writes it as the count.
    m_pPlugIns->SetId(m_pPlugIns->GetPropertyArraySize());
    m_numbers[number] = position;
    // The search goes on from the number just used: after 5 it tries 6, even if 2 has been freed
    // meanwhile. Lower numbers come round again after the wrap to 0.
    m_wNextNumber = number;
    AdvanceNextNumber();
    if (outNumber != nullptr)
        *outNumber = number;
    return 1;
}

// Wraps a description that has no library in a record of its own. On success that record owns the
// description and RemoveModule deletes both.
int CModuleMng::RegisterDescription(CProperty* description, WORD* outNumber, int assignId) {
    if (description == nullptr)
        return 0;
    auto* record = new (std::nothrow) CModule;
    if (record == nullptr) {
        SetLastError(MODULE_ERROR_UNKNOWN);
        return 0;
    }
    record->m_pDescription = description;
    if (RegisterModule(record, outNumber, assignId))
        return 1;
    // The caller keeps its description.
    CriticalSectionLock lock(&EngineLock);
    // The record is about to be deleted, so the link to it has to be cleared, or GetModuleRecord
    // would return a dead pointer.
    description->SetPropertyLong(1, 0);
    ReleaseRecordWithout(record);
    return 0;
}

void CModuleMng::RemoveAllModules() {
    // RemoveModule erases from m_numbers and may leave the lock midway, so the ids are collected
    // first.
    std::vector<DWORD> ids;
    {
        CriticalSectionLock lock(&EngineLock);
        for (const auto& [number, position] : m_numbers)
            ids.push_back(ModuleIdOfNumber(number));
    }
    for (DWORD id : ids)
        RemoveModule(id);
}

// Takes the module out of both tables first, so lookups no longer find it while its cleanup runs
// without the lock. The lock is entered and left by hand because it is given up in the middle.
int CModuleMng::RemoveModule(DWORD moduleId) {
    const WORD number = ModuleNumberOf(moduleId);
    plat::EnterCriticalSection(&EngineLock);
    const auto found = m_numbers.find(number);
    CProperty* description =
        found != m_numbers.end() ? m_pPlugIns->GetProperty(found->second) : nullptr;
    if (description == nullptr) {
        plat::LeaveCriticalSection(&EngineLock);
        return 0;
    }
    const DWORD position = found->second;
    // When all numbers were in use, m_wNextNumber could not move on; the number freed now is the
    // free one to point it at.
    if (m_numbers.size() >= kModuleNumberCount)
        m_wNextNumber = number;
    m_numbers.erase(found);
    // Later entries move down one place in the table: if position 1 of 0, 1 and 2 goes, the number
    // that had 2 must now have 1. Without this, numbers would lead to the wrong descriptions.
    for (auto& [n, p] : m_numbers) {
        if (p > position)
            --p;
    }
    // Descriptions in the table have auto-delete off: this only unlinks.
    m_pPlugIns->DeleteProperty(position);
    m_pPlugIns->SetId(m_pPlugIns->GetPropertyArraySize());
    CModule* record = GetModuleRecord(description);
    if (record != nullptr && record->m_hLibrary != nullptr) {
        // The plug-in takes the lock on its own thread while it cleans up.
        plat::LeaveCriticalSection(&EngineLock);
        UnloadModule(record);
        // Index 0 is the shared thread, which other plug-ins may still use. Another index means a
        // thread made for this plug-in alone.
        if (record->m_wThreadIndex != 0)
            DestroyModuleThread(record->m_wThreadIndex);
        plat::EnterCriticalSection(&EngineLock);
        // The plug-in has destroyed its description in BrxCleanup.
        ReleaseRecordWithout(record);
    } else if (record != nullptr) {
        delete record; // and its description with it
    } else {
        description->SetAutoDelete(1);
        delete description;
    }
    plat::LeaveCriticalSection(&EngineLock);
    return 1;
}

void CModuleMng::FreeBuiltInModules() {
    CriticalSectionLock lock(&EngineLock);
    if (m_pBuiltIns == nullptr)
        return;
    // Deleting position 0 moves the rest down, so the loop keeps taking the first entry until none
    // is left.
    while (CProperty* description = m_pBuiltIns->GetProperty(0)) {
        CModule* record = GetModuleRecord(description);
        if (record != nullptr) {
            // The record's destructor deletes the description, so the table may only unlink it.
            // Without a record, the other branch turns auto-delete on and lets the table destroy
            // it.
            description->SetAutoDelete(0);
            m_pBuiltIns->DeleteProperty(0);
            delete record;
        } else {
            description->SetAutoDelete(1);
            m_pBuiltIns->DeleteProperty(0);
        }
    }
    m_pBuiltIns->ClearPropertyArray();
    m_pBuiltIns->SetId(0);
}

int CModuleMng::AddBuiltInModules(plat::HMODULE resources) {
    struct Item {
        plat::UINT name;
        int small, large;
    };
    struct BuiltIn {
        WORD id;
        const char* name;
        Item items[2];
    };
    // The order counts: GetBuiltInDescription uses the id minus kInteractiveModuleId as the
    // position in the table.
    static const BuiltIn kBuiltIns[2] = {
        {kInteractiveModuleId,
         "Standard Interactive Module",
         {{IDS_ITEM_SUBMAP, IDB_SUBMAP_SMALL, IDB_SUBMAP_LARGE},
          {IDS_ITEM_UNKNOWN, IDB_UNKNOWN_SMALL, IDB_UNKNOWN_LARGE}}},
        {kStaticModuleId,
         "Standard Static Module",
         {{IDS_ITEM_TEXT, IDB_TEXT_SMALL, IDB_TEXT_LARGE},
          {IDS_ITEM_IMAGE, IDB_IMAGE_SMALL, IDB_IMAGE_LARGE}}},
    };
    CriticalSectionLock lock(&EngineLock);
    if (m_pBuiltIns->GetPropertyArraySize() != 0)
        return 1; // already there
    for (const BuiltIn& b : kBuiltIns) {
        auto* record = new (std::nothrow) CModule;
        if (record == nullptr)
            continue;
        // Borrowed so that the bitmaps can be found. Deleting the record does not release the
        // handle, which stays with the caller.
        record->m_hLibrary = resources;
        if (record->CreateDescription(b.name) == nullptr) {
            delete record;
            continue;
        }
        for (const Item& item : b.items) {
            std::string name;
            LoadEngineString(item.name, &name);
            record->AddItem(name.c_str(), item.small, item.large);
        }
        // Needs the library handle and the finished items, and also sets the link to the record
        // that FreeBuiltInModules relies on.
        ResolveModuleBitmaps(record);
        record->m_pDescription->SetId(b.id);
        CProperty* attached = record->m_pDescription;
        if (m_pBuiltIns->AddProperty(attached, 0) == PROP_NO_INDEX)
            delete record;
    }
    m_pBuiltIns->SetId(m_pBuiltIns->GetPropertyArraySize());
    return 1;
}

// The new thread enters the map only after Create has succeeded, and outIndex is written only
// then. On failure the object is deleted and the error set.
int CModuleMng::CreateModuleThread(WORD* outIndex, const char* windowClass) {
    CriticalSectionLock lock(&EngineLock);
    if (m_threads.size() >= kMaxModuleThreads) {
        SetLastError(MODULE_ERROR_THREADS);
        return 0;
    }
    if (m_threads.count(m_wNextThread) != 0)
        AdvanceNextThread();
    auto* thread = new (std::nothrow) CModuleThread;
    if (thread == nullptr || !thread->Create(m_pRouter, windowClass, this)) {
        delete thread;
        SetLastError(MODULE_ERROR_THREADS);
        return 0;
    }
    thread->LowerPriority();
    const WORD index = m_wNextThread;
    m_threads[index] = thread;
    AdvanceNextThread();
    if (outIndex != nullptr)
        *outIndex = index;
    return 1;
}

// Taking the thread out of the map under the lock means later lookups miss it, and that a second
// call for the same index returns 0.
int CModuleMng::DestroyModuleThread(WORD index) {
    CModuleThread* thread = nullptr;
    {
        CriticalSectionLock lock(&EngineLock);
        const auto found = m_threads.find(index);
        if (found == m_threads.end())
            return 0;
        // With a full map m_wNextThread stands on an index in use, so the freed one is put there.
        if (m_threads.size() >= kMaxModuleThreads)
            m_wNextThread = index;
        thread = found->second;
        m_threads.erase(found);
    }
    // The thread's end waits for its loop: never under the engine lock,
    // which the plug-ins on that thread take.
    thread->Destroy();
    delete thread;
    return 1;
}

int CModuleMng::OnModuleUsageChanged(DWORD) {
    return 1;
}

// --- loading ---

int CModuleMng::LoadModule(const char* path, WORD* outNumber, int ownThread) {
    if (path == nullptr || *path == '\0') {
        SetLastError(MODULE_ERROR_LOADING);
        return 0;
    }
    // The number is taken once, here: the start-up record and the
    // registration both use it.
    WORD number = 0;
    if (!ReserveModuleNumber(&number))
        return 0;
    WORD threadIndex = 0;
    if (ownThread != 0 && !CreateModuleThread(&threadIndex, kModuleWindowClass)) {
        ReleaseModuleNumber(number);
        SetLastError(MODULE_ERROR_THREADS);
        return 0;
    }
    // Index 0 stands for the shared thread, which a failed load must leave running; only a thread
    // created for this load is ended.
    const auto dropThread = [&] {
        ReleaseModuleNumber(number);
        if (threadIndex != 0)
            DestroyModuleThread(threadIndex);
    };
    CModuleThread* thread = GetModuleThread(threadIndex);
    // A thread whose window never came could not announce a single
    // notification of the plug-in: the load fails instead.
    if (thread == nullptr || !thread->WaitUntilReady(kModuleThreadReadyMs)) {
        SetLastError(MODULE_ERROR_LOADING);
        dropThread();
        return 0;
    }
    auto* record = new (std::nothrow) CModule;
    if (record == nullptr) {
        SetLastError(MODULE_ERROR_LOADING);
        dropThread();
        return 0;
    }
    record->m_wThreadIndex = threadIndex;
    BrxStartupRecord startup{};
    startup.dwReserved0 = 0;
    // The plug-in gets the engine's own lock, so its work on the tree and the manager's exclude
    // each other. This is also why start-up is called without holding it.
    startup.pEngineLock = &EngineLock;
    startup.hNotifyWindow = thread->GetWindow();
    startup.dwNotifyMessage = thread->GetNotifyMessage();
    // The id, not the bare number: a number of 1024 or more would be read
    // back as an id.
    startup.dwNotifyWParam = ModuleIdOfNumber(number);
    startup.dwReserved5 = 0;

    bool started = false;
    if (LoadModuleLibrary(path, record)) {
        const int result = thread->CallStartup(record, &startup);
        // Both are needed: a result of exactly 1 and a description. Otherwise started stays false
        // and the load ends in the failure path.
        if (result == 1 && record->m_pDescription != nullptr) {
            bool again = false;
            {
                CriticalSectionLock lock(&EngineLock);
                again = IsInPlugInTable(record->m_pDescription);
                if (!again) {
                    record->m_pDescription->SetAutoDelete(0);
                    // SaveToRegistry skips records without a path, so this is what allows the
                    // plug-in to be loaded again later. The path is kept as the caller gave it.
                    record->m_strPath = path;
                    started = true;
                }
            }
            if (again) {
                // The same file again: its library was already started and
                // gave the installed description, which stays as it is; only
                // the reference this load took is given back.
                record->m_pDescription = nullptr;
                FreeModuleLibrary(record);
                delete record;
                dropThread();
                SetLastError(MODULE_ERROR_INSTALLED);
                return 0;
            }
        }
    }
    if (started) {
        ResolveModuleBitmaps(record);
        CriticalSectionLock lock(&EngineLock);
        // RegisterModule, called here with assignId 0, asks whether this very number is taken, so
        // the reservation has to go first. The lock covers both steps, so no other load can pick
        // the number in between.
        m_reservedNumbers.erase(number);
        record->m_pDescription->SetId(ModuleIdOfNumber(number));
        if (RegisterModule(record, outNumber, 0))
            return 1;
    }
    SetLastError(MODULE_ERROR_LOADING);
    // Cleanup is called through the plug-in's thread, so this comes before dropThread. It also
    // sets the description to null, and deleting the record then leaves the tree alone.
    UnloadModule(record);
    dropThread();
    delete record;
    return 0;
}

// Auto-delete is turned on so that the plug-in can destroy its description in its cleanup. The
// lock is released before that call, and the library goes last because the cleanup code lives in
// it.
int CModuleMng::UnloadModule(CModule* record) {
    if (record == nullptr)
        return 0;
    if (record->m_pDescription != nullptr) {
        {
            CriticalSectionLock lock(&EngineLock);
            record->m_pDescription->SetAutoDelete(1);
        }
        if (CModuleThread* thread = GetModuleThread(record->m_wThreadIndex))
            thread->CallCleanup(record);
    }
    FreeModuleLibrary(record);
    // The plug-in destroyed its description in BrxCleanup.
    record->m_pDescription = nullptr;
    return 0;
}

// --- registry ---

int CModuleMng::SaveToRegistry() {
    struct Entry {
        std::string path;
        WORD thread;
    };
    std::vector<Entry> entries;
    std::string workingDir;
    {
        CriticalSectionLock lock(&EngineLock);
        workingDir = m_strWorkingDir;
        for (DWORD i = 0; i < m_pPlugIns->GetPropertyArraySize(); ++i) {
            const CModule* record = GetModuleRecord(m_pPlugIns->GetProperty(i));
            // Only plug-ins loaded from a file can be loaded again; the list
            // is numbered without gaps, since reading stops at the first.
            if (record != nullptr && record->m_hLibrary != nullptr && !record->m_strPath.empty())
                entries.push_back({record->m_strPath, record->m_wThreadIndex});
        }
    }
    // The new list is written over the old one before what is left of the
    // old one is deleted, so no moment leaves the store without a list.
    int ok = RegistrySettings.WriteString(kModuleRegistrySection, "WorkingDir", workingDir.c_str());
    char name[32];
    // Two plug-ins give the names 0, Thread0, 1 and Thread1. A single failed write makes the
    // result 0, but the remaining entries are still written.
    for (size_t i = 0; i < entries.size(); ++i) {
        snprintf(name, sizeof name, "%u", static_cast<unsigned>(i));
        ok &= RegistrySettings.WriteString(kModuleRegistrySection, name, entries[i].path.c_str());
        snprintf(name, sizeof name, "Thread%u", static_cast<unsigned>(i));
        ok &= RegistrySettings.WriteDword(kModuleRegistrySection, name, entries[i].thread);
    }
    // If the old list had four entries and the new one has two, this removes 2 and 3, finds 4
    // empty, clears its names too and stops.
    for (size_t i = entries.size();; ++i) {
        snprintf(name, sizeof name, "%u", static_cast<unsigned>(i));
        const bool more = !RegistrySettings.ReadString(kModuleRegistrySection, name).empty();
        RegistrySettings.WriteString(kModuleRegistrySection, name, nullptr);
        snprintf(name, sizeof name, "Thread%u", static_cast<unsigned>(i));
        RegistrySettings.WriteString(kModuleRegistrySection, name, nullptr);
        if (!more)
            break;
    }
    return ok;
}

// Walks the numbered names until the first empty path. A plug-in that fails to load is not
// counted, but the ones after it are still tried.
int CModuleMng::LoadFromRegistry() {
    int loaded = 0;
    char name[32];
    for (unsigned n = 0;; ++n) {
        m_strWorkingDir = RegistrySettings.ReadString(kModuleRegistrySection, "WorkingDir");
        snprintf(name, sizeof name, "%u", n);
        const std::string path = RegistrySettings.ReadString(kModuleRegistrySection, name);
        snprintf(name, sizeof name, "Thread%u", n);
        const DWORD thread = RegistrySettings.ReadDword(kModuleRegistrySection, name, 0);
        if (path.empty())
            break;
        WORD number = 0;
        // The saved thread index only tells whether the plug-in had its own thread: a saved 3 asks
        // for a new one, which may get another index.
        if (LoadModule(path.c_str(), &number, thread != 0 ? 1 : 0))
            ++loaded;
    }
    return loaded;
}

// --- lookup ---

CProperty* CModuleMng::GetPlugInDescription(DWORD idOrNumber) {
    CriticalSectionLock lock(&EngineLock);
    const auto found = m_numbers.find(ModuleNumberOf(idOrNumber));
    return found != m_numbers.end() ? m_pPlugIns->GetProperty(found->second) : nullptr;
}

// Takes a table position, not a module number. Positions shift when an earlier module is removed,
// so they should not be kept.
CProperty* CModuleMng::GetModuleDescription(DWORD position) {
    CriticalSectionLock lock(&EngineLock);
    return m_pPlugIns->GetProperty(position);
}

CProperty* CModuleMng::GetBuiltInDescription(DWORD id) {
    // The check comes before the subtraction below, which would wrap for an id smaller than
    // kInteractiveModuleId.
    if (id != kInteractiveModuleId && id != kStaticModuleId)
        return nullptr;
    CriticalSectionLock lock(&EngineLock);
    return m_pBuiltIns->GetProperty(id - kInteractiveModuleId);
}

CProperty* CModuleMng::GetDescription(DWORD id) {
    return IsPlugInModule(id) ? GetPlugInDescription(id) : GetBuiltInDescription(id);
}

CProperty* CModuleMng::GetItemDescription(DWORD id, DWORD item) {
    // Held over both lookups, so the description cannot be removed between finding it and reading
    // its item.
    CriticalSectionLock lock(&EngineLock);
    return GetModuleItem(GetDescription(id), item);
}

// A text name in the item's description comes first. Failing that, the two built-in modules use
// the fixed lists below, so static item 2 is "ConnectionNode" although its description has just
// two items. Other modules give "Dummy", and an item past the end of a list gives an empty string.
std::string CModuleMng::GetItemTypeName(DWORD id, DWORD item) {
    {
        CriticalSectionLock lock(&EngineLock);
        if (const CProperty* node = GetItemDescription(id, item)) {
            if (const CProperty* name = node->GetProperty(ITEM_NAME);
                name != nullptr && name->GetValueSyntax() == PROP_SYNTAX_OCTETS)
                return GetItemName(node);
        }
    }
    if (id == kInteractiveModuleId) {
        static const char* const kNames[] = {"Submap", "Unknown"};
        return item < 2 ? kNames[item] : "";
    }
    if (id == kStaticModuleId) {
        static const char* const kNames[] = {"Text", "Bitmap",  "ConnectionNode", "Connection",
                                             "",     "Ellipse", "Line",           "Polyline",
                                             "Star", "Spider"};
        return item < 10 ? kNames[item] : "";
    }
    return "Dummy";
}

// All three values must match exactly. The id returned is the one the module has now, and outId is
// left untouched when nothing matches.
int CModuleMng::FindModule(const std::string& name, const std::string& company, DWORD version,
                           DWORD* outId) {
    CriticalSectionLock lock(&EngineLock);
    for (DWORD i = 0; i < m_pPlugIns->GetPropertyArraySize(); ++i) {
        const CProperty* d = m_pPlugIns->GetProperty(i);
        if (d != nullptr && GetModuleName(d) == name && GetModuleCompany(d) == company &&
            GetModuleVersion(d) == version) {
            if (outId != nullptr)
                *outId = GetModuleId(d);
            return 1;
        }
    }
    return 0;
}

DWORD CModuleMng::GetPlugInCount() {
    CriticalSectionLock lock(&EngineLock);
    return m_pPlugIns->GetPropertyArraySize();
}

// --- usage ---

int CModuleMng::ChangeUsage(DWORD id, int delta) {
    int before = 0, stored = 0;
    {
        CriticalSectionLock lock(&EngineLock);
        CProperty* d = GetDescription(id);
        if (d == nullptr)
            return 0;
        before = GetModuleUsageCount(d);
        stored = SetModuleUsageCount(d, before + delta);
    }
    // Reports only the change between unused and used: from 0 when adding, from 1 when releasing.
    // Going from 1 to 2 is silent. The call is made after the lock's scope has ended.
    if (stored && before == (delta > 0 ? 0 : 1))
        OnModuleUsageChanged(id);
    return stored;
}

int CModuleMng::AddRefModule(DWORD id) {
    return ChangeUsage(id, 1);
}

int CModuleMng::ReleaseModule(DWORD id) {
    return ChangeUsage(id, -1);
}

// --- threads ---

CModuleThread* CModuleMng::GetModuleThread(DWORD index) {
    // Checked on the full value, because the cast below would turn 0x10000 into 0 and find the
    // shared thread.
    if (index >= kMaxModuleThreads)
        return nullptr;
    CriticalSectionLock lock(&EngineLock);
    const auto found = m_threads.find(static_cast<WORD>(index));
    return found != m_threads.end() ? found->second : nullptr;
}

// The lock is held from the description to the thread, so the record cannot be deleted between the
// steps. A module without a record gives null.
CModuleThread* CModuleMng::GetThreadOfModule(DWORD id) {
    CriticalSectionLock lock(&EngineLock);
    const CModule* record = GetModuleRecord(GetDescription(id));
    return record != nullptr ? GetModuleThread(record->m_wThreadIndex) : nullptr;
}

// Neither call waits for a thread (a run is only asked for, even on a
// module thread, where running it here would call a plug-in under the
// engine lock; a clear takes the queue's own lock), so both stay under the
// engine lock, which keeps every thread of the map alive meanwhile.
template <class F> void CModuleMng::ForEachThread(F each) {
    CriticalSectionLock lock(&EngineLock);
    for (const auto& [index, thread] : m_threads)
        each(thread);
}

int CModuleMng::RunActivationQueues() {
    ForEachThread([](CModuleThread* thread) { thread->RequestActivationRun(); });
    return 1;
}

int CModuleMng::ClearActivationQueues() {
    ForEachThread([](CModuleThread* thread) { thread->ClearActivationQueue(); });
    return 1;
}

// ClearActivationQueues already works under the engine lock.
int CModuleMng::StopActivations() {
    return ClearActivationQueues();
}

// Reaches the threads in the map at this moment. The value is not stored here, so the call has to
// be repeated for threads created later.
int CModuleMng::SetActivationDelay(DWORD ms) {
    ForEachThread([ms](CModuleThread* thread) { thread->SetActivationPause(ms); });
    return 1;
}

void CModuleMng::EnableThreadMessages() {
    ForEachThread([](CModuleThread* thread) { thread->SetMessageLimit(-1); });
}

// --- errors ---

int CModuleMng::GetLastError(int* code, int clear) {
    // Exchange reads and clears in one step, so an error set by another thread meanwhile is not
    // wiped unread. Only a clear of exactly 1 resets the code.
    const int c = clear == 1 ? m_nLastError.exchange(MODULE_ERROR_NONE) : m_nLastError.load();
    if (code != nullptr)
        *code = c;
    return c != MODULE_ERROR_NONE ? 1 : 0;
}

// The result says whether an error was recorded, not whether its text was found. A code outside
// the known range, or one without a string, gets the general text.
int CModuleMng::GetLastErrorText(std::string* text, int clear) {
    int code = 0;
    const int result = GetLastError(&code, clear);
    if (text != nullptr) {
        if (code < 0 || code > MODULE_ERROR_UNKNOWN ||
            !LoadEngineString(IDS_MODULE_ERROR_FIRST + static_cast<plat::UINT>(code), text))
            LoadEngineString(IDS_UNKNOWN_ERROR, text);
    }
    return result;
}

// --- map files ---

int CModuleMng::Serialize(CArchive& ar) {
    CriticalSectionLock lock(&EngineLock);
    if (ar.IsStoring()) {
        ar << m_pPlugIns->GetId();
        for (DWORD i = 0; i < m_pPlugIns->GetPropertyArraySize(); ++i) {
            const CProperty* d = m_pPlugIns->GetProperty(i);
            ar << GetModuleId(d) << GetModuleName(d) << GetModuleCompany(d) << GetModuleVersion(d);
        }
        return ar.IsOk() ? 1 : 0;
    }
    ClearSavedModuleIds();
    DWORD count = 0;
    ar >> count;
    // The count comes from the file, so the archive's state is tested as well, which ends the loop
    // when the data runs out early.
    for (DWORD i = 0; i < count && ar.IsOk(); ++i) {
        DWORD savedId = 0, version = 0;
        std::string name, company;
        ar >> savedId >> name >> company >> version;
        if (!ar.IsOk())
            break;
        // A plug-in saved as 1029 and installed now as 1026 gives the pair 1029 to 1026. One that
        // is not installed gets no pair, and MapSavedModuleId returns 0 for it.
        DWORD id = 0;
        // Only plug-in ids can be mapped; the first entry of an id counts.
        if (IsPlugInModule(savedId) && savedId <= 0xFFFF &&
            m_savedIds.count(static_cast<WORD>(savedId)) == 0 &&
            FindModule(name, company, version, &id))
            m_savedIds[static_cast<WORD>(savedId)] = id;
    }
    return ar.IsOk() ? 1 : 0;
}

int CModuleMng::MapSavedModuleId(DWORD savedId, DWORD* outId) {
    // Without this test the cast would cut 0x10405 to 0x0405 and could return another module's id.
    if (savedId > 0xFFFF)
        return 0;
    CriticalSectionLock lock(&EngineLock);
    const auto found = m_savedIds.find(static_cast<WORD>(savedId));
    if (found == m_savedIds.end())
        return 0;
    if (outId != nullptr)
        *outId = found->second;
    return 1;
}

void CModuleMng::ClearSavedModuleIds() {
    CriticalSectionLock lock(&EngineLock);
    m_savedIds.clear();
}

// --- replies ---

int CModuleMng::SendErrorReply(DWORD connectionId, CEngineSession* session, CProperty* message) {
    if (message == nullptr)
        return 0;
    message->DeleteProperty(0);
    CProperty* text = nullptr;
    if (message->AddProperty(text, 1) != PROP_NO_INDEX)
        SetResourceString(text, IDS_UNKNOWN_ERROR);
    // Falls back on the global router when Initialize has not supplied one.
    CMessageRouter* router = m_pRouter != nullptr ? m_pRouter : &MessageRouter;
    router->Send(connectionId, session, message);
    return 1;
}

int CModuleMng::SetResourceString(CProperty* node, plat::UINT id) {
    if (node == nullptr)
        return 0;
    std::string text;
    LoadEngineString(id, &text);
    return node->SetValue(PROP_SYNTAX_OCTETS, text.c_str());
}
