// The attribute groups of the static module's drawings: their children,
// summary texts, edits, geometry and loading.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "maps/mapdoc.h"
#include "maps/mapfile.h"
#include "maps/mapobject.h"
#include "treeval/property.h"

using plat::DWORD;
using plat::WORD;

namespace {

// One row of a group's table. The row's index is the child's position in the group, and the code
// below reaches children by that number, so rows must not be reordered. Text rows use text, the
// others use number.
struct Attribute {
    const char* name;
    int syntax;
    const char* text; // text initial value
    int number;       // numeric initial value
    DWORD display;
};

constexpr DWORD E = kDisplayEditable, H = kDisplayHidden;

constexpr Attribute kText[] = {{"Font name", PROP_SYNTAX_OCTETS, "MS Sans Serif", 0, E},
                               {"Font style", PROP_SYNTAX_OCTETS, "Normal", 0, E},
                               {"Font size", PROP_SYNTAX_INT, nullptr, 12, E},
                               {"Font color", PROP_SYNTAX_OCTETS, "RGB(0, 0, 0)", 0, E}};
// File and location together make the path; the hidden sizes at positions 3 and 4 are what
// GetWidth and GetHeight read.
constexpr Attribute kBitmap[] = {{"File name", PROP_SYNTAX_OCTETS, "", 0, E},
                                 {"Location", PROP_SYNTAX_OCTETS, "", 0, E},
                                 {"Transparent", PROP_SYNTAX_BOOLEAN, nullptr, 0, E},
                                 {"Width", PROP_SYNTAX_INT, nullptr, 0, H},
                                 {"Height", PROP_SYNTAX_INT, nullptr, 0, H}};
// Positions 0 and 1, the two ends, cannot be changed through SetGroupProperty, which accepts 2 to
// 4 for this kind.
constexpr Attribute kConnection[] = {{"Head", PROP_SYNTAX_INT, nullptr, 0, H},
                                     {"Tail", PROP_SYNTAX_INT, nullptr, 0, H},
                                     {"Style", PROP_SYNTAX_OCTETS, "", 0, H},
                                     {"Width", PROP_SYNTAX_INT, nullptr, 1, E},
                                     {"Color", PROP_SYNTAX_OCTETS, "", 0, E}};
// Two rows are called "Width": position 0 is the thickness of the line, position 2 the extent of
// the ellipse. A search by name could not tell them apart, so use positions.
constexpr Attribute kEllipse[] = {{"Width", PROP_SYNTAX_INT, nullptr, 1, E},
                                  {"Color", PROP_SYNTAX_OCTETS, "RGB(0, 0, 0)", 0, E},
                                  {"Width", PROP_SYNTAX_INT, nullptr, 0, H},
                                  {"Height", PROP_SYNTAX_INT, nullptr, 0, H}};
// Shared by lines and polylines. The coordinates of the nodes follow these six rows as further
// children, from position 6 on.
constexpr Attribute kLine[] = {{"Width", PROP_SYNTAX_INT, nullptr, 1, E},
                               {"Style", PROP_SYNTAX_OCTETS, "", 0, H},
                               {"Color", PROP_SYNTAX_OCTETS, "RGB(0, 0, 0)", 0, E},
                               {"Head", PROP_SYNTAX_UINT32, nullptr, 0, H},
                               {"Tail", PROP_SYNTAX_UINT32, nullptr, 0, H},
                               {"Nodes count", PROP_SYNTAX_INT, nullptr, 0, H}};

struct Kind {
    const char* name;
    const Attribute* attributes;
    DWORD count;
};

// The counts given here must equal the lengths of the tables, since loops over the attributes rely
// on them. kind is left untouched when the item has no group.
bool KindOf(WORD item, Kind& kind) {
    switch (item) {
    case STATIC_TEXT:
        kind = {"Font properties", kText, 4};
        return true;
    case STATIC_BITMAP:
        kind = {"Bitmap properties", kBitmap, 5};
        return true;
    case STATIC_CONNECTION:
        kind = {"Connection properties", kConnection, 5};
        return true;
    case STATIC_ELLIPSE:
        kind = {"Ellipse properties", kEllipse, 4};
        return true;
    case STATIC_LINE:
        kind = {"Line properties", kLine, 6};
        return true;
    case STATIC_POLYLINE:
        kind = {"Polyline properties", kLine, 6};
        return true;
    default:
        return false;
    }
}

// The most nodes a line holds, and the largest size a loaded drawing takes.
constexpr int kMinNodes = 2, kMaxNodes = 128, kMaxSize = 2048;
// Node k, counted from 1, has its x at position 4 + 2k and its y at 5 + 2k: node 1 is at 6 and 7,
// node 3 at 10 and 11.
constexpr DWORD kCountPos = 5, kFirstNodePos = 6;

// A missing child gives 0 rather than a crash, so results of GroupChild and AddNodeChild can be
// passed in unchecked. SetText does the same.
int SetInt(CProperty* node, int v) {
    return node != nullptr ? node->SetValue(PROP_SYNTAX_INT, v) : 0;
}

int SetText(CProperty* node, const std::string& s) {
    return node != nullptr ? node->SetValue(PROP_SYNTAX_OCTETS, s.c_str()) : 0;
}

// SetText where the node does not hold that text already: what only reads
// a drawing (loading, painting) changes no tree, so its kept record stays.
int SetTextIfDifferent(CProperty* node, const std::string& s) {
    // The text must be read successfully and be equal to skip the write; a node whose text cannot
    // be read is written.
    std::string now;
    if (node != nullptr && GetNodeText(node, now) && now == s)
        return 1;
    return SetText(node, s);
}

// A part of a colour text as FormatColor writes it: 0-255 without leading
// zeros, then the expected character.
bool CanonicalPart(const char*& p, char end, int& part) {
    // A zero is accepted only when it is the whole number: "0," passes, "05," does not.
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] != end))
        return false;
    part = 0;
    // Stopping at the fourth digit also keeps part from overflowing on a long run of digits.
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
        if (++digits > 3)
            return false;
        else
            part = part * 10 + (*p - '0');
    // The closing character is stepped over only when the value is in range, and the caller then
    // goes on from p.
    return part <= 255 && *p++ == end;
}

