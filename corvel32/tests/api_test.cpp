// The exported API without a network: the entry layer, error texts, modes,
// per-thread error slots, and the codes of the session, entity, context,
// PDU, varbind list, OID and message functions.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "corvel32/winsnmp.h"
#include "platform/message.h"

namespace {

// Registers the window class on the first call and creates an unnamed, zero-sized window of it on
// each call. The class name given to CreateWindowEx must stay the one registered here. The caller
// destroys the window.
plat::HWND MakeWindow() {
    // The static initialiser runs once per process, so a second call reuses the class. Registering
    // the same name again would fail and trip the check below.
    static bool registered = [] {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = plat::DefWindowProc;
        wc.lpszClassName = "corvel32 api test";
        return plat::RegisterClass(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    return plat::CreateWindowEx(0, "corvel32 api test", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
}

// A callback that takes the notification and drops it. It lets a test open a session without a
// window or a message loop; the tests look at return values and error codes instead.
SNMPAPI_STATUS Ignore(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM, void*) {
    return SNMPAPI_SUCCESS;
}

// Wraps the vector's storage without copying it, so the vector must outlive the smiOID and must
// not be resized while it is in use. The non-const reference keeps a temporary from being passed.
smiOID Oid(std::vector<uint32_t>& ids) {
    return smiOID{static_cast<smiUINT32>(ids.size()), ids.data()};
}

// Session 0 selects the calling thread's own error slot. Reading leaves the code in place, but the
// next API call on the thread may replace it, so it has to be read straight after the call under
// test.
uint32_t Err() {
    return SnmpGetLastError(0);
}

} // namespace

// Goes through the entry points while the library is stopped. Each row returns true when its call
// gave the failure value, which is 0 for statuses and handles and null for the memory function;
// the loop then checks that the reason was 18.
TEST(ApiLibrary, EveryCallBeforeStartupFailsWith18) {
    // With the library already running, the rows below would test something else, so a success
    // here ends the test at once.
    ASSERT_EQ(SnmpCleanup(), SNMPAPI_FAILURE); // not started in this process yet
    EXPECT_EQ(Err(), 18u);
    smiUINT32 u = 0;
    smiINT i = 0;
    smiOID oid{};
    smiOCTETS oct{};
    smiVALUE val{};
    uint16_t t = 0;
    // The handles and descriptors are deliberately meaningless: the started check has to come
    // before the argument checks. SnmpFreeEntity(1) on a running library would report 5 for an
    // unknown entity; here it must report 18. A new export that needs start-up belongs in this
    // table.
    std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"SnmpCleanup", [] { return SnmpCleanup() == 0; }},
        {"SnmpGetTranslateMode", [&] { return SnmpGetTranslateMode(&u) == 0; }},
        {"SnmpSetTranslateMode", [] { return SnmpSetTranslateMode(1) == 0; }},
        {"SnmpGetRetransmitMode", [&] { return SnmpGetRetransmitMode(&u) == 0; }},
        {"SnmpSetRetransmitMode", [] { return SnmpSetRetransmitMode(1) == 0; }},
        {"HvSnmpDebugOutputHandles", [] { return HvSnmpDebugOutputHandles() == 0; }},
        {"SnmpOpen", [] { return SnmpOpen(nullptr, 0) == 0; }},
        {"SnmpCreateSession", [] { return SnmpCreateSession(nullptr, 0, Ignore, nullptr) == 0; }},
        {"SnmpOpenEx", [] { return SnmpOpenEx(4, reinterpret_cast<uintptr_t>(&Ignore), 0) == 0; }},
        {"SnmpClose", [] { return SnmpClose(1) == 0; }},
        {"SnmpStrToEntity", [] { return SnmpStrToEntity(1, "127.0.0.1") == 0; }},
        {"SnmpEntityToStr",
         [] {
             char b[8];
             return SnmpEntityToStr(1, 8, b) == 0;
         }},
        {"SnmpFreeEntity", [] { return SnmpFreeEntity(1) == 0; }},
        {"SnmpSetPort", [] { return SnmpSetPort(1, 1) == 0; }},
        {"SnmpGetPort", [&] { return SnmpGetPort(1, &u) == 0; }},
        {"SnmpGetTransport", [&] { return SnmpGetTransport(1, &t) == 0; }},
        {"HvSnmpGetProtocolVersion", [&] { return HvSnmpGetProtocolVersion(1, &u) == 0; }},
        {"SnmpGetTimeout", [&] { return SnmpGetTimeout(1, &u, &u) == 0; }},
        {"SnmpSetTimeout", [] { return SnmpSetTimeout(1, 1) == 0; }},
        {"SnmpGetRetry", [&] { return SnmpGetRetry(1, &u, &u) == 0; }},
        {"SnmpSetRetry", [] { return SnmpSetRetry(1, 1) == 0; }},
        {"SnmpListen", [] { return SnmpListen(1, 1) == 0; }},
        {"SnmpStrToContext", [&] { return SnmpStrToContext(1, &oct) == 0; }},
        {"SnmpContextToStr", [&] { return SnmpContextToStr(1, &oct) == 0; }},
        {"SnmpFreeContext", [] { return SnmpFreeContext(1) == 0; }},
        {"HvSnmpSetSockOpt", [] { return HvSnmpSetSockOpt(1, 1, 1, 1, nullptr, 0) == 0; }},
        {"HvSnmpGetSockOpt", [] { return HvSnmpGetSockOpt(1, 1, 1, 1, nullptr, nullptr) == 0; }},
        {"SnmpCreatePdu", [] { return SnmpCreatePdu(1, 160, 0, 0, 0, 1) == 0; }},
        {"SnmpGetPduData", [&] { return SnmpGetPduData(1, &i, &i, &i, &i, &u) == 0; }},
        {"SnmpSetPduData",
         [] { return SnmpSetPduData(1, nullptr, nullptr, nullptr, nullptr, nullptr) == 0; }},
        {"SnmpDuplicatePdu", [] { return SnmpDuplicatePdu(1, 1) == 0; }},
        {"SnmpFreePdu", [] { return SnmpFreePdu(1) == 0; }},
        {"SnmpSetV1TrapPduData",
         [&] { return SnmpSetV1TrapPduData(1, nullptr, nullptr, &i, &i, &u) == 0; }},
        {"SnmpCreateVbl", [] { return SnmpCreateVbl(1, nullptr, nullptr) == 0; }},
        {"SnmpDuplicateVbl", [] { return SnmpDuplicateVbl(1, 1) == 0; }},
        {"SnmpFreeVbl", [] { return SnmpFreeVbl(1) == 0; }},
        {"SnmpCountVbl", [] { return SnmpCountVbl(1) == 0; }},
        {"SnmpGetVb", [&] { return SnmpGetVb(1, 1, &oid, &val) == 0; }},
        {"SnmpSetVb", [&] { return SnmpSetVb(1, 0, &oid, &val) == 0; }},
        {"SnmpDeleteVb", [] { return SnmpDeleteVb(1, 1) == 0; }},
        {"SnmpStrToOid", [&] { return SnmpStrToOid("1.3", &oid) == 0; }},
        {"SnmpOidToStr",
         [&] {
             char b[8];
             return SnmpOidToStr(&oid, 8, b) == 0;
         }},
        {"SnmpOidCopy", [&] { return SnmpOidCopy(&oid, &oid) == 0; }},
        {"SnmpOidCompare", [&] { return SnmpOidCompare(&oid, &oid, 0, &i) == 0; }},
        {"SnmpFreeDescriptor", [&] { return SnmpFreeDescriptor(4, &oct) == 0; }},
        {"HvSnmpAllocateDescriptorMemory",
         [] { return HvSnmpAllocateDescriptorMemory(4) == nullptr; }},
        {"SnmpEncodeMsg", [&] { return SnmpEncodeMsg(1, 1, 1, 1, 1, &oct) == 0; }},
        {"SnmpDecodeMsg", [&] { return SnmpDecodeMsg(1, &u, &u, &u, &u, &oct) == 0; }},
        {"SnmpSendMsg", [] { return SnmpSendMsg(1, 0, 1, 1, 1) == 0; }},
        {"SnmpRecvMsg", [&] { return SnmpRecvMsg(1, &u, &u, &u, &u) == 0; }},
        {"SnmpCancelMsg", [] { return SnmpCancelMsg(1, 1) == 0; }},
        {"SnmpRegister", [] { return SnmpRegister(1, 0, 0, 0, nullptr, 1) == 0; }},
    };
    for (auto& [name, call] : calls) {
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(Err(), 18u) << name;
    }
    // These work without start-up.
    smiVENDORINFO v;
    EXPECT_EQ(SnmpGetVendorInfo(&v), 1u);
    EXPECT_STREQ(v.vendorVersionId, "2.2  Build 409 ");
    EXPECT_EQ(std::strlen(v.vendorVersionDate), 11u);
    // The slot works before start-up as well: the null argument is reported as 1099, not as 18.
    EXPECT_EQ(SnmpGetVendorInfo(nullptr), 0u);
    EXPECT_EQ(Err(), 1099u);
    EXPECT_EQ(HvSnmpDebugSetLevel(7), 1u);
    char text[64];
    EXPECT_NE(HvSnmpGetErrorDescription(13, text, sizeof text), nullptr);
    // The first field gives the structure's size, and the nines mark fields not yet written. With
    // size 20 the version fields are filled in; with size 0 below the call returns 1 and the major
    // version is still 9.
    HV_DLLVERSIONINFO dv{20, 9, 9, 9, 9};
    EXPECT_EQ(DllGetVersion(&dv), 0u);
    EXPECT_EQ(dv.dwMajorVersion, 2u);
    EXPECT_EQ(dv.dwMinorVersion, 2u);
    EXPECT_EQ(dv.dwBuildNumber, 409u);
    EXPECT_EQ(dv.dwPlatformID, 1u);
    HV_DLLVERSIONINFO bad{0, 9, 9, 9, 9};
    EXPECT_EQ(DllGetVersion(&bad), 1u);
    EXPECT_EQ(bad.dwMajorVersion, 9u);
}

// The size counts the closing zero, and a text that does not fit is cut rather than refused: size
// 5 leaves the four characters "[13]", size 2 leaves "[". A code without a text of its own, such
// as 2055, keeps its number and borrows the wording of code 50.
TEST(ApiLibrary, ErrorTexts) {
    struct Case {
        uint32_t code;
        uint32_t size;
        const char* text;
    } cases[] = {
        {13, 100, "[13] Invalid session parameter"},
        {50, 100, "[50] Bad error specified"},
        {13, 5, "[13]"},
        {1099, 100, "[1099] Exception occured on input parameters"},
        {0, 100, "[0] No error"},
        {2055, 100, "[2055] Bad error specified"},
        {108, 100, "[108] No response before timeout"},
        {1, 2, "["},
    };
    for (const Case& c : cases) {
        // Without this the slot might already hold 0, and the last check of the loop would pass
        // even if the call left the slot alone.
        SnmpGetVendorInfo(nullptr); // leaves 1099 in the slot
        char buf[100];
        // Filled with a visible character so that a missing closing zero shows up as extra x's in
        // the comparison.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(HvSnmpGetErrorDescription(c.code, buf, c.size), buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(Err(), 0u) << "the call clears the slot";
    }
    char buf[4];
    // With no buffer or no room even for the closing zero there is nothing to return, so the
    // result is null instead of the buffer.
    EXPECT_EQ(HvSnmpGetErrorDescription(13, nullptr, 4), nullptr);
    EXPECT_EQ(HvSnmpGetErrorDescription(13, buf, 0), nullptr);
}

// Loads the built library as a client would and looks up the names in kExportTable. The path comes
// from the environment variable CORVEL32_LIBRARY, which must be set by whoever runs the test.
TEST(ApiLibrary, ExportsByNameWithTheirOrdinals) {
    const char* path = std::getenv("CORVEL32_LIBRARY");
    ASSERT_NE(path, nullptr);
    // RTLD_NOW resolves undefined functions during the load, so a missing dependency fails here
    // with a dlerror text. RTLD_LOCAL keeps the library's symbols out of the global lookup.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<uint32_t> ordinals;
    for (size_t k = 0; k < corvel32::kExportCount; ++k) {
        EXPECT_NE(dlsym(lib, corvel32::kExportTable[k].name), nullptr)
            << corvel32::kExportTable[k].name;
        ordinals.push_back(corvel32::kExportTable[k].ordinal);
    }
    // adjacent_find compares neighbours only, so the ordinals must be sorted before it can detect
    // one that is used twice.
    std::sort(ordinals.begin(), ordinals.end());
    EXPECT_EQ(std::adjacent_find(ordinals.begin(), ordinals.end()), ordinals.end());
    // Internal classes stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN8corvel3212CHandleTable8InstanceEv"), nullptr);
    dlclose(lib);
}

// Gives each test a started library and one callback session. A test may start the library again
// or close the session itself, because a single clean-up in TearDown stops the library regardless
// of the number of starts.
class Api : public testing::Test {
protected:
    // A failed assertion here makes the test framework skip the test body, so the bodies can use
    // session without checking it.
    void SetUp() override {
        ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
        session = SnmpCreateSession(nullptr, 0, Ignore, nullptr);
        ASSERT_NE(session, 0u);
    }
    void TearDown() override { SnmpCleanup(); }

