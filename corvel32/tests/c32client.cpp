// c32client: an SNMP manager of the tests written on corvel32's exports
// alone (plus the platform's message loop that any caller needs). It sends
// one request and prints what comes back, or in bench mode keeps N requests
// in flight and reports round trips per second and CPU per request.
//
//   c32client MODE VERSION COMMUNITY HOST:PORT OP [options] OID...
//     MODE      window | thread | callback
//     VERSION   1 | 2
//     OP        get | getnext | getbulk | set
//     -t CS     timeout in centiseconds      -r N   retries
//     -n N      non-repeaters (getbulk)      -m N   max-repetitions
//     -s TEXT   value of a set (OCTET STRING)
//     -b N      bench: N in flight           -d S   bench seconds
//
// Output, one line each: "reply type=T status=S index=I version=V count=C"
// followed by "vb OID SYNTAX VALUE" per varbind; or "timeout id=ID ms=MS
// queued=CODE" (CODE: what SnmpRecvMsg says afterwards); or in bench mode
// "bench done=N seconds=S rate=R cpu_us=U waits=W" (W: the times per
// request that the process went to sleep).
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "corvel32/winsnmp.h"
#include "value_text.h"
#include "platform/base.h"
#include "platform/message.h"

namespace {

using c32tests::FreeValue;
using c32tests::ValueText;

// Private message number under which the session notifies this program. WndProc compares it for
// window messages, and Pump does for messages posted to the thread.
constexpr plat::UINT kMsg = plat::WM_USER + 77;

// The command line after parsing. The initial values are the defaults used when an option is
// absent, and bench at 0 means a single request.
struct Options {
    std::string mode, community, host, op;
    int version = 2;
    int port = 161;
    // timeout counts hundredths of a second, so the default of 100 is one second for each try.
    // retry counts the tries after the first.
    uint32_t timeout = 100, retry = 1;
    int nonRep = 0, maxRep = 10;
    // Points into argv, which outlives every use. nullptr means no -s was given, and a set then
    // sends NULL values.
    const char* setValue = nullptr;
    int bench = 0;
    double seconds = 2;
    std::vector<std::string> oids;
};

// What main shares with the notification handler. main fills in the handles before the first send,
// and OnNotify then uses them to receive and, in bench mode, to send again. In single-request mode
// the handler hands its text back through output and done.
struct State {
    HSNMP_SESSION session = 0;
    HSNMP_ENTITY dst = 0;
    HSNMP_CONTEXT ctx = 0;
    HSNMP_PDU pdu = 0;
    // Id of the single request, read back from the PDU before the send. OnNotify prints only a
    // reply that carries it.
    int32_t requestId = 0;
    std::chrono::steady_clock::time_point sent;
    // Ends the wait in main. It is set under the lock after output is appended, so main, which
    // takes the lock once it sees done, prints complete text.
    std::atomic<bool> done{false};
    std::mutex lock;
    std::string output;
    // bench
    int bench = 0;
    // Replies received since the start, warm-up included. main takes the difference of two
    // readings.
    std::atomic<uint64_t> completed{0};
    // Set once the measurement is over, so that OnNotify stops replacing finished requests with
    // new ones.
    std::atomic<bool> stopping{false};
};

State g;

// Sends the one shared PDU again, for the bench only. The request id is put back to 0 before each
// send, and the bench counts replies without comparing ids.
void SendOne() {
    smiINT32 zero = 0;
    SnmpSetPduData(g.pdu, nullptr, &zero, nullptr, nullptr, nullptr);
    if (!SnmpSendMsg(g.session, 0, g.dst, g.ctx, g.pdu))
        std::fprintf(stderr, "send failed: %u\n", SnmpGetLastError(g.session));
}

// One notification of the session, whatever way it came.
void OnNotify(plat::WPARAM wParam, plat::LPARAM lParam) {
    // On a timeout lParam holds the request id, which is printed below.
    if (wParam == SNMPAPI_TL_TIMEOUT) {
        if (g.bench) {
            if (!g.stopping)
                SendOne(); // a lost datagram: keep the window full
            return;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - g.sent)
                      .count();
        HSNMP_ENTITY s, d;
        HSNMP_CONTEXT c;
        HSNMP_PDU p;
        // Called only for the error code it leaves behind, which shows what the queue reports
        // after a timeout. The handles are not used.
        SnmpRecvMsg(g.session, &s, &d, &c, &p);
        uint32_t queued = SnmpGetLastError(g.session);
        char line[128];
        std::snprintf(line, sizeof line, "timeout id=%ld ms=%lld queued=%u\n",
                      static_cast<long>(lParam), static_cast<long long>(ms), queued);
        std::lock_guard<std::mutex> lock(g.lock);
        g.output += line;
        g.done = true;
        return;
    }
    HSNMP_ENTITY src, dst;
    HSNMP_CONTEXT ctx;
    HSNMP_PDU pdu;
    // Reads until the queue is empty, since several replies may be waiting by the time one
    // notification is handled. A later notification that finds nothing left simply skips the loop.
    while (SnmpRecvMsg(g.session, &src, &dst, &ctx, &pdu)) {
        smiINT type = 0, status = 0, index = 0;
        smiINT32 id = 0;
        HSNMP_VBL vbl = 0;
        SnmpGetPduData(pdu, &type, &id, &status, &index, &vbl);
        if (g.bench) {
            // The received PDU, its varbind list, both entities and the context are handles the
            // caller must release. The bench does so for each reply before it sends the next
            // request, otherwise handles would pile up at the full request rate.
            SnmpFreeVbl(vbl);
            SnmpFreePdu(pdu);
            SnmpFreeEntity(src);
            SnmpFreeEntity(dst);
            SnmpFreeContext(ctx);
            // Relaxed order is enough because the counter publishes no other data.
            g.completed.fetch_add(1, std::memory_order_relaxed);
            if (!g.stopping)
                SendOne();
            continue;
        }
        smiUINT32 version = 0;
        HvSnmpGetProtocolVersion(src, &version);
        uint32_t count = SnmpCountVbl(vbl);
        std::string out;
        char line[160];
        std::snprintf(line, sizeof line, "reply type=%d status=%d index=%d version=%u count=%u\n",
                      type, status, index, version, count);
        out += line;
        // Varbind indexes start at 1, so the last one equals count.
        for (uint32_t i = 1; i <= count; ++i) {
            smiOID name{};
            smiVALUE value{};
            if (!SnmpGetVb(vbl, i, &name, &value))
                continue;
            // Starts empty, so a name that cannot be converted prints as an empty string.
            char text[1408] = "";
            SnmpOidToStr(&name, sizeof text, text);
            out += "vb " + std::string(text) + " " + std::to_string(value.syntax) + " " +
                   ValueText(value) + "\n";
            // The name and value hold memory that SnmpGetVb handed out. They are released only
            // after the output line has been built from them.
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
            FreeValue(value);
        }
        SnmpFreeVbl(vbl);
        SnmpFreePdu(pdu);
        SnmpFreeEntity(src);
        SnmpFreeEntity(dst);
        SnmpFreeContext(ctx);
        // Checked after the handles are freed, so a foreign reply leaks nothing. The loop goes on,
        // as the wanted reply may be next in the queue.
        if (id != g.requestId)
            continue; // not ours
        std::lock_guard<std::mutex> lock(g.lock);
        g.output += out;
        g.done = true;
    }
}

// Entry point for window mode, reached through DispatchMessage in Pump. Other messages get the
// default handling.
plat::LRESULT WndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == kMsg) {
        OnNotify(wParam, lParam);
        return 0;
    }
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

