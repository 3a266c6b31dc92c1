// brevan.brx in network namespaces, in the same run as its references:
//
// 1. 1,000 SNMP devices, each at its own address of 198.18.0.0/22, polled
//    once a second, beside a plain net-snmp asynchronous poller sending the
//    same GETNEXTs at the same rate, time-out and retries. "poller" holds
//    the plug-in (or the poller), "agents" a few snmpd instances, each
//    listening on its share of the addresses, so that every answer leaves
//    from the address asked (checked first; if not, a responder of ours
//    that answers from the asked address serves them instead). Figures per
//    contestant: CPU time per 1,000 polls in a measured window (the
//    plug-in's whole process, its host draining the notifications,
//    included), polls missed against devices x seconds, polls unanswered.
//
// 2. The SNMP discovery of 198.18.4.0/22, where a few addresses run snmpd
//    ("public", port 161) and the rest are silent, beside nmap -sU -p161
//    over the same range at the same rate, time-out and retries. Figures:
//    time to the last agent found, time to the end, CPU time, agents found;
//    the discovery alone and with 15 more discovery objects open.
//
// Contestants take turns over HV_BREVAN_BENCH_ROUNDS rounds (3 unless set),
// each round in another order; medians are compared. The poll window is
// HV_BREVAN_BENCH_SECONDS (10 unless set); the discovery's rate
// HV_BREVAN_BENCH_RATE requests a second (2000 unless set) and its time-out
// HV_BREVAN_BENCH_TIMEOUT_MS (1000 unless set).
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "netsnmp_poller.h"
#include "testing/brxhost.h"
#include "testing/netns.h"
#include "testing/snmpd.h"
#include "testing/snmpresponder.h"
#include "treeval/treeval.h"

using namespace plat;

// Handed to posix_spawnp below, so nmap runs with the environment of this process.
extern char** environ;

namespace {

constexpr int kDevices = 1000;
constexpr int kAgents = 4; // snmpd instances sharing the devices' addresses
// Both contestants run this long before their window opens, so start-up work stays out of the
// measured CPU time.
constexpr int kWarmUpSeconds = 3;
constexpr int kDiscoveryAgents = 32;

// Unset, empty, non-numeric, zero and negative values all end as n <= 0 and give the fallback, so
// a setting cannot be forced to 0. atoi stops at the first non-digit: "5s" counts as 5.
int Env(const char* name, int fallback) {
    const char* s = getenv(name);
    const int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : fallback;
}
int Rounds() {
    return Env("HV_BREVAN_BENCH_ROUNDS", 3);
}
int WindowSeconds() {
    return Env("HV_BREVAN_BENCH_SECONDS", 10);
}
int Rate() {
    return Env("HV_BREVAN_BENCH_RATE", 2000);
}
int TimeoutMs() {
    return Env("HV_BREVAN_BENCH_TIMEOUT_MS", 1000);
}

// Takes the address in host byte order, top byte first. The shifts bind tighter than the &, so a
// >> 16 & 255 is (a >> 16) & 255.
std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}
// 198.18.0.1 ... 198.18.3.232
std::string Device(int i) {
    return Dotted((198u << 24 | 18u << 16) + 1 + static_cast<uint32_t>(i));
}
// Agents of the discovery range, spread over 198.18.4.0/22.
std::string DiscoveryAgent(int i) {
    return Dotted((198u << 24 | 18u << 16 | 4u << 8) + 7 + 31u * static_cast<uint32_t>(i));
}

// Reads CLOCK_MONOTONIC for elapsed time and CLOCK_PROCESS_CPUTIME_ID for the CPU time of all
// threads of this process. Only differences between two readings of the same clock mean anything
// here.
double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The source address of the answer to a GETNEXT sent from the current
// namespace to address:161, or empty.
std::string AnswerSource(const std::string& address) {
    // The socket is left unconnected on purpose: a connected UDP socket would drop an answer
    // coming from another address, and that is the very case to be detected.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(161);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // GETNEXT sysDescr, SNMPv1, "public", request id 7.
    const uint8_t get[] = {0x30, 0x25, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',
                           'l',  'i',  'c',  0xA1, 0x18, 0x02, 0x01, 0x07, 0x02, 0x01,
                           0x00, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x30, 0x0B, 0x06, 0x07,
                           0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x05, 0x00};
    std::string source;
    // UDP may lose a packet, so the request is sent up to three times with a wait of 2 s each; a
    // silent address costs about 6 s and leaves source empty. The first datagram received settles
    // the matter, its content is not looked at.
    for (int attempt = 0; attempt < 3 && source.empty(); ++attempt) {
        sendto(fd, get, sizeof get, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0) {
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                source = inet_ntoa(from.sin_addr);
        }
    }
    close(fd);
    return source;
}

