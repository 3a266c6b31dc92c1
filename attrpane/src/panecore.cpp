// The property view's rules: adding a tree's nodes as items, bringing the
// items in line with a changed tree, loading the edit form and handing an
// edited value to the owner.
#include <cwctype>
#include <vector>

#include "attrpane/panecore.h"
#include "treeval/treeval.h"

namespace {

bool NameOf(const CProperty* node, std::string& name) {
    char* text = nullptr;
    if (!node->GetName(text))
        return false;
    name = text;
    CProperty::FreeDescriptor(text);
    return true;
}

// A node gets an item when its display bits are set and it has a name; the
// children of any other node appear on its parent's level.
bool IsShown(const CProperty* node, std::string* name) {
    if ((node->GetFlags() & 3) == 0)
        return false;
    std::string ignored;
    return NameOf(node, name ? *name : ignored);
}

// A node that has an item on a level, with its name.
struct Shown {
    CProperty* node;
    std::string name;
};

// The nodes that have items on node's level below it, in order.
void ShownChildren(const CProperty* node, std::vector<Shown>& out) {
    plat::DWORD n = node->GetPropertyArraySize();
    for (plat::DWORD i = 0; i < n; ++i) {
        CProperty* child = node->GetProperty(i);
        if (child == nullptr)
            continue;
        std::string name;
        if (IsShown(child, &name))
            out.push_back({child, std::move(name)});
        else
            ShownChildren(child, out);
    }
}

// Decodes one UTF-8 character (invalid bytes stand for themselves).
char32_t NextChar(const std::string& s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i++]);
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    char32_t c = more == 3 ? b & 7 : more == 2 ? b & 15 : more == 1 ? b & 31 : b;
    for (; more > 0 && i < s.size(); --more) {
        auto n = static_cast<unsigned char>(s[i]);
        if ((n & 0xC0) != 0x80)
            break;
        c = (c << 6) | (n & 0x3F);
        ++i;
    }
    return c;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a == b)
        return true;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = NextChar(a, i), y = NextChar(b, j);
        if (x != y &&
            std::towlower(static_cast<wint_t>(x)) != std::towlower(static_cast<wint_t>(y)))
            return false;
    }
    return i == a.size() && j == b.size();
}

} // namespace

// --- edit form state -------------------------------------------------------

void CPropEditState::Load(const std::string& name, const std::string& value, CProperty* node) {
    m_strLabel = name + ":";
    m_strValue = value;
    m_pNode = node;
    m_bModified = 0;
    // Null and binary values have no text to parse, and a node without a
    // value none to replace: the box cannot edit them.
    m_bBoxReadOnly =
        node == nullptr || (node->GetFlags() & 3) == 1 || m_bReadOnly || !AttrIsEditableValue(node);
    m_dwColour = ATTR_COLOUR_LOADED;
    m_bApplyEnabled = 0;
}

bool CPropEditState::LoadIfUnmodified(const std::string& name, const std::string& value,
                                      CProperty* node) {
    if (m_bModified)
        return false;
    Load(name, value, node);
    return true;
}

void CPropEditState::Clear() {
    m_strLabel = ATTR_FORM_NAME_LABEL;
    m_strValue.clear();
    m_pNode = nullptr;
    m_bModified = 0;
    m_bBoxReadOnly = 1;
    m_dwColour = ATTR_COLOUR_LOADED;
    m_bApplyEnabled = 0;
}

void CPropEditState::OnTextChanged(const std::string& text) {
    m_strValue = text;
    m_bModified = 1;
    m_dwColour = ATTR_COLOUR_EDITED;
    m_bApplyEnabled = 1;
}

// --- the view's logic ------------------------------------------------------

CAttrPaneCore::CAttrPaneCore() = default;

CAttrPaneCore::~CAttrPaneCore() = default;

int CAttrPaneCore::Set(CProperty* root, plat::WORD viewId, plat::DWORD user) {
    if (root == m_pRoot)
        return Update();
    DeleteAllItems();
    m_pRoot = root;
    m_wViewId = viewId;
    m_dwUser = user;
    if (root) {
        HATTRITEM after = nullptr;
        plat::DWORD n = root->GetPropertyArraySize();
        for (plat::DWORD i = 0; i < n; ++i)
            if (CProperty* child = root->GetProperty(i))
                after = AddProperty(nullptr, after, child);
    }
    m_Items.SetFirstVisible(m_Items.GetChild(nullptr));
    SelectItem(m_Items.GetChild(nullptr));
    OnItemsChanged();
    return 1;
}