// The colour of a text exactly as FormatColor writes it.
bool ParseCanonicalColor(const char* text, COLORREF& color) {
    if (strncmp(text, "RGB(", 4) != 0)
        return false;
    const char* p = text + 4;
    int r = 0, g = 0, b = 0;
    // Each test moves p on, so their order is the order of the text: number with its comma, one
    // space, and so on. The last test refuses anything after the bracket.
    if (!CanonicalPart(p, ',', r) || *p++ != ' ' || !CanonicalPart(p, ',', g) || *p++ != ' ' ||
        !CanonicalPart(p, ')', b) || *p != '\0')
        return false;
    color = RGB(r, g, b);
    return true;
}

bool ParseCanonicalColor(const std::string& text, COLORREF& color) {
    return ParseCanonicalColor(text.c_str(), color);
}

// A hidden node pair child at position p.
CProperty* AddNodeChild(CProperty* group, DWORD position, const char* name) {
    CProperty* child = nullptr;
    // The child is added at the end of the group, while position only sets its id. Callers
    // therefore pass the place the child will really get, usually the current array size.
    if (group->AddProperty(child, 1) == PROP_NO_INDEX || child == nullptr)
        return nullptr;
    child->SetId(kGroupIdBase | position);
    child->SetName(name);
    child->SetFlags(kDisplayHidden, kDisplayMask);
    child->SetValue(PROP_SYNTAX_INT, 0);
    return child;
}

// Position 6 gives 6 - 5 = 1, odd, so "NodeX"; position 7 gives 2, so "NodeY".
const char* NodeNameAt(DWORD position) {
    return (position - kCountPos) % 2 == 1 ? "NodeX" : "NodeY";
}

} // namespace

// A COLORREF keeps red in its lowest byte, so 0x0000FF is written as "RGB(255, 0, 0)".
// ParseCanonicalColor accepts exactly this spacing, so change the two together.
std::string FormatColor(COLORREF color) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "RGB(%d, %d, %d)", static_cast<int>(color & 0xFF),
                  static_cast<int>(color >> 8 & 0xFF), static_cast<int>(color >> 16 & 0xFF));
    return buf;
}