// The namespaces and agents, made once for the run.
struct Network {
    // Members are destroyed in reverse order, so the agents and the responder go before the
    // namespaces they were started in. The namespaces must therefore stay declared first.
    hvtest::NetNs poller, agents;
    std::vector<std::unique_ptr<hvtest::SnmpAgent>> snmpd;
    std::unique_ptr<hvtest::SnmpResponder> responder; // when snmpd answers from elsewhere
    std::vector<std::unique_ptr<hvtest::SnmpAgent>> discoveryAgents;
    std::string error, served = "snmpd";
    bool ok = false;

    Network() {
        error = hvtest::NetNsMissingRight();
        if (!error.empty())
            return;
        // The && chain fixes the order: namespaces, the link between them, the routes, then the
        // daemons, which need the addresses to be local before they can listen on them. The first
        // step that fails ends the chain, and ok stays false with the reason in error.
        ok = poller.Create(&error) && agents.Create(&error) &&
             hvtest::NetNs::Link(poller, "198.19.0.1/24", agents, "198.19.0.2/24", &error) &&
             poller.Ip({"route", "add", "198.18.0.0/22", "via", "198.19.0.2"}, &error) &&
             poller.Ip({"route", "add", "198.18.4.0/22", "via", "198.19.0.2"}, &error) &&
             // Every device address is the agents' own; of the discovery's
             // range only the agents' addresses are, the rest is dropped.
             agents.Ip({"route", "add", "local", "198.18.0.0/22", "dev", "lo"}, &error) &&
             StartAgents() && StartDiscoveryAgents();
    }

    // Starts kAgents snmpd instances, each listening on a consecutive block of devices, then tests
    // from the poller's side whether answers carry the asked address. If they do not, one
    // responder replaces all the instances.
    bool StartAgents() {
        // 1000 / 4 gives 250, so agent 1 takes Device(250) as its main address and Device(251) to
        // Device(499) as further ones. kAgents must divide kDevices, or the devices left over by
        // the division would have no agent.
        const int share = kDevices / kAgents;
        for (int a = 0; a < kAgents; ++a) {
            hvtest::SnmpAgent::Options o;
            o.address = Device(a * share);
            o.port = 161;
            o.netns = agents.Name();
            o.clients = "default";
            for (int i = a * share + 1; i < (a + 1) * share; ++i)
                o.moreListen.push_back("udp:" + Device(i) + ":161");
            snmpd.push_back(std::make_unique<hvtest::SnmpAgent>(o));
            if (!snmpd.back()->Start(&error))
                return false;
        }
        bool asked = true;
        poller.RunInside([&] {
            // A sample of four: the main address of the first agent, one of its further addresses,
            // the main address of the third agent (500 = 2 * 250) and the last address of the
            // fourth. After one mismatch the && skips the other probes and their waits. No answer
            // at all gives an empty string, which counts as a mismatch too.
            for (int i : {0, 1, kDevices / 2, kDevices - 1})
                asked = asked && AnswerSource(Device(i)) == Device(i);
        });
        if (asked)
            return true;
        // snmpd answered from another address: a responder of ours that
        // answers from the asked one serves the devices.
        snmpd.clear();
        // Printed by main in the heading of the polling results, so that the reader knows what
        // answered the polls.
        served = "responder";
        agents.RunInside(
            [&] { responder = std::make_unique<hvtest::SnmpResponder>("0.0.0.0", 161); });
        // The pointer is still null if the lambda never ran, so both that and a responder that
        // reports itself not Ok end here.
        if (responder == nullptr || !responder->Ok()) {
            error = "neither snmpd nor the responder answers from the asked address";
            return false;
        }
        return true;
    }

