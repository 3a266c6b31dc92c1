// Library state, start-up and clean-up, modes, error texts and version
// information.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "api.h"
#include "trap.h"

namespace corvel32 {

namespace {

// The state behind the library lock. The two modes are atomic because they are also read without
// that lock.
struct LibraryState {
    std::recursive_mutex lock;
    // The plain std::condition_variable works only with std::mutex, and the library lock is
    // recursive.
    std::condition_variable_any stopped;
    std::atomic<uint32_t> translateMode{SNMPAPI_UNTRANSLATED_V1};
    std::atomic<uint32_t> retransmitMode{SNMPAPI_ON};
    // Guarded by the lock. It makes a second SnmpStartup reuse the running engine.
    bool engineCreated = false;
    bool stopping = false; // a clean-up waits for the engine thread
};

LibraryState& Lib() {
    // Never destroyed: threads may still call in while the process exits.
    static auto* s_state = new LibraryState;
    return *s_state;
}

#ifndef CORVEL32_VENDOR_NAME
// The build can define these vendor values itself. Texts longer than their field in smiVENDORINFO
// are cut.
#define CORVEL32_VENDOR_NAME "HALVERN"
#endif
#ifndef CORVEL32_VENDOR_CONTACT
#define CORVEL32_VENDOR_CONTACT "HALVERN network management"
#endif
#ifndef CORVEL32_VENDOR_ENTERPRISE
#define CORVEL32_VENDOR_ENTERPRISE 0
#endif

// Leaves at least one zero at the end, since at most size - 1 characters are copied: a 64-byte
// field holds up to 63. The size must not be 0, because size - 1 would wrap around.
void CopyCut(char* dst, size_t size, const char* src) {
    std::memset(dst, 0, size);
    std::strncpy(dst, src, size - 1);
}

// Filled on first use, and C++ lets only one thread do that while others wait. The local v starts
// uninitialised, so a field added to the structure must be set here as well.
const smiVENDORINFO& VendorInfo() {
    static const smiVENDORINFO s_info = [] {
        smiVENDORINFO v;
        CopyCut(v.vendorName, sizeof v.vendorName, CORVEL32_VENDOR_NAME);
        CopyCut(v.vendorContact, sizeof v.vendorContact, CORVEL32_VENDOR_CONTACT);
        CopyCut(v.vendorVersionId, sizeof v.vendorVersionId, "2.2  Build 409 ");
        // "Mmm dd yyyy", the day padded with a blank.
        CopyCut(v.vendorVersionDate, sizeof v.vendorVersionDate, __DATE__);
        v.vendorEnterprise = CORVEL32_VENDOR_ENTERPRISE;
        return v;
    }();
    return s_info;
}

// A row of the table that HvSnmpGetErrorDescription searches from the top, so the first match wins
// and the rows need no order.
struct ErrorText {
    uint32_t code;
    const char* text;
};
// Both 0 and 1 read as no error, because 1 is SNMPAPI_SUCCESS and a caller may pass a status in
// place of a code.
constexpr ErrorText kErrorTable[] = {
    {0, "No error"},
    {1, "No error"},
    {2, "Error allocating memory"},
    {3, "Invalid context parameter"},
    {4, "Unknown context parameter"},
    {5, "Invalid entity parameter"},
    {6, "Unknown entity parameter"},
    {7, "Invalid VBL index parameter"},
    {8, "No operation performed"},
    {9, "Invalid OID parameter"},
    {10, "Invalid/unsupported operation"},
    {11, "Insufficient output buf len"},
    {12, "Invalid PDU parameter"},
    {13, "Invalid session parameter"},
    {14, "Invalid syntax in smiVALUE"},
    {15, "Invalid VBL parameter"},
    {16, "Invalid mode parameter"},
    {17, "Invalid size/length parameter"},
    {18, "SnmpStartup failed/not called"},
    {19, "Invalid SNMP message format"},
    {20, "Invalid Window handle"},
    {99, "For internal/undefined errors"},
    {100, "TL not initialized"},
    {101, "TL does not support protocol"},
    {102, "Network subsystem has failed"},
    {103, "TL resource error"},
    {104, "Destination unreachable"},
    {105, "Source endpoint invalid"},
    {106, "Input parameter invalid"},
    {107, "Source endpoint in use"},
    {108, "No response before timeout"},
    {109, "PDU too big for send/receive"},
    {199, "Undefined TL error"},
    {1001, "Invalid session type"},
    {1010, "Bad session signature"},
    {1011, "Bad entity signature"},
    {1012, "Bad context signature"},
    {1013, "Bad vb signature"},
    {1014, "Bad vbl signature"},
    {1020, "Invalid RFC1157VBL descriptor"},
    {1021, "Invalid RFC1157VB descriptor"},
    {1022, "Win32 SNMPAPI not initialized"},
    {1023, "Win32 MGMTAPI not initialized"},
    {1024, "VBL conversion synchronize error"},
    {1030, "Descriptor validation failure"},
    {1098, "Thread local storage error"},
    {1099, "Exception occured on input parameters"},
};
// Catches a row lost or added by accident. The number has to change together with the table.
static_assert(std::size(kErrorTable) == 47);

} // namespace

std::recursive_mutex& LibraryLock() {
    return Lib().lock;
}
// Relaxed order is enough, as the mode is a single value that publishes no other data.
bool RetransmitModeOn() {
    return Lib().retransmitMode.load(std::memory_order_relaxed) == SNMPAPI_ON;
}
uint32_t TranslateMode() {
    return Lib().translateMode.load(std::memory_order_relaxed);
}

// A const array at namespace scope is local to its source file by default. The extern declaration
// in api.h is what makes this one visible to others.
const ExportEntry kExportTable[] = {
    {"DllGetVersion", 1},
    {"SnmpGetTranslateMode", 100},
    {"SnmpSetTranslateMode", 101},
    {"SnmpGetRetransmitMode", 102},
    {"SnmpSetRetransmitMode", 103},
    {"SnmpGetTimeout", 104},
    {"SnmpSetTimeout", 105},
    {"SnmpGetRetry", 106},
    {"SnmpSetRetry", 107},
    {"SnmpGetVendorInfo", 120},
    {"SnmpStartup", 200},
    {"SnmpCleanup", 201},
    {"SnmpOpen", 202},
    {"SnmpClose", 203},
    {"SnmpSendMsg", 204},
    {"SnmpRecvMsg", 205},
    {"SnmpRegister", 206},
    {"SnmpCreateSession", 220},
    {"SnmpListen", 221},
    {"SnmpCancelMsg", 222},
    {"SnmpStrToEntity", 300},
    {"SnmpEntityToStr", 301},
    {"SnmpFreeEntity", 302},
    {"SnmpSetPort", 320},
    {"SnmpStrToContext", 400},
    {"SnmpContextToStr", 401},
    {"SnmpFreeContext", 402},
    {"SnmpCreatePdu", 500},
    {"SnmpGetPduData", 501},
    {"SnmpSetPduData", 502},
    {"SnmpDuplicatePdu", 503},
    {"SnmpFreePdu", 504},
    {"SnmpCreateVbl", 600},
    {"SnmpDuplicateVbl", 601},
    {"SnmpFreeVbl", 602},
    {"SnmpCountVbl", 603},
    {"SnmpGetVb", 604},
    {"SnmpSetVb", 605},
    {"SnmpDeleteVb", 606},
    {"SnmpFreeDescriptor", 900},
    {"SnmpEncodeMsg", 901},
    {"SnmpDecodeMsg", 902},
    {"SnmpStrToOid", 903},
    {"SnmpOidToStr", 904},
    {"SnmpOidCopy", 905},
    {"SnmpOidCompare", 906},
    {"SnmpGetLastError", 999},
    {"SnmpOpenEx", 1200},
    {"HvSnmpSetSockOpt", 1201},
    {"HvSnmpGetSockOpt", 1202},
    {"SnmpGetPort", 1300},
    {"SnmpGetTransport", 1301},
    {"HvSnmpGetProtocolVersion", 1302},
    {"SnmpSetV1TrapPduData", 1500},
    {"HvSnmpAllocateDescriptorMemory", 1900},
    {"HvSnmpConvertMsRfc1157VblToWinSnmpVbl", 2000},
    {"HvSnmpConvertWinSnmpVblToMsRfc1157Vbl", 2001},
    {"HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl", 2002},
    {"HvSnmpDebugOutputHandles", 2100},
    {"HvSnmpDebugSetLevel", 2101},
    {"HvSnmpGetErrorDescription", 2102},
};
// Derived from the array, so a new export needs only its row above.
const size_t kExportCount = std::size(kExportTable);

} // namespace corvel32

