/*
 * Checks how a CValue stores, copies, prints and parses each kind of value, where the first
 * argument of Set and Get is a syntax number that says which kind is meant. The small helpers at
 * the top turn a value into a string through the narrow, UTF-16 and stream forms, so that the
 * tests can compare plain text. Large groups of inputs run from tables, while ownership and
 * aliasing are checked step by step. Buffers grown through a cursor are released with free, and
 * copies returned by Get with FreeDescriptor. Several tests also pass a refused or destroyed input
 * and then check that the old value is still there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tree_fixture.h"

using plat::BYTE;
using plat::DWORD;
using plat::LONGLONG;
using plat::ULONGLONG;

namespace {

// Starts with a null buffer and a zero cursor, so the call allocates and the cursor ends up as the
// length. Building the string from that length keeps zero bytes inside binary values. The buffer
// is freed on refusal too; free accepts null.
std::string Text(const CValue& v, const char* format = nullptr) {
    char* buf = nullptr;
    DWORD cursor = 0;
    if (!v.GetAsString(buf, cursor, format)) {
        free(buf);
        return "<none>";
    }
    std::string s(buf, cursor);
    free(buf);
    return s;
}

// As Text, but the cursor counts char16_t units, not bytes.
std::u16string Text16(const CValue& v, const char16_t* format = nullptr) {
    char16_t* buf = nullptr;
    DWORD cursor = 0;
    if (!v.GetAsString(buf, cursor, format)) {
        free(buf);
        return u"<none>";
    }
    std::u16string s(buf, cursor);
    free(buf);
    return s;
}

// The stream keeps its own buffer, so nothing is freed here; the size, not a terminator, ends the
// text.
std::string StreamText(const CValue& v, const char* format) {
    CMemStream s;
    if (!v.GetAsString(s, format))
        return "<none>";
    return std::string(reinterpret_cast<char*>(s.GetBufferPtr()), s.GetDataSize());
}

// The last argument 0 borrows the value's own array, so there is nothing to free. The 64 bytes
// hold at least five sub-identifiers of ten digits (5 * 10 + 4 dots = 54 characters and a
// terminator).
std::string OidText(const CValue& v) {
    propOid oid{};
    if (!v.Get(9, oid, 0))
        return "<none>";
    char buf[64];
    return CValue::OidToStr(&oid, sizeof buf, buf) ? buf : "<too long>";
}

// The last argument 1 makes the value copy the array, which is needed because the vector dies on
// return. The caller deletes the value.
CValue* MakeOid(std::initializer_list<DWORD> ids) {
    std::vector<DWORD> v(ids);
    auto* value = new CValue;
    value->Set(9, propOid{static_cast<DWORD>(v.size()), v.data()}, 1);
    return value;
}

} // namespace

TEST(Value, SettersAndGettersNameTheirSyntax) {
    CValue v;
    EXPECT_EQ(v.GetSyntax(), 0);
    EXPECT_EQ(v.Set(1, 5), 1);
    DWORD u = 9;
    int i = 0;
    // A getter asked for another syntax returns 0 and does not write its output, so u keeps its 9.
    EXPECT_EQ(v.Get(3, u), 0);
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(v.Get(5, i), 0); // the syntax asked must be the value's own
    EXPECT_EQ(v.Get(1, i), 1);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(v.GetSyntax(), 1);

    // Any nonzero boolean is stored as 1: 7 goes in and 1 comes out. Storing one also leaves the
    // control type at 1, and the later integer does not reset it.
    EXPECT_EQ(v.Set(5, 7), 1);
    EXPECT_EQ(v.Get(5, i), 1);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(v.GetCtlType(), 1);
    EXPECT_EQ(v.Set(1, 3), 1);
    EXPECT_EQ(v.GetCtlType(), 1);

    // Needs more than 32 bits, so a cut to the low word would show up as 0.
    EXPECT_EQ(v.Set(2, LONGLONG{-(1LL << 40)}), 1);
    LONGLONG i64 = 0;
    EXPECT_EQ(v.Get(2, i64), 1);
    EXPECT_EQ(i64, -(1LL << 40));
    // The top bit is set, so this does not fit a signed 64-bit number. Asking for it as syntax 2
    // is refused although the width is the same.
    EXPECT_EQ(v.Set(4, ULONGLONG{0xFEDCBA9876543210ULL}), 1);
    ULONGLONG u64 = 0;
    EXPECT_EQ(v.Get(2, i64), 0);
    EXPECT_EQ(v.Get(4, u64), 1);
    EXPECT_EQ(u64, 0xFEDCBA9876543210ULL);
    EXPECT_EQ(v.Set(3, DWORD{0xFFFFFFFF}), 1);
    EXPECT_EQ(v.Get(3, u), 1);
    EXPECT_EQ(u, 0xFFFFFFFFu);

    EXPECT_EQ(v.Set(7, "abc"), 1);
    // Refused calls leave the text in place.
    EXPECT_EQ(v.Set(1, DWORD{5}), 0);
    EXPECT_EQ(v.Set(7, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(v.Set(6, nullptr, 3, 1), 0);
    // Identifiers hold 1 to 1024 entries. Here the pointer leads to a single DWORD, so a length of
    // 1025 has to be refused before the array is read.
    EXPECT_EQ(v.Set(9, propOid{0, &u}, 1), 0);
    EXPECT_EQ(v.Set(9, propOid{1025, &u}, 1), 0);
    EXPECT_EQ(Text(v), "abc");
    EXPECT_EQ(v.Empty(), 1);
    EXPECT_EQ(v.GetSyntax(), 0);
    EXPECT_EQ(v.GetCtlType(), 1); // emptying keeps the control type
}

TEST(Value, TextGettersKeepEveryCharacter) {
    CValue v;
    // The literal is split before the "e" because a hex escape takes every hex digit that follows:
    // "\x9Fe" would be one escape. The last character takes four bytes here and a surrogate pair
    // in UTF-16.
    const char* utf8 = "Gr\xC3\xBC\xC3\x9F"
                       "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    ASSERT_EQ(v.Set(7, utf8), 1);
    char* ansi = nullptr;
    ASSERT_EQ(v.Get(7, ansi), 1);
    EXPECT_STREQ(ansi, utf8);
    CProperty::FreeDescriptor(ansi);
    char16_t* wide = nullptr;
    ASSERT_EQ(v.Get(7, wide), 1);
    EXPECT_EQ(std::u16string(wide), u"Grüße 日本 😀");
    CProperty::FreeDescriptor(wide);
    EXPECT_EQ(Text(v), utf8);

    ASSERT_EQ(v.Set(7, u"日本"), 1);
    ASSERT_EQ(v.Get(7, ansi), 1);
    EXPECT_STREQ(ansi, "\xE6\x97\xA5\xE6\x9C\xAC");
    CProperty::FreeDescriptor(ansi);
}

// Texts convert as the platform's converters do whatever stands where:
// each kind of character after ASCII runs of every length around the
// 16-byte steps, through values and names, both ways.
TEST(Value, TextsConvertAsThePlatformDoesAtEveryPosition) {
    // Sequences of two, three and four bytes, then a byte that UTF-8 never uses and a lead byte
    // whose continuation is missing, since a "z" follows.
    const char* const kTails[] = {"",     "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                  "\xFF", "\xC3"};
    // The last two are lone surrogates, a high one and a low one, which have no valid UTF-8 form.
    const std::u16string kWideTails[] = {u"",
                                         u"\u00FC",
                                         u"\u20AC",
                                         u"\U0001F600",
                                         std::u16string(1, u'\xD800'),
                                         std::u16string(1, u'\xDC00')};
    // Runs up to 34 move the tail across the boundaries at 16 and 32. With a run of 15, for
    // example, a three-byte tail fills bytes 15 to 17 and straddles the first one.
    for (size_t run = 0; run <= 34; ++run) {
        for (const char* tail : kTails) {
            const std::string t = std::string(run, 'a') + tail + "z";
            // UTF-16 never needs more units than UTF-8 has bytes, so t.size() is room enough; the
            // converter's result then trims the string.
            std::u16string want(t.size(), u'\0');
            want.resize(plat::Utf8ToUtf16(t.data(), t.size(), want.data()));
            CValue v;
            ASSERT_EQ(v.Set(7, t.c_str()), 1);
            char16_t* wide = nullptr;
            ASSERT_EQ(v.Get(7, wide), 1);
            EXPECT_EQ(std::u16string(wide), want) << t;
            CProperty::FreeDescriptor(wide);
            NodePtr n = MakeNode(t.c_str());
            ASSERT_EQ(n->GetName(wide), 1);
            EXPECT_EQ(std::u16string(wide), want) << t;
            CProperty::FreeDescriptor(wide);
        }
        for (const std::u16string& tail : kWideTails) {
            const std::u16string t = std::u16string(run, u'a') + tail + u"z";
            // Three bytes for each unit is the worst case, as a surrogate pair needs four bytes
            // for its two units.
            std::string want(3 * t.size(), '\0');
            want.resize(plat::Utf16ToUtf8(t.data(), t.size(), want.data()));
            CValue v;
            ASSERT_EQ(v.Set(7, t.c_str()), 1);
            char* narrow = nullptr;
            ASSERT_EQ(v.Get(7, narrow), 1);
            EXPECT_EQ(std::string(narrow), want) << run;
            CProperty::FreeDescriptor(narrow);
            NodePtr n = MakeNode();
            ASSERT_EQ(n->SetName(t.c_str()), 1);
            EXPECT_EQ(NameOf(n.get()), want) << run;
        }
    }
}

TEST(Value, BinaryAndIdentifierStorage) {
    CValue v;
    const BYTE bytes[] = {1, 2, 0, 4};
    ASSERT_EQ(v.Set(6, bytes, 4, 1), 1);
    BYTE* out = nullptr;
    DWORD length = 0;
    ASSERT_EQ(v.Get(6, out, length, 0), 1);
    // The setter made its own copy, and a get with 0 returns a pointer into the value. That
    // pointer must not be freed, unlike the copy fetched with 1 below.
    EXPECT_NE(out, bytes);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(v.Get(6, out, length, 1), 1);
    EXPECT_EQ(memcmp(out, bytes, 4), 0);
    CProperty::FreeDescriptor(out);
    // A value can be given its own bytes.
    ASSERT_EQ(v.Get(6, out, length, 0), 1);
    // out points into the value's own storage here, so the setter must not release the old block
    // before it has copied from it.
    EXPECT_EQ(v.Set(6, out, length, 1), 1);
    ASSERT_EQ(v.Get(6, out, length, 0), 1);
    EXPECT_EQ(memcmp(out, bytes, 4), 0);

    // Borrowed bytes have no known length: they are neither copied nor shown.
    ASSERT_EQ(v.Set(6, bytes, 4, 0), 1);
    ASSERT_EQ(v.Get(6, out, length, 0), 1);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(length, 0xFFFFFFFFu);
    // Cleared first, so that the refused copy can be seen to leave the pointer alone.
    out = nullptr;
    EXPECT_EQ(v.Get(6, out, length, 1), 0);
    EXPECT_EQ(out, nullptr);
    CValue copy;
    EXPECT_EQ(copy.Set(&v), 0);
    EXPECT_EQ(Text(v), "<none>");

    // copy 0 hands the array over; the value frees it (checked by the leak checker).
    auto* ids = static_cast<DWORD*>(malloc(3 * sizeof(DWORD)));
    ids[0] = 1, ids[1] = 3, ids[2] = 6;
    // The 0 means something else than it does for binary: syntax 6 borrows the bytes, syntax 9
    // takes ownership. A stack array passed this way would end up in free.
    ASSERT_EQ(v.Set(9, propOid{3, ids}, 0), 1);
    propOid oid{};
    ASSERT_EQ(v.Get(9, oid, 0), 1);
    EXPECT_EQ(oid.ptr, ids);
    ASSERT_EQ(v.Get(9, oid, 1), 1);
    EXPECT_NE(oid.ptr, ids);
    EXPECT_EQ(oid.len, 3u);
    EXPECT_EQ(oid.ptr[2], 6u);
    CProperty::FreeDescriptor(oid.ptr);
}

TEST(Value, CopiesAreDeepAndCheckTheSource) {
    CValue* src = new CValue;
    src->Set(7, "shared");
    CValue dst;
    dst.Set(1, 1);
    EXPECT_EQ(dst.Set(src), 1);
    // Setting a value from itself succeeds and keeps its content; the text read below is still
    // "shared".
    EXPECT_EQ(dst.Set(&dst), 1);
    src->Set(7, "changed");
    EXPECT_EQ(Text(dst), "shared");
    src->Set(5, 1);
    EXPECT_EQ(dst.Set(src), 1);
    EXPECT_EQ(dst.GetCtlType(), 1);
    // The address is taken before the delete. The call that follows relies on Set checking that
    // the source is alive before it reads anything from it.
    const CValue* dead = AddressOf(src);
    delete src;
    EXPECT_EQ(dst.Set(dead), 0); // a dead source: refused, nothing changes
    EXPECT_EQ(Text(dst), "True");
    EXPECT_EQ(dst.Set(static_cast<const CValue*>(nullptr)), 0);
}

TEST(ValueText, FormatsByTable) {
    struct Case {
        const char* what;
        CValue* value;
        const char* format;
        const char* text;
    };
    // The values live on the heap and several cases share one, so they are deleted once after the
    // loops and not through the table.
    auto make = [](auto&& set) {
        auto* v = new CValue;
        set(*v);
        return v;
    };
    // 2^32 + 1 is 4294967297 in full, and its low 32 bits are 1.
    CValue* int64 = make([](CValue& v) { v.Set(2, LONGLONG{(1LL << 32) + 1}); });
    CValue* u255 = make([](CValue& v) { v.Set(3, DWORD{255}); });
    CValue* uMax = make([](CValue& v) { v.Set(3, DWORD{0xFFFFFFFF}); });
    CValue* neg = make([](CValue& v) { v.Set(1, -42); });
    CValue* emptyText = make([](CValue& v) { v.Set(7, ""); });
    CValue* yes = make([](CValue& v) { v.Set(5, 1); });
    CValue* no = make([](CValue& v) { v.Set(5, 0); });
    CValue* ip = make([](CValue& v) { v.Set(8, BYTE{192}, BYTE{168}, BYTE{0}, BYTE{255}); });
    CValue* oid = MakeOid({1, 3, 6, 4294967295u});
    CValue* null = new CValue;
    Case cases[] = {
        {"int64 with %d shows the low word", int64, "%d", "1"},
        {"int64 with %I64i", int64, "%I64i", "4294967297"},
        {"uint32 default", u255, nullptr, "0xff"},
        {"uint32 %x", u255, "%x", "0xff"},
        {"uint32 %X", u255, "%X", "0xFF"},
        {"uint32 %d", u255, "%d", "255"},
        {"uint32 max %d", uMax, "%d", "-1"},
        {"uint32 max %I64i", uMax, "%I64i", "4294967295"},
        {"int %d", neg, "%d", "-42"},
        {"int %I64i", neg, "%I64i", "-42"},
        {"int %x", neg, nullptr, "0xffffffd6"},
        {"empty text", emptyText, nullptr, ""},
        {"true", yes, nullptr, "True"},
        {"false", no, "%d", "False"},
        {"ipaddr", ip, nullptr, "192.168.0.255"},
        {"oid unsigned", oid, nullptr, "1.3.6.4294967295"},
        {"null", null, nullptr, "0"},
        {"unknown format", u255, "%u", "<none>"},
        {"printf directives are not passed through", u255, "%s%s", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Text(*c.value, c.format), c.text);
        std::string wide;
        // The format is widened character by character, which is enough for ASCII. The temporary
        // format string lives until Text16 returns, and the loop itself keeps the returned string
        // alive.
        for (char16_t ch : Text16(
                 *c.value, c.format ? std::u16string(c.format, c.format + strlen(c.format)).c_str()
                                    : nullptr))
            wide.push_back(static_cast<char>(ch));
        if (c.value != emptyText) {
            EXPECT_EQ(wide, c.text);
        }
    }
    // The UTF-16 text of an empty text is "null"; the others keep it empty.
    EXPECT_EQ(Text16(*emptyText), u"null");
    EXPECT_EQ(StreamText(*emptyText, nullptr), "");
    EXPECT_EQ(StreamText(*int64, "%I64i"), "4294967297");
    EXPECT_EQ(StreamText(*int64, "%d"), "1");
    // Identifiers ignore the format: the last number stays unsigned, where a uint32 of the same
    // size prints as -1 with "%d".
    EXPECT_EQ(Text16(*oid, u"%d"), u"1.3.6.4294967295");
    for (CValue* v : {int64, u255, uMax, neg, emptyText, yes, no, ip, oid, null})
        delete v;
}

TEST(ValueText, BufferFormsAppendAtTheCursor) {
    CValue a, b;
    a.Set(1, 12);
    b.Set(7, u"\u00e9t\u00e9");
    char* buf = nullptr;
    // The buffer and its cursor are passed on from call to call. "12" ends at 2, the next text
    // adds 2 + 1 + 2 bytes of UTF-8 to reach 7, and the 3000 characters end at 3007.
    DWORD cursor = 0;
    ASSERT_EQ(a.GetAsString(buf, cursor, "%d"), 1);
    EXPECT_EQ(cursor, 2u);
    ASSERT_EQ(b.GetAsString(buf, cursor, nullptr), 1);
    EXPECT_EQ(cursor, 7u);
    EXPECT_STREQ(buf, "12\xC3\xA9t\xC3\xA9");
    // Texts longer than one 1024-byte step grow the buffer.
    std::string big(3000, 'x');
    b.Set(7, big.c_str());
    ASSERT_EQ(b.GetAsString(buf, cursor, nullptr), 1);
    EXPECT_EQ(cursor, 3007u);
    EXPECT_EQ(std::string(buf + 7), big);
    free(buf);

    // Binary: 0xFF, the length most significant byte first, the raw bytes.
    const BYTE bytes[] = {0, 'a', 0xFE};
    b.Set(6, bytes, 3, 1);
    // One marker byte, four length bytes and three data bytes make 8. The count must be given
    // because the literal contains zero bytes.
    EXPECT_EQ(Text(b), std::string("\xFF\0\0\0\x03\0a\xFE", 8));
    char* text = nullptr;
    size_t length = 0;
    // This form returns a fresh buffer with its length instead of appending, and FreeDescriptor
    // releases it. The format has no effect on binary data.
    ASSERT_EQ(b.GetAsString(text, length, "%d"), 1);
    EXPECT_EQ(std::string(text, length), std::string("\xFF\0\0\0\x03\0a\xFE", 8));
    CProperty::FreeDescriptor(text);
}

TEST(ValueText, ParsesByTable) {
    // Integers take C prefixes, so "017" is 1 * 8 + 7 = 15, and they stop at the first foreign
    // character. Values too large for the type wrap: 4294967295 becomes -1 as an int, and an
    // address part of 300 becomes 300 - 256 = 44. Booleans are stricter and refuse even a space.
    struct Case {
        int syntax;
        const char* text;
        const char* expect; // the "%d" text (default for others), or NULL: refused
    } cases[] = {
        {1, "0x1F", "31"},
        {1, "017", "15"},
        {1, "12abc", "12"},
        {1, "  -7", "-7"},
        {1, "", nullptr},
        {1, "abc", nullptr},
        {1, "0x", "0"},
        {1, "4294967295", "-1"},
        {1, "+", nullptr},
        {3, "4294967295", "-1"},
        {3, "0xffffffff", "-1"},
        {2, "4294967297", "1"},
        {4, "0x100000001", "1"},
        {5, "TRUE", "True"},
        {5, "true", "True"},
        {5, "1", "True"},
        {5, "False", "False"},
        {5, "0", "False"},
        {5, "yes", nullptr},
        {5, " 1", nullptr},
        {5, "1 ", nullptr},
        {8, "10.0.0.300", "10.0.0.44"},
        {8, "1.2.3.4x", "1.2.3.4"},
        {8, "10.0.0", nullptr},
        {8, "10 .0.0.1", nullptr},
        {8, "-1.0.0.1", "255.0.0.1"},
        {9, "1.3.6.1", "1.3.6.1"},
        {9, "1..3", nullptr},
        {7, "any text", "any text"},
        {6, "01", nullptr},
        {0, "0", nullptr},
        {10, "1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.syntax) + " '" + c.text + "'");
        CValue v;
        // Starting from a known text shows that a refused parse leaves the old value in place.
        v.Set(7, "before");
        int ok = v.SetAsString(c.syntax, c.text);
        EXPECT_EQ(ok, c.expect ? 1 : 0);
        if (c.expect) {
            EXPECT_EQ(v.GetSyntax(), c.syntax);
            // "%d" shows only the low 32 bits as a signed number, so 4294967297 reads as 1 here.
            // The "%I64i" checks after the loop cover the upper half.
            EXPECT_EQ(Text(v, c.syntax <= 4 ? "%d" : nullptr), c.expect);
        } else {
            EXPECT_EQ(Text(v), "before");
        }
        std::u16string wide(c.text, c.text + strlen(c.text));
        CValue w;
        EXPECT_EQ(w.SetAsString(c.syntax, wide.c_str()), ok);
    }
    CValue v;
    // 2^64 - 1 has all bits set, which "%I64i" prints as -1.
    EXPECT_EQ(v.SetAsString(4, "18446744073709551615"), 1);
    EXPECT_EQ(Text(v, "%I64i"), "-1");
    EXPECT_EQ(v.SetAsString(2, "-9223372036854775807"), 1);
    EXPECT_EQ(Text(v, "%I64i"), "-9223372036854775807");
}

TEST(ValueText, SerializeWritesTypeAndValueLines) {
    char* buf = nullptr;
    DWORD cursor = 0;
    CValue null;
    // An empty value succeeds without writing anything, so the cursor stays at 0.
    EXPECT_EQ(null.Serialize(buf, cursor), 1);
    EXPECT_EQ(cursor, 0u);
    CValue text, number;
    text.Set(7, "abc");
    number.Set(3, DWORD{255});
    ASSERT_EQ(text.Serialize(buf, cursor), 1);
    ASSERT_EQ(number.Serialize(buf, cursor), 1);
    EXPECT_STREQ(buf, "\ttype octets\n\tvalue \"abc\"\n\ttype uint32\n\tvalue 0xff\n");
    free(buf);

    char16_t* wbuf = nullptr;
    // The cursor belongs to the buffer it grew with, so a new null buffer has to start from 0
    // again.
    cursor = 0;
    ASSERT_EQ(text.Serialize(wbuf, cursor), 1);
    EXPECT_EQ(std::u16string(wbuf), u"\ttype octets\n\tvalue \"abc\"\n");
    free(wbuf);
}

TEST(ValueOid, ParsingByTable) {
    std::string many;
    for (int i = 0; i < 1025; ++i)
        many += (i ? ".1" : "1");
    // Dropping the leading "1." removes exactly one of the 1025 components.
    std::string most = many.substr(2); // 1024 components
    // A part may carry trailing junk or leading spaces, and one final dot is allowed, but an empty
    // part is refused. The range runs from -2^31 to 2^32 - 1, with negative numbers wrapped to
    // unsigned; one step beyond either end is refused.
    struct Case {
        std::string text;
        std::vector<DWORD> ids; // empty: refused
    } cases[] = {
        {"1.3.6.1.2.1.1", {1, 3, 6, 1, 2, 1, 1}},
        {"1.3.6.", {1, 3, 6}},
        {"1.3abc.6", {1, 3, 6}},
        {" 1. 3", {1, 3}},
        {"4294967295.0", {4294967295u, 0}},
        {"-1", {4294967295u}}, // older texts wrote large ones signed
        {"-2147483648", {2147483648u}},
        {"1..3", {}},
        {"x.1", {}},
        {"", {}},
        {".1", {}},
        {"4294967296", {}},
        {"-2147483649", {}},
        {many, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // The 99 makes it visible that a refused parse sets the length to 0.
        propOid oid{99, nullptr};
        int ok = CValue::StrToOid(c.text.c_str(), &oid);
        EXPECT_EQ(ok, c.ids.empty() ? 0 : 1);
        if (ok) {
            EXPECT_EQ(std::vector<DWORD>(oid.ptr, oid.ptr + oid.len), c.ids);
            // A successful parse hands the caller a malloc'd array.
            free(oid.ptr);
        } else {
            EXPECT_EQ(oid.len, 0u);
        }
    }
    propOid oid{};
    ASSERT_EQ(CValue::StrToOid(most.c_str(), &oid), 1);
    EXPECT_EQ(oid.len, 1024u);
    CValue v;
    // The value now owns the array. oid still points to it, so the next call depends on v being
    // alive.
    ASSERT_EQ(v.Set(9, oid, 0), 1); // a value holds 1024 sub-identifiers...
    char16_t wide[4096];
    // Space is not the reason for the refusal: 1024 ones and 1023 dots with a terminator take 2048
    // units, or 4096 bytes, and the buffer has 8192.
    EXPECT_EQ(CValue::OidToStrW(&oid, sizeof wide, wide), 0); // ...the text form stops at 1023
    EXPECT_EQ(CValue::StrToOid(nullptr, &oid), 0);
}

TEST(ValueOid, FormattingFitsTheBuffer) {
    DWORD ids[] = {1, 3, 4294967295u};
    propOid two{2, ids};
    char16_t wide[4];
    // The size is in bytes even for UTF-16: "1.3" and its terminator are 4 units, so 8 bytes fit
    // and 6 do not. The narrow form needs 4.
    EXPECT_EQ(CValue::OidToStrW(&two, 8, wide), 1);
    EXPECT_EQ(std::u16string(wide), u"1.3");
    EXPECT_EQ(CValue::OidToStrW(&two, 6, wide), 0);
    char ansi[32];
    EXPECT_EQ(CValue::OidToStr(&two, 4, ansi), 1);
    EXPECT_EQ(CValue::OidToStr(&two, 3, ansi), 0);
    propOid three{3, ids};
    ASSERT_EQ(CValue::OidToStr(&three, sizeof ansi, ansi), 1);
    EXPECT_STREQ(ansi, "1.3.4294967295");
    propOid empty{0, ids};
    EXPECT_EQ(CValue::OidToStr(&empty, sizeof ansi, ansi), 0);
    EXPECT_EQ(CValue::OidToStr(nullptr, sizeof ansi, ansi), 0);
    EXPECT_EQ(CValue::OidToStr(&three, sizeof ansi, nullptr), 0);
}

TEST(ValueOid, IncrementExpandDuplicate) {
    CValue* v = MakeOid({1, 3, 6});
    // ExpandOid returns a new value with a 0 appended and leaves its source alone. IncrementOid
    // changes the value in place and returns the same pointer, so only the former gives the caller
    // something to delete.
    CValue* longer = CValue::ExpandOid(v);
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(OidText(*longer), "1.3.6.0");
    EXPECT_EQ(OidText(*v), "1.3.6");
    EXPECT_EQ(CValue::IncrementOid(v), v);
    EXPECT_EQ(OidText(*v), "1.3.7");
    CValue* same = CValue::DuplicateOid(v);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(OidText(*same), "1.3.7");

    // The wrap does not carry into the sub-identifier before it, which stays 1.
    CValue* top = MakeOid({1, 4294967295u});
    CValue::IncrementOid(top);
    EXPECT_EQ(OidText(*top), "1.0"); // wraps at 2^32

    CValue number;
    number.Set(1, 4);
    // A value of another syntax gives null from all three helpers and keeps its content.
    EXPECT_EQ(CValue::DuplicateOid(&number), nullptr);
    EXPECT_EQ(CValue::ExpandOid(&number), nullptr);
    EXPECT_EQ(CValue::IncrementOid(&number), nullptr);
    EXPECT_EQ(Text(number, "%d"), "4");
    std::vector<DWORD> full(1024, 1);
    CValue max;
    max.Set(9, propOid{1024, full.data()}, 1);
    // The value already holds the maximum of 1024 entries, so there is no room for one more.
    EXPECT_EQ(CValue::ExpandOid(&max), nullptr);
    // Taken while v is alive; after the deletes both helpers must recognise the dead address and
    // return null.
    const CValue* dead = AddressOf(v);
    for (CValue* p : {v, longer, same, top})
        delete p;
    EXPECT_EQ(CValue::ExpandOid(dead), nullptr);
    EXPECT_EQ(CValue::IncrementOid(const_cast<CValue*>(dead)), nullptr);
}
