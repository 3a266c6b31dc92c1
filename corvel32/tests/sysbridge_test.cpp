// The RFC 1157 conversions and the management library's trap form, run on an
// in-process stand-in for the system SNMP library (malloc with a count of
// live blocks and a way to make the n-th allocation fail).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "sysbridge.h"
#include "value_text.h"

using namespace corvel32;

namespace {

// Blocks handed out by DoubleAlloc and not yet given back through DoubleFree. The fixture zeroes
// it in SetUp and compares it with zero in TearDown, so a test that drops a converted list fails
// there even when its own checks pass.
int g_live = 0;
int g_failAt = 0; // the n-th allocation from now fails; 0: none

void* DoubleAlloc(uint32_t n) {
    // The countdown runs only while it is nonzero, which makes the failure a single one: with 3,
    // two calls succeed, the third takes it to 0 and returns null, and later calls succeed again.
    if (g_failAt && --g_failAt == 0)
        return nullptr;
    // A request for 0 bytes still takes one byte, since calloc may return null for size 0 and null
    // has to mean failure here.
    void* p = std::calloc(1, n ? n : 1);
    if (p)
        ++g_live;
    return p;
}
void DoubleFree(void* p) {
    // Null is accepted without counting, so releasing a list that never got its array does not
    // push g_live below zero.
    if (p) {
        --g_live;
        std::free(p);
    }
}
const SysSnmpApi kDouble{DoubleAlloc, DoubleFree};

// Frees the contents of the first len entries, then the array. A block in an entry that len does
// not cover stays counted in g_live, which is how a wrong count shows up. Clearing the list
// afterwards lets the same variable go into the next conversion and makes a second call harmless.
void FreeList(HvRfc1157VarBindList& l) {
    for (uint32_t i = 0; i < l.len; ++i)
        FreeRfc1157Vb(kDouble, l.list[i]);
    DoubleFree(l.list);
    l = {};
}

const std::vector<uint32_t> kName1{1, 3, 6, 1, 2, 1, 1, 5, 0};
const std::vector<uint32_t> kName2{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1};
const std::vector<uint32_t> kName3{1, 3, 6, 1, 2, 1, 1, 3, 0};

smiVALUE Num(uint32_t syntax, uint32_t v) {
    smiVALUE value{};
    value.syntax = syntax;
    value.value.uNumber = v;
    return value;
}
// The value points into s and copies nothing, so s must outlive it; the tests pass literals. The
// length comes from strlen, so the bytes cannot include a zero: "\x0a\x01\x02\x03" gives 4.
smiVALUE Bytes(uint32_t syntax, const char* s) {
    smiVALUE value{};
    value.syntax = syntax;
    value.value.string = {static_cast<uint32_t>(std::strlen(s)),
                          reinterpret_cast<smiLPBYTE>(const_cast<char*>(s))};
    return value;
}

class SysBridge : public ::testing::Test {
protected:
    void SetUp() override {
        g_live = 0;
        g_failAt = 0;
        // The double has to be installed before the session is opened: without a system library
        // SnmpOpenEx refuses this kind of session with 1022, as ExportChecksInOrder shows.
        SetSysSnmpApi(&kDouble);
        ASSERT_TRUE(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr));
        session = SnmpOpenEx(HV_SNMP_NOTIFY_NONE, 0, 0);
        ASSERT_NE(0u, session) << SnmpGetLastError(0);
    }
    // The count is read last, after the session is closed and the library cleaned up, so blocks
    // released by those steps are not taken for leaks.
    void TearDown() override {
        SnmpClose(session);
        SnmpCleanup();
        SetSysSnmpApi(nullptr);
        EXPECT_EQ(0, g_live) << "blocks of the system library left";
    }
    // A list of this session from (name, value) pairs.
    HSNMP_VBL MakeVbl(const std::vector<std::pair<std::vector<uint32_t>, smiVALUE>>& vbs) {
        // The list starts empty, and index 0 in SnmpSetVb appends, so the first pair ends up at
        // index 1, the second at 2.
        HSNMP_VBL h = SnmpCreateVbl(session, nullptr, nullptr);
        for (auto& [name, value] : vbs) {
            smiOID oid{static_cast<uint32_t>(name.size()), const_cast<uint32_t*>(name.data())};
            // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
            // function returns a handle.
            EXPECT_TRUE(SnmpSetVb(h, 0, &oid, &value));
        }
        return h;
    }
    // The reference returned lives to the end of the calling expression, so *Vbl(h) stays valid
    // for the whole call it is passed to.
    CRef<CSnmpVbl> Vbl(HSNMP_VBL h) { return LookupHandle<CSnmpVbl>(h); }

