// corvel32's message codec beside net-snmp's, on the same messages captured
// from net-snmp's tools and snmpd: a GETNEXT request and its RESPONSE for the
// system group, a GETBULK response of interface rows, an SNMPv1 and an
// SNMPv2c trap. Encode and decode each, at two levels:
//  - codec: the message coded from, or decoded into, objects made beforehand
//    (net-snmp: snmp_build from a PDU made beforehand; snmp_parse into a
//    reused PDU whose variables are freed after each parse);
//  - object: the descriptor objects created on a session (handle table and
//    session lists), filled, coded and freed through their handles, under
//    the session's lock (net-snmp: snmp_pdu_create, snmp_pdu_add_variable
//    or snmp_parse, snmp_build, snmp_free_pdu).
// Before timing, each side's encoding is checked byte for byte against the
// capture. The last lines print net-snmp's time over corvel32's per row.
#include <benchmark/benchmark.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "session.h"

using namespace corvel32;

namespace {

using Bytes = std::vector<uint8_t>;

struct Workload {
    const char* name;
    const char* file;
    Bytes bytes;
};

Workload g_work[] = {
    {"getnext-request", "getnext-sys-v2c-request.bin", {}},
    {"sysgroup-response", "getnext-sys-v2c-response.bin", {}},
    {"bulk-response", "bulk-if-v2c-response.bin", {}},
    {"v1-trap", "trap-v1-request.bin", {}},
    {"v2c-trap", "trap-v2c-request.bin", {}},
};

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------- corvel32 side

struct CorvelMessage {
    CRef<CSnmpSession> s;
    CSnmpEntity *src = nullptr, *dst = nullptr;
    CSnmpContext* ctx = nullptr;
    CSnmpPdu* pdu = nullptr;
    CSnmpVbl* vbl = nullptr;
    // The same message as the API's caller holds it.
    std::vector<smiOID> names;
    std::vector<smiVALUE> values;
    std::string community;
    uint32_t mode = 0;

