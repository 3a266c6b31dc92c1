/*
 * Implements the objects a module offers its host and the types that create them. A type describes
 * itself in the module's tree, creates and initialises objects, and lists them so that it can free
 * them all at the end. An object keeps a property tree with handlers and keys for its items, takes
 * writes through SetProperty, and reports its status through the module's notification queue.
 * Polling runs on one-shot timers, each with a heap record that ties the timer entry to its
 * object. That record is released either by StopPollTimer or by the timer callback, depending on
 * which of them still holds it.
 */
#include "framework/object.h"

#include <cstring>
#include <new>

#include "framework/clock.h"
#include "internal.h"
#include "treeval/treeval.h"

using namespace plat;

namespace {

const char kMissingStatusText[] = "Can not load status string from resources.";

// Copies text into buffer (size bytes with the terminator), cut at a
// character boundary.
void CopyText(const std::string& text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    // One byte is kept for the terminator: with a size of 8 at most 7 bytes of text are copied.
    const size_t n = Utf8CutLength(text, size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

// --- object type ---

CProxyObjectType::CProxyObjectType(UINT nameId, UINT smallBitmapId, UINT largeBitmapId,
                                   UINT descriptionId)
    : m_dwGuard(kGuard), m_nameId(nameId), m_smallBitmapId(smallBitmapId),
      m_largeBitmapId(largeBitmapId), m_descriptionId(descriptionId) {}

CProxyObjectType::~CProxyObjectType() {
    m_dwGuard = 0;
}

// FreeProxyObject() calls RemoveObject(), which erases from m_objects. The list is therefore
// swapped out first; looping over the member itself would invalidate the iterator.
void CProxyObjectType::DestroyAllObjects() {
    std::vector<CProxyObject*> objects;
    objects.swap(m_objects);
    for (CProxyObject* object : objects) {
        OnObjectFreed(object);
        int code = 0;
        CProxyObject::FreeProxyObject(object, &code);
    }
}

bool CProxyObjectType::Describe(int typeIndex) {
    m_iIndex = typeIndex;
    return SetName(m_nameId) && SetSmallBitmap(m_smallBitmapId) && SetLargeBitmap(m_largeBitmapId);
}

// The index is the type's position in the module's list. m_pSubtree must be set before Describe(),
// since the setters it calls write there and fail while it is null.
int CProxyObjectType::AttachToModule(int index, CProperty* description) {
    if (description == nullptr)
        return BRX_ERROR_NO_MEMORY;
    CProperty* subtree = nullptr;
    if (description->AddProperty(subtree, 1) == PROP_NO_INDEX)
        return BRX_ERROR_NO_MEMORY;
    m_pDescription = description;
    m_pSubtree = subtree;
    return Describe(index) ? BRX_ERROR_NONE : BRX_ERROR_INIT_FAILED;
}

bool CProxyObjectType::SetName(UINT stringId) {
    char name[1024];
    CProperty* child = nullptr;
    return m_pSubtree != nullptr && BrxLoadString(stringId, name, sizeof name) &&
           m_pSubtree->AddProperty(child, 2, BRX_TYPE_NAME) != PROP_NO_INDEX &&
           child->SetValue(PROP_SYNTAX_OCTETS, name);
}

bool CProxyObjectType::SetSmallBitmap(UINT id) {
    CProperty* child = nullptr;
    return m_pSubtree != nullptr &&
           m_pSubtree->AddProperty(child, 2, BRX_TYPE_SMALL_BITMAP) != PROP_NO_INDEX &&
           child->SetValue(PROP_SYNTAX_INT, static_cast<int>(id));
}

bool CProxyObjectType::SetLargeBitmap(UINT id) {
    CProperty* child = nullptr;
    return m_pSubtree != nullptr &&
           m_pSubtree->AddProperty(child, 2, BRX_TYPE_LARGE_BITMAP) != PROP_NO_INDEX &&
           child->SetValue(PROP_SYNTAX_INT, static_cast<int>(id));
}

// Writes to code only on failure. CreateInstance() and Init() may throw; an exception counts as a
// null object or a failed Init().
CProxyObject* CProxyObjectType::CreateObject(int* code) {
    CProxyObject* object = nullptr;
    try {
        object = CreateInstance();
    } catch (...) {
        object = nullptr;
    }
    if (object == nullptr) {
        *code = BRX_ERROR_NO_MEMORY;
        return nullptr;
    }
    int dummy = 0;
    if (!CProxyObject::IsProxyObject(object, &dummy)) {
        *code = BRX_ERROR_BAD_OBJECT;
        return nullptr;
    }
    bool ok;
    try {
        ok = object->Init(this);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        *code = BRX_ERROR_INIT_FAILED;
        // The object is not in m_objects yet; the RemoveObject() call inside FreeProxyObject()
        // then finds nothing and does no harm.
        CProxyObject::FreeProxyObject(object, &dummy);
        return nullptr;
    }
    // Called before the object is listed, so if push_back throws, the matching OnObjectFreed() has
    // to be called by hand below.
    OnObjectCreated(object);
    try {
        m_objects.push_back(object);
    } catch (...) {
        OnObjectFreed(object);
        CProxyObject::FreeProxyObject(object, &dummy);
        *code = BRX_ERROR_NO_MEMORY;
        return nullptr;
    }
    return object;
}

// An object that is not listed is ignored. Freeing relies on this after a failed creation and in
// DestroyAllObjects().
void CProxyObjectType::RemoveObject(CProxyObject* object) {
    for (auto it = m_objects.begin(); it != m_objects.end(); ++it) {
        if (*it == object) {
            m_objects.erase(it);
            return;
        }
    }
}

// The objects are freed while the type is still whole, because each of them calls back into it
// through m_pType.
void CProxyObjectType::Destroy(CProxyObjectType* type) {
    if (type == nullptr || !type->IsValid())
        return;
    type->DestroyAllObjects();
    type->m_dwGuard = 0;
    delete type;
}

// --- proxy object ---

// Handles from the host and object pointers kept in timer records are
// looked up among the live objects, never read first.
CProxyObject::CProxyObject() : m_dwGuard(kGuard) {
    BrxAddLiveObject(this);
}

CProxyObject::~CProxyObject() {
    // Leaves the live set first, so IsProxyObject() already rejects the pointer while the rest is
    // taken down.
    BrxRemoveLiveObject(this);
    // Leftovers when an object is deleted without FreeProxyObject.
    StopPollTimer();
    delete m_pRoot;
    m_pRoot = nullptr;
    m_dwGuard = 0;
}

// Leaves code untouched when the pointer is accepted; code may be null.
bool CProxyObject::IsProxyObject(const void* pointer, int* code) {
    if (BrxIsLiveObject(pointer) && static_cast<const CProxyObject*>(pointer)->m_dwGuard == kGuard)
        return true;
    if (code != nullptr)
        *code = BRX_ERROR_BAD_HANDLE;
    return false;
}

// Returns 1 if the object was freed and 0, with a code, if the pointer was not a live object.
// After a return of 1 the pointer must not be used again.
int CProxyObject::FreeProxyObject(CProxyObject* object, int* code) {
    if (!IsProxyObject(object, code))
        return 0;
    if (object->m_pType != nullptr)
        object->m_pType->RemoveObject(object);
    // Stopped before TearDown(), so a timer callback that checks after this point no longer finds
    // its record current and does not poll an object being dismantled.
    object->SetPollInterval(0);
    object->TearDown();
    object->m_statusText.clear();
    delete object->m_pRoot;
    object->m_pRoot = nullptr;
    object->m_handlers.clear();
    object->m_handlerIndex.clear();
    object->m_keys.clear();
    object->m_dwGuard = 0;
    delete object;
    return 1;
}

bool CProxyObject::Init(CProxyObjectType* type) {
    m_dwEventWord = 0;
    if (type == nullptr || !type->IsValid())
        return false;
    m_pType = type;
    m_pRoot = new CProperty(nullptr);
    if (m_pRoot == nullptr)
        return false;
    // The hooks run with m_pType and m_pRoot already set, but before m_bInitialised. Until that is
    // true, SetStatusById() and NotifyPropertiesChanged() return 0 and post nothing.
    Describe();
    OnInit();
    if (!CreateProperties())
        return false;
    m_bInitialised = true;
    return true;
}

CProperty* CProxyObject::GetItem(DWORD index) const {
    return m_pRoot != nullptr ? m_pRoot->GetProperty(index) : nullptr;
}

// m_handlers keeps the order of registration, which Activate() depends on, and m_handlerIndex maps
// an item to its position there. Registering an item again replaces its record in place, so the
// stored positions stay valid.
bool CProxyObject::RegisterItemHandler(CProperty* item, BrxItemHandler function, void* context) {
    if (item == nullptr || function == nullptr)
        return false;
    try {
        auto it = m_handlerIndex.find(item);
        if (it != m_handlerIndex.end()) {
            m_handlers[it->second] = HandlerRecord{item, function, context};
            return true;
        }
        m_handlers.push_back(HandlerRecord{item, function, context});
        m_handlerIndex.emplace(item, m_handlers.size() - 1);
        return true;
    } catch (...) {
        return false;
    }
}

// Only items registered here can be written through SetProperty(). The key is kept in the map for
// lookups and is also written into the item itself.
bool CProxyObject::RegisterItemKey(CProperty* item, DWORD key) {
    if (item == nullptr)
        return false;
    try {
        m_keys[item] = key;
    } catch (...) {
        return false;
    }
    item->SetPropertyLong(2, key);
    return true;
}

bool CProxyObject::GetItemKey(const CProperty* item, DWORD* key) const {
    // The map is asked first, so a pointer that was never registered is rejected without
    // CheckSignature() looking at it.
    auto it = m_keys.find(item);
    if (it == m_keys.end() || !CProperty::CheckSignature(item))
        return false;
    if (key != nullptr)
        *key = it->second;
    return true;
}

// Offers the write in turn to the item's handler, SetItemValue() and SetItemByKey(), and stops at
// the first that takes it. If none does, a direct child of the root gets the value stored. For a
// known item the result is 1 even when nothing was stored.
int CProxyObject::SetProperty(CProperty* item, CValue* value, int* code) {
    DWORD key = 0;
    if (!GetItemKey(item, &key)) {
        *code = BRX_ERROR_BAD_ITEM;
        return 0;
    }
    // Setters read the value; one that is not a live value counts as none.
    if (value != nullptr && !CValue::CheckSignature(value))
        value = nullptr;
    auto h = m_handlerIndex.find(item);
    if (h != m_handlerIndex.end()) {
        // A copy, since the handler may register others and make m_handlers reallocate while it
        // runs.
        const HandlerRecord r = m_handlers[h->second];
        if (r.function(r.context, item, value, code) != 0)
            return 1;
    }
    if (SetItemValue(item, value) == 1)
        return 1;
    if (SetItemByKey(key, item, value) == 1)
        return 1;
    // Only direct children of the root are stored here: an item at index 2 is set and reported as
    // OnChildChanged(2, 1), while a nested item or a null value changes nothing.
    if (value != nullptr && m_pRoot != nullptr) {
        const DWORD n = m_pRoot->GetPropertyArraySize();
        for (DWORD i = 0; i < n; ++i) {
            if (m_pRoot->GetProperty(i) == item) {
                item->SetValue(value);
                OnChildChanged(i, 1);
                break;
            }
        }
    }
    return 1;
}

int CProxyObject::Activate(BrxObjectCookie cookie) {
    // Set before the handlers run, so events they send already carry the new cookie.
    m_cookie = cookie;
    BrxItemHandler lastFunction = nullptr;
    void* lastContext = nullptr;
    // Copied: a group's start step may register further handlers.
    const std::vector<HandlerRecord> handlers = m_handlers;
    for (const HandlerRecord& r : handlers) {
        // Neighbouring records with the same function and context form one group and are started
        // once, with a null item. Only neighbours are merged: handlers registered as A, A, B, A
        // give the calls A, B, A.
        if (r.function == lastFunction && r.context == lastContext)
            continue;
        lastFunction = r.function;
        lastContext = r.context;
        int code = -1;
        r.function(r.context, nullptr, nullptr, &code);
    }
    m_bActive = true;
    OnActivate(cookie);
    return 1;
}

const BrxStatusTextIds& CProxyObject::GetStatusTextIds() const {
    CProxyModule* module = BrxGetModule();
    // The built-in ids serve as long as no module exists.
    return module != nullptr ? module->GetStatusTextIds() : kBrxEchoStatusTextIds;
}

namespace {
// The upper limits are exclusive: 63 is band 0, 64 is band 1, 200 is band 2 and anything from 512
// up is band 4. Callers deal with levels below 32 themselves, as those would also land in band 0.
int Band(int level) {
    if (level < 64)
        return 0;
    if (level < 128)
        return 1;
    if (level < 256)
        return 2;
    if (level < 512)
        return 3;
    return 4;
}
} // namespace

UINT CProxyObject::MessageIdForLevel(int level) const {
    const BrxStatusTextIds& ids = GetStatusTextIds();
    return level < 32 ? ids.messageBelowOk : ids.message[Band(level)];
}

UINT CProxyObject::SeverityIdForLevel(int level) const {
    return level < 32 ? 0 : GetStatusTextIds().severity[Band(level)];
}

// An id of 0 means that the level has no text: the result is false and the buffer is left alone. A
// string that cannot be loaded still gives true, with the fallback text in its place.
bool CProxyObject::StatusText(int level, char* buffer, size_t length, bool severity) const {
    const UINT id = severity ? SeverityIdForLevel(level) : MessageIdForLevel(level);
    if (id == 0)
        return false;
    char text[1024];
    if (!BrxLoadString(id, text, sizeof text))
        CopyText(kMissingStatusText, text, sizeof text);
    CopyText(text, buffer, length);
    return true;
}

bool CProxyObject::SetStatusText(const char* text) {
    try {
        m_statusText = text != nullptr ? text : "";
        return true;
    } catch (...) {
        return false;
    }
}

// With onlyOnChange set, an unchanged level returns 1 at once, so a new text for the same level is
// neither stored nor sent. An event goes out only if emit is exactly 1.
int CProxyObject::SetStatus(int level, int emit, const char* text, DWORD time, int onlyOnChange) {
    if (onlyOnChange && level == m_iStatus)
        return 1;
    m_iStatus = level;
    SetStatusText(text);
    // Replaces only the level bits; the other bits of the event word are carried over.
    m_dwEventWord =
        (m_dwEventWord & ~BRX_LEVEL_MASK) | (static_cast<DWORD>(level) & BRX_LEVEL_MASK);
    if (emit == 1)
        return SendStatusEvent(text, time);
    return 1;
}

// Refuses levels below 32, which SetStatus() accepts. A string that cannot be loaded gives an
// empty text, but the status still changes.
int CProxyObject::SetStatusById(int level, UINT stringId, int emit) {
    if (!m_bInitialised || level < 32)
        return 0;
    char text[1024];
    if (!BrxLoadString(stringId, text, sizeof text))
        text[0] = '\0';
    return SetStatus(level, emit, text, 0, 1);
}

int CProxyObject::SendStatusEvent(const char* text, DWORD time) {
    CProxyModule* module = BrxGetModule();
    if (module == nullptr)
        return 0;
    // A time of 0 stands for now; SetStatusById() relies on this.
    if (time == 0)
        time = static_cast<DWORD>(BrxGetClock()->Time());
    // When the event word is 0, the plain status level is used as the event's id.
    const DWORD id = m_dwEventWord != 0 ? m_dwEventWord : static_cast<DWORD>(m_iStatus);
    return module->PostNotification(m_cookie, id, time, text);
}

int CProxyObject::NotifyPropertiesChanged() {
    CProxyModule* module = BrxGetModule();
    if (!m_bInitialised || module == nullptr)
        return 0;
    // Goes straight to the module, so the host gets the time as 0 here instead of the current
    // time.
    return module->PostNotification(m_cookie, BRX_EVENT_PROPERTIES_CHANGED, 0, nullptr);
}

// --- poll timer ---

DWORD CProxyObject::NextPollDelay(DWORD interval, int random) {
    if (interval > 5000) {
        // Spreads the delay by about a tenth either way, so timers with equal intervals do not
        // stay in step. For 10000 the tenth is 1000 and the result runs from 9000 to 10999; 5000
        // and below are returned unchanged. The interval is above 5000 here, so the divisor cannot
        // be 0.
        const DWORD tenth = interval / 10;
        return interval - tenth + static_cast<DWORD>(random) % (2 * tenth);
    }
    return interval;
}

void CProxyObject::StopPollTimer() {
    if (m_pPollRecord == nullptr)
        return;
    PollTimerRecord* record = m_pPollRecord;
    // Cleared before anything else, because the callback compares this pointer with its own record
    // to see whether it is still wanted.
    m_pPollRecord = nullptr;
    CProxyModule* module = BrxGetModule();
    CTimerList* timers = module != nullptr ? module->GetTimerList() : nullptr;
    void* userData = nullptr;
    if (timers != nullptr)
        timers->Cancel(CTimerList::kMatchOwner, record, 0, &userData);
    // A record that was not listed is being fired right now: its callback
    // finds it is no longer the object's and releases it.
    if (userData == record) {
        record->marker = 0;
        delete record;
    }
}

// Replaces a running timer; 0 only stops it. The first wait is exactly the given time, and
// NextPollDelay() varies only the later ones. Call it with the plugin lock held: a callback that
// ran before m_pPollRecord is set would take the record for a stale one and delete it.
void CProxyObject::SetPollInterval(DWORD milliseconds) {
    StopPollTimer();
    m_dwPollInterval = milliseconds;
    if (milliseconds == 0)
        return;
    CProxyModule* module = BrxGetModule();
    CTimerList* timers = module != nullptr ? module->GetTimerList() : nullptr;
    auto* record = new (std::nothrow) PollTimerRecord{kPollTimerMarker, this};
    if (record == nullptr)
        return;
    // The record is the entry's owner: it names exactly this poll timer.
    if (timers == nullptr ||
        !timers->Schedule(&CProxyObject::PollTimerProc, record, record, 0, milliseconds)) {
        delete record;
        return;
    }
    m_pPollRecord = record;
}

// Each timer entry fires once, and this callback schedules the same record again after the poll.
// Whenever it does not, it has to delete the record itself.
void CProxyObject::PollTimerProc(void* userData) {
    CriticalSectionLock lock(BrxGetPluginLock());
    auto* record = static_cast<PollTimerRecord*>(userData);
    if (record == nullptr || record->marker != kPollTimerMarker)
        return;
    CProxyObject* object = record->object;
    // The live check comes first, so m_pPollRecord is not read through a pointer to a freed
    // object.
    auto current = [&] {
        return IsProxyObject(object, nullptr) && object->m_pPollRecord == record;
    };
    // The object is gone, or its timer was restarted meanwhile.
    if (!current()) {
        record->marker = 0;
        delete record;
        return;
    }
    // Exceptions are swallowed here, so a failing poll neither reaches the timer list nor ends the
    // polling.
    try {
        object->Poll();
    } catch (...) {
    }
    // Poll() may have freed the object or called SetPollInterval(), so everything is checked again
    // before the object is touched.
    if (!current()) {
        record->marker = 0;
        delete record;
        return;
    }
    CProxyModule* module = BrxGetModule();
    CTimerList* timers = module != nullptr ? module->GetTimerList() : nullptr;
    // Read after Poll(), and the wait starts only now, so polls of one record cannot overlap. With
    // an interval of 10000 and a poll lasting 3 seconds, the next one starts 12 to 14 seconds
    // after this one did.
    const DWORD interval = object->m_dwPollInterval;
    if (interval == 0 || timers == nullptr ||
        !timers->Schedule(&CProxyObject::PollTimerProc, record, record, 0,
                          NextPollDelay(interval, BrxGetClock()->Random()))) {
        // The object must let go of the record before it is deleted, or a later StopPollTimer()
        // would use freed memory.
        object->m_pPollRecord = nullptr;
        record->marker = 0;
        delete record;
    }
}