    HSNMP_SESSION session = 0;
};

std::vector<uint32_t> Ids(const Rfc1157Oid& o) {
    return {o.ids, o.ids + o.idLength};
}

TEST_F(SysBridge, ExportChecksInOrder) {
    smiUINT32 status = 0, index = 0;
    HvRfc1157VarBindList list{};
    HSNMP_VBL vbl = MakeVbl({{kName1, Num(SNMP_SYNTAX_INT, 1)}});
    HSNMP_SESSION plain = SnmpOpenEx(HV_SNMP_NOTIFY_CALLBACK, 1, 0);
    ASSERT_NE(0u, plain);
    HSNMP_VBL plainVbl = SnmpCreateVbl(plain, nullptr, nullptr);
    // A row spoils one thing and keeps the rest usable, so the code names the check that failed.
    // The last row pairs the session of kind 4 with its own list; with vbl it could be refused
    // with 15 for the foreign list instead.
    struct Case {
        const char* what;
        HSNMP_SESSION s;
        HSNMP_VBL v;
        HvRfc1157VarBindList* l;
        uint32_t want;
    } cases[] = {
        {"no session", 4242, vbl, &list, 13},
        {"another session's list", session, plainVbl, &list, 15},
        {"no RFC 1157 list", session, vbl, nullptr, 1020},
        {"session of kind 4", plain, plainVbl, &list, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(c.s, c.v, c.l, &status, &index));
        EXPECT_EQ(c.want, SnmpGetLastError(0));
        // The target list has no entries, which by itself would give 1024 against vbl or 2 for the
        // empty plainVbl. Getting the wanted code instead shows that the arguments are checked
        // before the counts.
        EXPECT_EQ(0u, HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(c.s, c.v, c.l, &status, &index));
        EXPECT_EQ(c.want, SnmpGetLastError(0));
        // The reverse conversion takes no varbind list handle, so the row about another session's
        // list has nothing to test there.
        if (c.want != 15) {
            EXPECT_EQ(0u, HvSnmpConvertMsRfc1157VblToWinSnmpVbl(c.s, c.l));
            EXPECT_EQ(c.want, SnmpGetLastError(0));
        }
    }
    SnmpClose(plain);
    // Without the system library: 1022 before the session is looked at, and
    // no session of kind 8.
    SetSysSnmpApi(nullptr);
    EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(4242, 1, nullptr, &status, &index));
    EXPECT_EQ(1022u, SnmpGetLastError(0));
    EXPECT_EQ(0u, SnmpOpenEx(HV_SNMP_NOTIFY_NONE, 0, 0));
    EXPECT_EQ(1022u, SnmpGetLastError(0));
}