using namespace corvel32;

CORVEL32_API SNMPAPI_STATUS SnmpStartup(smiLPUINT32 major, smiLPUINT32 minor, smiLPUINT32 level,
                                        smiLPUINT32 translateMode, smiLPUINT32 retransmitMode) {
    ThreadLastError() = 0;
    LibraryState& lib = Lib();
    // A unique_lock is needed because the wait below releases the lock while it sleeps. It
    // releases one level only, so a thread already holding this recursive lock must not come here
    // during a clean-up.
    std::unique_lock<std::recursive_mutex> lock(lib.lock);
    // A clean-up that waits for the engine thread finishes first.
    lib.stopped.wait(lock, [&] { return !lib.stopping; });
    // The outputs are written before the engine is created, so a caller gets them even when the
    // start fails. Each pointer may be null.
    if (major)
        *major = 2;
    if (minor)
        *minor = 0;
    if (level)
        *level = 2;
    if (translateMode)
        *translateMode = lib.translateMode.load();
    if (retransmitMode)
        *retransmitMode = lib.retransmitMode.load();
    // A repeated start skips this block and succeeds without counting.
    if (!lib.engineCreated) {
        // The non-throwing form keeps an exception from leaving a C function. If it returns null,
        // the delete below does nothing.
        auto* engine = new (std::nothrow) CSnmpEngine;
        if (!engine || !engine->Create()) {
            delete engine;
            return Done(SNMPAPI_OTHER_ERROR);
        }
        // The engine is set before the flag is stored with release order. Started() loads it with
        // acquire order, so a thread that sees true also sees the engine.
        SetEngine(engine);
        lib.engineCreated = true;
        g_started.store(true, std::memory_order_release);
    }
    std::this_thread::yield();
    return Done(0);
}

