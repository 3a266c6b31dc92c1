// c32trapclient: a trap receiver of the tests written on corvel32's exports
// alone. It opens one window-notified session per --all or --filter option,
// registers each for traps and prints every trap it receives.
//
//   c32trapclient [--all | --filter src=ADDR,ctx=COMMUNITY,oid=OID]... [-n N] [-w S] [-q]
//
// Output: "registered" once every session is registered (or "register
// failed CODE" and exit 1); per trap "trap s=K type=T src=ADDR:PORT ctx=C
// count=N", one "vb OID SYNTAX VALUE" line per varbind and "end". It ends
// after N traps (default: never), S seconds (default 60) or SIGTERM. With
// -q (the benchmark's client) it prints nothing per trap, only
// "received N late M" at the end, N counting trap and inform PDUs, and "late M": those still
// queued when it was told to end.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel32/winsnmp.h"
#include "value_text.h"
#include "platform/base.h"
#include "platform/message.h"

namespace {

using c32tests::FreeValue;
using c32tests::ValueText;

constexpr plat::UINT kMsg = plat::WM_USER + 78;

std::vector<HSNMP_SESSION> g_sessions;
int g_received = 0;
bool g_quiet = false;
volatile sig_atomic_t g_stop = 0;

// One trap as the tests read it.
void Print(size_t k, smiINT type, HSNMP_ENTITY src, HSNMP_CONTEXT ctx, HSNMP_VBL vbl) {
    char addr[64] = "";
    SnmpEntityToStr(src, sizeof addr, addr);
    smiUINT32 port = 0;
    SnmpGetPort(src, &port);
    smiOCTETS community{};
    std::string comm;
    if (SnmpContextToStr(ctx, &community)) {
        comm.assign(reinterpret_cast<const char*>(community.ptr), community.len);
        SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &community);
    }
    uint32_t count = SnmpCountVbl(vbl);
    std::printf("trap s=%zu type=%d src=%s:%u ctx=%s count=%u\n", k, type, addr, port, comm.c_str(),
                count);
    for (uint32_t i = 1; i <= count; ++i) {
        smiOID name{};
        smiVALUE value{};
        if (!SnmpGetVb(vbl, i, &name, &value))
            continue;
        char text[1408] = "";
        SnmpOidToStr(&name, sizeof text, text);
        std::printf("vb %s %d %s\n", text, value.syntax, ValueText(value).c_str());
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
        FreeValue(value);
    }
    std::printf("end\n");
    std::fflush(stdout);
}

void Drain(size_t k) {
    HSNMP_ENTITY src, dst;
    HSNMP_CONTEXT ctx;
    HSNMP_PDU pdu;
    while (SnmpRecvMsg(g_sessions[k], &src, &dst, &ctx, &pdu)) {
        smiINT type = 0, status = 0, index = 0;
        smiINT32 id = 0;
        HSNMP_VBL vbl = 0;
        SnmpGetPduData(pdu, &type, &id, &status, &index, &vbl);
        // Quiet (the benchmark's count): only what a trap flood brings
        // counts, and a list that cannot be read does not.
        bool counted = true;
        if (g_quiet)
            counted = (type == SNMP_PDU_TRAP || type == SNMP_PDU_INFORM) &&
                      SnmpCountVbl(vbl) != SNMPAPI_FAILURE;
        else
            Print(k, type, src, ctx, vbl);
        SnmpFreeVbl(vbl);
        SnmpFreePdu(pdu);
        SnmpFreeEntity(src);
        SnmpFreeEntity(dst);
        SnmpFreeContext(ctx);
        if (counted)
            ++g_received;
    }
}

plat::LRESULT WndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == kMsg) {
        (void)wParam;
        (void)lParam;
        for (size_t k = 0; k < g_sessions.size(); ++k)
            Drain(k);
        return 0;
    }
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

// "src=ADDR,ctx=COMMUNITY,oid=OID" (any subset) registered on a session.
bool RegisterFilter(HSNMP_SESSION s, const std::string& spec) {
    HSNMP_ENTITY src = 0;
    HSNMP_CONTEXT ctx = 0;
    smiOID oid{};
    bool hasOid = false;
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t comma = spec.find(',', pos);
        std::string item =
            spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? spec.size() : comma + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "src") {
            src = SnmpStrToEntity(s, value.c_str());
        } else if (key == "ctx") {
            smiOCTETS o{static_cast<smiUINT32>(value.size()),
                        reinterpret_cast<smiLPBYTE>(value.data())};
            ctx = SnmpStrToContext(s, &o);
        } else if (key == "oid") {
            hasOid = SnmpStrToOid(value.c_str(), &oid) != SNMPAPI_FAILURE;
        }
    }
    bool ok = SnmpRegister(s, src, 0, ctx, hasOid ? &oid : nullptr, SNMPAPI_ON) == SNMPAPI_SUCCESS;
    if (hasOid)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> specs;
    int limit = -1;
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--all")
            specs.push_back("");
        else if (a == "--filter" && i + 1 < argc)
            specs.push_back(argv[++i]);
        else if (a == "-n" && i + 1 < argc)
            limit = std::atoi(argv[++i]);
        else if (a == "-w" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "-q")
            g_quiet = true;
    }
    if (specs.empty())
        specs.push_back("");
    if (!SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr))
        return 1;
    plat::WNDCLASS wc{};
    wc.lpfnWndProc = WndProc;
    wc.lpszClassName = "c32trapclient";
    plat::RegisterClass(&wc);
    plat::HWND wnd = plat::CreateWindowEx(0, "c32trapclient", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                          nullptr, nullptr);
    for (const std::string& spec : specs) {
        HSNMP_SESSION s = SnmpOpen(wnd, kMsg);
        if (!s)
            return 1;
        g_sessions.push_back(s);
        bool ok = spec.empty() ? SnmpRegister(s, 0, 0, 0, nullptr, SNMPAPI_ON) == SNMPAPI_SUCCESS
                               : RegisterFilter(s, spec);
        if (!ok) {
            std::printf("register failed %u\n", SnmpGetLastError(s));
            std::fflush(stdout);
            return 1;
        }
    }
    std::printf("registered\n");
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    while ((limit < 0 || g_received < limit) && std::chrono::steady_clock::now() < end && !g_stop) {
        plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 50, plat::QS_ALLINPUT);
        plat::MSG m;
        while (plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_REMOVE))
            plat::DispatchMessage(&m);
    }
    if (g_quiet) {
        // What was still queued at the end came too late; it is counted
        // apart, so that a benchmark can tell a slow reader from a loss.
        const int inTime = g_received;
        for (size_t k = 0; k < g_sessions.size(); ++k)
            Drain(k);
        std::printf("received %d late %d\n", inTime, g_received - inTime);
        std::fflush(stdout);
    }
    for (HSNMP_SESSION s : g_sessions)
        SnmpClose(s);
    SnmpCleanup();
    return 0;
}