// The tolerant reader, for text typed by hand: case, leading blanks and spaces before the numbers
// do not matter. sscanf reports 3 once the third number is read, so a missing bracket passes too:
// "rgb(300,-5,7" gives 255, 0, 7. On failure color is 0.
int ParseColor(const std::string& text, COLORREF& color) {
    std::string up = UpperAscii(text);
    const size_t start = up.find_first_not_of(" \t");
    up = start == std::string::npos ? std::string() : up.substr(start);
    int r = 0, g = 0, b = 0;
    if (std::sscanf(up.c_str(), "RGB(%d,%d,%d)", &r, &g, &b) != 3) {
        color = 0;
        return 0;
    }
    // Out-of-range parts must not spill into their neighbours.
    color = RGB(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
    return 1;
}

// Looks for the words anywhere in the text, in any case and order, and writes them in the table's
// order: "underline bold" becomes "[Bold, Underline]" with bits 2 + 0x10 = 0x12. Its own output
// comes back unchanged, which GroupSummaryKept uses to tell whether a style is already normal.
std::string NormaliseFontStyle(const std::string& text, DWORD& bits) {
    static const struct {
        const char* word;
        const char* shown;
        DWORD bit;
    } kWords[] = {{"BOLD", "Bold", 2},
                  {"ITALIC", "Italic", 8},
                  {"STRIKEOUT", "Strikeout", 0x20},
                  {"UNDERLINE", "Underline", 0x10}};
    const std::string up = UpperAscii(text);
    std::string out;
    bits = 0;
    for (const auto& w : kWords) {
        if (up.find(w.word) == std::string::npos)
            continue;
        bits |= w.bit;
        if (!out.empty())
            out += ", ";
        out += w.shown;
    }
    // With no known word found the style is "[Normal]" and bits is 1, so bits is never 0 on
    // return.
    if (bits == 0) {
        bits = 1;
        out = "Normal";
    }
    return "[" + out + "]";
}

// Null when the object has no group, so the callers' null tests cover a missing group and a
// missing child alike.
CProperty* CMapObject::GroupChild(DWORD position) const {
    return m_pGroup != nullptr ? m_pGroup->GetProperty(position) : nullptr;
}

// Builds the group with default values from the item's table. An item without a group is no
// failure and returns 1. The item is passed in, but the summary is made through GetType, so the
// object's type must be known by then if summary is set.
int CMapObject::CreateGroup(WORD item, int summary) {
    Kind kind;
    if (!KindOf(item, kind))
        return 1;
    CProperty* group = new CProperty(m_pRoot->GetCriticalSection());
    if (group == nullptr)
        return 0;
    group->SetAutoDelete(0);
    group->SetFlags(kDisplayReadOnly, kDisplayMask);
    group->SetName(kind.name);
    const DWORD position = m_pRoot->AddProperty(group, 0);
    if (position == PROP_NO_INDEX) {
        // A group that could not be added is still owned here, so its flag is set back and it is
        // deleted before returning.
        group->SetAutoDelete(1);
        delete group;
        return 0;
    }
    // The id is the position under the root. LoadGroup uses the same index to find the stored
    // group in the tree it reads.
    group->SetId(position);
    m_pGroup = group;
    m_nGroupIndex = static_cast<int>(position);
    for (DWORD i = 0; i < kind.count; ++i) {
        const Attribute& a = kind.attributes[i];
        CProperty* child = nullptr;
        if (group->AddProperty(child, 1) == PROP_NO_INDEX || child == nullptr)
            return 0;
        child->SetId(kGroupIdBase | i);
        child->SetName(a.name);
        DWORD display = a.display;
        // The table serves both line kinds, but only a polyline shows its node count for editing.
        // GroupShapeMatches repeats this choice, so the two must agree.
        if (item == STATIC_POLYLINE && i == kCountPos)
            display = kDisplayEditable;
        child->SetFlags(display, kDisplayMask);
        if (a.syntax == PROP_SYNTAX_OCTETS)
            child->SetValue(PROP_SYNTAX_OCTETS, a.text);
        else if (a.syntax == PROP_SYNTAX_UINT32)
            child->SetValue(PROP_SYNTAX_UINT32, static_cast<DWORD>(a.number));
        else
            child->SetValue(a.syntax, a.number);
    }
    // Without this the group has no summary text until RefreshSummary runs; LoadGroup ends with
    // that call.
    if (summary)
        RefreshSummary();
    return 1;
}

// Tells from the record's parsed nodes alone whether the stored group has just the form
// CreateGroup and LoadGroup would give it. False does not mean the record cannot be loaded:
// LoadGroup skips children that do not fit, where this check refuses the whole group.
bool CMapObject::GroupShapeMatches(const RecordShape& shape, size_t at, WORD item) {
    Kind kind;
    if (!KindOf(item, kind) || at >= shape.nodes.size())
        return false;
    auto named = [&](const RecordShapeNode& n, const char* name) {
        const size_t length = strlen(name);
        // The length is compared first, so a stored name that merely begins with the expected one
        // does not match.
        return n.hasName == 1 && n.nameLength == length &&
               memcmp(shape.bytes.data() + n.name, name, length) == 0;
    };
    const RecordShapeNode& g = shape.nodes[at];
    // The group must be the last thing in the record: with 4 children at index 5 there are exactly
    // 10 nodes. The demand for at least kind.count children is what keeps the reads of c[i] below
    // within the vector.
    if (g.depth != 1 || g.id != at || g.flags != kDisplayReadOnly || !named(g, kind.name) ||
        (g.syntax != static_cast<DWORD>(PROP_SYNTAX_OCTETS) &&
         g.syntax != static_cast<DWORD>(PROP_SYNTAX_NULL)) ||
        shape.nodes.size() != at + 1 + g.count || g.count < kind.count)
        return false;
    const RecordShapeNode* c = &shape.nodes[at + 1];
    for (DWORD i = 0; i < kind.count; ++i) {
        const Attribute& a = kind.attributes[i];
        const DWORD display =
            item == STATIC_POLYLINE && i == kCountPos ? kDisplayEditable : a.display;
        if (c[i].depth != 2 || c[i].id != (kGroupIdBase | i) || c[i].flags != display ||
            !named(c[i], a.name) || c[i].syntax != static_cast<DWORD>(a.syntax) || c[i].count != 0)
            return false;
    }
    // Values LoadGroup would bound.
    auto within = [&](DWORD i, int low, int high) {
        const int v = static_cast<int>(c[i].value);
        return v >= low && v <= high;
    };
    if (item == STATIC_TEXT && !within(2, 0, kMaxSize))
        return false;
    if (item == STATIC_BITMAP && (!within(3, 0, kMaxSize) || !within(4, 0, kMaxSize)))
        return false;
    // Ellipse extents are differences between two points and may be negative.
    if (item == STATIC_ELLIPSE &&
        (!within(2, -kMaxSize, kMaxSize) || !within(3, -kMaxSize, kMaxSize)))
        return false;
    // Only lines and polylines have children beyond their table; the other kinds need the exact
    // count.
    if (item != STATIC_LINE && item != STATIC_POLYLINE)
        return g.count == kind.count;
    // A line's nodes, as many as its count says.
    if (!within(kCountPos, 0, kMaxNodes) ||
        g.count != kind.count + 2 * static_cast<DWORD>(c[kCountPos].value))
        return false;
    // These children must look as AddNodeChild makes them: hidden integers whose id and name
    // follow from their position.
    for (DWORD p = kFirstNodePos; p < g.count; ++p)
        if (c[p].depth != 2 || c[p].id != (kGroupIdBase | p) || c[p].flags != kDisplayHidden ||
            !named(c[p], NodeNameAt(p)) || c[p].syntax != static_cast<DWORD>(PROP_SYNTAX_INT) ||
            c[p].count != 0)
            return false;
    return true;
}

namespace {

// Matches a text made of pieces against a given one, without making it.
class SummaryMatch {
public:
    // Holds a view, not a copy, so the text must outlive the matcher.
    explicit SummaryMatch(std::string_view text) : m_rest(text) {}
    // Each piece that fits is cut from the front of the text. A first mismatch is remembered and
    // fails the rest. substr shortens itself at the end of the text, so a piece longer than the
    // remainder simply does not match.
    SummaryMatch& operator<<(std::string_view piece) {
        if (m_ok && m_rest.substr(0, piece.size()) == piece)
            m_rest.remove_prefix(piece.size());
        else
            m_ok = false;
        return *this;
    }
    SummaryMatch& operator<<(const char* piece) { return *this << std::string_view(piece); }
    // In decimal, as std::to_string writes it.
    SummaryMatch& operator<<(int v) {
        // Enough for the 11 characters of -2147483648.
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        return *this << std::string_view(digits, static_cast<size_t>(end - digits));
    }
    // Every piece matched and nothing of the text is left.
    bool Whole() const { return m_ok && m_rest.empty(); }

private:
    std::string_view m_rest;
    bool m_ok = true;
};

} // namespace

// Answers whether loading would leave the group's texts as stored. It repeats the formats of
// RefreshSummary and the Get...Info methods, and refuses values those would rewrite: a style or
// colour not in normal form, or a line width of 0 or less. A change to a summary there needs the
// same change here.
bool CMapObject::GroupSummaryKept(const RecordShape& shape, size_t at, WORD item) {
    if (at + 1 >= shape.nodes.size())
        return false;
    const RecordShapeNode& g = shape.nodes[at];
    const RecordShapeNode* c = &shape.nodes[at + 1];
    const size_t children = shape.nodes.size() - at - 1;
    // A text as the built node gives it back: only ASCII without NUL is
    // taken as it stands; anything else is left to the tree.
    auto text = [&](const RecordShapeNode& n, std::string_view& out) {
        // Subtracting after the first comparison, instead of adding offset and length, cannot
        // overflow.
        if (n.syntax != static_cast<DWORD>(PROP_SYNTAX_OCTETS) || n.text > shape.bytes.size() ||
            shape.bytes.size() - n.text < n.textLength)
            return false;
        out = std::string_view(shape.bytes.data() + n.text, n.textLength);
        for (char ch : out)
            if (ch == 0 || static_cast<unsigned char>(ch) >= 0x80)
                return false;
        return true;
    };
    // The index is tested too, because the number of children comes from the record and not from
    // the table.
    auto integer = [&](size_t i, int& v) {
        if (i >= children || c[i].syntax != static_cast<DWORD>(PROP_SYNTAX_INT))
            return false;
        v = static_cast<int>(c[i].value);
        return true;
    };
    // A colour text the load leaves alone: empty or in the normal form.
    auto color = [&](size_t i, std::string_view& out) {
        if (i >= children || !text(c[i], out))
            return false;
        if (out.empty())
            return true;
        // Longer than "RGB(255, 255, 255)" is not the normal form.
        char normal[24];
        // The longest normal form has 18 characters, so nothing valid is lost to the buffer of 24.
        if (out.size() >= sizeof normal)
            return false;
        // The text in the record has no end mark of its own, and ParseCanonicalColor reads up to a
        // NUL, so it is copied first.
        memcpy(normal, out.data(), out.size());
        normal[out.size()] = '\0';
        COLORREF unused = 0;
        return ParseCanonicalColor(normal, unused);
    };
    std::string_view now, colorText;
    if (!text(g, now))
        return false;
    // The summary the group would be given, matched piece by piece against
    // the stored one rather than made.
    SummaryMatch summary(now);
    // An empty part is shown as "null", as in the summaries made from the tree.
    auto put = [&](std::string_view s) { summary << (s.empty() ? std::string_view("null") : s); };
    int width = 0;
    switch (item) {
    case STATIC_TEXT: {
        std::string_view face, style;
        int size = 0;
        DWORD bits = 0;
        // The style must equal its own normal form, since GetTextInfo would otherwise write the
        // corrected one back. The child count is tested first because c[0] and c[1] are read
        // directly.
        if (children < 4 || !text(c[0], face) || !text(c[1], style) || !integer(2, size) ||
            !color(3, colorText) || NormaliseFontStyle(std::string(style), bits) != style)
            return false;
        summary << "[";
        put(face);
        summary << ", " << style << ", " << size << "pt, ";
        put(colorText);
        summary << "]";
        break;
    }
    case STATIC_ELLIPSE:
        // NormaliseWidth would turn such a width into 1, so the stored group could not stay as it
        // is.
        if (!integer(0, width) || width <= 0 || !color(1, colorText))
            return false;
        summary << "[" << width << ", ";
        put(colorText);
        summary << "]";
        break;
    case STATIC_LINE:
    case STATIC_POLYLINE: {
        int count = 0;
        if (!integer(0, width) || width <= 0 || !color(2, colorText) || !integer(kCountPos, count))
            return false;
        summary << "[" << width << ", ";
        put(colorText);
        // Only a polyline's summary ends with its node count: width 2, black and 3 nodes give "[2,
        // RGB(0, 0, 0), 3]", while a line gives "[2, RGB(0, 0, 0)]".
        if (item == STATIC_POLYLINE)
            summary << ", " << count;
        summary << "]";
        break;
    }
    // The colour is taken as plain text here, because RefreshSummary shows a connection's style
    // and colour just as stored, without normalising them.
    case STATIC_CONNECTION: {
        std::string_view style, colorValue;
        if (children < 5 || !text(c[2], style) || !integer(3, width) || !text(c[4], colorValue))
            return false;
        summary << "[";
        put(style);
        summary << ", " << width << ", ";
        put(colorValue);
        summary << "]";
        break;
    }
    case STATIC_BITMAP: {
        // Its path; one with a location depends on the workspace's folder.
        std::string_view file, location;
        if (children < 2 || !text(c[0], file) || !text(c[1], location) || !location.empty())
            return false;
        // With no location GetBitmapInfo returns the file name alone, and that is the whole
        // summary.
        return file == now;
    }
    default:
        return false;
    }
    // A stored summary with extra text after the last piece must not count as kept.
    return summary.Whole();
}

// Copies stored values into the group CreateGroup has already built; names, ids and flags stay
// those of the table. The stored group is looked for at the same index under tree, which must not
// be null.
int CMapObject::LoadGroup(const CProperty* tree) {
    WORD module = 0, item = 0;
    Kind kind;
    if (m_pGroup == nullptr || !GetType(module, item) || !KindOf(item, kind) || m_nGroupIndex < 0)
        return 0;
    const CProperty* stored = tree->GetProperty(static_cast<DWORD>(m_nGroupIndex));
    if (stored == nullptr) {
        RefreshSummary(); // the defaults still get theirs
        return 0;
    }
    const bool line = item == STATIC_LINE || item == STATIC_POLYLINE;
    for (DWORD i = 0; i < kind.count; ++i) {
        const CProperty* s = stored->GetProperty(i);
        CProperty* d = m_pGroup->GetProperty(i);
        CValue* value = nullptr;
        // A child that is missing, has another type or holds no value is passed over, so the built
        // group keeps its default there.
        if (s == nullptr || d == nullptr || s->GetValueSyntax() != kind.attributes[i].syntax ||
            !s->GetValue(value) || value == nullptr)
            continue;
        d->SetValue(value);
    }
    // Stored sizes and counts are bounded as the edits bound them.
    int v = 0;
    if (item == STATIC_TEXT && GetNodeInt(GroupChild(2), v))
        SetInt(GroupChild(2), std::clamp(v, 0, kMaxSize));
    // A stored 5000 becomes 2048 and a stored -3 becomes 0. For an ellipse, below, -3 stays, as
    // its extents may run either way.
    if (item == STATIC_BITMAP)
        for (DWORD p : {3u, 4u})
            if (GetNodeInt(GroupChild(p), v))
                SetInt(GroupChild(p), std::clamp(v, 0, kMaxSize));
    if (item == STATIC_ELLIPSE)
        for (DWORD p : {2u, 3u})
            if (GetNodeInt(GroupChild(p), v))
                SetInt(GroupChild(p), std::clamp(v, -kMaxSize, kMaxSize));
    // The count decides how many node children are made, so it is bounded before they are.
    if (line) {
        int count = 0;
        GetNodeInt(GroupChild(kCountPos), count);
        count = std::clamp(count, 0, kMaxNodes);
        SetInt(GroupChild(kCountPos), count);
        // A count of 3 gives 5 + 6 = 11, the y of the third node. A count of 0 gives 5, and the
        // loop does not run.
        const DWORD last = kCountPos + 2 * static_cast<DWORD>(count);
        for (DWORD p = kFirstNodePos; p <= last; ++p) {
            CProperty* d = m_pGroup->GetProperty(p);
            // p rises by one each time, so a child added at the end gets the position its id and
            // name are made for.
            if (d == nullptr && (d = AddNodeChild(m_pGroup, p, NodeNameAt(p))) == nullptr)
                break;
            int nv = 0;
            // A coordinate missing from the stored tree leaves a new node at 0.
            if (GetNodeInt(stored->GetProperty(p), nv))
                d->SetValue(PROP_SYNTAX_INT, nv);
        }
    }
    // The group's own text was not copied, and the values may have been bounded, so the summary is
    // made afresh.
    RefreshSummary();
    return 1;
}

// Text, ellipse and line kinds write the summary inside their Get...Info method and return at
// once. Bitmap and connection only build the string here and share the write at the end.
int CMapObject::RefreshSummary() {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item))
        return 0;
    std::string summary;
    switch (item) {
    case STATIC_TEXT: {
        std::string face, style;
        DWORD bits = 0;
        int size = 0;
        COLORREF color = 0;
        GetTextInfo(face, bits, size, color, summary);
        return 1;
    }
    case STATIC_BITMAP: {
        int t = 0, w = 0, h = 0;
        // The path that comes back in the first argument is the bitmap's summary.
        GetBitmapInfo(summary, t, w, h);
        break;
    }
    case STATIC_ELLIPSE: {
        int lw = 0, w = 0, h = 0;
        COLORREF c = 0;
        GetEllipseInfo(lw, c, w, h, summary);
        return 1;
    }
    case STATIC_LINE:
    case STATIC_POLYLINE: {
        int lw = 0, count = 0;
        COLORREF c = 0;
        std::vector<std::pair<int, int>> nodes;
        DWORD head = 0, tail = 0;
        GetLineInfo(lw, c, nodes, head, tail, count, summary);
        return 1;
    }
    case STATIC_CONNECTION: {
        // first records whether the opening bracket is still due, in case the style or the width
        // cannot be read. An empty style, width 1 and an empty colour give "[null, 1, null]".
        bool first = true;
        std::string style;
        if (GetNodeText(GroupChild(2), style)) {
            summary.assign(1, '[');
            summary += style.empty() ? std::string("null") : style;
            first = false;
        }
        int width = 0;
        if (GetNodeInt(GroupChild(3), width)) {
            summary += (first ? "[" : ", ") + std::to_string(width);
            first = false;
        }
        std::string color;
        GetNodeText(GroupChild(4), color);
        summary += (first ? "[" : ", ") + (color.empty() ? std::string("null") : color) + "]";
        break;
    }
    default:
        return 0;
    }
    SetTextIfDifferent(m_pGroup, summary);
    return 1;
}