// Entry point for callback mode. The session argument is ignored because g.session is the only
// one.
SNMPAPI_STATUS Callback(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM wParam,
                        plat::LPARAM lParam, void*) {
    OnNotify(wParam, lParam);
    return SNMPAPI_SUCCESS;
}

// Serves this thread's messages (and so its sockets) until cond or the time.
template <class C> void Pump(double seconds, C cond) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // The wait is capped at 20 ms, so the condition and the clock are looked at again even when no
    // message arrives.
    while (!cond() && std::chrono::steady_clock::now() < end) {
        plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 20, plat::QS_ALLINPUT);
        plat::MSG m;
        // A bounded batch: with many requests in flight the queue never
        // empties, and the clock must still be read.
        for (int batch = 0; batch < 256 && plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_REMOVE);
             ++batch) {
            // A message posted to the thread has no window, so DispatchMessage would find no
            // procedure for it. This is how notifications arrive in thread mode.
            if (!m.hwnd && m.message == kMsg)
                OnNotify(m.wParam, m.lParam);
            else
                plat::DispatchMessage(&m);
        }
    }
}

int Usage() {
    std::fprintf(stderr, "usage: c32client window|thread|callback 1|2 COMMUNITY HOST:PORT "
                         "get|getnext|getbulk|set [-t cs] [-r n] [-n n] [-m n] [-s text] "
                         "[-b n] [-d s] OID...\n");
    return 2;
}

