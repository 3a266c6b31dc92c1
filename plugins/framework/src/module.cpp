/*
 * Runs one plugin module for its host: it builds the module's description tree, owns the object
 * types and the timer list, and passes events to the host's window. Startup stores the host's
 * window, message and lock, creates the description, has the types registered and attached, and
 * then creates the timer list; Cleanup takes all of this down again. An event becomes a small
 * property tree that waits in a locked queue, while a posted window message tells the host to
 * fetch it. A queued tree belongs to the queue, and one that has been taken out belongs to whoever
 * took it.
 */
#include "framework/module.h"

#include <new>

#include "framework/clock.h"
#include "framework/object.h"
#include "treeval/treeval.h"

using namespace plat;

// Each array holds one id per band, in the order 0 to 4 that Band() returns. The lone 0 is
// messageBelowOk, so with this table StatusText() returns false for a level below 32.
const BrxStatusTextIds kBrxEchoStatusTextIds = {
    {13, 15, 17, 16, 14},
    0,
    {35, 36, 37, 38, 39},
};

// --- notification queue ---

CNotificationQueue::CNotificationQueue() {
    InitializeCriticalSection(&m_cs);
}

CNotificationQueue::~CNotificationQueue() {
    // Clear() enters the critical section, so it has to run before that is deleted.
    Clear();
    DeleteCriticalSection(&m_cs);
}

// The queue owns the tree only when this returns true; on false the caller still has to delete it.
bool CNotificationQueue::Append(CProperty* tree) {
    CriticalSectionLock g(&m_cs);
    try {
        m_trees.push_back(tree);
        return true;
    } catch (...) {
        return false;
    }
}

size_t CNotificationQueue::Count() const {
    CriticalSectionLock g(&m_cs);
    return m_trees.size();
}

CProperty* CNotificationQueue::TakeOldest() {
    CriticalSectionLock g(&m_cs);
    if (m_trees.empty())
        return nullptr;
    CProperty* tree = m_trees.front();
    m_trees.pop_front();
    return tree;
}

// Goes to the front, so a tree taken with TakeOldest() but not delivered is again the next one
// out. On false the caller keeps the tree.
bool CNotificationQueue::PutBack(CProperty* tree) {
    CriticalSectionLock g(&m_cs);
    try {
        m_trees.push_front(tree);
        return true;
    } catch (...) {
        return false;
    }
}