// Converts a varbind to the system form, checks it, converts it back into a fresh list and
// compares both lists as SnmpGetVb reads them. The wanted code also picks the path: 0 goes the
// whole way round, 14 must be refused without leaving a block.
TEST_F(SysBridge, EverySyntaxRoundTripsOrIsRefused) {
    uint32_t oidv[] = {1, 3, 6, 1, 4, 1, 99999};
    smiVALUE oid{};
    oid.syntax = SNMP_SYNTAX_OID;
    oid.value.oid = {7, oidv};
    smiVALUE null{};
    null.syntax = SNMP_SYNTAX_NULL;
    smiVALUE c64{};
    c64.syntax = SNMP_SYNTAX_CNTR64;
    c64.value.hNumber = {1, 2};
    smiVALUE empty = Bytes(SNMP_SYNTAX_OCTETS, "");
    struct Case {
        smiVALUE value;
        uint32_t want;
    } cases[] = {
        {Num(SNMP_SYNTAX_INT, static_cast<uint32_t>(-5)), 0},
        {Num(SNMP_SYNTAX_CNTR32, 0xFFFFFFFF), 0},
        {Num(SNMP_SYNTAX_GAUGE32, 7), 0},
        {Num(SNMP_SYNTAX_TIMETICKS, 12345), 0},
        {Bytes(SNMP_SYNTAX_OCTETS, "eth0"), 0},
        {Bytes(SNMP_SYNTAX_IPADDR, "\x0a\x01\x02\x03"), 0},
        {Bytes(SNMP_SYNTAX_OPAQUE, "xyz"), 0},
        {empty, 0},
        {null, 0},
        {oid, 0},
        {c64, 14},
        {Bytes(SNMP_SYNTAX_NSAPADDR, "ab"), 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.syntax);
        HSNMP_VBL h = MakeVbl({{kName2, c.value}});
        Rfc1157VarBind rvb;
        ASSERT_EQ(c.want, VblToNewRfc1157Vb(kDouble, *Vbl(h), 1, rvb));
        if (c.want) {
            // Earlier rows have released their blocks, so zero is the right figure: a refusal that
            // had already copied the name and kept it would show as 1.
            EXPECT_EQ(0, g_live);
            SnmpFreeVbl(h);
            continue;
        }
        EXPECT_EQ(kName2, Ids(rvb.name));
        EXPECT_EQ(c.value.syntax, rvb.value.asnType);
        // Back again: the same varbind.
        HSNMP_VBL back = SnmpCreateVbl(session, nullptr, nullptr);
        // Index 0 appends to the empty list, so the varbind is read back at index 1 below.
        ASSERT_EQ(0u, Rfc1157VbToVbl(kDouble, rvb, *Vbl(back), 0));
        smiOID n1{}, n2{};
        smiVALUE v1{}, v2{};
        ASSERT_TRUE(SnmpGetVb(h, 1, &n1, &v1));
        ASSERT_TRUE(SnmpGetVb(back, 1, &n2, &v2));
        EXPECT_EQ(0, std::memcmp(n1.ptr, n2.ptr, n1.len * 4));
        EXPECT_EQ(v1.syntax, v2.syntax);
        // The syntax decides which member of the value union is in use, so the comparison has to
        // branch on it. Strings are built with their length, which keeps bytes after a zero in the
        // comparison.
        if (IsByteSyntax(v1.syntax)) {
            EXPECT_EQ(
                std::string(reinterpret_cast<char*>(v1.value.string.ptr), v1.value.string.len),
                std::string(reinterpret_cast<char*>(v2.value.string.ptr), v2.value.string.len));
        } else if (v1.syntax == SNMP_SYNTAX_OID) {
            ASSERT_EQ(v1.value.oid.len, v2.value.oid.len);
            EXPECT_EQ(0, std::memcmp(v1.value.oid.ptr, v2.value.oid.ptr, v1.value.oid.len * 4));
        } else {
            EXPECT_EQ(v1.value.uNumber, v2.value.uNumber);
        }
        // SnmpGetVb hands out names and values that the caller must release. They belong to this
        // library and go back through its own calls, while rvb holds blocks of the double and goes
        // through FreeRfc1157Vb.
        for (smiOID* o : {&n1, &n2})
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, o);
        c32tests::FreeValue(v1);
        c32tests::FreeValue(v2);
        FreeRfc1157Vb(kDouble, rvb);
        SnmpFreeVbl(h);
        SnmpFreeVbl(back);
    }
}