// User plus system time of the whole process, so work done on any of its threads counts too.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of the process, meaning the times a thread gave up the CPU to wait.
long Sleeps() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}

} // namespace

int main(int argc, char** argv) {
    // The program name and five fixed arguments are required here. Missing OIDs are caught after
    // the options are parsed.
    if (argc < 6)
        return Usage();
    Options o;
    o.mode = argv[1];
    o.version = std::atoi(argv[2]);
    o.community = argv[3];
    std::string hp = argv[4];
    size_t colon = hp.rfind(':');
    // Splits at the last colon: "host:1161" gives "host" and 1161. Without a colon the whole text
    // is the host and the port stays 161.
    o.host = hp.substr(0, colon);
    if (colon != std::string::npos)
        o.port = std::atoi(hp.c_str() + colon + 1);
    o.op = argv[5];
    for (int i = 6; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after an option and moves i past it, so the loop does not read it as
        // an OID.
        auto next = [&] { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-t")
            o.timeout = static_cast<uint32_t>(std::atoi(next()));
        else if (a == "-r")
            o.retry = static_cast<uint32_t>(std::atoi(next()));
        else if (a == "-n")
            o.nonRep = std::atoi(next());
        else if (a == "-m")
            o.maxRep = std::atoi(next());
        else if (a == "-s")
            o.setValue = next();
        else if (a == "-b")
            o.bench = std::atoi(next());
        else if (a == "-d")
            o.seconds = std::atof(next());
        else
            o.oids.push_back(a);
    }
    if (o.oids.empty())
        return Usage();

    if (!SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "SnmpStartup: %u\n", SnmpGetLastError(0));
        return 1;
    }
    // The untranslated modes take entity and context strings literally, as an address and a
    // community. The mode must be set before those strings are converted below.
    SnmpSetTranslateMode(o.version == 1 ? SNMPAPI_UNTRANSLATED_V1 : SNMPAPI_UNTRANSLATED_V2);
    plat::HWND wnd = nullptr;
    if (o.mode == "window") {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = WndProc;
        wc.lpszClassName = "c32client";
        plat::RegisterClass(&wc);
        wnd = plat::CreateWindowEx(0, "c32client", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                   nullptr);
        g.session = SnmpOpen(wnd, kMsg);
    } else if (o.mode == "thread") {
        // Names the current thread because Pump runs on it and reads its queue.
        g.session = SnmpOpenEx(HV_SNMP_NOTIFY_THREAD, plat::GetCurrentThreadId(), kMsg);
    } else if (o.mode == "callback") {
        g.session = SnmpCreateSession(nullptr, kMsg, Callback, nullptr);
    } else {
        return Usage();
    }
    if (!g.session) {
        std::fprintf(stderr, "open: %u\n", SnmpGetLastError(0));
        return 1;
    }
    g.bench = o.bench;
    if (o.bench) {
        // 4 MiB buffers; beyond the system's limit only with the right to force.
        int size = 4 << 20;
        // The forced size is tried first and the plain option only if that is refused. The
        // fallback's result is not checked, so the bench also runs with smaller buffers.
        if (!HvSnmpSetSockOpt(g.session, 1, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size))
            HvSnmpSetSockOpt(g.session, 1, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (!HvSnmpSetSockOpt(g.session, 1, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size))
            HvSnmpSetSockOpt(g.session, 1, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    g.dst = SnmpStrToEntity(g.session, o.host.c_str());
    SnmpSetPort(g.dst, static_cast<smiUINT32>(o.port));
    SnmpSetTimeout(g.dst, o.timeout);
    SnmpSetRetry(g.dst, o.retry);
    smiOCTETS community{static_cast<smiUINT32>(o.community.size()),
                        reinterpret_cast<smiLPBYTE>(o.community.data())};
    g.ctx = SnmpStrToContext(g.session, &community);
    HSNMP_VBL vbl = SnmpCreateVbl(g.session, nullptr, nullptr);
    for (const std::string& text : o.oids) {
        smiOID name{};
        if (!SnmpStrToOid(text.c_str(), &name)) {
            std::fprintf(stderr, "bad OID %s\n", text.c_str());
            return 2;
        }
        smiVALUE value{};
        // Requests that only read carry NULL values, and the agent fills them in for the reply.
        value.syntax = SNMP_SYNTAX_NULL;
        if (o.op == "set" && o.setValue) {
            value.syntax = SNMP_SYNTAX_OCTETS;
            value.value.string.len = static_cast<smiUINT32>(std::strlen(o.setValue));
            value.value.string.ptr = reinterpret_cast<smiLPBYTE>(const_cast<char*>(o.setValue));
        }
        // Index 0 appends, so the varbinds keep the order of the command line.
        SnmpSetVb(vbl, 0, &name, &value);
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
    }
    int type = o.op == "get"       ? SNMP_PDU_GET
               : o.op == "getnext" ? SNMP_PDU_GETNEXT
               : o.op == "getbulk" ? SNMP_PDU_GETBULK
               : o.op == "set"     ? SNMP_PDU_SET
                                   : 0;
    if (!type)
        return Usage();
    bool bulk = type == SNMP_PDU_GETBULK;
    // GETBULK carries non-repeaters and max-repetitions in the places where other PDUs have error
    // status and error index, hence the two zeros for the rest.
    g.pdu = SnmpCreatePdu(g.session, type, 0, bulk ? o.nonRep : 0, bulk ? o.maxRep : 0, vbl);
    if (!g.pdu) {
        std::fprintf(stderr, "pdu: %u\n", SnmpGetLastError(g.session));
        return 1;
    }
    int rc = 0;
    if (o.bench) {
        // Warm up, then measure a fixed time.
        for (int i = 0; i < o.bench; ++i)
            SendOne();
        // The condition never holds, so this runs for the full 0.3 seconds. Each reply or timeout
        // triggers another send, which keeps the window at N.
        Pump(0.3, [] { return false; });
        uint64_t c0 = g.completed.load();
        double cpu0 = CpuSeconds();
        long sleeps0 = Sleeps();
        auto t0 = std::chrono::steady_clock::now();
        Pump(o.seconds, [] { return false; });
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = CpuSeconds() - cpu0;
        long sleeps = Sleeps() - sleeps0;
        // For example, 30000 replies in 2 seconds with 0.6 seconds of CPU print rate=15000 and
        // cpu_us=20.00. With no replies the per-request figures print as 0 instead of dividing by
        // zero.
        uint64_t n = g.completed.load() - c0;
        g.stopping = true;
        std::printf("bench done=%llu seconds=%.3f rate=%.0f cpu_us=%.2f waits=%.3f\n",
                    static_cast<unsigned long long>(n), secs, double(n) / secs,
                    n ? cpu * 1e6 / double(n) : 0.0, n ? double(sleeps) / double(n) : 0.0);
    } else {
        // The id and the send time are stored before the send, because OnNotify needs both as soon
        // as an answer or timeout arrives.
        SnmpGetPduData(g.pdu, nullptr, &g.requestId, nullptr, nullptr, nullptr);
        g.sent = std::chrono::steady_clock::now();
        if (!SnmpSendMsg(g.session, 0, g.dst, g.ctx, g.pdu)) {
            std::fprintf(stderr, "send: %u\n", SnmpGetLastError(g.session));
            return 1;
        }
        // Time for every try plus 10 seconds of slack, so the library's own timeout is reported
        // first. The defaults give 1.0 * 2 + 10 = 12 seconds.
        double limit = double(o.timeout) / 100.0 * (o.retry + 1) + 10;
        Pump(limit, [] { return g.done.load(); });
        std::lock_guard<std::mutex> lock(g.lock);
        std::fputs(g.output.c_str(), stdout);
        // A reported timeout also counts as an outcome and exits with 0. Code 3 means that neither
        // a reply nor a timeout arrived within the limit.
        rc = g.done ? 0 : 3;
    }
    std::fflush(stdout);
    // The session is closed before its window is destroyed, since it sends its notifications
    // there.
    SnmpClose(g.session);
    SnmpCleanup();
    if (wnd)
        plat::DestroyWindow(wnd);
    return rc;
}