    bool StartDiscoveryAgents() {
        // Each address is added as a /32 so that its neighbours do not become local as well. All
        // of them must exist before the loop below, as an agent cannot bind to an address its
        // namespace lacks.
        for (int i = 0; i < kDiscoveryAgents; ++i) {
            if (!agents.Ip({"addr", "add", DiscoveryAgent(i) + "/32", "dev", "lo"}, &error))
                return false;
        }
        // Two agents share the addresses.
        for (int a = 0; a < 2; ++a) {
            hvtest::SnmpAgent::Options o;
            o.address = DiscoveryAgent(a);
            o.port = 161;
            o.netns = agents.Name();
            o.clients = "default";
            // Steps of two split the addresses by parity: agent 0 has 0, 2, ... 30 and agent 1 has
            // 1, 3, ... 31, sixteen each. The step, the start a + 2 and the loop bound of 2 must
            // change together.
            for (int i = a + 2; i < kDiscoveryAgents; i += 2)
                o.moreListen.push_back("udp:" + DiscoveryAgent(i) + ":161");
            discoveryAgents.push_back(std::make_unique<hvtest::SnmpAgent>(o));
            if (!discoveryAgents.back()->Start(&error))
                return false;
        }
        return true;
    }
};

// Built on the first call, which is made by whichever benchmark runs first, and shared by both. A
// failed set-up is not tried again: each benchmark sees ok false and skips with the stored error.
Network& Net() {
    static Network network;
    return network;
}

// ----------------------------------------------------------------- polling

struct PollResult {
    bool done = false;
    double cpuSeconds = 0, polls = 0, answered = 0, expected = 0;
    // Milliseconds of CPU per 1,000 polls: 0.5 s for 10,000 polls is 500 ms / 10 = 50. With no
    // polls it returns 0 instead of dividing by zero.
    double PerThousand() const { return polls > 0 ? cpuSeconds * 1000.0 / (polls / 1000.0) : 0; }
    // Clamped at 0, since polls sent near the edges of the window can push the count slightly
    // above devices x seconds.
    double Missed() const { return expected > polls ? expected - polls : 0; }
};

// Runs one round of the plug-in inside this process, which is why its cost is read from the
// process CPU clock. Result is filled, and done set, only when the whole window has passed; each
// earlier failure returns false with a reason in error.
bool RunPlugin(PollResult* result, std::string* error) {
    hvtest::BrxHost host;
    bool entered = false;
    if (!host.Load("brevan.brx", error, [&] { entered = hvtest::EnterNetNs(Net().poller); }))
        return false;
    int code = 0;
    // The callback given to Load reports through entered, as Load itself can succeed although the
    // namespace was not entered. Without this check the polls could leave from the wrong
    // namespace.
    if (!entered || !host.Startup(&code)) {
        *error = "cannot start the plug-in, code " + std::to_string(code);
        return false;
    }
    host.KeepNotes(false);
    // Devices come up spread over a second, as the engine's spaced
    // activations spread them.
    std::vector<void*> devices;
    for (int i = 0; i < kDevices; ++i) {
        void* d = host.Create(0);
        if (d == nullptr || !host.Activate(d, static_cast<unsigned>(i)) ||
            !host.SetUInt(d, {4, 1}, 1) || !host.SetText(d, {2, 0}, "public") ||
            !host.SetText(d, {0}, Device(i))) {
            *error = "cannot set up a device";
            return false;
        }
        devices.push_back(d);
        // 1,000 pauses of 900 microseconds make 0.9 s, and the set-up calls fill up the rest of
        // the second. Without the pause the devices would poll in one burst each second.
        std::this_thread::sleep_for(std::chrono::microseconds(900));
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    auto totals = [&](double* sent, double* answered) {
        hvtest::SumPollCounters(host, devices, 5, sent, answered);
    };
    double sent0 = 0, answered0 = 0, sent1 = 0, answered1 = 0;
    // The counters are running totals, so they are read at both ends and subtracted. The first
    // reading comes before the clocks and the last one after them, which keeps the cost of summing
    // 1,000 devices out of the CPU figure.
    totals(&sent0, &answered0);
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = Seconds(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds()));
    const double cpu1 = Seconds(CLOCK_PROCESS_CPUTIME_ID), wall1 = Seconds(CLOCK_MONOTONIC);
    totals(&sent1, &answered1);
    result->cpuSeconds = cpu1 - cpu0;
    result->polls = sent1 - sent0;
    result->answered = answered1 - answered0;
    // Uses the time that really passed, as the sleep may overrun: at one poll a second, 10.02 s
    // makes 10,020 expected polls.
    result->expected = kDevices * (wall1 - wall0);
    result->done = true;
    return true;
}