CORVEL32_API SNMPAPI_STATUS SnmpCleanup(void) {
    ThreadLastError() = 0;
    LibraryState& lib = Lib();
    std::unique_lock<std::recursive_mutex> lock(lib.lock);
    if (!g_started.load())
        return Done(SNMPAPI_NOT_INITIALIZED);
    // Lets the next SnmpStartup create a new engine.
    lib.engineCreated = false;
    // Trap reception ends first, then the sessions are torn down, and Engine() still returns the
    // engine during both steps.
    StopTrapReception(Engine());
    for (CRef<CApiSession>& s : TakeAllSessions())
        s->Teardown();
    // From here on exports stop at their started check, before the engine is taken away below.
    g_started.store(false, std::memory_order_release);
    CSnmpEngine* engine = Engine();
    // Other callers can no longer fetch the pointer once it is cleared, so the deletion works on
    // the local copy.
    SetEngine(nullptr);
    if (engine) {
        // The engine thread may be waiting for a session's lock in an
        // expiry; the library lock is not held while it stops.
        lib.stopping = true;
        lock.unlock();
        engine->Destroy();
        delete engine;
        lock.lock();
        // Changed under the lock, so a waiting start-up cannot check the old value and then miss
        // the notification.
        lib.stopping = false;
        // Several threads may be waiting in SnmpStartup. The first to get the lock creates the
        // engine and the others find it there.
        lib.stopped.notify_all();
    }
    return Done(0);
}