// Searches from the newest end, because PostNotification() looks for the tree it has just
// appended. The tree is not deleted: true means that it is the caller's again, false that someone
// else has already taken it.
bool CNotificationQueue::Remove(CProperty* tree) {
    CriticalSectionLock g(&m_cs);
    for (auto it = m_trees.rbegin(); it != m_trees.rend(); ++it) {
        if (*it == tree) {
            // A reverse iterator's base() lies one past its element, hence the step. For the last
            // of three trees, it.base() is position 3 and std::next(it).base() is position 2, the
            // tree itself.
            m_trees.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

void CNotificationQueue::Clear() {
    std::deque<CProperty*> trees;
    {
        CriticalSectionLock g(&m_cs);
        // Swapping keeps the lock short: the trees are deleted after it is released.
        trees.swap(m_trees);
    }
    for (CProperty* t : trees)
        delete t;
}

// --- module ---

CProxyModule::CProxyModule() : m_dwGuard(kGuard), m_statusIds(kBrxEchoStatusTextIds) {}

CProxyModule::~CProxyModule() {
    m_dwGuard = 0;
}

CProperty* CProxyModule::GetModuleItem(DWORD index) {
    return m_pDescription != nullptr ? m_pDescription->GetProperty(index) : nullptr;
}

bool CProxyModule::RegisterObjectTypes(const BrxStartupRecord*) {
    return true;
}

CProxyObjectType* CProxyModule::GetType(DWORD index) const {
    return index < m_types.size() ? m_types[index] : nullptr;
}

// Works only once Startup() has created the description, for instance from an override of
// RegisterObjectTypes(). Both strings are loaded before any member changes, so a missing string
// leaves the module as it was.
bool CProxyModule::SetModuleInfo(UINT nameId, UINT vendorId, DWORD version) {
    if (m_pDescription == nullptr)
        return false;
    char name[1024];
    char vendor[1024];
    if (!BrxLoadString(nameId, name, sizeof name) ||
        !BrxLoadString(vendorId, vendor, sizeof vendor))
        return false;
    m_nameId = nameId;
    m_vendorId = vendorId;
    m_dwVersion = version;
    CProperty* child = nullptr;
    if (m_pDescription->AddProperty(child, 2, BRX_MODULE_NAME) == PROP_NO_INDEX ||
        !child->SetValue(PROP_SYNTAX_OCTETS, name))
        return false;
    if (m_pDescription->AddProperty(child, 2, BRX_MODULE_VENDOR) == PROP_NO_INDEX ||
        !child->SetValue(PROP_SYNTAX_OCTETS, vendor))
        return false;
    if (m_pDescription->AddProperty(child, 2, BRX_MODULE_USAGE) == PROP_NO_INDEX ||
        !child->SetValue(PROP_SYNTAX_INT, 0))
        return false;
    if (m_pDescription->AddProperty(child, 2, BRX_MODULE_VERSION) == PROP_NO_INDEX ||
        !child->SetValue(PROP_SYNTAX_UINT32, version))
        return false;
    return true;
}

// On true the module owns the type and Cleanup() destroys it; on false it stays with the caller.
bool CProxyModule::AddObjectType(CProxyObjectType* type) {
    if (type == nullptr || !type->IsValid())
        return false;
    try {
        m_types.push_back(type);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns 1 when the event was handed over, and also when the host gave no window and the event is
// simply dropped. A null text still adds the text child, but without a value.
int CProxyModule::PostNotification(BrxObjectCookie cookie, DWORD eventId, DWORD time,
                                   const char* text) {
    CProperty* tree = new CProperty(nullptr);
    if (tree == nullptr)
        return 0;
    tree->SetId(eventId);
    CProperty* child = nullptr;
    bool ok = tree->AddProperty(child, 2, BRX_NOTIFY_COOKIE) != PROP_NO_INDEX &&
              child->SetValue(PROP_SYNTAX_INT, static_cast<int>(cookie)) &&
              tree->AddProperty(child, 2, BRX_NOTIFY_TIME) != PROP_NO_INDEX &&
              child->SetValue(PROP_SYNTAX_UINT32, time) &&
              tree->AddProperty(child, 2, BRX_NOTIFY_TEXT) != PROP_NO_INDEX &&
              (text == nullptr || child->SetValue(PROP_SYNTAX_OCTETS, text));
    if (!ok) {
        delete tree;
        return 0;
    }
    if (m_hNotifyWindow == nullptr) {
        delete tree;
        return 1;
    }
    // Queued before the message is posted, so the tree is already there when the host reacts to
    // the message.
    if (!m_queue.Append(tree)) {
        delete tree;
        return 0;
    }
    if (PostMessage(m_hNotifyWindow, m_uNotifyMessage, m_notifyWParam, 0))
        return 1;
    // The host's window is gone (or its queue is full). A drain may have
    // taken the tree meanwhile; only a tree still queued is ours to drop.
    if (m_queue.Remove(tree))
        delete tree;
    return 0;
}

// On an early error return keepStarted stays false, and what was built so far remains in the
// members until Cleanup() releases it.
int CProxyModule::Startup(const BrxStartupRecord* record, bool* keepStarted) {
    *keepStarted = false;
    m_hNotifyWindow = record->hNotifyWindow;
    m_uNotifyMessage = static_cast<UINT>(record->dwNotifyMessage);
    m_notifyWParam = record->dwNotifyWParam;
    m_pEngineLock = record->pEngineLock;
    // Has to exist before RegisterObjectTypes() and the AttachToModule() calls, which add their
    // entries to it.
    m_pDescription = new CProperty(m_pEngineLock);
    if (m_pDescription == nullptr)
        return BRX_ERROR_NO_MEMORY;
    if (!m_pDescription->SetName(BRX_MODULE_PROPERTY_NAME))
        return BRX_ERROR_NO_MEMORY;
    if (!RegisterObjectTypes(record))
        return BRX_ERROR_INIT_FAILED;
    // Holds the code of the last type that failed: if the first and third of three fail, the
    // third's code is returned.
    int typeCode = BRX_ERROR_NONE;
    for (size_t k = 0; k < m_types.size(); ++k) {
        const int c = m_types[k]->AttachToModule(static_cast<int>(k), m_pDescription);
        if (c != BRX_ERROR_NONE)
            typeCode = c; // the others are still attached
    }
    m_pTimerList = new (std::nothrow) CTimerList;
    if (m_pTimerList == nullptr)
        return BRX_ERROR_NO_MEMORY;
    if (!m_pTimerList->Create(BrxGetInstance()))
        return BRX_ERROR_INIT_FAILED;
    // A type that failed leaves the module started: the host gets the
    // description and is expected to clean up.
    *keepStarted = true;
    return typeCode;
}

// The types go first, because freeing their objects cancels poll timers through the timer list,
// which must still exist then. The queue is cleared last, so trees posted during the teardown are
// deleted too.
void CProxyModule::Cleanup() {
    OnCleanup();
    for (CProxyObjectType* type : m_types) {
        OnDestroyType(type);
        CProxyObjectType::Destroy(type);
    }
    m_types.clear();
    if (m_pDescription != nullptr) {
        m_pDescription->ClearPropertyArray();
        delete m_pDescription;
        m_pDescription = nullptr;
    }
    if (m_pTimerList != nullptr) {
        m_pTimerList->Destroy();
        delete m_pTimerList;
        m_pTimerList = nullptr;
    }
    m_queue.Clear();
    m_dwGuard = 0;
}
