// Round trips through the engine link (service 7, echoed by the test engine),
// plain and encrypted, beside a blocking TCP echo of the same bytes and four
// Blowfish CFB64 passes over them (the work an encrypted round trip does).
//
// On a shared machine one run's time swings by more than the differences
// measured, so after the benchmarks the same round trips also run in paired
// rounds: each round times the echo, the plain link, the encrypted link and
// the Blowfish bound one after the other (the order turned every other
// round), each as the median of its calls, and the ratios printed are the
// medians over the rounds.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/blowfish.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/golden_session.h"
#include "../tests/link_doubles.h"
#include "testing/bench.h"
#include "testing/fakeengine.h"

namespace {

using plat::DWORD;

// Counts the echoes delivered on the connection thread. The benchmark's
// thread sleeps on the count itself (a futex), and is woken only when it
// sleeps: the hand-over costs what the echo client's blocking recv costs.
struct Waiter : CServiceHandler {
    std::atomic<int> count{0};
    std::atomic<int> sleeping{0};
    int OnMessage(DWORD, CEngineSession*, CProperty* m) override {
        delete m;
        count.fetch_add(1);
        if (sleeping.load() != 0)
            syscall(SYS_futex, &count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        return 1;
    }
    bool WaitFor(int expected) {
        const int64_t deadline = hvbench::NowNs() + 20'000'000'000;
        for (;;) {
            int seen = count.load();
            if (seen >= expected)
                return true;
            sleeping.store(1);
            seen = count.load();
            if (seen < expected) {
                timespec slice{1, 0};
                syscall(SYS_futex, &count, FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
            }
            sleeping.store(0);
            if (hvbench::NowNs() > deadline)
                return count.load() >= expected;
        }
    }
};

Waiter& Echoes() {
    static Waiter waiter;
    return waiter;
}

Waiter& Relayed() {
    static Waiter waiter;
    return waiter;
}

// Round trips one after the other from the connection thread: each echo's
// handler sends the next request, as the connect sequence's handlers do, and
// notes the time. The benchmark's thread sends the first and waits for the
// last; a call's time is the time between two echoes.
struct Chain : CServiceHandler {
    CEngineSession* link = nullptr;
    const std::vector<uint8_t>* payload = nullptr;
    std::vector<int64_t> times;
    int left = 0;
    Waiter done;
    static CProperty* Request(const std::vector<uint8_t>& payload) {
        CProperty* m = CreateEngineMessage(1, 7);
        CProperty* c = nullptr;
        m->AddProperty(c, 1);
        c->SetValue(PROP_SYNTAX_BINARY, payload.data(), static_cast<DWORD>(payload.size()), 1);
        return m;
    }
    int OnMessage(DWORD, CEngineSession*, CProperty* m) override {
        delete m;
        times.push_back(hvbench::NowNs());
        if (--left > 0)
            MessageRouter.Send(0, link, Request(*payload));
        else
            done.OnMessage(0, nullptr, nullptr);
        return 1;
    }
    // The median time of n round trips in a row; 0 when one failed.
    double Run(const std::vector<uint8_t>& bytes, int n) {
        payload = &bytes;
        times.clear();
        times.reserve(static_cast<size_t>(n) + 1);
        left = n;
        MessageRouter.SetHandler(7, this);
        const int expected = done.count.load() + 1;
        times.push_back(hvbench::NowNs());
        MessageRouter.Send(0, link, Request(bytes));
        const bool ok = done.WaitFor(expected);
        MessageRouter.SetHandler(7, &Echoes());
        if (!ok || times.size() != static_cast<size_t>(n) + 1)
            return 0;
        std::vector<double> calls;
        for (size_t i = 1; i < times.size(); ++i)
            calls.push_back(static_cast<double>(times[i] - times[i - 1]));
        return hvbench::Median(std::move(calls));
    }
};

// One link to a test engine that echoes service 7, through the connect
// sequence to Ready. Only one link is connected at a time (the router has
// one session handler); Use makes this one the router's.
class LinkPair {
public:
    explicit LinkPair(bool encrypted) {
        hvtest::FakeEngineOptions o;
        for (int i = 0; i < 16; ++i) {
            o.linkKey[i] = static_cast<uint8_t>(0x10 + i);
            o.sessionKey[i] = static_cast<uint8_t>(i);
        }
        o.encrypt = encrypted;
        o.echo = true;
        m_engine = std::make_unique<hvtest::FakeEngine>(o);
        for (DWORD s : {1u, 2u, 3u, 6u}) {
            m_doubles[s].link = &m_link;
            m_doubles[s].service = s;
            MessageRouter.SetHandler(s, &m_doubles[s]);
        }
        MessageRouter.SetHandler(7, &Echoes());
        Use();
        m_link.SetLinkKey(o.linkKey, 16);
        if (!m_engine->Start())
            return;
        m_link.SetHost("127.0.0.1", m_engine->Port());
        m_link.Create();
        const auto deadline = plat::GetTickCount64() + 20000;
        while (m_link.GetState() != kStateReady && plat::GetTickCount64() < deadline)
            plat::Sleep(1);
        m_ready = m_link.GetState() == kStateReady;
    }
    ~LinkPair() {
        m_link.Destroy();
        for (DWORD s = 1; s <= 9; ++s)
            if (MessageRouter.GetHandler(s) == &m_link ||
                (s < 7 && MessageRouter.GetHandler(s) == &m_doubles[s]))
                MessageRouter.SetHandler(s, nullptr);
        m_engine->Stop();
    }
    bool Ready() const { return m_ready; }
    void Use() { MessageRouter.SetHandler(4, &m_link); }
    // One message of that many payload bytes, out and back.
    bool RoundTrip(const std::vector<uint8_t>& payload) {
        CProperty* m = CreateEngineMessage(1, 7);
        CProperty* c = nullptr;
        m->AddProperty(c, 1);
        c->SetValue(PROP_SYNTAX_BINARY, payload.data(), static_cast<DWORD>(payload.size()), 1);
        const int expected = Echoes().count.load() + 1;
        MessageRouter.Send(0, &m_link, m);
        return Echoes().WaitFor(expected);
    }
    // n round trips in a row sent by the echo's handler on the connection
    // thread: the median call in nanoseconds, 0 when one failed.
    double ChainedRoundTrips(const std::vector<uint8_t>& payload, int n) {
        Chain chain;
        chain.link = &m_link;
        return chain.Run(payload, n);
    }

private:
    std::unique_ptr<hvtest::FakeEngine> m_engine;
    CEngineConnection m_link;
    linktest::StepDouble m_doubles[7];
    bool m_ready = false;
};

// A blocking echo of the same bytes over loopback TCP. Each message goes
// with its length in front (one writev); the server reads ahead into a
// buffer, so that a small message takes one recv, as the engine's does.
// Relayed, a reader thread of the client receives the echo and hands it over
// as the link's connection thread does: the floor of any link with a thread
// of its own that reads (one wake-up more than the echo).
class EchoPair {
public:
    explicit EchoPair(bool relayed = false) : m_relayed(relayed) {
        m_server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(m_server, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_server, 1);
        getsockname(m_server, reinterpret_cast<sockaddr*>(&a), &len);
        m_thread = std::thread([this] { Serve(); });
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (m_relayed)
            m_reader = std::thread([this] { Relay(); });
    }
    ~EchoPair() {
        shutdown(m_fd, SHUT_RDWR);
        if (m_reader.joinable())
            m_reader.join();
        close(m_fd);
        m_thread.join();
        close(m_server);
    }
    bool RoundTrip(const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
        uint32_t n = static_cast<uint32_t>(out.size());
        iovec v[2] = {{&n, 4}, {const_cast<uint8_t*>(out.data()), out.size()}};
        msghdr h{};
        h.msg_iov = v;
        h.msg_iovlen = 2;
        const int expected = Relayed().count.load() + 1;
        m_expect.store(out.size());
        if (sendmsg(m_fd, &h, MSG_NOSIGNAL) != static_cast<ssize_t>(4 + out.size()))
            return false;
        if (m_relayed)
            return Relayed().WaitFor(expected);
        in.resize(out.size());
        uint8_t* p = in.data();
        for (size_t rest = in.size(); rest > 0;) {
            const ssize_t r = recv(m_fd, p, rest, 0);
            if (r <= 0)
                return false;
            p += r;
            rest -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    void Relay() {
        std::vector<uint8_t> buf(64 << 10);
        size_t got = 0;
        for (;;) {
            const ssize_t r = recv(m_fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                return;
            got += static_cast<size_t>(r);
            if (got >= m_expect.load()) {
                got -= m_expect.load();
                Relayed().OnMessage(0, nullptr, nullptr);
            }
        }
    }
    void Serve() {
        const int fd = accept(m_server, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> ahead(64 << 10), body;
        size_t start = 0, end = 0;
        auto read = [&](uint8_t* p, size_t n) {
            while (n > 0) {
                if (start < end) {
                    const size_t take = std::min(n, end - start);
                    memcpy(p, ahead.data() + start, take);
                    start += take, p += take, n -= take;
                    continue;
                }
                const bool direct = n >= ahead.size();
                const ssize_t r = recv(fd, direct ? p : ahead.data(), direct ? n : ahead.size(), 0);
                if (r <= 0)
                    return false;
                if (direct) {
                    p += r, n -= static_cast<size_t>(r);
                } else {
                    start = 0, end = static_cast<size_t>(r);
                }
            }
            return true;
        };
        uint32_t size = 0;
        while (read(reinterpret_cast<uint8_t*>(&size), 4)) {
            body.resize(size);
            if (!read(body.data(), size) ||
                send(fd, body.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                break;
        }
        close(fd);
    }

    bool m_relayed;
    int m_server = -1;
    int m_fd = -1;
    std::thread m_thread;
    std::thread m_reader;
    std::atomic<size_t> m_expect{0};
};

// Four CFB64 passes over the bytes: the encrypted round trip's bound.
class BlowfishBound {
public:
    BlowfishBound() {
        const uint8_t key[16] = {1};
        BF_set_key(&m_schedule, 16, key);
    }
    void Run(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        out.resize(in.size());
        for (int i = 0; i < 4; ++i)
            BF_cfb64_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &m_schedule, m_iv,
                             &m_num, BF_ENCRYPT);
        benchmark::DoNotOptimize(out.data());
    }

private:
    BF_KEY m_schedule;
    unsigned char m_iv[8] = {};
    int m_num = 0;
};

// CFB64 decryption of known ciphertext: each block's keystream is the cipher
// of the block before, so unlike encryption the blocks need not wait for one
// another. This runs four blocks' rounds side by side (the key schedule is
// libcrypto's) to show how much faster a decryption pass could be at best;
// its output is checked against BF_cfb64_encrypt.
class BlowfishDecryptWide {
public:
    explicit BlowfishDecryptWide(const BF_KEY& key) : m_key(key) {}
    // in: whole 8-byte blocks of a stream that starts with a zero IV.
    void Run(const uint8_t* in, uint8_t* out, size_t size) const {
        const size_t blocks = size / 8;
        auto word = [](const uint8_t* p) {
            return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 8 | p[3];
        };
        size_t i = 0;
        for (; i + 4 <= blocks; i += 4) {
            uint32_t l[4], r[4];
            for (int k = 0; k < 4; ++k) {
                const size_t b = i + static_cast<size_t>(k);
                l[k] = b == 0 ? 0 : word(in + 8 * (b - 1));
                r[k] = b == 0 ? 0 : word(in + 8 * (b - 1) + 4);
            }
            Encrypt4(l, r);
            for (int k = 0; k < 4; ++k) {
                const size_t b = i + static_cast<size_t>(k);
                for (int j = 0; j < 4; ++j) {
                    out[8 * b + j] = in[8 * b + j] ^ static_cast<uint8_t>(l[k] >> (24 - 8 * j));
                    out[8 * b + 4 + j] =
                        in[8 * b + 4 + j] ^ static_cast<uint8_t>(r[k] >> (24 - 8 * j));
                }
            }
        }
        for (; i < blocks; ++i) {
            BF_LONG d[2] = {i == 0 ? 0 : word(in + 8 * (i - 1)),
                            i == 0 ? 0 : word(in + 8 * (i - 1) + 4)};
            BF_encrypt(d, &m_key);
            for (int j = 0; j < 4; ++j) {
                out[8 * i + j] = in[8 * i + j] ^ static_cast<uint8_t>(d[0] >> (24 - 8 * j));
                out[8 * i + 4 + j] = in[8 * i + 4 + j] ^ static_cast<uint8_t>(d[1] >> (24 - 8 * j));
            }
        }
    }

    // CFB64 encryption the same way, one block after the other (each needs
    // the ciphertext before it): what is left once the byte loop is gone.
    void Encrypt(const uint8_t* in, uint8_t* out, size_t size) const {
        uint32_t l = 0, r = 0;
        for (size_t b = 0; b + 8 <= size; b += 8) {
            uint32_t el = l, er = r;
            Encrypt1(el, er);
            l = el ^ Word(in + b);
            r = er ^ Word(in + b + 4);
            for (int j = 0; j < 4; ++j) {
                out[b + j] = static_cast<uint8_t>(l >> (24 - 8 * j));
                out[b + 4 + j] = static_cast<uint8_t>(r >> (24 - 8 * j));
            }
        }
    }

private:
    static uint32_t Word(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
    void Encrypt1(uint32_t& l, uint32_t& r) const {
        const BF_LONG* p = m_key.P;
        l ^= p[0];
        for (int round = 1; round <= BF_ROUNDS; round += 2) {
            r ^= p[round] ^ F(l);
            l ^= p[round + 1] ^ F(r);
        }
        const uint32_t t = l;
        l = r ^ p[BF_ROUNDS + 1];
        r = t;
    }
    uint32_t F(uint32_t x) const {
        const BF_LONG* s = m_key.S;
        return ((s[x >> 24] + s[0x100 + ((x >> 16) & 0xff)]) ^ s[0x200 + ((x >> 8) & 0xff)]) +
               s[0x300 + (x & 0xff)];
    }
    void Encrypt4(uint32_t* l, uint32_t* r) const {
        const BF_LONG* p = m_key.P;
        for (int k = 0; k < 4; ++k)
            l[k] ^= p[0];
        for (int round = 1; round <= BF_ROUNDS; round += 2) {
            for (int k = 0; k < 4; ++k)
                r[k] ^= p[round] ^ F(l[k]);
            for (int k = 0; k < 4; ++k)
                l[k] ^= p[round + 1] ^ F(r[k]);
        }
        for (int k = 0; k < 4; ++k) {
            const uint32_t t = l[k];
            l[k] = r[k] ^ p[BF_ROUNDS + 1];
            r[k] = t;
        }
    }

    const BF_KEY& m_key;
};

// One CFB64 pass over 1 KiB: libcrypto's (wide 0; encrypting and decrypting
// run the same serial loop, byte by byte), the decryption with four blocks
// side by side (wide 1), and the serial encryption word by word (wide 2).
void BfCfb64OnePass(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> plain(size), cipher(size), out(size), wide(size);
    for (size_t i = 0; i < size; ++i)
        plain[i] = static_cast<uint8_t>(i * 7 + 1);
    BF_KEY key;
    const uint8_t k[16] = {1};
    BF_set_key(&key, 16, k);
    unsigned char iv[8] = {};
    int num = 0;
    BF_cfb64_encrypt(plain.data(), cipher.data(), static_cast<long>(size), &key, iv, &num,
                     BF_ENCRYPT);
    BlowfishDecryptWide decrypt(key);
    decrypt.Run(cipher.data(), wide.data(), size);
    decrypt.Encrypt(plain.data(), out.data(), size);
    if (wide != plain || out != cipher) {
        state.SkipWithError("the word-wise passes differ from libcrypto's");
        return;
    }
    for (auto _ : state) {
        if (state.range(1) == 0) {
            unsigned char v[8] = {};
            int n = 0;
            BF_cfb64_encrypt(cipher.data(), out.data(), static_cast<long>(size), &key, v, &n,
                             BF_DECRYPT);
        } else if (state.range(1) == 1) {
            decrypt.Run(cipher.data(), out.data(), size);
        } else {
            decrypt.Encrypt(plain.data(), out.data(), size);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void TcpEcho(benchmark::State& state) {
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a), in;
    EchoPair echo;
    for (auto _ : state)
        if (!echo.RoundTrip(out, in)) {
            state.SkipWithError("echo");
            break;
        }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()) * 2);
}

void LinkRoundTrip(benchmark::State& state) {
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
    LinkPair link(state.range(1) != 0);
    if (!link.Ready()) {
        state.SkipWithError("connect sequence did not end");
        return;
    }
    for (auto _ : state)
        if (!link.RoundTrip(payload)) {
            state.SkipWithError("no echo");
            break;
        }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()) * 2);
}

void BfCfb64FourPasses(benchmark::State& state) {
    const std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<uint8_t> out;
    BlowfishBound bound;
    for (auto _ : state)
        bound.Run(in, out);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()) * 2);
}

// One message framed for the wire, plain or encrypted: the link's own work
// per message sent, without the socket.
void FrameOut(benchmark::State& state) {
    CEngineSession session;
    if (!linktest::MakeGoldenSession(session)) {
        state.SkipWithError("session");
        return;
    }
    session.SetEncrypted(state.range(1) != 0 ? 1 : 0);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
    CProperty* m = CreateEngineMessage(1, 7);
    CProperty* c = nullptr;
    m->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BINARY, payload.data(), static_cast<DWORD>(payload.size()), 1);
    std::vector<uint8_t> frame;
    for (auto _ : state)
        if (!BuildFrame(session, m, frame)) {
            state.SkipWithError("frame");
            break;
        }
    delete m;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

// The median time of n calls of f in nanoseconds (a call held up by the
// machine's other work does not count more than one); 0 when one failed.
template <class F> double MedianCallNs(int n, F&& f) {
    std::vector<double> t(static_cast<size_t>(n));
    for (double& one : t) {
        const int64_t t0 = hvbench::NowNs();
        if (!f())
            return 0;
        one = static_cast<double>(hvbench::NowNs() - t0);
    }
    return hvbench::Median(std::move(t));
}

void PairedRounds(int rounds, size_t largest) {
    struct Size {
        Size(size_t b, int c) : bytes(b), calls(c) {}
        size_t bytes;
        int calls;
        std::vector<double> plainVsEcho, encryptedVsEcho, encryptedVsBound, relayVsEcho;
        std::vector<double> echoUs, plainUs, encryptedUs, boundUs, relayUs;
        std::vector<double> chainPlainVsEcho, chainEncryptedVsEcho, chainPlainUs, chainEncryptedUs;
    };
    std::vector<Size> sizes = {{64, 2000}, {1024, 2000}, {64 << 10, 100}, {1 << 20, 8}};
    while (sizes.size() > 1 && sizes.back().bytes > largest)
        sizes.pop_back();
    EchoPair echo;
    EchoPair relay(true);
    LinkPair encrypted(true);
    LinkPair plain(false);
    BlowfishBound bound;
    if (!plain.Ready() || !encrypted.Ready()) {
        std::printf("paired rounds: a link did not reach Ready\n");
        return;
    }
    std::vector<uint8_t> in, out;
    for (int r = 0; r < rounds; ++r) {
        for (Size& s : sizes) {
            const std::vector<uint8_t> payload(s.bytes, 0x5a);
            double e = 0, p = 0, c = 0, b = 0, y = 0, cp = 0, cc = 0;
            auto runEcho = [&] {
                e = MedianCallNs(s.calls, [&] { return echo.RoundTrip(payload, in); });
            };
            auto runRelay = [&] {
                y = MedianCallNs(s.calls, [&] { return relay.RoundTrip(payload, in); });
            };
            auto runPlain = [&] {
                plain.Use();
                p = MedianCallNs(s.calls, [&] { return plain.RoundTrip(payload); });
            };
            auto runEncrypted = [&] {
                encrypted.Use();
                c = MedianCallNs(s.calls, [&] { return encrypted.RoundTrip(payload); });
            };
            auto runChained = [&] {
                plain.Use();
                cp = plain.ChainedRoundTrips(payload, s.calls);
                encrypted.Use();
                cc = encrypted.ChainedRoundTrips(payload, s.calls);
            };
            auto runBound = [&] {
                b = MedianCallNs(s.calls, [&] {
                    bound.Run(payload, out);
                    return true;
                });
            };
            if (r % 2 == 0) {
                runEcho(), runRelay(), runPlain(), runEncrypted(), runChained(), runBound();
            } else {
                runBound(), runChained(), runEncrypted(), runPlain(), runRelay(), runEcho();
            }
            if (e <= 0 || p <= 0 || c <= 0 || y <= 0 || cp <= 0 || cc <= 0) {
                std::printf("paired rounds: a round trip failed\n");
                return;
            }
            s.plainVsEcho.push_back(e / p);
            s.encryptedVsEcho.push_back(e / c);
            s.encryptedVsBound.push_back(b / c);
            s.relayVsEcho.push_back(e / y);
            s.relayUs.push_back(y / 1000);
            s.chainPlainVsEcho.push_back(e / cp), s.chainEncryptedVsEcho.push_back(e / cc);
            s.chainPlainUs.push_back(cp / 1000), s.chainEncryptedUs.push_back(cc / 1000);
            s.echoUs.push_back(e / 1000), s.plainUs.push_back(p / 1000);
            s.encryptedUs.push_back(c / 1000), s.boundUs.push_back(b / 1000);
        }
    }
    auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()),
                              *std::max_element(v.begin(), v.end()));
    };
    std::printf("paired rounds (%d; median call per round, medians over the rounds [min-max]); "
                "speed ratios, higher is faster:\n",
                rounds);
    for (const Size& s : sizes) {
        std::printf("  %7zu B: round trip echo %.1f us, relayed echo %.1f us, link plain %.1f us, "
                    "encrypted %.1f us, bound %.1f us\n",
                    s.bytes, hvbench::Median(s.echoUs), hvbench::Median(s.relayUs),
                    hvbench::Median(s.plainUs), hvbench::Median(s.encryptedUs),
                    hvbench::Median(s.boundUs));
        const auto pe = range(s.plainVsEcho), ce = range(s.encryptedVsEcho),
                   cb = range(s.encryptedVsBound), re = range(s.relayVsEcho);
        std::printf(
            "           relayed / echo %.2f [%.2f-%.2f], plain / echo %.2f [%.2f-%.2f]%s, "
            "encrypted / echo %.2f [%.2f-%.2f]%s, encrypted / bound %.2f [%.2f-%.2f]%s\n",
            hvbench::Median(s.relayVsEcho), re.first, re.second, hvbench::Median(s.plainVsEcho),
            pe.first, pe.second, s.bytes >= (64 << 10) ? " (goal >= 0.5)" : "",
            hvbench::Median(s.encryptedVsEcho), ce.first, ce.second,
            s.bytes < (64 << 10) ? " (goal >= 0.5)" : "", hvbench::Median(s.encryptedVsBound),
            cb.first, cb.second, s.bytes >= (64 << 10) ? " (goal >= 0.7)" : "");
        const auto qp = range(s.chainPlainVsEcho), qc = range(s.chainEncryptedVsEcho);
        std::printf("           sent from the handler: link plain %.1f us, encrypted %.1f us; "
                    "plain / echo %.2f [%.2f-%.2f]%s, encrypted / echo %.2f [%.2f-%.2f]%s\n",
                    hvbench::Median(s.chainPlainUs), hvbench::Median(s.chainEncryptedUs),
                    hvbench::Median(s.chainPlainVsEcho), qp.first, qp.second,
                    s.bytes >= (64 << 10) ? " (goal >= 0.5)" : "",
                    hvbench::Median(s.chainEncryptedVsEcho), qc.first, qc.second,
                    s.bytes < (64 << 10) ? " (goal >= 0.5)" : "");
    }
}

} // namespace

BENCHMARK(TcpEcho)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(LinkRoundTrip)
    ->ArgsProduct({{64, 1024, 64 << 10, 1 << 20}, {0, 1}})
    ->ArgNames({"bytes", "encrypted"})
    ->UseRealTime();
BENCHMARK(FrameOut)->ArgsProduct({{64, 1024}, {0, 1}})->ArgNames({"bytes", "encrypted"});
BENCHMARK(BfCfb64FourPasses)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BfCfb64OnePass)->ArgsProduct({{1024}, {0, 1, 2}})->ArgNames({"bytes", "wide"});

// --paired=N sets the number of paired rounds (0: none; default 9);
// --paired-largest=B leaves out the sizes above B bytes.
int main(int argc, char** argv) {
    int rounds = 9;
    int kept = 1;
    size_t largest = SIZE_MAX;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--paired=", 9) == 0)
            rounds = atoi(argv[i] + 9);
        else if (strncmp(argv[i], "--paired-largest=", 17) == 0)
            largest = strtoull(argv[i] + 17, nullptr, 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (rounds > 0)
        PairedRounds(rounds, largest);
    benchmark::Shutdown();
    return 0;
}