TEST_F(SysBridge, EmptyOctetStringHasNoBlock) {
    HSNMP_VBL h = MakeVbl({{kName1, Bytes(SNMP_SYNTAX_OCTETS, "")}});
    Rfc1157VarBind rvb;
    ASSERT_EQ(0u, VblToNewRfc1157Vb(kDouble, *Vbl(h), 1, rvb));
    EXPECT_EQ(nullptr, rvb.value.asnValue.string.stream);
    EXPECT_EQ(0u, rvb.value.asnValue.string.length);
    EXPECT_EQ(0, rvb.value.asnValue.string.dynamic);
    // rvb is used again for the next conversion, so its name block must go back first; overwriting
    // the pointer would lose it.
    FreeRfc1157Vb(kDouble, rvb);
    HSNMP_VBL full = MakeVbl({{kName1, Bytes(SNMP_SYNTAX_OCTETS, "ab")}});
    ASSERT_EQ(0u, VblToNewRfc1157Vb(kDouble, *Vbl(full), 1, rvb));
    EXPECT_EQ(1, rvb.value.asnValue.string.dynamic);
    FreeRfc1157Vb(kDouble, rvb);
}

TEST_F(SysBridge, UnconvertibleVarbindIsReportedAndTheListStaysCompact) {
    smiVALUE c64{};
    c64.syntax = SNMP_SYNTAX_CNTR64;
    // The varbind that cannot be converted sits in the middle on purpose: kName3 is third in the
    // source and must move up to list[1]. The reported index is the place in the source counted
    // from 1, hence 2.
    HSNMP_VBL h = MakeVbl({{kName1, Num(SNMP_SYNTAX_INT, 1)},
                           {kName2, c64},
                           {kName3, Num(SNMP_SYNTAX_TIMETICKS, 3)}});
    HvRfc1157VarBindList list{};
    smiUINT32 status = 0, index = 0;
    EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(session, h, &list, &status, &index));
    EXPECT_EQ(14u, SnmpGetLastError(0));
    EXPECT_EQ(3u, status);
    EXPECT_EQ(2u, index);
    // Two written, one after the other: the count describes them all, so the
    // system's release frees every block.
    ASSERT_EQ(2u, list.len);
    EXPECT_EQ(kName1, Ids(list.list[0].name));
    EXPECT_EQ(kName3, Ids(list.list[1].name));
    EXPECT_EQ(3u, list.list[1].value.asnValue.unsigned32);
    // The call returned 0 and still filled two entries, so the caller has to release the list
    // after a failure too.
    FreeList(list);

    // An index already past it is left alone, and so is the status.
    status = 0;
    // 5 lies past the bad varbind at 2. The index is read as well as written, so a caller that
    // reuses the variable must set it back to 0 to have the next bad varbind reported.
    index = 5;
    EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(session, h, &list, &status, &index));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(5u, index);
    FreeList(list);

    HSNMP_VBL empty = SnmpCreateVbl(session, nullptr, nullptr);
    EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(session, empty, &list, &status, &index));
    EXPECT_EQ(2u, SnmpGetLastError(0));
    EXPECT_EQ(0u, list.len);
}

TEST_F(SysBridge, ConversionIntoANewListWhenMemoryRunsOut) {
    HSNMP_VBL h = MakeVbl(
        {{kName1, Bytes(SNMP_SYNTAX_OCTETS, "x")}, {kName2, Bytes(SNMP_SYNTAX_OCTETS, "y")}});
    // Allocations: array, then per varbind value and name.
    struct Case {
        int failAt;
        uint32_t want;
        uint32_t count;
    } cases[] = {{1, 2, 0}, {2, 2, 0}, {3, 1021, 0}, {4, 2, 1}, {5, 1021, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        HvRfc1157VarBindList list{};
        smiUINT32 status = 0, index = 0;
        g_failAt = c.failAt;
        EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(session, h, &list, &status, &index));
        EXPECT_EQ(c.want, SnmpGetLastError(0));
        EXPECT_EQ(c.count, list.len);
        // Running out of memory is not tied to a place in the list, so the index stays 0, unlike
        // the case of a type that cannot be converted.
        EXPECT_EQ(0u, index);
        // Switches the countdown off in case the conversion made fewer allocations than failAt;
        // otherwise it would hit a later call.
        g_failAt = 0;
        FreeList(list);
        EXPECT_EQ(0, g_live);
    }
}