namespace {
// Normalises a colour text in place: "RGB(r, g, b)" or empty.
std::string NormaliseColorText(CProperty* node, COLORREF& color) {
    std::string text;
    color = 0;
    if (!GetNodeText(node, text) || text.empty())
        return std::string();
    // Texts this program wrote are in the normal form already.
    if (ParseCanonicalColor(text, color))
        return text;
    // The result is not tested, because a text that cannot be read leaves color at 0: "blue" is
    // replaced by "RGB(0, 0, 0)". An empty text never gets here and stays empty.
    ParseColor(text, color);
    text = FormatColor(color);
    SetText(node, text);
    return text;
}
// A line width of 0 or less becomes 1.
int NormaliseWidth(CProperty* node) {
    int w = 0;
    // 0 is returned only when there is no integer to read; a width that was read comes back as 1
    // or more.
    if (!GetNodeInt(node, w))
        return 0;
    if (w <= 0) {
        w = 1;
        SetInt(node, w);
    }
    return w;
}
} // namespace

// Reading also tidies: the normal form of style and colour and the new summary go back into the
// tree. A second call then finds equal texts and writes nothing. Returns 0, with the outputs
// untouched, for an object that is not a text.
int CMapObject::GetTextInfo(std::string& face, DWORD& style, int& size, COLORREF& color,
                            std::string& summary) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) || item != STATIC_TEXT)
        return 0;
    face.clear();
    GetNodeText(GroupChild(0), face);
    summary.assign(1, '[');
    summary += face.empty() ? std::string("null") : face;
    summary += ", ";
    std::string styleText;
    GetNodeText(GroupChild(1), styleText);
    const std::string normal = NormaliseFontStyle(styleText, style);
    // A missing style child is not written to, but the summary still shows the normalised style,
    // "[Normal]".
    if (GroupChild(1) != nullptr)
        SetTextIfDifferent(GroupChild(1), normal);
    summary += normal;
    if (GetNodeInt(GroupChild(2), size))
        summary += ", " + std::to_string(size) + "pt";
    else
        summary += ", null";
    const std::string colorText = NormaliseColorText(GroupChild(3), color);
    summary += ", " + (colorText.empty() ? std::string("null") : colorText) + "]";
    SetTextIfDifferent(m_pGroup, summary);
    return 1;
}