// Needs no started library and does not clear the thread's slot itself, unlike the other exports.
// A session that is no longer found falls through to the thread's last error, which is how the
// reason for a failed open can be read.
CORVEL32_API SNMPAPI_STATUS SnmpGetLastError(HSNMP_SESSION session) {
    if (session) {
        CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(session);
        // The reference keeps the session alive while its error is read, even if another thread
        // closes it.
        if (s)
            return SessionLastError(s.get());
    }
    return ThreadLastError();
}

CORVEL32_API SNMPAPI_STATUS SnmpGetTranslateMode(smiLPUINT32 mode) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        // A null pointer is accepted and the call still succeeds, which makes it a plain test of
        // whether the library has started.
        if (mode)
            *mode = Lib().translateMode.load();
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 mode) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        // The mode is unsigned, so one comparison covers the range: 0, 1 and 2 pass, and 3 is
        // refused with the old mode kept.
        if (mode > SNMPAPI_UNTRANSLATED_V2)
            return SNMPAPI_MODE_INVALID;
        Lib().translateMode.store(mode);
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpGetRetransmitMode(smiLPUINT32 mode) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        if (mode)
            *mode = Lib().retransmitMode.load();
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 mode) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        // Accepts 0 and 1 only, so RetransmitModeOn can compare with SNMPAPI_ON alone.
        if (mode > SNMPAPI_ON)
            return SNMPAPI_MODE_INVALID;
        Lib().retransmitMode.store(mode);
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpGetVendorInfo(smiVENDORINFO* info) {
    // Passing false lets a program ask for the vendor data before SnmpStartup.
    return Done(LibraryCall(false, [&]() -> uint32_t {
        if (!info)
            return HV_SNMP_BAD_ARGUMENT;
        std::memcpy(info, &VendorInfo(), sizeof(smiVENDORINFO));
        return 0;
    }));
}

CORVEL32_API char* HvSnmpGetErrorDescription(smiUINT32 code, char* buffer, smiUINT32 size) {
    ThreadLastError() = 0;
    // A size of 0 leaves no room even for the terminating zero.
    if (!buffer || size == 0)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    // Used when no row matches: code 50 gives "[50] Bad error specified".
    const char* text = "Bad error specified";
    for (const ErrorText& e : kErrorTable) {
        if (e.code == code) {
            text = e.text;
            break;
        }
    }
    // Cuts the text to size and ends it with a zero. Code 13 in a buffer of 8 bytes becomes "[13]
    // In".
    std::snprintf(buffer, size, "[%u] %s", code, text);
    return buffer;
}

// Produces no output. It succeeds while the library is started and otherwise fails with
// SNMPAPI_NOT_INITIALIZED.
CORVEL32_API SNMPAPI_STATUS HvSnmpDebugOutputHandles(void) {
    return Done(LibraryCall(true, [] { return uint32_t{0}; }));
}

// The level is ignored, and the call succeeds even before SnmpStartup.
CORVEL32_API SNMPAPI_STATUS HvSnmpDebugSetLevel(smiUINT32) {
    return Done(LibraryCall(false, [] { return uint32_t{0}; }));
}

// Works at any time, without the library lock and without touching the thread's error slot. A null
// pointer or a cbSize other than 20 gives 1 and leaves the structure unchanged.
CORVEL32_API uint32_t DllGetVersion(HV_DLLVERSIONINFO* info) {
    if (!info || info->cbSize != sizeof(HV_DLLVERSIONINFO))
        return 1;
    info->dwMajorVersion = 2;
    info->dwMinorVersion = 2;
    info->dwBuildNumber = 409;
    info->dwPlatformID = 1;
    return 0;
}
