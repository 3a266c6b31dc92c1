// The messengers' options in the node form that service 6 carries: copies
// out for a remote engine, and its replies taken over by id.
#include "reports/mailmessenger.h"
#include "reports/messenger.h"
#include "reports/webmessenger.h"
#include "treeval/property.h"

using plat::DWORD;

namespace reports {

namespace {

// A new auto-deleted child of parent with the id; null when memory runs out.
CProperty* Child(CProperty* parent, DWORD id) {
    // Stays null unless AddProperty fills it, so the returned index and the pointer are both
    // tested before use.
    CProperty* c = nullptr;
    if (parent == nullptr || parent->AddProperty(c, 2, id) == PROP_NO_INDEX || c == nullptr)
        return nullptr;
    c->SetAutoDelete(1);
    return c;
}

// False can mean that the child was not added or that its value was not set; in the second case
// the child stays under parent. Word and Text work the same way.
bool Int(CProperty* parent, DWORD id, int v) {
    CProperty* c = Child(parent, id);
    return c != nullptr && c->SetValue(PROP_SYNTAX_INT, v) == 1;
}

bool Word(CProperty* parent, DWORD id, DWORD v) {
    CProperty* c = Child(parent, id);
    return c != nullptr && c->SetValue(PROP_SYNTAX_UINT32, v) == 1;
}

// No length goes along with the pointer, so the stored text ends at the first zero byte of v.
bool Text(CProperty* parent, DWORD id, const std::string& v) {
    CProperty* c = Child(parent, id);
    return c != nullptr && c->SetValue(PROP_SYNTAX_OCTETS, v.c_str()) == 1;
}

// {word, text} or {word, text, word}.
CProperty* Group(CProperty* parent, DWORD id, DWORD word, const std::string& text,
                 const DWORD* third) {
    CProperty* g = Child(parent, id);
    // The order of these tests lays out the group: the word under 0, the text under 1, the
    // optional word under 2. The first failure skips the rest, and null then reports an incomplete
    // group whose earlier nodes stay attached.
    if (g == nullptr || !Word(g, 0, word) || !Text(g, 1, text) ||
        (third != nullptr && !Word(g, 2, *third)))
        return nullptr;
    return g;
}

// Changes out only when the node exists, holds an int and yields it. The ReplaceOption methods
// rely on this to keep the current setting when a reply lacks a value.
bool ReadInt(const CProperty* node, int& out) {
    int v = 0;
    if (node == nullptr || node->GetValueSyntax() != PROP_SYNTAX_INT ||
        node->GetValue(PROP_SYNTAX_INT, v) != 1)
        return false;
    out = v;
    return true;
}

// The syntax must match exactly, so a value written by Int is read back with ReadInt and one
// written by Word with ReadWord.
bool ReadWord(const CProperty* node, DWORD& out) {
    DWORD v = 0;
    if (node == nullptr || node->GetValueSyntax() != PROP_SYNTAX_UINT32 ||
        node->GetValue(PROP_SYNTAX_UINT32, v) != 1)
        return false;
    out = v;
    return true;
}

bool ReadText(const CProperty* node, std::string& out) {
    char* t = nullptr;
    if (node == nullptr || node->GetValueSyntax() != PROP_SYNTAX_OCTETS ||
        node->GetValue(PROP_SYNTAX_OCTETS, t) != 1 || t == nullptr) {
        // GetValue may have run by now, so t is released on this path too; it is still null when
        // an earlier test failed.
        CProperty::FreeDescriptor(t);
        return false;
    }
    out = t;
    CProperty::FreeDescriptor(t);
    return true;
}

// Passes a null node on as null, so a reply without a group ends as a plain false from the Read
// helpers, not as a null dereference.
const CProperty* At(const CProperty* node, DWORD index) {
    return node != nullptr ? node->GetProperty(index) : nullptr;
}

// Appends the nodes first..last through make; the number appended.
template <class Make> int AddRange(int index, DWORD count, Make make) {
    // Compared as signed numbers, so a negative index gets past this test instead of turning into
    // a huge one.
    if (index >= static_cast<int>(count))
        return 0;
    const DWORD first = index < 0 ? 0 : static_cast<DWORD>(index);
    // With a count of 5, index -1 runs 0 to 4, index 3 runs 3 alone, and index 5 has already
    // returned 0. The count must be at least 1, since count - 1 is unsigned and would wrap.
    const DWORD last = index < 0 ? count - 1 : first;
    int added = 0;
    // A node that fails is left out of the number but does not stop the ones after it.
    for (DWORD id = first; id <= last; ++id)
        added += make(id) ? 1 : 0;
    return added;
}

} // namespace

// ------------------------------------------------------------ report part

int CEventMessenger::AddOptionNodes(CProperty* parent) const {
    auto held = Lock();
    const MessengerReportOptions& o = m_options;
    // Asks for the whole range, so 4 means that every node was complete.
    return AddRange(-1, 4, [&](DWORD id) {
        switch (id) {
        case 0:
            return Int(parent, 0, static_cast<int>(o.types));
        case 1:
            return Group(parent, 1, o.dailyWord, o.dailyTemplate, nullptr) != nullptr;
        case 2:
            return Group(parent, 2, o.weeklyMonthlyWord, o.weeklyMonthlyTemplate, nullptr) !=
                   nullptr;
        default:
            return Group(parent, 3, o.urgentWord, o.urgentTemplate, &o.urgentDelay) != nullptr;
        }
    });
}

// Takes over one node of a reply, chosen by the id AddOptionNodes gave it. Each field is read on
// its own, so a group without its text still updates its word. The result is 1 even for an unknown
// id or an unreadable node, so it does not tell whether anything changed.
int CEventMessenger::ReplaceOption(const CProperty* node, DWORD id) {
    auto held = Lock();
    MessengerReportOptions& o = m_options;
    switch (id) {
    case 0: {
        int types = 0;
        // The types travel as an int; casting back undoes the cast in AddOptionNodes and restores
        // the same bits.
        if (ReadInt(node, types))
            o.types = static_cast<DWORD>(types);
        break;
    }
    case 1:
        ReadWord(At(node, 0), o.dailyWord);
        ReadText(At(node, 1), o.dailyTemplate);
        break;
    case 2:
        ReadWord(At(node, 0), o.weeklyMonthlyWord);
        ReadText(At(node, 1), o.weeklyMonthlyTemplate);
        break;
    case 3:
        ReadWord(At(node, 0), o.urgentWord);
        ReadText(At(node, 1), o.urgentTemplate);
        ReadWord(At(node, 2), o.urgentDelay);
        break;
    default:
        break;
    }
    return 1;
}

// ------------------------------------------------------------ delivery parts

DWORD CDeliveryPart::GetEngineError() const {
    auto held = Lock();
    return m_engineError;
}

// Returns a copy, made while the lock is still held, so later changes to the status do not reach
// the caller.
std::string CDeliveryPart::GetEngineStatus() const {
    auto held = Lock();
    return m_engineStatus;
}

void CDeliveryPart::SetEngineError(DWORD code) {
    auto held = Lock();
    m_engineError = code;
}

void CDeliveryPart::SetEngineStatus(const std::string& text) {
    auto held = Lock();
    m_engineStatus = text;
}

// Reads the members without locking; the mail and web AddOptionNodes call it with the lock already
// held.
bool CDeliveryPart::AddEngineNode(CProperty* parent, DWORD id) const {
    return Group(parent, id, m_engineError, m_engineStatus, nullptr) != nullptr;
}

// Expects the caller to hold the lock, as both ReplaceOption methods do. The error and the status
// are replaced independently.
void CDeliveryPart::ReplaceEngineNode(const CProperty* node) {
    ReadWord(At(node, 0), m_engineError);
    ReadText(At(node, 1), m_engineStatus);
}

// ------------------------------------------------------------ mail part

int CMailMng::AddOptionNodes(CProperty* parent, int index) const {
    auto held = Lock();
    return AddRange(index, 5, [&](DWORD id) {
        switch (id) {
        // Bit 0 carries the enabled flag, so the value is 3 when enabled and 2 when not.
        case 0:
            // "Save password" is always on: no password is ever kept.
            return Int(parent, 0, (m_enabled ? 1 : 0) | 2);
        case 1:
            return Text(parent, 1, m_server);
        case 2:
            return Text(parent, 2, m_port);
        case 3: {
            CProperty* list = Child(parent, 3);
            // The list node's own value is the number of recipients, and its children are the
            // recipients themselves. ReplaceOption goes by the children and does not read this
            // number.
            if (list == nullptr ||
                list->SetValue(PROP_SYNTAX_UINT32, static_cast<DWORD>(m_recipients.size())) != 1)
                return false;
            for (size_t i = 0; i < m_recipients.size(); ++i) {
                const MailRecipient& r = m_recipients[i];
                CProperty* n = Child(list, static_cast<DWORD>(i));
                // The five fields are numbered in the order ReplaceOption reads them, so both
                // places must change together.
                if (n == nullptr || !Text(n, 0, r.name) || !Text(n, 1, r.address) ||
                    !Word(n, 2, r.flags) || !Word(n, 3, r.subjectMode) || !Text(n, 4, r.subject))
                    return false;
            }
            return true;
        }
        default:
            return AddEngineNode(parent, 4);
        }
    });
}

int CMailMng::ReplaceOption(const CProperty* node, DWORD id) {
    auto held = Lock();
    switch (id) {
    case 0: {
        int flags = 0;
        // Only bit 0 is taken over: a 3 enables the part, a 2 disables it.
        if (ReadInt(node, flags))
            m_enabled = flags & 1;
        break;
    }
    case 1:
        ReadText(node, m_server);
        break;
    case 2:
        ReadText(node, m_port);
        break;
    case 3: {
        // A missing node keeps the current recipients, while a node without children empties the
        // list.
        if (node == nullptr)
            break;
        std::vector<MailRecipient> list;
        for (DWORD i = 0; i < node->GetPropertyArraySize(); ++i) {
            const CProperty* n = node->GetProperty(i);
            MailRecipient r;
            // A recipient counts only when all five fields can be read; otherwise it is dropped
            // and the others are kept.
            if (ReadText(At(n, 0), r.name) && ReadText(At(n, 1), r.address) &&
                ReadWord(At(n, 2), r.flags) && ReadWord(At(n, 3), r.subjectMode) &&
                ReadText(At(n, 4), r.subject))
                list.push_back(std::move(r));
        }
        // The new list is built aside and replaces the old one whole, so recipients absent from
        // the reply disappear.
        m_recipients = std::move(list);
        break;
    }
    case 4:
        ReplaceEngineNode(node);
        break;
    default:
        break;
    }
    return 1;
}

// ------------------------------------------------------------ web part

int CWWWMng::AddOptionNodes(CProperty* parent, int index) const {
    auto held = Lock();
    return AddRange(index, 3, [&](DWORD id) {
        switch (id) {
        case 0:
            return Int(parent, 0, m_enabled ? 1 : 0);
        case 1:
            return Text(parent, 1, m_folder);
        default:
            return AddEngineNode(parent, 2);
        }
    });
}

int CWWWMng::ReplaceOption(const CProperty* node, DWORD id) {
    auto held = Lock();
    switch (id) {
    case 0: {
        int flags = 0;
        if (ReadInt(node, flags))
            m_enabled = flags & 1;
        break;
    }
    case 1:
        ReadText(node, m_folder);
        break;
    case 2:
        ReplaceEngineNode(node);
        break;
    default:
        break;
    }
    return 1;
}

} // namespace reports
