// The SNMP value formatter, case by case, and the sysServices names.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format.h"

using namespace brevan;

namespace {

struct Case {
    const char* what;
    uint32_t syntax;
    uint32_t word;
    std::vector<uint8_t> bytes; // the data, when not empty
    std::vector<uint32_t> ids;  // ... or these sub-identifiers
    uint32_t flags;
    const char* expect;
    int result;
};

std::string Format(const Case& c, size_t size = 256, int* result = nullptr) {
    std::vector<char> buffer(size, 'x');
    const void* data = !c.bytes.empty() ? static_cast<const void*>(c.bytes.data())
                       : !c.ids.empty() ? static_cast<const void*>(c.ids.data())
                                        : nullptr;
    const uint32_t name[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    const int r = FormatValue(buffer.data(), size, 9, name, c.syntax, c.word, data, c.flags);
    if (result != nullptr)
        *result = r;
    return std::string(buffer.data());
}

TEST(Formatter, EverySyntaxAndFlag) {
    const uint32_t low = 0x10;
    const std::vector<Case> cases = {
        {"int", 2, static_cast<uint32_t>(-42), {}, {}, 4, "-42", 1},
        {"bits", 3, 2, {0x80, 0x01}, {}, 4, "80.01 (hex)", 1},
        {"octets", 4, 3, {'a', 'b', 'c'}, {}, 4, "abc", 1},
        {"octets, zero at the end", 4, 4, {'a', 'b', 'c', 0}, {}, 4, "abc", 1},
        {"octets, zero inside", 4, 3, {0x61, 0x00, 0x62}, {}, 4, "61.00.62 (hex)", 1},
        {"octets, empty", 4, 0, {}, {}, 4, " ", 1},
        {"octets, not UTF-8", 4, 2, {0xff, 0x41}, {}, 4, "ff.41 (hex)", 1},
        {"octets, UTF-8", 4, 4, {'c', 0xc3, 0xa9, 'z'}, {}, 4, "c\xc3\xa9z", 1},
        {"null", 5, 0, {}, {}, 4, " ", 1},
        {"oid", 6, 3, {}, {1, 3, 6}, 4, "1.3.6", 1},
        {"null oid", 6, 2, {}, {0, 0}, 4, "(null-oid) 0.0", 1},
        {"ipaddr", 64, 4, {192, 168, 4, 7}, {}, 4, "192.168.4.7", 1},
        {"counter32", 65, 0xFFFFFFFF, {}, {}, 4, "4294967295", 1},
        {"gauge32", 66, 7, {}, {}, 4, "7", 1},
        {"timeticks 0", 67, 0, {}, {}, 4, "0 days 00h:00m:00s.00th", 1},
        {"timeticks one day", 67, 8640000, {}, {}, 4, "1 day 00h:00m:00s.00th", 1},
        {"timeticks", 67, 12345678, {}, {}, 4, "1 day 10h:17m:36s.78th", 1},
        {"timeticks, two days", 67, 17280001, {}, {}, 4, "2 days 00h:00m:00s.01th", 1},
        {"timeticks, top bit", 67, 0xFFFFFFFF, {}, {}, 4, "497 days 02h:27m:52s.95th", 1},
        {"opaque", 68, 2, {0xde, 0xad}, {}, 4, "de.ad (hex)", 1},
        {"nsapaddr", 69, 1, {0x0a}, {}, 4, "0a (hex)", 1},
        {"uint32", 71, 3000000000u, {}, {}, 4, "3000000000", 1},
        {"nosuchobject", 128, 0, {}, {}, 4, "NOSUCHOBJECT", 1},
        {"nosuchinstance", 129, 0, {}, {}, 4, "NOSUCHINSTANCE", 1},
        {"endofmibview", 130, 0, {}, {}, 4, "ENDOFMIBVIEW", 1},
        {"unknown syntax", 99, 0, {}, {}, 4, "", 0},
        {"unknown syntax, no value asked", 99, 0, {}, {}, 0x10, " ", 1},
        {"tag int", 2, 5, {}, {}, 0x14, "(int,int32) 5", 1},
        {"tag octets", 4, 1, {'x'}, {}, 0x14, "(octets) x", 1},
        {"tag timeticks", 67, 0, {}, {}, 0x10, "(timeticks) ", 1},
        {"tag endofmibview", 130, 0, {}, {}, 0x10, "(endofmibview) ", 1},
        {"name", 2, 1, {}, {}, 0x2, "1.3.6.1.2.1.1.5.0", 1},
        {"all", 2, 1, {}, {}, 0x3F, ".1.3.6.1.2.1.1.5.0 **** (int,int32) 1", 1},
        {"flag 1 adds nothing", 2, 1, {}, {}, 0x1, "", 1},
        {"stars", 2, 1, {}, {}, 0x8, " **** ", 1},
    };
    for (const Case& c : cases) {
        int result = -1;
        EXPECT_EQ(Format(c, 256, &result), c.expect) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
    // The Counter64 low half comes through the data.
    char text[64];
    EXPECT_EQ(FormatValue(text, sizeof text, 0, nullptr, 70, 1, &low, 4), 1);
    EXPECT_STREQ(text, "1.10 (hex)");
    EXPECT_EQ(FormatValue(text, sizeof text, 0, nullptr, 70, 1, &low, 0x10), 1);
    EXPECT_STREQ(text, "(cntr64) ");
}

TEST(Formatter, CutsToTheBufferAndKeepsUtf8Whole) {
    const Case c{"", 4, 5, {'a', 'b', 'c', 'd', 'e'}, {}, 4, "", 1};
    EXPECT_EQ(Format(c, 4), "abc");
    EXPECT_EQ(Format(c, 1), "");
    const Case accented{"", 4, 3, {'a', 0xc3, 0xa9}, {}, 4, "", 1};
    EXPECT_EQ(Format(accented, 3), "a"); // the two-byte character does not fit
    char one[1] = {'x'};
    EXPECT_EQ(FormatValue(one, 1, 0, nullptr, 2, 7, nullptr, 4), 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(FormatValue(nullptr, 0, 0, nullptr, 2, 7, nullptr, 4), 0);
}

TEST(Formatter, SmiValues) {
    char text[64];
    smiVALUE v{};
    uint8_t bytes[] = {'h', 'i'};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string = {2, bytes};
    EXPECT_EQ(FormatSmiValue(text, sizeof text, nullptr, v, 4), 1);
    EXPECT_STREQ(text, "hi");
    v = {};
    v.syntax = SNMP_SYNTAX_CNTR64;
    v.value.hNumber = {1, 0x10};
    EXPECT_EQ(FormatSmiValue(text, sizeof text, nullptr, v, 4), 1);
    EXPECT_STREQ(text, "1.10 (hex)");
    uint32_t ids[] = {1, 3, 6, 1, 4, 1, 8072};
    v = {};
    v.syntax = SNMP_SYNTAX_OID;
    v.value.oid = {7, ids};
    smiOID name{2, ids};
    EXPECT_EQ(FormatSmiValue(text, sizeof text, &name, v, 0x6), 1);
    EXPECT_STREQ(text, "1.31.3.6.1.4.1.8072");
    v = {};
    v.syntax = SNMP_SYNTAX_TIMETICKS;
    v.value.uNumber = 12345678;
    EXPECT_EQ(FormatSmiValue(text, sizeof text, nullptr, v, 4), 1);
    EXPECT_STREQ(text, "1 day 10h:17m:36s.78th");
}

TEST(Formatter, ServicesNames) {
    EXPECT_EQ(ServicesText(72), "72 [Transport(4), Application(7)]");
    EXPECT_EQ(ServicesText(0), "0");
    EXPECT_EQ(ServicesText(128), "128"); // bit 7 has no name
    EXPECT_EQ(ServicesText(127), "127 [Physical(1), Data link(2), Network(3), Transport(4), "
                                 "Session(5), Presentation(6), Application(7)]");
    EXPECT_EQ(ServicesText(-1), "-1 [Physical(1), Data link(2), Network(3), Transport(4), "
                                "Session(5), Presentation(6), Application(7)]");
}

TEST(Formatter, SystemResultIndex) {
    const std::vector<std::pair<std::vector<uint32_t>, int>> cases = {
        {{1, 3, 6, 1, 2, 1, 1, 5, 0}, 0},
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, 1},
        {{1, 3, 6, 1, 2, 1, 1, 6, 0}, 2},
        {{1, 3, 6, 1, 2, 1, 1, 4, 0}, 3},
        {{1, 3, 6, 1, 2, 1, 1, 3, 0}, 4},
        {{1, 3, 6, 1, 2, 1, 1, 7, 0}, 5},
        {{1, 3, 6, 1, 2, 1, 1, 5, 7, 1}, 0},
        {{1, 3, 6, 1, 2, 1, 1, 2, 0}, -1},
        {{1, 3, 6, 1, 2, 1, 1, 8, 0}, -1},
        {{1, 3, 6, 1, 2, 1, 1, 5}, -1},
        // ifNumber.0, where an agent without sysServices goes on: not ours.
        {{1, 3, 6, 1, 2, 1, 2, 1, 0}, -1},
        {{1, 3, 6, 1, 4, 1, 1, 1, 0}, -1},
    };
    for (const auto& [ids, expect] : cases) {
        std::vector<uint32_t> copy = ids;
        const smiOID name{static_cast<smiUINT32>(copy.size()), copy.data()};
        EXPECT_EQ(SystemResultIndex(name), expect) << ids.size() << " " << ids[7];
    }
    const smiOID none{9, nullptr};
    EXPECT_EQ(SystemResultIndex(none), -1);
}

TEST(Formatter, Utf8Check) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
        {"\xfe", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(IsUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()), ok) << text;
}

} // namespace