    // Builds a varbind list in the fixture's session, one integer varbind per name, in the given
    // order. The value repeats the name's last number, so {1, 3, 2} carries 2 and a varbind can be
    // recognised by either part. A name must not be empty, since its last element is read.
    HSNMP_VBL List(std::vector<std::vector<uint32_t>> names) {
        HSNMP_VBL l = SnmpCreateVbl(session, nullptr, nullptr);
        for (auto& n : names) {
            smiOID o = Oid(n);
            smiVALUE v{};
            v.syntax = SNMP_SYNTAX_INT;
            v.value.sNumber = static_cast<int>(n.back());
            // Position 0 appends; positions from 1 up address varbinds that exist already.
            EXPECT_EQ(SnmpSetVb(l, 0, &o, &v), 1u);
        }
        return l;
    }

    HSNMP_SESSION session = 0;
};

TEST_F(Api, StartupCleanupAndModes) {
    // The starting values differ from the expected ones, so an output that the call leaves
    // unwritten fails its check.
    smiUINT32 major = 0, minor = 9, level = 0, tmode = 9, rmode = 9;
    // This start comes on top of the one in SetUp. It succeeds as well and reports the version,
    // the level and the current modes.
    ASSERT_EQ(SnmpStartup(&major, &minor, &level, &tmode, &rmode), 1u);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(tmode, 1u);
    EXPECT_EQ(rmode, 1u);
    EXPECT_EQ(SnmpSetTranslateMode(3), 0u);
    EXPECT_EQ(Err(), 16u);
    EXPECT_EQ(SnmpSetRetransmitMode(2), 0u);
    EXPECT_EQ(Err(), 16u);
    // Both modes are moved off the values reported at the start, 1 and 1, so that finding 2 and 0
    // after the restart shows they were kept and not set afresh.
    ASSERT_EQ(SnmpSetTranslateMode(2), 1u);
    ASSERT_EQ(SnmpSetRetransmitMode(0), 1u);
    // One clean-up stops the library however often it was started.
    ASSERT_EQ(SnmpCleanup(), 1u);
    EXPECT_EQ(SnmpCleanup(), 0u);
    EXPECT_EQ(Err(), 18u);
    EXPECT_EQ(SnmpGetTranslateMode(&tmode), 0u);
    EXPECT_EQ(SnmpCountVbl(1), 0u);
    EXPECT_EQ(Err(), 18u);
    // The modes survive.
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, &tmode, &rmode), 1u);
    EXPECT_EQ(tmode, 2u);
    EXPECT_EQ(rmode, 0u);
    // The modes outlive clean-up, so later tests in the same process would inherit 2 and 0 unless
    // they are put back here.
    SnmpSetTranslateMode(1);
    SnmpSetRetransmitMode(1);
    EXPECT_EQ(HvSnmpDebugOutputHandles(), 1u);
}

