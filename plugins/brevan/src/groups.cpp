/*
 * Implements the two property groups of a device: the poll results, which refuse every edit from
 * the host, and the settings, where the host may change the community and the remote port. Rows
 * and items are indexed by each group's enum. A host edit enters through OnItemChanged, is checked
 * and stored, reaches the owner through an Apply hook, and ends in a fresh summary on the group's
 * node. Polled values come in through SetFromValue, which leaves the summary to its caller so that
 * several items can be set before one update.
 */
#include "groups.h"

#include <cstring>

#include "format.h"
#include "framework/module.h"
#include "platform/settings.h"
#include "treeval/treeval.h"

using namespace plat;

namespace brevan {

namespace {

// The buffer of a formatted poll result.
constexpr size_t kResultText = 1408;

bool SetItemUInt(CProperty* item, DWORD value) {
    return item != nullptr && item->SetValue(PROP_SYNTAX_UINT32, value);
}

// A string that cannot be loaded shows as kBrxMissingName rather than as an empty item.
std::string LoadedText(UINT id) {
    char text[256];
    return BrxLoadString(id, text, sizeof text) ? text : kBrxMissingName;
}

} // namespace

// The built-in word stays when the key or value is missing, is not REG_SZ, or does not fit the
// buffer. The registry is read on every call, so a changed setting reaches devices attached later.
std::string DefaultCommunity() {
    std::string community = "vorsta";
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN\\brevan", 0, KEY_READ, &key) != 0)
        return community;
    DWORD type = 0;
    char text[1024];
    // One byte is held back for the terminator written at text[size].
    DWORD size = sizeof text - 1;
    if (RegQueryValueEx(key, "Community", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            0 &&
        type == REG_SZ) {
        // Registry strings may be stored with or without a terminator. strnlen drops a stored one:
        // "public" kept as 7 bytes gives 6 characters.
        text[size] = '\0';
        community.assign(text, strnlen(text, size));
    }
    RegCloseKey(key);
    return community;
}

// --- SNMP poll results ---

const BrxItemRow CSnmpSystemGroup::kRows[6] = {
    {kName, 4865, 4865, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4884)},
    {kDescription, 4866, 4866, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4884)},
    {kLocation, 4867, 4867, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4884)},
    {kContact, 4868, 4868, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4884)},
    {kUpTime, 4869, 4869, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4884)},
    {kServices, 4870, 4870, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4884)},
};

// An item that cannot be read counts as a blank, so the brackets keep their two fields.
void CSnmpSystemGroup::UpdateSummary() {
    std::string name, contact;
    if (!GetText(kName, &name))
        name = " ";
    if (!GetText(kContact, &contact))
        contact = " ";
    SetNodeText(("[" + name + ", " + contact + "]").c_str());
}

bool CSnmpSystemGroup::GetText(DWORD index, std::string* text) const {
    return BrxGetItemText(GetItem(index), text);
}

// The syntax is checked before anything is written, so a mismatched answer leaves the old text in
// place. The caller runs UpdateSummary afterwards.
int CSnmpSystemGroup::SetFromValue(DWORD index, const smiVALUE& value) {
    CProperty* item = GetItem(index);
    if (item == nullptr)
        return 0;
    std::string text;
    switch (index) {
    case kName:
    case kDescription:
    case kLocation:
    case kContact:
    case kUpTime: {
        const UINT wanted = index == kUpTime ? SNMP_SYNTAX_TIMETICKS : SNMP_SYNTAX_OCTETS;
        if (value.syntax != wanted)
            return 0;
        // Longer text is cut to 1407 bytes, at a character boundary.
        char buffer[kResultText];
        if (!FormatSmiValue(buffer, sizeof buffer, nullptr, value, kFormatValue))
            buffer[0] = '\0';
        text = buffer;
        break;
    }
    case kServices:
        if (value.syntax != SNMP_SYNTAX_INT)
            return 0;
        text = ServicesText(value.value.sNumber);
        break;
    default:
        return 0;
    }
    return BrxSetItemText(item, text.c_str()) ? 1 : 0;
}

// The blanks take the same way as polled values, so both get the same formatting.
void CSnmpSystemGroup::Reset() {
    // Two bytes because the formatter drops the final zero and keeps the blank; a length of 0
    // would print the same.
    static BYTE blank[2] = {' ', 0};
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string.len = 2;
    v.value.string.ptr = blank;
    for (DWORD i : {kName, kDescription, kLocation, kContact})
        SetFromValue(i, v);
    // Clearing the value zeroes the number, which reads "0 days 00h:00m:00s.00th" here and "0" for
    // the services below.
    v = {};
    v.syntax = SNMP_SYNTAX_TIMETICKS;
    SetFromValue(kUpTime, v);
    v = {};
    v.syntax = SNMP_SYNTAX_INT;
    SetFromValue(kServices, v);
    // Once, after all six items, since SetFromValue does not do it.
    UpdateSummary();
}

int CSnmpSystemGroup::OnStart() {
    UpdateSummary();
    return 1;
}