int CAttrPaneCore::Update() {
    if (m_pRoot == nullptr)
        return 0;
    UpdateLevel(nullptr, m_pRoot);
    OnItemsChanged();
    return 1;
}

HATTRITEM CAttrPaneCore::AddProperty(HATTRITEM parent, HATTRITEM after, CProperty* node) {
    std::string name;
    HATTRITEM item = nullptr;
    if (IsShown(node, &name)) {
        std::string value;
        AttrGetValueText(node, value);
        item = InsertItem(parent, after, name, value, node, 0);
    }
    // Children of a node without an item stay on parent's level, in order.
    HATTRITEM level = item ? item : parent;
    HATTRITEM cursor = item ? nullptr : after;
    plat::DWORD n = node->GetPropertyArraySize();
    for (plat::DWORD i = 0; i < n; ++i)
        if (CProperty* child = node->GetProperty(i))
            cursor = AddProperty(level, cursor, child);
    if (node->IsExpanded() && level)
        m_Items.Expand(level, ATTR_EXPAND);
    return item ? item : cursor;
}

void CAttrPaneCore::UpdateLevel(HATTRITEM parent, CProperty* node) {
    std::vector<Shown> shown;
    ShownChildren(node, shown);
    HATTRITEM item = m_Items.GetChild(parent);
    HATTRITEM last = nullptr;
    for (const Shown& child : shown) {
        if (item) {
            RefreshItem(item, child.node, child.name);
            UpdateLevel(item, child.node);
            last = item;
            item = m_Items.GetNextSibling(item);
        } else {
            last = AddProperty(parent, last, child.node);
        }
    }
    if (item == nullptr)
        return;
    // Items beyond the last shown child go, from the end, so that a
    // selection among them lands on the nearest item that stays. Their
    // records may name nodes the owner has freed: the selection is followed
    // only once they are all gone, onto an item already refreshed.
    HATTRITEM end = m_Items.GetLastChild(parent);
    for (;;) {
        HATTRITEM prev = m_Items.GetPrevSibling(end);
        bool done = end == item;
        m_Items.Delete(end);
        if (done)
            break;
        end = prev;
    }
    SyncSelection();
}

int CAttrPaneCore::UpdateProperty(HATTRITEM item, CProperty* node) {
    std::string name;
    NameOf(node, name);
    RefreshItem(item, node, name);
    UpdateLevel(item, node);
    return 1;
}

void CAttrPaneCore::RefreshItem(HATTRITEM item, CProperty* node, const std::string& nodeName) {
    SPropItemData* data = m_Items.GetData(item);
    std::string name, value;
    bool hasValue = AttrGetValueText(node, value) != 0;
    bool nodeChanged = data == nullptr || data->pNode != node;
    if (!hasValue) {
        // A node without a value keeps its item's texts; the record still
        // follows the node, so that it never names one that is gone.
        if (!nodeChanged)
            return;
        name = data ? data->strName : nodeName;
        value = data ? data->strValue : std::string();
    } else if (!nodeChanged && EqualNoCase(data->strName, nodeName) &&
               EqualNoCase(data->strValue, value)) {
        return;
    } else {
        name = nodeName;
    }
    UpdateItemData(item, name, value, node, m_Items.GetImage(item));
    if (item != m_hSelectedItem)
        return;
    if (nodeChanged) {
        // An edit pending for the node that left this place is dropped.
        m_Form.Load(name, value, node);
        OnFormChanged(true);
    } else if (m_Form.LoadIfUnmodified(name, value, node)) {
        OnFormChanged(false);
    }
}

HATTRITEM CAttrPaneCore::InsertItem(HATTRITEM parent, HATTRITEM after, const std::string& name,
                                    const std::string& value, CProperty* node, int image) {
    auto data = std::make_unique<SPropItemData>();
    data->strName = name;
    data->strValue = value;
    data->pNode = node;
    return m_Items.Insert(parent, after, std::move(data), image);
}