TEST_F(Api, ErrorSlotsArePerThreadAndPerSession) {
    EXPECT_EQ(SnmpFreeEntity(12345), 0u);
    EXPECT_EQ(Err(), 5u);
    uint32_t other = 99;
    // The thread makes its own call fail with 9 and reads its own slot. The result is looked at
    // after join, which also makes the plain variable safe to share.
    std::thread t([&] {
        EXPECT_EQ(SnmpOidCompare(nullptr, nullptr, 0, nullptr), 0u);
        other = Err();
    });
    t.join();
    EXPECT_EQ(other, 9u);
    EXPECT_EQ(Err(), 5u) << "another thread's failure leaves this slot alone";
    // The session keeps the outcome of the last call made on it.
    HSNMP_VBL l = SnmpCreateVbl(session, nullptr, nullptr);
    // The list is empty, so position 1 does not exist. The failure is recorded for the thread and
    // also for the session that owns the list, although the call names only the list.
    EXPECT_EQ(SnmpDeleteVb(l, 1), 0u);
    EXPECT_EQ(SnmpGetLastError(session), 7u);
    // 0 is both the count of an empty list and the failure value. The error code tells them apart:
    // 0 here means that the call succeeded, and this success also replaces the 7 in the session's
    // slot.
    EXPECT_EQ(SnmpCountVbl(l), 0u);
    EXPECT_EQ(Err(), 0u);
    EXPECT_EQ(SnmpGetLastError(session), 0u);
    // A null output that must be given is refused, and the session works on.
    EXPECT_EQ(SnmpRecvMsg(session, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(Err(), 1099u);
    // The same call as before shows that the refused receive did no harm: it succeeds and clears
    // the 1099.
    EXPECT_EQ(SnmpCountVbl(l), 0u);
    EXPECT_EQ(Err(), 0u);
}

TEST_F(Api, OpeningSessions) {
    plat::HWND wnd = MakeWindow();
    ASSERT_NE(wnd, nullptr);
    // A handle whose window is destroyed at once. It shows which ways of opening check the window:
    // SnmpOpen refuses it with 20, while SnmpCreateSession accepts it as long as a callback is
    // given.
    plat::HWND gone = MakeWindow();
    plat::DestroyWindow(gone);
    // The first argument of SnmpOpenEx decides how the second is read: a window for 1 and 3, a
    // thread id for 2, a callback for 4. The values 0 and 16 are refused with 1001, and 8 with
    // 1022. A target that is null or gone gives 20.
    struct Case {
        const char* what;
        std::function<HSNMP_SESSION()> open;
        uint32_t err;
    } cases[] = {
        {"SnmpOpen no window", [&] { return SnmpOpen(gone, 1); }, 20},
        {"SnmpOpen", [&] { return SnmpOpen(wnd, 1); }, 0},
        {"CreateSession no callback", [&] { return SnmpCreateSession(gone, 1, nullptr, nullptr); },
         20},
        {"CreateSession callback", [&] { return SnmpCreateSession(gone, 1, Ignore, nullptr); }, 0},
        {"OpenEx 0", [&] { return SnmpOpenEx(0, 0, 1); }, 1001},
        {"OpenEx 16", [&] { return SnmpOpenEx(16, 0, 1); }, 1001},
        {"OpenEx 4 null", [&] { return SnmpOpenEx(4, 0, 1); }, 20},
        {"OpenEx 8", [&] { return SnmpOpenEx(8, 0, 1); }, 1022},
        {"OpenEx 1 gone", [&] { return SnmpOpenEx(1, reinterpret_cast<uintptr_t>(gone), 1); }, 20},
        {"OpenEx 3", [&] { return SnmpOpenEx(3, reinterpret_cast<uintptr_t>(wnd), 1); }, 0},
        {"OpenEx 2", [&] { return SnmpOpenEx(2, plat::GetCurrentThreadId(), 1); }, 0},
        {"OpenEx 4", [&] { return SnmpOpenEx(4, reinterpret_cast<uintptr_t>(&Ignore), 1); }, 0},
    };
    for (const Case& c : cases) {
        HSNMP_SESSION s = c.open();
        // A session handle must come back exactly when the expected code is 0. The code is checked
        // before SnmpClose, which would overwrite the slot.
        EXPECT_EQ(s != 0, c.err == 0) << c.what;
        EXPECT_EQ(Err(), c.err) << c.what;
        if (s) {
            EXPECT_EQ(SnmpClose(s), 1u);
        }
    }
    plat::DestroyWindow(wnd);
}

TEST_F(Api, Entities) {
    // Transport 1 is UDP and 2 is IPX; 0 marks a text that could not be resolved. UDP addresses
    // start with port 161 and the second IPX address with 36879, while the all-zero IPX address
    // stays at port 0. Both '-' and ':' separate the two halves of an IPX address.
    struct Case {
        const char* text;
        uint16_t transport;
        int port; // -1: the session's own UDP port
    } cases[] = {
        {"127.0.0.1", 1, 161},
        {"192.0.2.300", 0, 0}, // neither an address nor a name that resolves
        {"localhost", 1, 161},
        {"0.0.0.0", 1, -1},
        {"00000000-000000000000", 2, 0},
        {"0a0b0c0d:0102030405f6", 2, 36879},
        {"no-such-host.invalid", 0, 0},
    };
    HSNMP_ENTITY own = 0;
    for (const Case& c : cases) {
        // An entity is created even for a name that does not resolve. The problem surfaces when
        // the entity is used, as in the SnmpListen call near the end of this test, which fails
        // with 101.
        HSNMP_ENTITY e = SnmpStrToEntity(session, c.text);
        ASSERT_NE(e, 0u) << c.text;
        uint16_t t = 9;
        smiUINT32 port = 9;
        EXPECT_EQ(SnmpGetTransport(e, &t), 1u);
        EXPECT_EQ(t, c.transport) << c.text;
        EXPECT_EQ(SnmpGetPort(e, &port), 1u);
        if (c.port >= 0) {
            EXPECT_EQ(port, uint32_t(c.port)) << c.text;
        } else {
            EXPECT_NE(port, 0u) << "the session's socket is bound";
        }
        if (std::string(c.text) == "0.0.0.0")
            own = e;
    }
    ASSERT_NE(own, 0u);
    // The two failures are told apart: a null text gives 6, an unknown session 13.
    EXPECT_EQ(SnmpStrToEntity(session, nullptr), 0u);
    EXPECT_EQ(Err(), 6u);
    EXPECT_EQ(SnmpStrToEntity(777, "127.0.0.1"), 0u);
    EXPECT_EQ(Err(), 13u);

    HSNMP_ENTITY e = SnmpStrToEntity(session, "10.1.2.3");
    char buf[32];
    // A size of 1 is refused up front with 17, unlike a buffer that merely turns out too short,
    // which gives 11 below.
    EXPECT_EQ(SnmpEntityToStr(e, 1, buf), 0u);
    EXPECT_EQ(Err(), 17u);
    EXPECT_EQ(SnmpEntityToStr(e, 10, nullptr), 0u);
    EXPECT_EQ(Err(), 99u);
    EXPECT_EQ(SnmpEntityToStr(e, 8, buf), 0u); // exactly the text, no room for the zero
    EXPECT_EQ(Err(), 11u);
    EXPECT_STREQ(buf, "10.1.2");
    EXPECT_EQ(SnmpEntityToStr(e, 9, buf), 1u);
    EXPECT_STREQ(buf, "10.1.2.3");

    // Out-of-range timeouts are adjusted, not refused: 0 is raised to 10, and 429496730 is lowered
    // to 429496729, the largest number whose tenfold still fits in 32 bits (4294967290). Values
    // between the limits are kept.
    struct Timeout {
        uint32_t set, policy;
    } timeouts[] = {{0, 10}, {10, 10}, {11, 11}, {500, 500}, {429496730, 429496729}};
    for (const Timeout& t : timeouts) {
        smiUINT32 policy = 0, actual = 0;
        ASSERT_EQ(SnmpSetTimeout(e, t.set), 1u);
        ASSERT_EQ(SnmpGetTimeout(e, &policy, &actual), 1u);
        EXPECT_EQ(policy, t.policy) << t.set;
        EXPECT_EQ(actual, 500u) << "the actual timeout stays";
    }
    // Retries follow the same split as timeouts: setting changes the policy value to 7 and leaves
    // the actual value at 4.
    smiUINT32 pr = 0, ar = 0;
    ASSERT_EQ(SnmpSetRetry(e, 7), 1u);
    ASSERT_EQ(SnmpGetRetry(e, &pr, &ar), 1u);
    EXPECT_EQ(pr, 7u);
    EXPECT_EQ(ar, 4u);
    smiUINT32 version = 9;
    EXPECT_EQ(HvSnmpGetProtocolVersion(e, &version), 1u);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(SnmpFreeEntity(e), 1u);
    // The first call ended the handle, so a second free reports an unknown entity instead of
    // touching a released object.
    EXPECT_EQ(SnmpFreeEntity(e), 0u);
    EXPECT_EQ(Err(), 5u);
    EXPECT_EQ(SnmpListen(SnmpStrToEntity(session, "no-such-host.invalid"), 1), 0u);
    EXPECT_EQ(Err(), 101u);
    EXPECT_EQ(SnmpListen(SnmpStrToEntity(session, "00000000:000000000001"), 1), 0u);
    EXPECT_EQ(Err(), 102u) << "no IPX sockets here";
}

TEST_F(Api, ContextsSocketOptionsAndClose) {
    // The length is given explicitly as 6, so the closing zero of the literal is not part of the
    // context name.
    smiOCTETS in{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
    HSNMP_CONTEXT c = SnmpStrToContext(session, &in);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(SnmpStrToContext(session, nullptr), 0u);
    EXPECT_EQ(Err(), 4u);
    smiOCTETS out{};
    // The text comes back in memory that the library allocated. The caller owns it and must return
    // it through SnmpFreeDescriptor, which also sets the pointer to null. The length is used to
    // build the string, so no closing zero is relied upon.
    ASSERT_EQ(SnmpContextToStr(c, &out), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.ptr), out.len), "public");
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &out), 1u);
    EXPECT_EQ(out.ptr, nullptr);
    EXPECT_EQ(SnmpContextToStr(c, nullptr), 0u);
    EXPECT_EQ(Err(), 99u);

    int size = 1 << 20, got = 0, len = sizeof got;
    EXPECT_EQ(HvSnmpSetSockOpt(session, 1, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 1u);
    EXPECT_EQ(HvSnmpGetSockOpt(session, 1, SOL_SOCKET, SO_RCVBUF, &got, &len), 1u);
    EXPECT_GE(got, size) << "Linux reports twice what was set";
    // The second argument selects the socket by transport number. 3 is no transport and gives 101;
    // 2 is a known one whose socket does not exist and gives 100.
    EXPECT_EQ(HvSnmpSetSockOpt(session, 3, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0u);
    EXPECT_EQ(Err(), 101u);
    EXPECT_EQ(HvSnmpSetSockOpt(session, 2, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0u);
    EXPECT_EQ(Err(), 100u) << "the IPX socket was never opened";
    // The option number is passed on to the socket, and the system's refusal is reported as a
    // Windows Sockets code. The check covers the range and leaves the exact code open.
    EXPECT_EQ(HvSnmpSetSockOpt(session, 1, SOL_SOCKET, 9999, &size, sizeof size), 0u);
    EXPECT_GT(Err(), 10000u) << "a Windows Sockets code";

    // One object of each kind is made before the session closes. Closing must end them all, and
    // each stale handle then reports the code of its own kind: 5 for the entity, 3 for the
    // context, 15 for the list and 12 for the PDU.
    HSNMP_ENTITY e = SnmpStrToEntity(session, "127.0.0.1");
    HSNMP_VBL l = SnmpCreateVbl(session, nullptr, nullptr);
    HSNMP_PDU p = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, l);
    ASSERT_EQ(SnmpClose(session), 1u);
    smiUINT32 port;
    EXPECT_EQ(SnmpGetPort(e, &port), 0u);
    EXPECT_EQ(Err(), 5u);
    EXPECT_EQ(SnmpFreeContext(c), 0u);
    EXPECT_EQ(Err(), 3u);
    EXPECT_EQ(SnmpCountVbl(l), 0u);
    EXPECT_EQ(Err(), 15u);
    EXPECT_EQ(SnmpFreePdu(p), 0u);
    EXPECT_EQ(Err(), 12u);
    EXPECT_EQ(SnmpClose(session), 0u);
    EXPECT_EQ(Err(), 13u);
}

TEST_F(Api, PduCodes) {
    HSNMP_VBL l = List({{1, 3, 6, 1, 2, 1, 1, 1, 0}});
    // A second session supplies a list whose handle is valid but belongs elsewhere. Objects cannot
    // be mixed between sessions, so using it reports 15, just like a handle that does not exist.
    HSNMP_SESSION other = SnmpCreateSession(nullptr, 0, Ignore, nullptr);
    HSNMP_VBL foreign = SnmpCreateVbl(other, nullptr, nullptr);
    // Type 0 is accepted at creation, although SnmpSendMsg later refuses such a PDU with 10. The
    // types 159 and 170 are refused here with 12.
    struct Case {
        int type;
        HSNMP_VBL list;
        uint32_t err;
    } cases[] = {{SNMP_PDU_GET, l, 0},  {0, l, 0},
                 {170, l, 12},          {159, l, 12},
                 {SNMP_PDU_GET, 0, 15}, {SNMP_PDU_GET, foreign, 15}};
    for (const Case& c : cases) {
        HSNMP_PDU p = SnmpCreatePdu(session, c.type, 0, 0, 0, c.list);
        EXPECT_EQ(p != 0, c.err == 0) << c.type;
        EXPECT_EQ(Err(), c.err) << c.type;
    }
    // Both PDUs ask for request id 0, which makes the library choose one. The ids must be non-zero
    // and different, or replies could not be matched to their requests.
    HSNMP_PDU a = SnmpCreatePdu(session, SNMP_PDU_GETNEXT, 0, 0, 0, l);
    HSNMP_PDU b = SnmpCreatePdu(session, SNMP_PDU_GETNEXT, 0, 0, 0, l);
    smiINT32 ida = 0, idb = 0;
    smiINT type = 0;
    HSNMP_VBL got = 0;
    // Single outputs may be null, as the next calls show, but a call that asks for nothing at all
    // is refused with 8.
    EXPECT_EQ(SnmpGetPduData(a, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(Err(), 8u);
    ASSERT_EQ(SnmpGetPduData(a, &type, &ida, nullptr, nullptr, &got), 1u);
    ASSERT_EQ(SnmpGetPduData(b, nullptr, &idb, nullptr, nullptr, nullptr), 1u);
    EXPECT_NE(ida, 0);
    EXPECT_NE(idb, 0);
    EXPECT_NE(ida, idb);
    EXPECT_EQ(got, l);
    smiINT t160 = 160, t159 = 159;
    EXPECT_EQ(SnmpSetPduData(a, &t160, nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(SnmpSetPduData(a, &t159, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(Err(), 12u);
    EXPECT_EQ(SnmpSetPduData(a, nullptr, nullptr, nullptr, nullptr, &foreign), 0u);
    EXPECT_EQ(Err(), 15u);

    // The copy keeps the request id and refers to the same list handle, so the varbinds are shared
    // and not duplicated. Freeing the copy must leave both the original PDU and the list usable.
    HSNMP_PDU dup = SnmpDuplicatePdu(session, b);
    ASSERT_NE(dup, 0u);
    smiINT32 idd = 0;
    HSNMP_VBL dl = 0;
    ASSERT_EQ(SnmpGetPduData(dup, &type, &idd, nullptr, nullptr, &dl), 1u);
    EXPECT_EQ(type, SNMP_PDU_GETNEXT);
    EXPECT_EQ(idd, idb);
    EXPECT_EQ(dl, l);
    EXPECT_EQ(SnmpFreePdu(dup), 1u);
    EXPECT_EQ(SnmpGetPduData(b, &type, nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(SnmpDuplicatePdu(session, 4242), 0u);
    EXPECT_EQ(Err(), 12u);

    // SNMPv1 trap data: generic above 6, an overlong enterprise, null inputs.
    smiINT g7 = 7, g6 = 6, specific = 3;
    smiUINT32 ts = 5;
    std::vector<uint32_t> ent = {1, 3, 6, 1, 4, 1, 99};
    // 129 numbers, one more than the 128 that SNMP allows in an object identifier.
    std::vector<uint32_t> longEnt(129, 1);
    smiOID e = Oid(ent), le = Oid(longEnt);
    EXPECT_EQ(SnmpSetV1TrapPduData(b, &e, nullptr, &g7, &specific, &ts), 0u);
    EXPECT_EQ(Err(), 2055u);
    EXPECT_EQ(SnmpCountVbl(l), 1u) << "a refused call leaves the list alone";
    // The claimed length is far beyond the seven numbers behind the pointer. The call must refuse
    // it by its length before reading any of them, or it would run past the vector.
    smiOID huge{0xFFFFFFFFu, ent.data()};
    EXPECT_EQ(SnmpSetV1TrapPduData(b, &huge, nullptr, &g6, &specific, &ts), 0u);
    EXPECT_EQ(Err(), 9u);
    EXPECT_EQ(SnmpSetV1TrapPduData(b, &le, nullptr, &g6, &specific, &ts), 0u);
    EXPECT_EQ(Err(), 9u);
    EXPECT_EQ(SnmpSetV1TrapPduData(b, &e, nullptr, nullptr, &specific, &ts), 0u);
    EXPECT_EQ(Err(), 1099u);
    ASSERT_EQ(SnmpSetV1TrapPduData(b, &e, nullptr, &g6, &specific, &ts), 1u);
    // The trap data is written into l itself, the list that b refers to, so its count grows from 1
    // to 4.
    EXPECT_EQ(SnmpCountVbl(l), 4u); // uptime, trap OID, the varbind, enterprise
    EXPECT_EQ(SnmpFreePdu(b), 1u);
    EXPECT_EQ(SnmpFreePdu(b), 0u);
    EXPECT_EQ(Err(), 12u);
}

TEST_F(Api, VarbindListCodes) {
    HSNMP_VBL l = List({{1, 3, 1}, {1, 3, 2}, {1, 3, 3}});
    // Builds source lists of one, two and three varbinds and duplicates each, so that the ends of
    // the list are covered as well as its middle.
    for (uint32_t n = 1; n <= 3; ++n) {
        HSNMP_VBL src = SnmpCreateVbl(session, nullptr, nullptr);
        for (uint32_t i = 1; i <= n; ++i) {
            smiOID name;
            smiVALUE v;
            ASSERT_EQ(SnmpGetVb(l, i, &name, &v), 1u);
            ASSERT_EQ(SnmpSetVb(src, 0, &name, &v), 1u);
            // Each SnmpGetVb hands out newly allocated memory for the name, which must be released
            // per fetch. The name can go right after SnmpSetVb because the list keeps its own
            // copy.
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
        }
        HSNMP_VBL d = SnmpDuplicateVbl(session, src);
        ASSERT_EQ(SnmpCountVbl(d), n);
        for (uint32_t i = 1; i <= n; ++i) {
            smiOID name;
            smiVALUE v;
            ASSERT_EQ(SnmpGetVb(d, i, &name, &v), 1u);
            EXPECT_EQ(name.len, 3u);
            // List gave varbind i the name 1.3.i and the value i, so checking both against the
            // position proves order and content together.
            EXPECT_EQ(name.ptr[2], i);
            EXPECT_EQ(v.value.sNumber, int(i));
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
        }
    }
    smiOID name;
    smiVALUE v;
    std::vector<uint32_t> ids = {1, 3, 9};
    smiOID o = Oid(ids);
    // The rows share one list and run in order. It starts with three varbinds, so position 4 does
    // not exist; the append adds 1.3.9, and deleting position 2 leaves 1.3.1, 1.3.3 and 1.3.9. The
    // checks after the loop depend on this, so a new row that changes the list changes them too.
    struct Case {
        const char* what;
        std::function<SNMPAPI_STATUS()> call;
        uint32_t err;
    } cases[] = {
        {"get 0", [&] { return SnmpGetVb(l, 0, &name, &v); }, 7},
        {"get 4", [&] { return SnmpGetVb(l, 4, &name, &v); }, 7},
        {"get null", [&] { return SnmpGetVb(l, 1, nullptr, &v); }, 99},
        {"delete 0", [&] { return SnmpDeleteVb(l, 0); }, 7},
        {"set 4", [&] { return SnmpSetVb(l, 4, &o, nullptr); }, 7},
        {"set null name", [&] { return SnmpSetVb(l, 1, nullptr, nullptr); }, 9},
        {"set 0 appends", [&] { return SnmpSetVb(l, 0, &o, nullptr); }, 0},
        {"delete 2", [&] { return SnmpDeleteVb(l, 2); }, 0},
        {"bad list", [&] { return SnmpDeleteVb(4242, 1); }, 15},
        {"duplicate foreign",
         [&] {
             // The list exists but belongs to the fixture's session, so the new session cannot
             // duplicate it. The new session stays open until TearDown.
             HSNMP_SESSION s2 = SnmpCreateSession(nullptr, 0, Ignore, nullptr);
             return SnmpDuplicateVbl(s2, l);
         },
         15},
    };
    for (const Case& c : cases) {
        SNMPAPI_STATUS r = c.call();
        EXPECT_EQ(r != 0, c.err == 0) << c.what;
        EXPECT_EQ(Err(), c.err) << c.what;
    }
    EXPECT_EQ(SnmpCountVbl(l), 3u);
    ASSERT_EQ(SnmpGetVb(l, 2, &name, &v), 1u);
    EXPECT_EQ(name.ptr[2], 3u) << "the later varbinds moved down";
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
}

TEST_F(Api, OidTexts) {
    // Numbers are read leniently: leading blanks and a sign are allowed, what follows the digits
    // up to the next dot is skipped, and values wrap at 32 bits, so 4294967296 becomes 0 and -1
    // becomes 4294967295. One trailing dot is accepted, but a part without digits fails with 9.
    struct Parse {
        const char* text;
        uint32_t err;
        std::vector<uint32_t> ids;
    } parses[] = {
        {"1.3.6.1", 0, {1, 3, 6, 1}},
        {"1.3.", 0, {1, 3}},
        {" 1. +3.-1", 0, {1, 3, 0xFFFFFFFF}},
        {"1.3x.6", 0, {1, 3, 6}},
        {"4294967296.1", 0, {0, 1}},
        {"", 9, {}},
        {".1", 9, {}},
        {"1.a", 9, {}},
        {"1..2", 9, {}},
        {nullptr, 9, {}},
    };
    for (const Parse& c : parses) {
        // The length starts at 77 with a null pointer. A failed call has to reset it to 0, because
        // the vector built below would otherwise read 77 numbers from null.
        smiOID o{77, nullptr};
        EXPECT_EQ(SnmpStrToOid(c.text, &o), c.err ? 0u : 1u) << (c.text ? c.text : "null");
        EXPECT_EQ(Err(), c.err);
        EXPECT_EQ(std::vector<uint32_t>(o.ptr, o.ptr + o.len), c.ids);
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    }
    // 2561 numbers are one too many. Removing the last two characters takes away one "1." and
    // leaves 2560 numbers with a trailing dot, which parses.
    std::string many;
    for (int i = 0; i < 2561; ++i)
        many += "1.";
    smiOID o{};
    EXPECT_EQ(SnmpStrToOid(many.c_str(), &o), 0u);
    EXPECT_EQ(Err(), 9u);
    many.resize(many.size() - 2);
    ASSERT_EQ(SnmpStrToOid(many.c_str(), &o), 1u);
    EXPECT_EQ(o.len, 2560u);
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);

    std::vector<uint32_t> a = {1, 3, 6, 1}, big = {4294967295u};
    smiOID oa = Oid(a), ob = Oid(big), empty{0, nullptr};
    struct Print {
        smiOID* oid;
        uint32_t size;
        uint32_t err;
        const char* text;
    } prints[] = {
        {&oa, 8, 0, "1.3.6.1"}, {&oa, 7, 11, "1.3.6."}, {&ob, 11, 0, "4294967295"},
        {&ob, 10, 11, ""},      {&empty, 8, 9, ""},     {nullptr, 8, 9, ""},
    };
    for (const Print& c : prints) {
        // The previous content shows that a failing call also empties the buffer when the
        // identifier is empty or null.
        char buf[32] = "zz";
        EXPECT_EQ(SnmpOidToStr(c.oid, c.size, buf), c.err ? 0u : 1u);
        EXPECT_EQ(Err(), c.err);
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(SnmpOidToStr(&oa, 8, nullptr), 0u);
    EXPECT_EQ(Err(), 99u);
}

TEST_F(Api, OidCompareAndCopy) {
    std::vector<uint32_t> a = {1, 3, 6, 1}, b = {1, 4}, c = {1, 3, 6, 2}, d = {1, 3}, e = {1, 3, 6};
    smiOID A = Oid(a), B = Oid(b), C = Oid(c), D = Oid(d), E = Oid(e), Z{0, nullptr};
    struct Case {
        smiOID *x, *y;
        uint32_t n;
        uint32_t err;
        int result;
    } cases[] = {
        {&A, &B, 0, 0, -1},   {&A, &B, 10, 0, -1}, {&A, &C, 3, 0, 0},      {&A, &C, 4, 0, -1},
        {&D, &E, 2, 0, 0},    {&D, &E, 3, 0, -1},  {&E, &D, 0, 0, 1},      {&A, &A, 0, 0, 0},
        {&A, &B, 128, 17, 0}, {&Z, &A, 0, 9, 0},   {nullptr, &A, 0, 9, 0},
    };
    for (const Case& k : cases) {
        smiINT r = 99;
        EXPECT_EQ(SnmpOidCompare(k.x, k.y, k.n, &r), k.err ? 0u : 1u);
        EXPECT_EQ(Err(), k.err);
        // For refused calls the result column is a mere filler, so r is compared only after a
        // success.
        if (!k.err) {
            EXPECT_EQ(r, k.result) << k.n;
        }
    }
    EXPECT_EQ(SnmpOidCompare(&A, &B, 0, nullptr), 0u);
    EXPECT_EQ(Err(), 99u);

    // 1408 numbers is the longest identifier that can be copied. One more is refused with 17, and
    // so is an empty one, whereas a null source gives 9.
    std::vector<uint32_t> max(1408, 7), over(1409, 7);
    smiOID M = Oid(max), O = Oid(over), out{};
    ASSERT_EQ(SnmpOidCopy(&M, &out), 1u);
    EXPECT_EQ(out.len, 1408u);
    EXPECT_EQ(out.ptr[1407], 7u);
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &out);
    EXPECT_EQ(SnmpOidCopy(&O, &out), 0u);
    EXPECT_EQ(Err(), 17u);
    EXPECT_EQ(SnmpOidCopy(&Z, &out), 0u);
    EXPECT_EQ(Err(), 17u);
    EXPECT_EQ(SnmpOidCopy(nullptr, &out), 0u);
    EXPECT_EQ(Err(), 9u);

    smiOID none{5, nullptr};
    // The syntax tells the call what kind of descriptor it gets. An integer has no memory to free
    // and is refused with 14. As an identifier the same descriptor is accepted despite its null
    // pointer, and its length is cleared.
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_INT, &none), 0u);
    EXPECT_EQ(Err(), 14u);
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_OID, &none), 1u);
    EXPECT_EQ(none.len, 0u);
    // Memory from this function can be placed in a descriptor and then belongs to it, so
    // SnmpFreeDescriptor is the way to release it.
    void* mem = HvSnmpAllocateDescriptorMemory(16);
    ASSERT_NE(mem, nullptr);
    smiOCTETS bytes{16, static_cast<smiLPBYTE>(mem)};
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_OPAQUE, &bytes), 1u);
}

TEST_F(Api, MessageCodes) {
    HSNMP_ENTITY dst = SnmpStrToEntity(session, "127.0.0.1");
    smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
    HSNMP_CONTEXT ctx = SnmpStrToContext(session, &pub);
    HSNMP_VBL l = List({{1, 3, 6, 1, 2, 1, 1, 5, 0}});
    // The fifth and fourth arguments are error index 1 and error status 2. A request must not
    // carry them, so sending this PDU fails with 12, while the response below with the same values
    // is sent.
    HSNMP_PDU get = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 2, 1, l);
    HSNMP_PDU resp = SnmpCreatePdu(session, SNMP_PDU_RESPONSE, 0, 2, 1, l);
    HSNMP_PDU typeless = SnmpCreatePdu(session, 0, 0, 0, 0, l);
    HSNMP_SESSION other = SnmpCreateSession(nullptr, 0, Ignore, nullptr);
    HSNMP_ENTITY foreign = SnmpStrToEntity(other, "127.0.0.1");
    smiOCTETS msg{};
    uint8_t byte = 0;
    // Encoding requires a descriptor whose pointer is not null, which msg lacks, hence its 1030.
    // The single zero byte also serves as the message that cannot be decoded.
    smiOCTETS given{1, &byte};
    HSNMP_ENTITY e1, e2;
    HSNMP_CONTEXT c1;
    HSNMP_PDU p1;
    HSNMP_PDU okGet = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, l);
    // Silent port: nothing answers, the request is cancelled afterwards.
    SnmpSetPort(dst, 9);
    struct Case {
        const char* what;
        std::function<SNMPAPI_STATUS()> call;
        uint32_t err;
    } cases[] = {
        {"encode null descriptor",
         [&] { return SnmpEncodeMsg(session, 0, dst, ctx, get, nullptr); }, 1030},
        {"encode null pointer", [&] { return SnmpEncodeMsg(session, 0, dst, ctx, get, &msg); },
         1030},
        {"encode foreign entity",
         [&] { return SnmpEncodeMsg(session, foreign, dst, ctx, get, &given); }, 5},
        {"encode bad context", [&] { return SnmpEncodeMsg(session, 0, dst, 4242, get, &given); },
         3},
        {"encode bad pdu", [&] { return SnmpEncodeMsg(session, 0, dst, ctx, 4242, &given); }, 12},
        {"send status and index", [&] { return SnmpSendMsg(session, 0, dst, ctx, get); }, 12},
        {"send typeless", [&] { return SnmpSendMsg(session, 0, dst, ctx, typeless); }, 10},
        {"send bad dst", [&] { return SnmpSendMsg(session, 0, 0, ctx, okGet); }, 5},
        {"send response", [&] { return SnmpSendMsg(session, 0, dst, ctx, resp); }, 0},
        {"send get", [&] { return SnmpSendMsg(session, 0, dst, ctx, okGet); }, 0},
        {"cancel", [&] { return SnmpCancelMsg(session, 12345); }, 0},
        {"recv empty", [&] { return SnmpRecvMsg(session, &e1, &e2, &c1, &p1); }, 8},
        {"decode null descriptor",
         [&] { return SnmpDecodeMsg(session, &e1, &e2, &c1, &p1, nullptr); }, 1030},
        {"decode null output",
         [&] { return SnmpDecodeMsg(session, nullptr, &e2, &c1, &p1, &given); }, 1099},
        {"decode garbage", [&] { return SnmpDecodeMsg(session, &e1, &e2, &c1, &p1, &given); }, 99},
        {"register state 2", [&] { return SnmpRegister(session, 0, 0, 0, nullptr, 2); }, 10},
        {"register foreign", [&] { return SnmpRegister(session, foreign, 0, 0, nullptr, 1); }, 5},
        {"register bad session", [&] { return SnmpRegister(4242, 0, 0, 0, nullptr, 1); }, 13},
        {"register no receiver",
         [&] {
             // Points the receiver directory at a path that does not exist, so registration finds
             // no receiver and gives 102. The setting stays for the rest of the process. The
             // SnmpRegister call after the loop still expects 9, because the length of the
             // identifier is checked first.
             setenv("HALVERN_TRAP_DIR", "/nonexistent/halvern", 1);
             return SnmpRegister(session, 0, 0, 0, nullptr, 1);
         },
         102},
    };
    for (const Case& c : cases) {
        SNMPAPI_STATUS r = c.call();
        EXPECT_EQ(r != 0, c.err == 0) << c.what;
        EXPECT_EQ(Err(), c.err) << c.what;
    }
    // With 77 in each variable the sum would be 308 if the failing receive left them alone. Zeros
    // keep a caller from using old handles after a failure.
    e1 = e2 = c1 = p1 = 77;
    EXPECT_EQ(SnmpRecvMsg(session, &e1, &e2, &c1, &p1), 0u);
    EXPECT_EQ(e1 + e2 + c1 + p1, 0u) << "outputs cleared";
    std::vector<uint32_t> long129(129, 1);
    smiOID o129 = Oid(long129);
    EXPECT_EQ(SnmpRegister(session, 0, 0, 0, &o129, 1), 0u);
    EXPECT_EQ(Err(), 9u);

    // Encode, then decode the same bytes on the session.
    ASSERT_EQ(SnmpEncodeMsg(session, 0, dst, ctx, okGet, &given), 1u);
    // This copies the descriptor and not the bytes: both now point to the memory that
    // SnmpEncodeMsg allocated. It is released once, through enc, and given must not be freed as
    // well.
    smiOCTETS enc = given;
    ASSERT_EQ(SnmpDecodeMsg(session, &e1, &e2, &c1, &p1, &enc), 1u);
    smiINT type = 0;
    ASSERT_EQ(SnmpGetPduData(p1, &type, nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(type, SNMP_PDU_GET);
    SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &enc);
}

TEST_F(Api, ReceiveQueueIsBounded) {
    // A session that never reads holds 65,536 messages; more are dropped and
    // counted.
    HSNMP_ENTITY dst = SnmpStrToEntity(session, "127.0.0.1");
    smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
    HSNMP_CONTEXT ctx = SnmpStrToContext(session, &pub);
    HSNMP_VBL l = List({{1, 3, 6, 1, 2, 1, 1, 5, 0}});
    // This PDU stays in the session for the whole test and is the extra one in the later object
    // count of limit + 1.
    HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_RESPONSE, 0, 0, 0, l);
    smiOCTETS msg{};
    uint8_t one = 0;
    // Encoding refuses a null pointer, so it gets a placeholder. The call replaces it with
    // allocated memory, which is what is freed after the loop.
    msg.ptr = &one;
    ASSERT_EQ(SnmpEncodeMsg(session, 0, dst, ctx, pdu, &msg), 1u);
    corvel32::CRef<corvel32::CSnmpSession> ref =
        corvel32::LookupHandle<corvel32::CSnmpSession>(session);
    // The plain pointer is borrowed from ref, which must stay in scope while s is used. The cast
    // is not checked at run time and relies on SnmpCreateSession making a CApiSession.
    auto* s = static_cast<corvel32::CApiSession*>(ref.get());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(161);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t local[16];
    // The address goes in network byte order and the port as a plain number, unlike sin_port
    // above.
    corvel32::MakeSockAddrIPv4(local, htonl(INADDR_LOOPBACK), 40000);
    const size_t limit = corvel32::CApiSession::kQueueLimit;
    // Datagrams are handed straight to the session instead of going through a socket, where the
    // system might lose some and spoil the exact counts. 65,546 calls fill the 65,536 places and
    // leave ten to drop. They all reuse the same bytes, so the message is freed only after the
    // loop.
    for (size_t i = 0; i < limit + 10; ++i)
        s->OnDatagram(0, msg.ptr, msg.len, from, local);
    SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &msg);
    {
        // One hold of the session's lock covers the three figures, so they describe the same
        // moment.
        std::lock_guard<corvel32::CRecursiveLock> lock(s->m_lock);
        EXPECT_EQ(s->QueueCount(), limit);
        EXPECT_EQ(s->Dropped(), 10u);
        // The dropped messages left no objects behind: each queued one has
        // two entities, a context, a PDU and a list.
        EXPECT_EQ(s->ObjectCount(corvel32::TAG_PDU), limit + 1);
    }
    HSNMP_ENTITY a, b;
    HSNMP_CONTEXT c;
    HSNMP_PDU p;
    // An overflowed queue can still be read. The close that follows has to cope with the 65,535
    // messages that nobody fetched.
    ASSERT_EQ(SnmpRecvMsg(session, &a, &b, &c, &p), 1u);
    EXPECT_EQ(SnmpClose(session), 1u);
}