    ~CorvelMessage() {
        for (smiOID& n : names)
            std::free(n.ptr);
        for (smiVALUE& v : values) {
            if (v.syntax == SNMP_SYNTAX_OID)
                std::free(v.value.oid.ptr);
            else if (IsByteSyntax(v.syntax))
                std::free(v.value.string.ptr);
        }
        if (s)
            s->Close();
    }
};

SnmpDatagram Datagram(CSnmpSession* s, const Bytes& b) {
    SnmpDatagram dg;
    dg.pSession = s;
    dg.pData = b.data();
    dg.wLen = static_cast<uint16_t>(b.size());
    MakeSockAddrIPv4(dg.srcAddr, 0x0100007F, 40000);
    MakeSockAddrIPv4(dg.localAddr, 0x0100007F, 161);
    return dg;
}

bool CorvelPrepare(const Bytes& bytes, CorvelMessage* m) {
    m->s = CSnmpSession::Create();
    CSnmpSession* s = m->s.get();
    m->src = s->CreateEntity(1);
    m->dst = s->CreateEntity(1);
    m->ctx = s->CreateContext();
    m->pdu = s->CreatePdu();
    m->vbl = s->CreateVbl();
    uint32_t err;
    if (!s->m_codec.DecodeMessage(s, {m->src, m->dst, m->ctx, m->pdu, m->vbl}, Datagram(s, bytes),
                                  nullptr, &err))
        return false;
    m->mode = m->src->m_dwTranslateMode;
    m->dst->m_dwTranslateMode = m->mode;
    m->pdu->m_dwAgentAddr = 0x0100007F; // the captures' agent, 127.0.0.1
    m->community.assign(reinterpret_cast<const char*>(m->ctx->Bytes()), m->ctx->Len());
    for (uint32_t i = 1; i <= m->vbl->Count(); ++i) {
        smiOID n;
        smiVALUE v;
        m->vbl->GetVb(i, &n, &v);
        m->names.push_back(n);
        m->values.push_back(v);
    }
    return true;
}

// --------------------------------------------------------------- net-snmp side

// The SNMP version byte of a message (0 SNMPv1, 1 SNMPv2c).
int MessageVersion(const Bytes& b) {
    size_t i = 1;
    if (b.size() > 1 && (b[1] & 0x80))
        i += b[1] & 0x7F;
    return b.size() > i + 3 ? b[i + 3] : 1;
}

struct NetSnmp {
    netsnmp_session session; // SNMPv2c
    netsnmp_session sessionV1;
    netsnmp_session* For(const Bytes& b) { return MessageVersion(b) == 0 ? &sessionV1 : &session; }
    NetSnmp() {
        setenv("MIBS", "", 1);
        setenv("SNMPCONFPATH", "/nonexistent", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        snmp_set_do_debugging(0);
        init_snmp("corvel32-bench");
        snmp_sess_init(&session);
        session.version = SNMP_VERSION_2c;
        session.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
        session.community_len = 6;
        sessionV1 = session;
        sessionV1.version = SNMP_VERSION_1;
    }
};
NetSnmp* g_net = nullptr;

// A parsed PDU, or null.
netsnmp_pdu* NetParse(const Bytes& b) {
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    Bytes copy = b;
    if (snmp_parse(nullptr, g_net->For(b), pdu, copy.data(), copy.size()) != 0) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    return pdu;
}

bool NetBuild(netsnmp_session* session, netsnmp_pdu* pdu, Bytes* out) {
    size_t len = 2048, offset = 0;
    u_char* pkt = static_cast<u_char*>(malloc(len));
    int rc = snmp_build(&pkt, &len, &offset, session, pdu);
    if (rc == 0)
        out->assign(pkt + len - offset, pkt + len);
    free(pkt);
    return rc == 0;
}

// Frees what a parse put into a reused PDU and clears it for the next one.
void NetClear(netsnmp_pdu* pdu) {
    snmp_free_varbind(pdu->variables);
    free(pdu->community);
    free(pdu->enterprise);
    std::memset(pdu, 0, sizeof(*pdu));
}

netsnmp_pdu* NetCreateLike(const netsnmp_pdu* model) {
    netsnmp_pdu* pdu = snmp_pdu_create(model->command);
    pdu->version = model->version;
    pdu->reqid = model->reqid;
    pdu->errstat = model->errstat;
    pdu->errindex = model->errindex;
    pdu->community = static_cast<u_char*>(malloc(model->community_len));
    std::memcpy(pdu->community, model->community, model->community_len);
    pdu->community_len = model->community_len;
    if (model->command == SNMP_MSG_TRAP) {
        pdu->enterprise = snmp_duplicate_objid(model->enterprise, model->enterprise_length);
        pdu->enterprise_length = model->enterprise_length;
        std::memcpy(pdu->agent_addr, model->agent_addr, 4);
        pdu->trap_type = model->trap_type;
        pdu->specific_type = model->specific_type;
        pdu->time = model->time;
    }
    for (netsnmp_variable_list* v = model->variables; v; v = v->next_variable)
        snmp_pdu_add_variable(pdu, v->name, v->name_length, v->type, v->val.string, v->val_len);
    return pdu;
}

// ------------------------------------------------------------------ benchmarks

void CorvelDecodeCodec(benchmark::State& st, const Workload* w) {
    CorvelMessage m;
    if (!CorvelPrepare(w->bytes, &m)) {
        st.SkipWithError("corvel32 cannot decode the capture");
        return;
    }
    CSnmpSession* s = m.s.get();
    SnmpMessageObjects o{m.src, m.dst, m.ctx, m.pdu, m.vbl};
    SnmpDatagram dg = Datagram(s, w->bytes);
    uint32_t err;
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    for (auto _ : st) {
        m.vbl->FreeAll();
        bool ok = s->m_codec.DecodeMessage(s, o, dg, nullptr, &err);
        benchmark::DoNotOptimize(ok);
    }
}

void CorvelEncodeCodec(benchmark::State& st, const Workload* w) {
    CorvelMessage m;
    if (!CorvelPrepare(w->bytes, &m)) {
        st.SkipWithError("corvel32 cannot decode the capture");
        return;
    }
    CSnmpSession* s = m.s.get();
    SnmpMessageObjects o{m.src, m.dst, m.ctx, m.pdu, nullptr};
    uint8_t work[kMaxMessageSize];
    const uint8_t* out;
    size_t len;
    uint32_t err;
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    for (auto _ : st) {
        bool ok = s->m_codec.EncodeInto(s, o, work, sizeof(work), &out, &len, nullptr, &err);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
}

// SnmpDecodeMsg's objects: two entities, a context, a PDU and a list made
// together on the session (entered in the handle table and the session's
// lists), filled by the decoder, then freed one by one through their handles.
void CorvelDecodeObjects(benchmark::State& st, const Workload* w) {
    CorvelMessage m;
    if (!CorvelPrepare(w->bytes, &m)) {
        st.SkipWithError("corvel32 cannot decode the capture");
        return;
    }
    CSnmpSession* s = m.s.get();
    SnmpDatagram dg = Datagram(s, w->bytes);
    for (auto _ : st) {
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        CSnmpEntity *src, *dst;
        CSnmpContext* ctx;
        CSnmpPdu* pdu;
        CSnmpVbl* vbl;
        if (!s->CreateMessageObjects(1, &src, &dst, &ctx, &pdu, &vbl)) {
            st.SkipWithError("out of memory");
            break;
        }
        uint32_t err;
        bool ok = s->m_codec.DecodeMessage(s, {src, dst, ctx, pdu, vbl}, dg, nullptr, &err);
        benchmark::DoNotOptimize(ok);
        s->FreeHandle(src->Id(), TAG_ENTITY);
        s->FreeHandle(dst->Id(), TAG_ENTITY);
        s->FreeHandle(ctx->Id(), TAG_CONTEXT);
        s->FreeHandle(pdu->Id(), TAG_PDU);
        s->FreeHandle(vbl->Id(), TAG_VBL);
    }
}

// A list created and filled varbind by varbind from the caller's smiOID and
// smiVALUE, a PDU created on it, the message encoded into a new output
// block, then the block, the PDU and the list freed. The entities and the
// context live on, as a manager keeps them per agent.
void CorvelEncodeObjects(benchmark::State& st, const Workload* w) {
    CorvelMessage m;
    if (!CorvelPrepare(w->bytes, &m)) {
        st.SkipWithError("corvel32 cannot decode the capture");
        return;
    }
    CSnmpSession* s = m.s.get();
    CSnmpPdu* model = m.pdu;
    int32_t type = model->m_nType, id = model->m_nRequestId;
    int32_t a = type == SNMP_PDU_GETBULK ? model->m_nNonRepeaters : model->m_nErrorStatus;
    int32_t b = type == SNMP_PDU_GETBULK ? model->m_nMaxRepetitions : model->m_nErrorIndex;
    for (auto _ : st) {
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        auto vbl = s->CreateVbl();
        for (size_t i = 0; i < m.names.size(); ++i)
            vbl->SetVb(0, &m.names[i], &m.values[i]);
        auto pdu = s->CreatePdu();
        pdu->SetData(type, id, a, b, vbl->Id());
        pdu->m_dwAgentAddr = 0x0100007F;
        smiOCTETS out{};
        uint32_t err;
        s->m_codec.EncodeMessage(s, {m.src, m.dst, m.ctx, pdu}, &out, nullptr, &err);
        benchmark::DoNotOptimize(out.ptr);
        std::free(out.ptr);
        s->FreeHandle(pdu->Id(), TAG_PDU);
        s->FreeHandle(vbl->Id(), TAG_VBL);
    }
}

void NetDecodeCodec(benchmark::State& st, const Workload* w) {
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    Bytes copy = w->bytes;
    netsnmp_session* session = g_net->For(w->bytes);
    for (auto _ : st) {
        int rc = snmp_parse(nullptr, session, pdu, copy.data(), copy.size());
        benchmark::DoNotOptimize(rc);
        NetClear(pdu);
    }
    free(pdu);
}

void NetEncodeCodec(benchmark::State& st, const Workload* w) {
    netsnmp_pdu* pdu = NetParse(w->bytes);
    if (!pdu) {
        st.SkipWithError("net-snmp cannot parse the capture");
        return;
    }
    size_t cap = 2048;
    u_char* pkt = static_cast<u_char*>(malloc(cap));
    netsnmp_session* session = g_net->For(w->bytes);
    for (auto _ : st) {
        size_t len = cap, offset = 0;
        int rc = snmp_build(&pkt, &len, &offset, session, pdu);
        cap = len;
        benchmark::DoNotOptimize(rc);
    }
    free(pkt);
    snmp_free_pdu(pdu);
}

void NetDecodeObjects(benchmark::State& st, const Workload* w) {
    Bytes copy = w->bytes;
    netsnmp_session* session = g_net->For(w->bytes);
    for (auto _ : st) {
        netsnmp_pdu* pdu = snmp_pdu_create(0);
        int rc = snmp_parse(nullptr, session, pdu, copy.data(), copy.size());
        benchmark::DoNotOptimize(rc);
        snmp_free_pdu(pdu);
    }
}

void NetEncodeObjects(benchmark::State& st, const Workload* w) {
    netsnmp_pdu* model = NetParse(w->bytes);
    if (!model) {
        st.SkipWithError("net-snmp cannot parse the capture");
        return;
    }
    netsnmp_session* session = g_net->For(w->bytes);
    for (auto _ : st) {
        netsnmp_pdu* pdu = NetCreateLike(model);
        size_t len = 2048, offset = 0;
        u_char* pkt = static_cast<u_char*>(malloc(len));
        int rc = snmp_build(&pkt, &len, &offset, session, pdu);
        benchmark::DoNotOptimize(rc);
        free(pkt);
        snmp_free_pdu(pdu);
    }
    snmp_free_pdu(model);
}

// Each side's encoding of each capture must be the capture itself, and each
// decoder must take the other's bytes.
bool CrossCheck() {
    bool ok = true;
    for (Workload& w : g_work) {
        CorvelMessage m;
        Bytes ours, theirs;
        if (CorvelPrepare(w.bytes, &m)) {
            smiOCTETS out{};
            uint32_t err;
            CSnmpSession* s = m.s.get();
            if (s->m_codec.EncodeMessage(s, {m.src, m.dst, m.ctx, m.pdu}, &out, nullptr, &err)) {
                ours.assign(out.ptr, out.ptr + out.len);
                std::free(out.ptr);
            }
        }
        netsnmp_pdu* pdu = NetParse(w.bytes);
        if (pdu) {
            NetBuild(g_net->For(w.bytes), pdu, &theirs);
            snmp_free_pdu(pdu);
        }
        bool same = ours == w.bytes && theirs == w.bytes;
        std::printf("cross-check %-18s %4zu bytes: corvel32 %s, net-snmp %s\n", w.name,
                    w.bytes.size(), ours == w.bytes ? "same bytes" : "DIFFERENT",
                    theirs == w.bytes ? "same bytes" : "DIFFERENT");
        ok = ok && same;
    }
    return ok;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // With repetitions the median counts, else the single run.
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!median && r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.run_name.function_name;
            name = name.substr(0, name.find("/iterations:"));
            if (median || !m_ns.count(name) || !m_fromMedian[name]) {
                m_ns[name] = r.GetAdjustedCPUTime();
                m_fromMedian[name] = median;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() {
        std::printf("\nnet-snmp time / corvel32 time (goal: codec >= 4, object >= 2)\n");
        std::printf("%-8s %-7s %-18s %12s %12s %8s\n", "level", "op", "message", "corvel32 ns",
                    "net-snmp ns", "ratio");
        bool all = true;
        for (const char* level : {"codec", "object"}) {
            double goal = level[0] == 'c' ? 4 : 2;
            for (const char* op : {"encode", "decode"}) {
                for (const Workload& w : g_work) {
                    std::string tail = std::string("/") + level + "/" + op + "/" + w.name;
                    auto c = m_ns.find("corvel32" + tail), n = m_ns.find("netsnmp" + tail);
                    if (c == m_ns.end() || n == m_ns.end())
                        continue;
                    double ratio = n->second / c->second;
                    all = all && ratio >= goal;
                    std::printf("%-8s %-7s %-18s %12.1f %12.1f %7.2fx%s\n", level, op, w.name,
                                c->second, n->second, ratio, ratio >= goal ? "" : "  below goal");
                }
            }
        }
        std::printf("%s\n", all ? "every row meets its goal" : "some rows are below their goal");
    }

private:
    std::map<std::string, double> m_ns;
    std::map<std::string, bool> m_fromMedian;
};

} // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("CORVEL32_TEST_DATA");
    std::string data = dir && *dir ? dir : CORVEL32_TEST_DATA;
    for (Workload& w : g_work) {
        w.bytes = ReadFile(data + "/" + w.file);
        if (w.bytes.empty()) {
            std::fprintf(stderr, "missing capture %s/%s\n", data.c_str(), w.file);
            return 1;
        }
    }
    g_net = new NetSnmp;
    if (!CrossCheck())
        std::printf("warning: the encodings differ from the captures\n");
    // --iterations=N runs every benchmark exactly N times (for instruction
    // counts under callgrind, which do not depend on the machine's load).
    long fixed = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
            fixed = std::atol(argv[i] + 13);
            for (int j = i; j < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    using Fn = void (*)(benchmark::State&, const Workload*);
    const std::pair<const char*, Fn> kinds[] = {
        {"corvel32/codec/encode/", CorvelEncodeCodec},
        {"netsnmp/codec/encode/", NetEncodeCodec},
        {"corvel32/codec/decode/", CorvelDecodeCodec},
        {"netsnmp/codec/decode/", NetDecodeCodec},
        {"corvel32/object/encode/", CorvelEncodeObjects},
        {"netsnmp/object/encode/", NetEncodeObjects},
        {"corvel32/object/decode/", CorvelDecodeObjects},
        {"netsnmp/object/decode/", NetDecodeObjects},
    };
    for (Workload& w : g_work) {
        for (auto [prefix, fn] : kinds) {
            auto* b = benchmark::RegisterBenchmark((prefix + std::string(w.name)).c_str(), fn, &w);
            if (fixed > 0)
                b->Iterations(fixed);
        }
    }
    // The machine may be busy: by default every row is measured five times,
    // spread over the run, and the medians are compared.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i)
        repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char kRepeat[] = "--benchmark_repetitions=5";
    static char kSpread[] = "--benchmark_enable_random_interleaving=true";
    static char kMinTime[] = "--benchmark_min_time=0.05";
    if (!repetitions && fixed == 0) {
        args.insert(args.begin() + 1, {kRepeat, kSpread, kMinTime});
    }
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