TEST_F(SysBridge, Rfc1157ListIntoANewList) {
    uint32_t n1[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    uint8_t text[] = {'r', 't', '1'};
    Rfc1157VarBind vbs[2]{};
    // These varbinds point at arrays on the stack, so they must not go to FreeRfc1157Vb, which
    // would hand stack memory to free.
    vbs[0].name = {9, n1};
    vbs[0].value.asnType = SNMP_SYNTAX_OCTETS;
    vbs[0].value.asnValue.string = {text, 3, 0};
    vbs[1].name = {9, n1};
    vbs[1].value.asnType = SNMP_SYNTAX_GAUGE32;
    vbs[1].value.asnValue.unsigned32 = 42;
    HvRfc1157VarBindList list{vbs, 2};
    HSNMP_VBL h = HvSnmpConvertMsRfc1157VblToWinSnmpVbl(session, &list);
    ASSERT_NE(0u, h) << SnmpGetLastError(0);
    // Both varbinds carry the same name and still count as 2: the conversion keeps duplicates and
    // does not merge them.
    EXPECT_EQ(2, SnmpCountVbl(h));
    smiOID name{};
    smiVALUE value{};
    ASSERT_TRUE(SnmpGetVb(h, 2, &name, &value));
    EXPECT_EQ(SNMP_SYNTAX_GAUGE32, value.syntax);
    EXPECT_EQ(42u, value.value.uNumber);
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);

    // A type without a counterpart, or a name without its array: 1021, and
    // no list is left behind.
    struct Bad {
        const char* what;
        Rfc1157VarBind vb;
    } bad[] = {{"Counter64", vbs[1]}, {"no name array", vbs[1]}, {"bytes without array", vbs[0]}};
    bad[0].vb.value.asnType = SNMP_SYNTAX_CNTR64;
    bad[1].vb.name.ids = nullptr;
    // The length stays 3, which is what makes this one bad: a null stream with length 0 is how an
    // empty string is written.
    bad[2].vb.value.asnValue.string.stream = nullptr;
    // Counts the varbind lists the session owns, walking its objects under the session's lock
    // while the reference keeps the session alive.
    auto lists = [&] {
        int n = 0;
        CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(session);
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        s->ForEach(TAG_VBL, [&](CSnmpObject*) { ++n; });
        return n;
    };
    // The list h from above is still open, so the later counts are compared with this figure and
    // not with zero.
    const int before = lists();
    for (Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // The good varbind comes first, so the call has already begun its work when it meets the
        // bad one and must drop the new list again.
        Rfc1157VarBind two[2] = {vbs[0], b.vb};
        HvRfc1157VarBindList l{two, 2};
        EXPECT_EQ(0u, HvSnmpConvertMsRfc1157VblToWinSnmpVbl(session, &l));
        EXPECT_EQ(1021u, SnmpGetLastError(0));
        EXPECT_EQ(before, lists());
    }
}