bool RunPoller(PollResult* result, std::string* error) {
    std::vector<std::string> peers;
    for (int i = 0; i < kDevices; ++i)
        peers.push_back("udp:" + Device(i) + ":161");
    brevanbench::PollerFigures f;
    bool ok = false;
    // A network namespace belongs to a thread, so the poller gets a thread of its own and the
    // calling thread stays where it was. The lambda writes f, ok and error by reference; they may
    // be read only after the join.
    std::thread poller([&] {
        if (hvtest::EnterNetNs(Net().poller))
            ok = brevanbench::RunNetSnmpPoller(peers, kWarmUpSeconds, WindowSeconds(), &f, error);
        else
            *error = "cannot enter the poller namespace";
    });
    poller.join();
    result->cpuSeconds = f.cpuSeconds;
    result->polls = f.sent;
    result->answered = f.answered;
    result->expected = f.expected;
    result->done = ok;
    return ok;
}

// The last enumerator is the number of contestants and sizes the arrays and loops. The names below
// must keep the same order.
enum PollContestant { kPlugin, kPoller, kPollContestants };
const char* const kPollNames[kPollContestants] = {"brevan.brx (with host drain)",
                                                  "net-snmp async poller"};
std::vector<PollResult> g_polls[kPollContestants];

// Picks the round with the median CPU cost and returns that whole round, so the polls, missed and
// unanswered figures printed with it belong to it and are not medians themselves. With an even
// number of rounds it takes the upper of the two middle ones. Null means no finished round.
const PollResult* MedianPoll(int c) {
    std::vector<const PollResult*> done;
    for (const PollResult& r : g_polls[c])
        if (r.done)
            done.push_back(&r);
    if (done.empty())
        return nullptr;
    std::sort(done.begin(), done.end(), [](const PollResult* a, const PollResult* b) {
        return a->PerThousand() < b->PerThousand();
    });
    return done[done.size() / 2];
}

void BM_PollBesideNetSnmp(benchmark::State& state) {
    if (!Net().ok) {
        state.SkipWithError(Net().error.c_str());
        return;
    }
    for (auto _ : state) {
        // Iterations(1) makes the outer loop run once; the repetition is done here so that the
        // contestants can alternate within it.
        for (int round = 0; round < Rounds(); ++round) {
            for (int k = 0; k < kPollContestants; ++k) {
                // Rotates the order: round 0 runs the plug-in first, round 1 the poller, round 2
                // the plug-in again. Neither one always has the advantage or drawback of going
                // first.
                const int c = (k + round) % kPollContestants;
                PollResult r;
                std::string error;
                if (!(c == kPlugin ? RunPlugin(&r, &error) : RunPoller(&r, &error))) {
                    // Ends the benchmark at the first failure. Rounds stored before it stay in
                    // g_polls, and main still prints them.
                    state.SkipWithError((std::string(kPollNames[c]) + ": " + error).c_str());
                    return;
                }
                g_polls[c].push_back(r);
            }
        }
    }
    const PollResult* p = MedianPoll(kPlugin);
    const PollResult* q = MedianPoll(kPoller);
    if (p != nullptr && q != nullptr) {
        state.counters["brevan_ms_per_1000"] = p->PerThousand();
        state.counters["netsnmp_ms_per_1000"] = q->PerThousand();
        state.counters["brevan_missed"] = p->Missed();
        state.counters["netsnmp_missed"] = q->Missed();
        if (q->PerThousand() > 0)
            state.counters["ratio"] = p->PerThousand() / q->PerThousand();
    }
}
BENCHMARK(BM_PollBesideNetSnmp)->Iterations(1)->Unit(benchmark::kSecond);