// Unlike the other Get...Info methods this one writes nothing to the tree; RefreshSummary stores
// the path. transparent is not set when its child is missing, so callers should give it a value
// first.
int CMapObject::GetBitmapInfo(std::string& path, int& transparent, int& width, int& height) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) || item != STATIC_BITMAP)
        return 0;
    std::string file, location;
    GetNodeText(GroupChild(0), file);
    GetNodeText(GroupChild(1), location);
    path.clear();
    if (!location.empty()) {
        path =
            ResolvePath(m_pDoc != nullptr ? m_pDoc->GetWorkspaceFolder() : std::string(), location);
        // The separator is added only where it is lacking: a folder resolved to "/maps/art" and
        // the file "a.bmp" give "/maps/art/a.bmp".
        if (path.back() != '/')
            path += '/';
    }
    path += file;
    if (m_pGroup != nullptr && GroupChild(2) != nullptr)
        GroupChild(2)->GetValue(PROP_SYNTAX_BOOLEAN, transparent);
    GetNodeInt(GroupChild(3), width);
    GetNodeInt(GroupChild(4), height);
    return 1;
}

// Normalises width and colour in the tree as it reads, like GetTextInfo. The extents are returned
// as stored, sign included, and are not part of the summary.
int CMapObject::GetEllipseInfo(int& lineWidth, COLORREF& color, int& width, int& height,
                               std::string& summary) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) || item != STATIC_ELLIPSE)
        return 0;
    lineWidth = NormaliseWidth(GroupChild(0));
    const std::string colorText = NormaliseColorText(GroupChild(1), color);
    GetNodeInt(GroupChild(2), width);
    GetNodeInt(GroupChild(3), height);
    summary.assign(1, '[');
    summary += std::to_string(lineWidth);
    summary += ", ";
    summary += colorText.empty() ? std::string("null") : colorText;
    summary += "]";
    SetTextIfDifferent(m_pGroup, summary);
    return 1;
}