TEST_F(SysBridge, SynchroniseKeepsTheCountAndReplacesWhatDiffers) {
    HSNMP_VBL three = MakeVbl({{kName1, Bytes(SNMP_SYNTAX_OCTETS, "new")},
                               {kName2, Num(SNMP_SYNTAX_INT, 2)},
                               {kName3, Num(SNMP_SYNTAX_TIMETICKS, 3)}});
    // The places differ from the new list in different ways: the first in its value alone (9 bytes
    // against 3), the second in name and type, the third in type and number under the same name.
    HSNMP_VBL old = MakeVbl({{kName1, Bytes(SNMP_SYNTAX_OCTETS, "old value")},
                             {kName3, Bytes(SNMP_SYNTAX_OCTETS, "gone")},
                             {kName3, Num(SNMP_SYNTAX_INT, 0)}});
    HvRfc1157VarBindList list{};
    smiUINT32 status = 0, index = 0;
    ASSERT_TRUE(HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(session, old, &list, &status, &index));
    ASSERT_TRUE(HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(session, three, &list, &status, &index));
    ASSERT_EQ(3u, list.len);
    EXPECT_EQ(kName1, Ids(list.list[0].name));
    EXPECT_EQ(kName2, Ids(list.list[1].name)); // replaced
    EXPECT_EQ(SNMP_SYNTAX_INT, list.list[1].value.asnType);
    EXPECT_EQ(2u, list.list[1].value.asnValue.unsigned32);
    EXPECT_EQ(3u, list.list[0].value.asnValue.string.length);
    EXPECT_EQ(0, std::memcmp(list.list[0].value.asnValue.string.stream, "new", 3));
    // Old names and values went back to the system library: TearDown's count.

    // A Counter64 in place 2: 14 with status 3 and index 2; the rest done.
    smiVALUE c64{};
    c64.syntax = SNMP_SYNTAX_CNTR64;
    HSNMP_VBL withC64 = MakeVbl({{kName1, Num(SNMP_SYNTAX_INT, 9)},
                                 {kName2, c64},
                                 {kName3, Num(SNMP_SYNTAX_TIMETICKS, 9)}});
    EXPECT_FALSE(
        HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(session, withC64, &list, &status, &index));
    EXPECT_EQ(14u, SnmpGetLastError(0));
    EXPECT_EQ(3u, status);
    EXPECT_EQ(2u, index);
    // Entries are rewritten in place, so the count stays 3 although place 2 failed. A conversion
    // into a new list would close the gap and report 2.
    EXPECT_EQ(3u, list.len);
    EXPECT_EQ(9u, list.list[2].value.asnValue.unsigned32);

    // Different counts: 1024, nothing touched; an empty list: 2.
    HSNMP_VBL two = MakeVbl({{kName1, Num(SNMP_SYNTAX_INT, 1)}, {kName2, Num(SNMP_SYNTAX_INT, 1)}});
    EXPECT_FALSE(HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(session, two, &list, &status, &index));
    EXPECT_EQ(1024u, SnmpGetLastError(0));
    HSNMP_VBL none = SnmpCreateVbl(session, nullptr, nullptr);
    // The counts differ here as well, 0 against 3, so getting 2 and not 1024 shows that emptiness
    // is checked first.
    EXPECT_FALSE(HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(session, none, &list, &status, &index));
    EXPECT_EQ(2u, SnmpGetLastError(0));
    // A name that cannot be compared: 1024.
    uint32_t* saved = list.list[0].name.ids;
    list.list[0].name.ids = nullptr;
    EXPECT_FALSE(HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(session, three, &list, &status, &index));
    EXPECT_EQ(1024u, SnmpGetLastError(0));
    list.list[0].name.ids = saved;
    FreeList(list);
}

