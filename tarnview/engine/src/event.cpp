/*
 * Converts events between two forms: a property tree and a fixed-size log record. In the tree the
 * root's id is the event code, and the children are found by position: cookie, time, message,
 * source name. BuildEvent makes such a tree, the getters read it, and BuildRecord and DecodeEvent
 * carry it to and from the record. RefillEvent reuses an existing tree for the next record and
 * writes just the fields that changed.
 */
#include "engine/event.h"

#include <cstring>
#include <ctime>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/base.h"
#include "platform/time.h"
#include "treeval/text.h"

using plat::BYTE;
using plat::DWORD;
using plat::WORD;

namespace {

// Byte layout of a record: time at 0-3, code at 16-19, cookie at 20-23, name at 32-63, message at
// 64-255. The gaps at 4-15 and 24-31 are not written and stay zero. Stored logs depend on these
// offsets, so changing one makes existing records unreadable.
constexpr DWORD kTimeOffset = 0;
constexpr DWORD kCodeOffset = 16;
constexpr DWORD kCookieOffset = 20;
constexpr DWORD kNameOffset = 32;
constexpr DWORD kNameSize = 32;
constexpr DWORD kMessageOffset = 64;
constexpr DWORD kMessageSize = 192;

const char kUnknownSource[] = "Unknown";

CProperty* Child(const CProperty* event, DWORD index) {
    return event != nullptr ? event->GetProperty(index) : nullptr;
}

// Copies the text into out and then releases the buffer that GetValue handed over. On failure out
// keeps what it held, which lets GetEventSourceName put its own default there.
bool TextOf(const CProperty* node, std::string& out) {
    char* text = nullptr;
    if (node == nullptr || !node->GetValue(PROP_SYNTAX_OCTETS, text))
        return false;
    out = text;
    CProperty::FreeDescriptor(text);
    return true;
}

// Stores the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// LoadU32 is the exact inverse, and neither needs an aligned address.
void StoreU32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

DWORD LoadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// Copies the text of a child into a fixed field, cut at a character
// boundary; the rest of the field stays zero. False when the child or its
// text is missing.
bool PutText(BYTE* field, DWORD fieldSize, const CProperty* node) {
    return TreevalCopyText(node, reinterpret_cast<char*>(field), fieldSize) >= 0;
}

// A text field ends at its first zero byte or at the end of the field; one
// without a zero byte is copied into room (fieldSize + 1 bytes) and ended.
const char* FieldText(const BYTE* field, DWORD fieldSize, char* room) {
    if (memchr(field, 0, fieldSize) != nullptr)
        return reinterpret_cast<const char*>(field);
    memcpy(room, field, fieldSize);
    room[fieldSize] = 0;
    return room;
}

// Writes the record of an event into 256 bytes that the caller zeroed.
bool BuildRecord(const CProperty* event, BYTE* record) {
    DWORD time = 0, code = 0;
    WORD index = 0, key = 0;
    // The texts go straight into the record while the numbers wait for every check to pass. A
    // failure can therefore leave a name behind without the rest, and callers must discard or
    // clear the record.
    if (!GetEventTime(event, time) || !GetEventCode(event, code) ||
        !GetEventSourceId(event, index, key) ||
        !PutText(record + kNameOffset, kNameSize, Child(event, 3)) ||
        !PutText(record + kMessageOffset, kMessageSize, Child(event, 2)))
        return false;
    StoreU32(record + kTimeOffset, time);
    StoreU32(record + kCodeOffset, code);
    // The submap key takes the high half and the object index the low half: key 2 with index 5
    // gives 0x00020005. GetEventSourceId splits it the same way.
    StoreU32(record + kCookieOffset, static_cast<DWORD>(key) << 16 | index);
    return true;
}

// Whether two text fields of size bytes (a multiple of 16) hold the same
// text: equal up to their first zero byte, or over the whole field. Bytes
// after the end of a text are not part of it. Inline, 16 bytes at a time: a
// replay asks this of two fields of every record.
bool SameText(const BYTE* a, const BYTE* b, DWORD size) {
    static_assert(kNameSize % 16 == 0 && kMessageSize % 16 == 0,
                  "the text fields are compared 16 bytes at a time");
#ifdef __SSE2__
    for (DWORD i = 0; i < size; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // Bit i is set where byte i of the two blocks differs; the mask drops the upper 16 bits
        // that the inversion turned on.
        const unsigned differ =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFF;
        const unsigned zero =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
        // The texts match only if the end comes strictly before the first difference. With "AB",
        // zero, "x" against "AB", zero, "y", the zero is at bit 2 and the difference at bit 3, so
        // they are equal. If one text ends where the other goes on, both masks start at the same
        // bit and the result is false. Testing x alone is enough, since the bytes before the first
        // difference are shared.
        if (differ != 0)
            return zero != 0 && __builtin_ctz(zero) < __builtin_ctz(differ);
        if (zero != 0)
            return true;
    }
    return true;
#else
    for (DWORD i = 0; i < size; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
#endif
}

} // namespace

int BuildEvent(CProperty*& event, DWORD code, DWORD time, int cookie, const char* message,
               const char* sourceName) {
    // Set before anything can fail, so the caller sees null on failure. A tree the pointer held
    // earlier is not deleted here. On success the caller owns the new tree.
    event = nullptr;
    CProperty* root = new CProperty(nullptr);
    if (root == nullptr)
        return 0;
    root->SetId(code);
    CProperty* child[4] = {};
    bool ok = true;
    // Each child must land at the position equal to its id, because the readers look children up
    // by position. The first mismatch ends the loop and the whole tree is given up.
    for (DWORD i = 0; i < 4 && ok; ++i)
        ok = root->AddProperty(child[i], 1) == i && child[i]->SetId(i);
    ok = ok && child[0]->SetValue(PROP_SYNTAX_INT, cookie) &&
         child[1]->SetValue(PROP_SYNTAX_UINT32, time) &&
         child[2]->SetValue(PROP_SYNTAX_OCTETS, message != nullptr ? message : "") &&
         child[3]->SetValue(PROP_SYNTAX_OCTETS, sourceName != nullptr ? sourceName : "");
    if (!ok) {
        delete root;
        return 0;
    }
    event = root;
    return 1;
}

// Rebuilds the event from its values instead of cloning the tree, so only the code and the four
// standard fields carry over. Getter results are ignored on purpose of completeness: a missing
// number becomes 0 and a missing message becomes empty. Returns null if the build fails.
CProperty* DuplicateEvent(const CProperty* event) {
    if (event == nullptr)
        return nullptr;
    std::string message, name;
    DWORD code = 0, time = 0;
    WORD index = 0, key = 0;
    GetEventMessage(event, message);
    GetEventSourceName(event, name); // "Unknown" when missing
    GetEventCode(event, code);
    GetEventTime(event, time);
    GetEventSourceId(event, index, key);
    CProperty* copy = nullptr;
    BuildEvent(copy, code, time, static_cast<int>(static_cast<DWORD>(key) << 16 | index),
               message.c_str(), name.c_str());
    return copy;
}

int GetEventCode(const CProperty* event, DWORD& code) {
    if (event == nullptr)
        return 0;
    code = event->GetId();
    return 1;
}

int GetEventSourceId(const CProperty* event, WORD& objectIndex, WORD& submapKey) {
    int cookie = 0;
    const CProperty* node = Child(event, 0);
    if (node == nullptr || !node->GetValue(PROP_SYNTAX_INT, cookie))
        return 0;
    objectIndex = static_cast<WORD>(static_cast<DWORD>(cookie) & 0xFFFF);
    submapKey = static_cast<WORD>(static_cast<DWORD>(cookie) >> 16);
    return 1;
}

int GetEventTime(const CProperty* event, DWORD& time) {
    const CProperty* node = Child(event, 1);
    return node != nullptr && node->GetValue(PROP_SYNTAX_UINT32, time) ? 1 : 0;
}

int FormatEventTime(const CProperty* event, std::string& text) {
    return FormatEventTimeAs(event, text, "%#c");
}

int FormatEventTimeAs(const CProperty* event, std::string& text, const char* format) {
    DWORD time = 0;
    // Both checks come before text is assigned, so a failed call leaves it unchanged.
    if (format == nullptr || !GetEventTime(event, time))
        return 0;
    text = plat::CTime(static_cast<time_t>(time)).Format(format);
    return 1;
}

int GetEventMessage(const CProperty* event, std::string& message) {
    return TextOf(Child(event, 2), message) ? 1 : 0;
}

// Fills name even when it returns 0, so callers that only display it can ignore the result; those
// that must know whether a name exists have to check it.
int GetEventSourceName(const CProperty* event, std::string& name) {
    if (TextOf(Child(event, 3), name))
        return 1;
    name = kUnknownSource;
    return 0;
}

int SetEventSourceName(CProperty* event, const char* name) {
    if (event == nullptr || name == nullptr)
        return 0;
    // The children are read by position: a missing one before the name is
    // added empty, so the name lands at position 3.
    for (DWORD i = event->GetPropertyArraySize(); i < 4; ++i) {
        CProperty* child = nullptr;
        if (event->AddProperty(child, 1) != i || !child->SetId(i))
            return 0;
    }
    return event->GetProperty(3)->SetValue(PROP_SYNTAX_OCTETS, name);
}

int MakeEventLogRecord(const CProperty* event, BYTE*& block, DWORD& size) {
    // Built on the stack first, so block and size stay untouched on failure and nothing needs
    // freeing. On success the caller receives an array from new[] and must release it with
    // delete[].
    BYTE record[kEventLogRecordSize] = {};
    if (!BuildRecord(event, record))
        return 0;
    block = new BYTE[kEventLogRecordSize];
    memcpy(block, record, kEventLogRecordSize);
    size = kEventLogRecordSize;
    return 1;
}

int EncodeEvent(const CProperty* event, void* buffer, DWORD size) {
    if (buffer == nullptr)
        return 0;
    // Clears the full size given, even when that is too small for a record: 100 bytes come back
    // zeroed with result 0. BuildRecord also relies on this, as it does not write the gaps.
    memset(buffer, 0, size);
    if (size < kEventLogRecordSize)
        return 0;
    if (BuildRecord(event, static_cast<BYTE*>(buffer)))
        return 1;
    memset(buffer, 0, size); // no part of a record that could not be built
    return 0;
}

// Takes no length, so the caller must guarantee kEventLogRecordSize readable bytes; the overload
// with a size checks that first.
int DecodeEvent(CProperty*& event, const void* record) {
    event = nullptr;
    if (record == nullptr)
        return 0;
    const BYTE* r = static_cast<const BYTE*>(record);
    // One byte longer than the fields, leaving room for the terminator when a text fills its field
    // completely.
    char message[kMessageSize + 1], name[kNameSize + 1];
    return BuildEvent(event, LoadU32(r + kCodeOffset), LoadU32(r + kTimeOffset),
                      static_cast<int>(LoadU32(r + kCookieOffset)),
                      FieldText(r + kMessageOffset, kMessageSize, message),
                      FieldText(r + kNameOffset, kNameSize, name));
}

// Collects the value objects of the four children so that repeated refills need not look them up.
// On failure some entries may already be set, so the array must not be used then.
int GetEventValues(CProperty* event, CValue* values[4]) {
    if (event == nullptr || event->GetPropertyArraySize() != 4)
        return 0;
    for (DWORD i = 0; i < 4; ++i) {
        CProperty* child = event->GetProperty(i);
        values[i] = nullptr;
        if (child == nullptr || !child->GetValue(values[i]) || values[i] == nullptr)
            return 0;
    }
    return 1;
}

// Here values must come from GetEventValues on this same event, and previous must be the record
// the tree currently holds, or null to write every field. With any other previous record, skipped
// fields would keep stale contents. A failure can leave the tree half updated, so it no longer
// matches either record.
int RefillEvent(CProperty* event, CValue* const values[4], const void* record,
                const void* previous) {
    if (event == nullptr || record == nullptr)
        return 0;
    const BYTE* r = static_cast<const BYTE*>(record);
    const BYTE* p = static_cast<const BYTE*>(previous);
    // A field equal to the previous record's is in the tree already.
    auto same = [&](DWORD at, DWORD size) {
        return p != nullptr && memcmp(r + at, p + at, size) == 0;
    };
    // Texts need their own comparison: leftover bytes after the terminator may differ without the
    // text having changed.
    auto sameText = [&](DWORD at, DWORD size) {
        return p != nullptr && SameText(r + at, p + at, size);
    };
    const char* text = reinterpret_cast<const char*>(r);
    // Each pair reads as "unchanged, or written successfully"; the first failed write stops the
    // chain.
    const bool ok =
        (same(kCodeOffset, 4) || event->SetId(LoadU32(r + kCodeOffset))) &&
        (same(kCookieOffset, 4) ||
         values[0]->Set(PROP_SYNTAX_INT, static_cast<int>(LoadU32(r + kCookieOffset)))) &&
        (same(kTimeOffset, 4) || values[1]->Set(PROP_SYNTAX_UINT32, LoadU32(r + kTimeOffset))) &&
        (sameText(kMessageOffset, kMessageSize) ||
         TreevalSetText(values[2], text + kMessageOffset, kMessageSize)) &&
        (sameText(kNameOffset, kNameSize) ||
         TreevalSetText(values[3], text + kNameOffset, kNameSize));
    return ok ? 1 : 0;
}

int RefillEvent(CProperty* event, const void* record, const void* previous) {
    CValue* values[4];
    return GetEventValues(event, values) && RefillEvent(event, values, record, previous) ? 1 : 0;
}

int DecodeEvent(CProperty*& event, const void* record, DWORD size) {
    if (size < kEventLogRecordSize) {
        event = nullptr;
        return 0;
    }
    return DecodeEvent(event, record);
}

// Sorts the masked level into bands, each test relying on the ones before it: 32-63 is OK, 128-255
// informational, 256-511 a warning, 512 and up critical. Both 0-31 and 64-127 count as unknown. A
// level of 300 passes the first four tests and stops at the fifth as a warning.
DWORD EventClass(DWORD code) {
    const DWORD level = code & kEventLevelMask;
    if (level < 32)
        return kEventClassUnknown;
    if (level < 64)
        return kEventClassOk;
    if (level < 128)
        return kEventClassUnknown;
    if (level < 256)
        return kEventClassInformational;
    if (level < 512)
        return kEventClassWarning;
    return kEventClassCritical;
}

const char* EventClassName(DWORD eventClass) {
    switch (eventClass) {
    case kEventClassOk:
        return "OK";
    case kEventClassUnknown:
        return "Unknown";
    case kEventClassInformational:
        return "Informational";
    case kEventClassWarning:
        return "Warning";
    case kEventClassCritical:
        return "Critical";
    // An unlisted class gives an empty string, not null, so the result can be used as text
    // directly.
    default:
        return "";
    }
}