// Returns the nodes in stored order together with the stored count, and writes the summary back.
// head and tail are left as the caller set them when their children are missing, so they need
// starting values.
int CMapObject::GetLineInfo(int& lineWidth, COLORREF& color,
                            std::vector<std::pair<int, int>>& nodes, DWORD& head, DWORD& tail,
                            int& count, std::string& summary) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) ||
        (item != STATIC_LINE && item != STATIC_POLYLINE))
        return 0;
    lineWidth = NormaliseWidth(GroupChild(0));
    const std::string colorText = NormaliseColorText(GroupChild(2), color);
    if (GroupChild(3) != nullptr)
        GroupChild(3)->GetValue(PROP_SYNTAX_UINT32, head);
    if (GroupChild(4) != nullptr)
        GroupChild(4)->GetValue(PROP_SYNTAX_UINT32, tail);
    count = 0;
    GetNodeInt(GroupChild(kCountPos), count);
    nodes.clear();
    // Stops at the first pair that cannot be read, so nodes may hold fewer entries than count
    // says. Index by the size of nodes, not by count.
    for (int k = 1; k <= count; ++k) {
        int x = 0, y = 0;
        if (!GetNodeInt(GroupChild(kCountPos - 1 + 2 * static_cast<DWORD>(k)), x) ||
            !GetNodeInt(GroupChild(kCountPos + 2 * static_cast<DWORD>(k)), y))
            break;
        nodes.emplace_back(x, y);
    }
    summary.assign(1, '[');
    summary += std::to_string(lineWidth);
    summary += ", ";
    summary += colorText.empty() ? std::string("null") : colorText;
    // The stored count is shown, even if fewer nodes could be read.
    if (item == STATIC_POLYLINE)
        summary += ", " + std::to_string(count);
    summary += "]";
    SetTextIfDifferent(m_pGroup, summary);
    return 1;
}

// low is the child's position within the group. Each kind accepts only certain positions; others
// return 0 and change nothing. value must not be null.
int CMapObject::SetGroupProperty(DWORD low, const CValue* value) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) || module != kStaticModuleId)
        return 0;
    auto copy = [&](DWORD position) {
        CProperty* c = GroupChild(position);
        return c != nullptr && c->SetValue(value) ? 1 : 0;
    };
    // Only the upper limit is set here: 40 becomes 15. A value of 0 or less is stored first and
    // then raised to 1 by NormaliseWidth when the summary is refreshed below.
    auto width = [&](DWORD position) {
        int v = 0;
        if (!value->Get(PROP_SYNTAX_INT, v))
            return 0;
        return SetInt(GroupChild(position), std::min(v, 15));
    };
    int done = 0;
    switch (item) {
    case STATIC_TEXT:
        done = low <= 3 ? copy(low) : 0;
        break;
    case STATIC_BITMAP:
        // Width and height, at 3 and 4, are not open to this route; SetBitmapProperties and the
        // size setters change them.
        done = low <= 2 ? copy(low) : 0;
        break;
    case STATIC_CONNECTION:
        done = low >= 2 && low <= 4 ? copy(low) : 0;
        break;
    case STATIC_ELLIPSE:
        done = low == 0 ? width(0) : low == 1 ? copy(1) : 0;
        break;
    case STATIC_LINE:
    case STATIC_POLYLINE:
        // Positions 3 and 4, the ends, are refused. A new node count returns directly, because
        // ChangeNodeCount refreshes the summary itself.
        if (low == 0)
            done = width(0);
        else if (low == 1 || low == 2)
            done = copy(low);
        else if (low == kCountPos)
            return ChangeNodeCount(value);
        break;
    default:
        break;
    }
    if (done)
        RefreshSummary();
    return done;
}