int CSnmpSystemGroup::OnItemChanged(DWORD, CProperty*, CValue*, int* code) {
    // What the agent said is not for the host to change.
    *code = BRX_ERROR_BAD_ITEM;
    return 0;
}

// --- SNMP settings ---

const BrxItemRow CSnmpSettings::kRows[5] = {
    {kCommunity, 4609, 4609, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4628)},
    {kRemotePort, 4610, 4610, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 161, 0, 0, nullptr},
    {kLocalPort, 4611, 4611, 0, 1, 0, 0, PROP_SYNTAX_UINT32, 0, 0, 0, nullptr},
    {kTransport, 4612, 4612, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4629)},
    {kVersion, 4613, 4613, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(4629)},
};

// The base class attaches first, and a failure there ends the call before any item is written. The
// community then replaces the text from the row table.
bool CSnmpSettings::Attach(CProxyObject* owner, CProperty* node) {
    if (!CPropertyGroup::Attach(owner, node))
        return false;
    // The first community is the operator's setting, not a word of ours.
    if (CProperty* item = GetItem(kCommunity))
        BrxSetItemText(item, DefaultCommunity().c_str());
    return true;
}

void CSnmpSettings::UpdateSummary() {
    std::string community;
    std::string masked = " ";
    if (GetCommunity(&community)) {
        // One asterisk per character, not per byte.
        size_t characters = 0;
        // Continuation bytes have the form 10xxxxxx and are skipped: 72 C3 A9 is three bytes but
        // two characters.
        for (unsigned char c : community)
            characters += (c & 0xC0) != 0x80;
        masked.assign(characters, '*');
    }
    DWORD port = 0;
    // A port that cannot be read shows as 0.
    GetRemotePort(&port);
    SetNodeText(("[" + masked + ", " + std::to_string(static_cast<int>(port)) + "]").c_str());
}

bool CSnmpSettings::GetCommunity(std::string* text) const {
    return BrxGetItemText(GetItem(kCommunity), text);
}

bool CSnmpSettings::GetRemotePort(DWORD* port) const {
    return BrxGetItemUInt(GetItem(kRemotePort), port);
}

bool CSnmpSettings::GetLocalPort(DWORD* port) const {
    return BrxGetItemUInt(GetItem(kLocalPort), port);
}

bool CSnmpSettings::SetRemotePortItem(DWORD port) {
    return SetItemUInt(GetItem(kRemotePort), port);
}

bool CSnmpSettings::SetLocalPortItem(DWORD port) {
    return SetItemUInt(GetItem(kLocalPort), port);
}

bool CSnmpSettings::SetTransportItem(DWORD transport) {
    // Any other number gets the same text the row table starts with.
    const UINT id = transport == 1 ? 4638 : transport == 2 ? 4639 : 4629;
    return BrxSetItemText(GetItem(kTransport), LoadedText(id).c_str());
}

bool CSnmpSettings::SetVersionItem(DWORD version) {
    const UINT id = version == 1 ? 4643 : version == 2 ? 4644 : 4629;
    return BrxSetItemText(GetItem(kVersion), LoadedText(id).c_str());
}

int CSnmpSettings::OnStart() {
    UpdateSummary();
    return 1;
}

// The summary is rebuilt from the stored items after a refused edit as well as an accepted one.
// Keys other than the two editable ones are refused before that.
int CSnmpSettings::OnItemChanged(DWORD key, CProperty* item, CValue* value, int* code) {
    int result;
    switch (key) {
    case kCommunity:
        result = CommunityChanged(item, value);
        break;
    case kRemotePort:
        result = RemotePortChanged(item, value, code);
        break;
    default:
        *code = BRX_ERROR_BAD_ITEM;
        return 0;
    }
    UpdateSummary();
    return result;
}

// Text equal to the stored one is accepted without calling the hook. A new text is stored first,
// because ApplyCommunity takes no argument and relies on the item.
int CSnmpSettings::CommunityChanged(CProperty* item, CValue* value) {
    std::string wanted, current;
    if (!BrxGetValueText(value, &wanted))
        return 0;
    if (BrxGetItemText(item, &current) && current == wanted)
        return 1;
    if (!BrxSetItemText(item, wanted.c_str()))
        return 0;
    ApplyCommunity();
    return 1;
}

// Same order as for the community: read, compare, check, store, then apply. A value that is not a
// number returns 0 with the code left as it was.
int CSnmpSettings::RemotePortChanged(CProperty* item, CValue* value, int* code) {
    DWORD wanted = 0, current = 0;
    if (!BrxGetValueUInt(value, &wanted))
        return 0;
    if (BrxGetItemUInt(item, &current) && current == wanted)
        return 1;
    // The transport keeps 16 bits: a larger port would poll another one.
    if (!ValidRemotePort(wanted)) {
        *code = BRX_ERROR_BAD_ITEM;
        return 0;
    }
    // The hook below gets no port, so the item has to hold the new one by then.
    if (!SetItemUInt(item, wanted))
        return 0;
    ApplyRemotePort();
    return 1;
}

} // namespace brevan