int CAttrPaneCore::UpdateItemData(HATTRITEM item, const std::string& name, const std::string& value,
                                  CProperty* node, int image) {
    SPropItemData* data = m_Items.GetData(item);
    if (data == nullptr)
        return 0;
    data->strName = name;
    data->strValue = value;
    data->pNode = node;
    m_Items.SetImage(item, image);
    OnItemRepaint(item);
    return 1;
}

int CAttrPaneCore::GetItemData(HATTRITEM item, std::string& name, std::string& value,
                               CProperty*& node) const {
    const SPropItemData* data = m_Items.GetData(item);
    if (data == nullptr)
        return 0;
    name = data->strName;
    value = data->strValue;
    node = data->pNode;
    return 1;
}

int CAttrPaneCore::DeleteItem(HATTRITEM item) {
    if (item == nullptr)
        return 1;
    m_Items.Delete(item);
    SyncSelection();
    OnItemsChanged();
    return 1;
}

int CAttrPaneCore::DeleteAllItems() {
    m_Items.Clear();
    SyncSelection();
    OnItemsChanged();
    return 0;
}

int CAttrPaneCore::DeleteAllItemsLocal(HATTRITEM item, bool deleteItem) {
    if (deleteItem)
        return DeleteItem(item);
    while (HATTRITEM child = m_Items.GetLastChild(item))
        DeleteItem(child);
    return 1;
}

void CAttrPaneCore::SyncSelection() {
    HATTRITEM now = m_Items.GetSelection();
    if (now == m_hSelectedItem)
        return;
    if (now) {
        OnItemSelected(now);
    } else {
        // Nothing is selected: the form lets go of its node too.
        m_hSelectedItem = nullptr;
        m_Form.Clear();
        OnFormChanged(true);
    }
}

int CAttrPaneCore::OnItemSelected(HATTRITEM item) {
    m_hSelectedItem = item;
    const SPropItemData* data = m_Items.GetData(item);
    if (data == nullptr) {
        m_Form.Clear();
        OnFormChanged(true);
        return 0;
    }
    m_Form.Load(data->strName, data->strValue, data->pNode);
    OnFormChanged(true);
    return 1;
}

int CAttrPaneCore::OnItemExpanded(HATTRITEM item) {
    const SPropItemData* data = m_Items.GetData(item);
    if (data == nullptr || data->pNode == nullptr)
        return 0;
    data->pNode->Expand(m_Items.IsExpanded(item) ? 1 : 0);
    OnItemRepaint(item);
    return 1;
}

void CAttrPaneCore::SelectItem(HATTRITEM item) {
    if (m_Items.Select(item) || item != m_hSelectedItem)
        SyncSelection();
}

void CAttrPaneCore::ExpandItem(HATTRITEM item, int code) {
    if (!m_Items.Expand(item, code))
        return;
    OnItemExpanded(item);
    // A collapsed branch cannot hold the selection: it moves to the branch.
    HATTRITEM sel = m_Items.GetSelection();
    if (!m_Items.IsExpanded(item) && sel && sel != item && m_Items.IsWithin(sel, item))
        SelectItem(item);
    OnItemsChanged();
}

void CAttrPaneCore::OnChange(CProperty* node, const std::string& text) {
    if (m_pfnOnChange == nullptr || node == nullptr)
        return;
    std::string current;
    AttrGetValueText(node, current);
    // Null and binary values, and nodes without one, have no text to parse:
    // nothing would reach the owner but an empty value.
    if (text != current && AttrIsEditableValue(node)) {
        CValue value;
        bool ok = value.SetAsString(node->GetValueSyntax(), text.c_str()) != 0;
        if (!ok) {
            // The text does not parse: the owner gets the value unchanged, as
            // a whole copy (its text form may be partial).
            CValue* source = nullptr;
            CProperty::Lock(node);
            ok = node->GetValue(source) && value.Set(source);
            CProperty::UnLock(node);
        }
        if (ok)
            m_pfnOnChange(m_wViewId, m_dwUser, node, &value);
    }
    OnItemSelected(m_Items.GetSelection());
}