// Adds or removes nodes just before the last one, so both ends of the line stay in place. Returns
// 0 when nothing changes as well as when a value cannot be read.
int CMapObject::ChangeNodeCount(const CValue* value) {
    int wanted = 0, current = 0;
    if (!value->Get(PROP_SYNTAX_INT, wanted) || !GetNodeInt(GroupChild(kCountPos), current))
        return 0;
    if (wanted == current)
        return 0;
    wanted = std::clamp(wanted, kMinNodes, kMaxNodes);
    // Compared again after the clamp: asking for 500 nodes when there are 128 already is no
    // change.
    if (wanted == current)
        return 0;
    auto xPos = [](int k) { return kCountPos - 1 + 2 * static_cast<DWORD>(k); };
    if (wanted < current) {
        // Nodes current-1 down to wanted go; the old last node stays last.
        for (int k = current - 1; k >= wanted; --k) {
            if (k < 1)
                break;
            // The y goes before the x so that the lower position is still right for the second
            // call. Going from 5 nodes to 3 removes positions 13, 12, 11 and 10, and the old node
            // 5 moves from 14 to 10.
            m_pGroup->DeleteProperty(xPos(k) + 1);
            m_pGroup->DeleteProperty(xPos(k));
        }
    } else {
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        // New nodes are spread between the last two, so both must exist and be readable before
        // anything is deleted.
        if (current < 2 || !GetNodeInt(GroupChild(xPos(current - 1)), x1) ||
            !GetNodeInt(GroupChild(xPos(current - 1) + 1), y1) ||
            !GetNodeInt(GroupChild(xPos(current)), x2) ||
            !GetNodeInt(GroupChild(xPos(current) + 1), y2))
            return 0;
        // The last node is taken off here and appended again after the new ones; its coordinates
        // are already in x2 and y2.
        m_pGroup->DeleteAllPropertiesAboveIndex(xPos(current));
        const int added = wanted - current;
        // Two nodes added between (0, 0) and (30, 60) make three gaps of 10: the new nodes are
        // (10, 20) and (20, 40).
        const float step = static_cast<float>(x2 - x1) / static_cast<float>(added + 1);
        float x = static_cast<float>(x1);
        for (int k = 1; k <= added; ++k) {
            // x is cut to a whole number before y is worked out from it, so y belongs to the x
            // that is stored. The cut carries over into the next step: from 0 to 10 with two nodes
            // gives 3, then 6.
            x = static_cast<float>(static_cast<int>(x + step));
            int y = 0;
            if (x2 == x1) {
                // Equal x: no slope; spread y by the node's place instead.
                y = y1 + (y2 - y1) * k / (added + 1);
            } else {
                const float slope = static_cast<float>(y2 - y1) / static_cast<float>(x2 - x1);
                y = static_cast<int>((x - static_cast<float>(x2)) * slope + static_cast<float>(y2));
            }
            // Read anew for each node, as each pass makes the group two children longer.
            const DWORD p = m_pGroup->GetPropertyArraySize();
            SetInt(AddNodeChild(m_pGroup, p, "NodeX"), static_cast<int>(x));
            SetInt(AddNodeChild(m_pGroup, p + 1, "NodeY"), y);
        }
        const DWORD p = m_pGroup->GetPropertyArraySize();
        SetInt(AddNodeChild(m_pGroup, p, "NodeX"), x2);
        SetInt(AddNodeChild(m_pGroup, p + 1, "NodeY"), y2);
    }
    // Positions moved: ids follow them.
    for (DWORD p = kFirstNodePos; p < m_pGroup->GetPropertyArraySize(); ++p)
        m_pGroup->GetProperty(p)->SetId(kGroupIdBase | p);
    // The count is taken from the children really present, not from wanted: 12 children give (12 -
    // 6) / 2 = 3.
    SetInt(GroupChild(kCountPos),
           static_cast<int>((m_pGroup->GetPropertyArraySize() - kFirstNodePos) / 2));
    RefreshSummary();
    return 1;
}

// Stores the style words without brackets and leaves the summary alone; the next GetTextInfo or
// RefreshSummary normalises the style and writes the summary.
int CMapObject::SetFontProperties(const std::string& face, DWORD style, int size, COLORREF color) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) || item != STATIC_TEXT)
        return 0;
    std::string words;
    // The same bits, words and order as in NormaliseFontStyle, which has to recognise them again.
    // Bit 1, normal, is not looked at: a style without the four bits is stored as "Normal".
    for (const auto& [bit, word] : {std::pair<DWORD, const char*>{2, "Bold"},
                                    {8, "Italic"},
                                    {0x20, "Strikeout"},
                                    {0x10, "Underline"}}) {
        if (!(style & bit))
            continue;
        if (!words.empty())
            words += ", ";
        words += word;
    }
    SetText(GroupChild(0), face);
    SetText(GroupChild(1), words.empty() ? "Normal" : words);
    SetInt(GroupChild(2), size);
    SetText(GroupChild(3), FormatColor(color));
    return 1;
}