// --------------------------------------------------------------- discovery

struct FindResult {
    // Times are in seconds from the start of the search. lastHost stays 0 when nothing is found.
    bool done = false;
    double lastHost = 0, end = 0, cpu = 0;
    int found = 0;
};

// Runs one discovery in this process, with "others" further objects of the same kind open beside
// it. Those are only created, neither set up nor activated, so they show what merely open objects
// cost.
bool RunDiscovery(int others, FindResult* result, std::string* error) {
    hvtest::BrxHost host;
    bool entered = false;
    if (!host.Load("brevan.brx", error, [&] { entered = hvtest::EnterNetNs(Net().poller); }))
        return false;
    int code = 0;
    if (!entered || !host.Startup(&code)) {
        *error = "cannot start the plug-in, code " + std::to_string(code);
        return false;
    }
    host.KeepNotes(false);
    for (int i = 0; i < others; ++i)
        if (host.Create(1) == nullptr) {
            *error = "cannot open another discovery object";
            return false;
        }
    // Created after the others, and set up completely before the clocks start. Rate() / 10 is an
    // integer division: 2000 gives 200, but 2005 gives 200 as well, so rates should be multiples
    // of 10 to match the one given to nmap.
    void* d = host.Create(1);
    // Start, stop, SNMP settings (community, port), discovery settings; the
    // results are item 9.
    if (d == nullptr || !host.SetText(d, {0}, "198.18.4.0") ||
        !host.SetText(d, {1}, "198.18.7.255") || !host.SetText(d, {6, 0}, "public") ||
        !host.SetUInt(d, {6, 1}, 161) || !host.SetUInt(d, {7, 0}, 100) ||
        !host.SetUInt(d, {7, 1}, static_cast<DWORD>(Rate() / 10)) ||
        !host.SetUInt(d, {7, 3}, static_cast<DWORD>(TimeoutMs())) || !host.SetUInt(d, {7, 4}, 0) ||
        !host.SetUInt(d, {7, 5}, 4096) || !host.Activate(d, 1)) {
        *error = "cannot set the discovery up";
        return false;
    }
    // Both clocks are read before the start switch is set, so the work of starting counts. Opening
    // the objects above does not.
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), start = Seconds(CLOCK_MONOTONIC);
    host.SetBool(d, {2}, true);
    int found = 0;
    bool finished = false;
    // Looks every 5 ms, so the times are no finer than that, and the looking itself is part of the
    // CPU time. The limit of 600 s keeps a discovery that never ends from blocking the run; it is
    // then reported as failed.
    while (!finished && Seconds(CLOCK_MONOTONIC) - start < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        host.Call([&] {
            CProperty* root = host.Brx().GetObjectProperty(d);
            const int n = static_cast<int>(root->GetProperty(9)->GetPropertyArraySize());
            // The time is taken only when the result array has grown, so after the loop lastHost
            // holds the moment the last agent was seen.
            if (n > found) {
                found = n;
                result->lastHost = Seconds(CLOCK_MONOTONIC) - start;
            }
            char* s = nullptr;
            // The end is recognised by this exact status text; if the plug-in words it
            // differently, the loop runs into its time limit. The text is copied into a
            // std::string for comparison before the descriptor is freed.
            finished = root->GetProperty(5)->GetValue(PROP_SYNTAX_OCTETS, s) && s != nullptr &&
                       std::string(s) == "Discovery finished.";
            CProperty::FreeDescriptor(s);
        });
    }
    result->end = Seconds(CLOCK_MONOTONIC) - start;
    result->cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    result->found = found;
    result->done = finished;
    if (!finished)
        *error = "the discovery did not finish";
    return finished;
}