TEST_F(SysBridge, ManagementTrapTakesTheSnmpV2Form) {
    uint32_t ent[] = {1, 3, 6, 1, 4, 1, 99999};
    uint32_t n1[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 3};
    Rfc1157VarBind vb{};
    vb.name = {11, n1};
    vb.value.asnType = SNMP_SYNTAX_INT;
    vb.value.asnValue.number = 3;
    MgmtTrap trap{};
    trap.enterprise = {7, ent};
    trap.timeStamp = 777;
    trap.varbinds = {&vb, 1};
    // Generic values 0 to 5 map to the last id generic + 1, so 2 ends in 3, and 5 ends in 6 with
    // its specific 9 ignored. With 6 the name is built from the enterprise, two zeros and the
    // specific value: 99999.0.0.7. Values outside 0 to 6 give 2055.
    struct Case {
        int32_t generic, specific;
        uint32_t want;
        std::vector<uint32_t> trapOid;
    } cases[] = {
        {0, 0, 0, {1, 3, 6, 1, 6, 3, 1, 1, 5, 1}},
        {2, 0, 0, {1, 3, 6, 1, 6, 3, 1, 1, 5, 3}},
        {5, 9, 0, {1, 3, 6, 1, 6, 3, 1, 1, 5, 6}},
        {6, 7, 0, {1, 3, 6, 1, 4, 1, 99999, 0, 0, 7}},
        {7, 0, 2055, {}},
        {-1, 0, 2055, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.generic);
        trap.generic = c.generic;
        trap.specific = c.specific;
        HSNMP_VBL h = SnmpCreateVbl(session, nullptr, nullptr);
        CRef<CSnmpVbl> l = Vbl(h);
        ASSERT_EQ(c.want, MgmtTrapToVbl(kDouble, trap, *l));
        if (c.want) {
            SnmpFreeVbl(h);
            continue;
        }
        // Uptime and trap name come first, then the trap's own varbinds, and the enterprise last:
        // 2 + 1 + 1 = 4.
        ASSERT_EQ(4u, l->Count());
        EXPECT_TRUE(l->At(1).NameEquals(kSysUpTime0));
        EXPECT_EQ(777u, l->At(1).Uint());
        EXPECT_TRUE(l->At(2).NameEquals(kSnmpTrapOid0));
        // For an object identifier DataLen counts ids and not bytes, so it can be added to the id
        // pointer as it is.
        EXPECT_EQ(c.trapOid,
                  std::vector<uint32_t>(l->At(2).Oid(), l->At(2).Oid() + l->At(2).DataLen()));
        EXPECT_TRUE(l->At(3).NameEquals(n1, 11));
        EXPECT_EQ(3u, l->At(3).Uint());
        EXPECT_TRUE(l->At(4).NameEquals(kSnmpTrapEnterprise0));
        EXPECT_EQ(std::vector<uint32_t>(ent, ent + 7),
                  std::vector<uint32_t>(l->At(4).Oid(), l->At(4).Oid() + l->At(4).DataLen()));
        SnmpFreeVbl(h);
    }

    // An enterprise too long for enterprise.0.0.specific within 128.
    std::vector<uint32_t> longEnt(126, 1);
    trap.enterprise = {126, longEnt.data()};
    trap.generic = 6;
    HSNMP_VBL h = SnmpCreateVbl(session, nullptr, nullptr);
    EXPECT_EQ(1021u, MgmtTrapToVbl(kDouble, trap, *Vbl(h)));
    SnmpFreeVbl(h);

    // Community: as reported, else the default.
    EXPECT_EQ("vorsta", MgmtTrapCommunity(trap));
    // The bytes have no closing zero, so the community must be read by its length. Until it is set
    // below, the zeroed trap has a null pointer and length 0, which selects the default.
    const uint8_t pub[] = {'p', 'u', 'b'};
    trap.community = pub;
    trap.communityLength = 3;
    EXPECT_EQ("pub", MgmtTrapCommunity(trap));

    const uint8_t ip[] = {10, 0, 0, 254};
    // The length picks the form: 4 bytes are written as dotted decimal; 10 bytes as hex, the first
    // four, a colon, then the other six. Other lengths such as 3 are refused and leave the text as
    // it was.
    const uint8_t ipx[] = {0, 0, 0, 0x2a, 0, 0xc0, 0xff, 0xee, 0x01, 0xab};
    std::string text = "unchanged";
    EXPECT_TRUE(MgmtAgentAddressText(ip, 4, text));
    EXPECT_EQ("10.0.0.254", text);
    EXPECT_TRUE(MgmtAgentAddressText(ipx, 10, text));
    EXPECT_EQ("0000002a:00c0ffee01ab", text);
    EXPECT_FALSE(MgmtAgentAddressText(ip, 3, text));
    EXPECT_EQ("0000002a:00c0ffee01ab", text);
}

} // namespace