int CMapObject::SetBitmapProperties(const std::string& file, const std::string& location,
                                    int transparent, int width, int height) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) || item != STATIC_BITMAP)
        return 0;
    SetText(GroupChild(0), file);
    SetText(GroupChild(1), location);
    if (GroupChild(2) != nullptr)
        GroupChild(2)->SetValue(PROP_SYNTAX_BOOLEAN, transparent ? 1 : 0);
    // A size of 0 or less means "not known" to this call: the stored one is kept.
    if (width > 0)
        SetInt(GroupChild(3), width);
    if (height > 0)
        SetInt(GroupChild(4), height);
    RefreshSummary();
    return 1;
}

// An ellipse takes exactly two points, its position and the opposite corner, and keeps their
// difference: (50, 40) and (20, 100) give -30 and 60. Its summary shows only line width and
// colour, so it needs no refresh.
int CMapObject::SetGeometry(const std::vector<std::pair<int, int>>& points) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item))
        return 0;
    if (item == STATIC_ELLIPSE) {
        if (points.size() != 2)
            return 0;
        SetX(points[0].first);
        SetY(points[0].second);
        SetInt(GroupChild(2), points[1].first - points[0].first);
        SetInt(GroupChild(3), points[1].second - points[0].second);
        return 1;
    }
    if (item != STATIC_LINE && item != STATIC_POLYLINE)
        return 0;
    // The view lists the points last node first.
    std::vector<std::pair<int, int>> nodes(points.rbegin(), points.rend());
    int count = 0;
    GetNodeInt(GroupChild(kCountPos), count);
    // With the same number of nodes only coordinates that differ are written, so a shape that has
    // not moved leaves its children unchanged.
    if (count == static_cast<int>(nodes.size())) {
        for (int k = 1; k <= count; ++k) {
            const DWORD xp = kCountPos - 1 + 2 * static_cast<DWORD>(k);
            int x = 0, y = 0;
            if (!GetNodeInt(GroupChild(xp), x) || x != nodes[k - 1].first)
                SetInt(GroupChild(xp), nodes[k - 1].first);
            if (!GetNodeInt(GroupChild(xp + 1), y) || y != nodes[k - 1].second)
                SetInt(GroupChild(xp + 1), nodes[k - 1].second);
        }
    } else {
        // With another number of nodes the old pairs are dropped from position 6 on and built
        // again, so the children and the count agree.
        m_pGroup->DeleteAllPropertiesAboveIndex(kFirstNodePos);
        SetInt(GroupChild(kCountPos), static_cast<int>(nodes.size()));
        for (const auto& [x, y] : nodes) {
            const DWORD p = m_pGroup->GetPropertyArraySize();
            SetInt(AddNodeChild(m_pGroup, p, "NodeX"), x);
            SetInt(AddNodeChild(m_pGroup, p + 1, "NodeY"), y);
        }
    }
    RefreshSummary();
    return 1;
}

// Appends a node after the last one. An object that is not a line returns 1, as there is nothing
// to do; 0 is kept for a child that could not be made.
int CMapObject::AddNode(int x, int y) {
    WORD module = 0, item = 0;
    if (m_pGroup == nullptr || !GetType(module, item) ||
        (item != STATIC_LINE && item != STATIC_POLYLINE))
        return 1;
    const DWORD p = m_pGroup->GetPropertyArraySize();
    CProperty* nx = AddNodeChild(m_pGroup, p, "NodeX");
    CProperty* ny = nx != nullptr ? AddNodeChild(m_pGroup, p + 1, "NodeY") : nullptr;
    if (ny == nullptr)
        return 0;
    SetInt(nx, x);
    SetInt(ny, y);
    int count = 0;
    GetNodeInt(GroupChild(kCountPos), count);
    // Raised only once both coordinates are stored, so the count does not include a node that
    // could not be completed.
    SetInt(GroupChild(kCountPos), count + 1);
    RefreshSummary();
    return 1;
}

// Only bitmaps and ellipses have a stored width. It is at position 3 for the first and 2 for the
// second, because an ellipse's position 0 is its line thickness. An ellipse may give a negative
// value.
int CMapObject::GetWidth(int& width) const {
    WORD module = 0, item = 0;
    if (!GetType(module, item) || module != kStaticModuleId)
        return 0;
    if (item == STATIC_BITMAP)
        return GetNodeInt(GroupChild(3), width);
    if (item == STATIC_ELLIPSE)
        return GetNodeInt(GroupChild(2), width);
    return 0;
}

// Stores the value without bounds. No refresh is needed, since neither kind shows its size in the
// summary.
int CMapObject::SetWidth(int width) {
    WORD module = 0, item = 0;
    if (!GetType(module, item) || module != kStaticModuleId)
        return 0;
    if (item == STATIC_BITMAP)
        return SetInt(GroupChild(3), width);
    if (item == STATIC_ELLIPSE)
        return SetInt(GroupChild(2), width);
    return 0;
}

// The height is the child right after the width: position 4 for a bitmap, 3 for an ellipse. Other
// items return 0.
int CMapObject::GetHeight(int& height) const {
    WORD module = 0, item = 0;
    if (!GetType(module, item) || module != kStaticModuleId)
        return 0;
    if (item == STATIC_BITMAP)
        return GetNodeInt(GroupChild(4), height);
    if (item == STATIC_ELLIPSE)
        return GetNodeInt(GroupChild(3), height);
    return 0;
}

// As with SetWidth, the value is stored unbounded; the limits of LoadGroup apply only when the
// object is loaded again.
int CMapObject::SetHeight(int height) {
    WORD module = 0, item = 0;
    if (!GetType(module, item) || module != kStaticModuleId)
        return 0;
    if (item == STATIC_BITMAP)
        return SetInt(GroupChild(4), height);
    if (item == STATIC_ELLIPSE)
        return SetInt(GroupChild(3), height);
    return 0;
}