// nmap in the poller namespace; its "open" lines timed as they come.
bool RunNmap(FindResult* result, std::string* error) {
    const std::string rate = std::to_string(Rate());
    // nmap's time-out adapts up to its maximum; pinned to ours, since the
    // discovery waits its whole time-out for every address.
    const std::string timeout = std::to_string(TimeoutMs()) + "ms";
    const std::vector<std::string> argv = {"nmap",
                                           "-sU",
                                           "-p161",
                                           "-Pn",
                                           "-n",
                                           "--open",
                                           "--max-retries",
                                           "0",
                                           "--initial-rtt-timeout",
                                           timeout,
                                           "--min-rtt-timeout",
                                           timeout,
                                           "--max-rtt-timeout",
                                           timeout,
                                           "--min-rate",
                                           rate,
                                           "--max-rate",
                                           rate,
                                           "-oG",
                                           "-",
                                           "198.18.4.0/22"};
    int out[2];
    // Close-on-exec keeps both original pipe ends out of nmap. The dup2 action below gives it a
    // copy as standard output, and that copy stays open across the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to the strings in argv, which must stay alive and unchanged until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const double start = Seconds(CLOCK_MONOTONIC);
    // Starts as a failure, so that not entering the namespace takes the same error path as a
    // failed spawn.
    int spawned = -1;
    {
        // The child inherits the namespace of the thread that spawns it. The scope is kept to this
        // one call, so the rest of the function runs outside it.
        hvtest::NetNsScope in(Net().poller);
        if (in.Ok())
            spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must go before the reading starts; while it is open, read would
    // never report the end of nmap's output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        *error = "cannot start nmap";
        return false;
    }
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        // A read can end in the middle of a line, so the bytes collect in pending and only
        // complete lines are taken off its front.
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            // A host may have several "Host: " lines, such as one for its status, so the port text
            // is required too. Silent addresses are listed as open|filtered, which does not
            // contain "161/open/udp" and is not counted.
            if (line.rfind("Host: ", 0) == 0 && line.find("161/open/udp") != std::string::npos) {
                ++result->found;
                // The moment nmap's line arrives, which can be later than the agent's answer,
                // since nmap reports hosts in groups.
                result->lastHost = Seconds(CLOCK_MONOTONIC) - start;
            }
            pending.erase(0, nl + 1);
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    // Comes after the output has been read to its end, so nmap cannot block on a full pipe while
    // we wait. wait4 also returns the resource usage of this child, user and system time, which
    // the CPU clock of our own process does not include.
    wait4(pid, &status, 0, &usage);
    result->end = Seconds(CLOCK_MONOTONIC) - start;
    result->cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result->done = true;
    return true;
}

enum FindContestant { kDiscovery, kDiscovery16, kNmap, kFindContestants };
const char* const kFindNames[kFindContestants] = {"brevan.brx discovery",
                                                  "brevan.brx, 16 objects open", "nmap -sU -p161"};
std::vector<FindResult> g_finds[kFindContestants];

// The field to rank by is passed as a pointer to member, so last, end and CPU time each get their
// own median, possibly from different rounds. Callers should read only that field from the result.
const FindResult* MedianFind(int c, double FindResult::*field) {
    std::vector<const FindResult*> done;
    for (const FindResult& r : g_finds[c])
        if (r.done)
            done.push_back(&r);
    if (done.empty())
        return nullptr;
    std::sort(done.begin(), done.end(),
              [&](const FindResult* a, const FindResult* b) { return a->*field < b->*field; });
    return done[done.size() / 2];
}

void BM_DiscoveryBesideNmap(benchmark::State& state) {
    if (!Net().ok) {
        state.SkipWithError(Net().error.c_str());
        return;
    }
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            for (int k = 0; k < kFindContestants; ++k) {
                // With three contestants and three rounds each takes every place once: round 1
                // starts with the 16 objects, round 2 with nmap.
                const int c = (k + round) % kFindContestants;
                FindResult r;
                std::string error;
                const bool ok = c == kNmap ? RunNmap(&r, &error)
                                           : RunDiscovery(c == kDiscovery16 ? 15 : 0, &r, &error);
                if (!ok) {
                    state.SkipWithError((std::string(kFindNames[c]) + ": " + error).c_str());
                    return;
                }
                g_finds[c].push_back(r);
            }
        }
    }
    // Prefixes of the counter names, in the order of FindContestant.
    const char* const keys[kFindContestants] = {"snmp", "snmp16", "nmap"};
    for (int c = 0; c < kFindContestants; ++c) {
        if (const FindResult* m = MedianFind(c, &FindResult::end))
            state.counters[std::string(keys[c]) + "_end_s"] = m->end;
        if (const FindResult* m = MedianFind(c, &FindResult::cpu))
            state.counters[std::string(keys[c]) + "_cpu_s"] = m->cpu;
    }
}
BENCHMARK(BM_DiscoveryBesideNmap)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    // A socket per agent for the poller, more for the plug-in's objects.
    rlimit files{};
    // Raises only the soft limit, up to 8192 or the hard limit if that is lower, which needs no
    // privilege. It has to happen before the benchmarks open their sockets; a failure is ignored.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
        files.rlim_cur = std::min<rlim_t>(8192, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The plug-in goes first in round 0, so an empty list means no polling round was finished, for
    // example because the benchmark was filtered out or skipped.
    if (!g_polls[kPlugin].empty()) {
        printf("\n1,000 SNMP devices (answered by %s from the asked address), one poll a second "
               "each, %d s measured, %d rounds:\n",
               Net().served.c_str(), WindowSeconds(), Rounds());
        for (int c = 0; c < kPollContestants; ++c) {
            printf("%-30s", kPollNames[c]);
            for (const PollResult& r : g_polls[c])
                printf(" %7.2f", r.PerThousand());
            // Unanswered is sent minus answered within the window. Answers to polls sent just
            // before it count and those arriving after it do not, so a small difference, even a
            // negative one, need not mean a loss.
            if (const PollResult* m = MedianPoll(c))
                printf("  | median %6.2f ms CPU per 1000 polls, %.0f polls, %.0f missed, %.0f "
                       "unanswered",
                       m->PerThousand(), m->polls, m->Missed(), m->polls - m->answered);
            printf("\n");
        }
        const PollResult* p = MedianPoll(kPlugin);
        const PollResult* q = MedianPoll(kPoller);
        if (p != nullptr && q != nullptr && q->PerThousand() > 0)
            printf("ratio of medians, brevan.brx / net-snmp poller: %.2f\n",
                   p->PerThousand() / q->PerThousand());
    }
    if (!g_finds[kDiscovery].empty()) {
        printf("\n198.18.4.0/22, %d agents, %d requests/s, time-out %d ms, no retries, %d rounds\n",
               kDiscoveryAgents, Rate(), TimeoutMs(), Rounds());
        printf("%-28s %8s %8s %8s %6s   (each round: last / end / cpu / found)\n", "", "last s",
               "end s", "cpu s", "found");
        for (int c = 0; c < kFindContestants; ++c) {
            const FindResult* l = MedianFind(c, &FindResult::lastHost);
            const FindResult* e = MedianFind(c, &FindResult::end);
            const FindResult* u = MedianFind(c, &FindResult::cpu);
            // All three medians draw on the same finished rounds, so testing one of them for null
            // covers the others.
            if (l == nullptr)
                continue;
            // The found column shows the worst round, not a median, so one round that missed
            // agents stays visible. The start value of 64 is twice the number of agents and gives
            // way to the first real count.
            int fewest = kDiscoveryAgents * 2;
            for (const FindResult& r : g_finds[c])
                fewest = std::min(fewest, r.found);
            printf("%-28s %8.2f %8.2f %8.3f %6d  ", kFindNames[c], l->lastHost, e->end, u->cpu,
                   fewest);
            for (const FindResult& r : g_finds[c])
                printf(" [%.2f %.2f %.3f %d]", r.lastHost, r.end, r.cpu, r.found);
            printf("\n");
        }
        const FindResult* p = MedianFind(kDiscovery, &FindResult::cpu);
        const FindResult* n = MedianFind(kNmap, &FindResult::cpu);
        const FindResult* pe = MedianFind(kDiscovery, &FindResult::end);
        const FindResult* ne = MedianFind(kNmap, &FindResult::end);
        // pe and ne need no test of their own, as they are null exactly when p and n are. The
        // order matters: ne->end is read only once n is known to be set.
        if (p != nullptr && n != nullptr && n->cpu > 0 && ne->end > 0)
            printf("ratio of medians, brevan.brx / nmap: cpu %.2f, end %.2f\n", p->cpu / n->cpu,
                   pe->end / ne->end);
    }
    return 0;
}
