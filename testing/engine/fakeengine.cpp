/*
 * Plays the server end of a message protocol for one client on the loopback address, following a
 * fixed script. Start listens and starts a thread; Run accepts one connection and hands it to
 * Script, which goes through logon, an optional key, options and map, then records or echoes what
 * comes. Messages are CProperty trees, sent in their plain encoding until a reply carries a key,
 * and after that in encrypted frames with one Stream for each direction. Tests read the
 * transcript, the logon data and the first failure under m_mu. Stop must end the thread before
 * sockets and streams go.
 */
#include "testing/fakeengine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/blowfish.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "treeval/property.h"

namespace hvtest {

using plat::BYTE;
using plat::DWORD;

namespace {

constexpr uint32_t kFrameMagic = 0x324aef01;
constexpr int kReadTimeoutMs = 30000;

// Little-endian: 0x324aef01 goes out as 01 EF 4A 32.
void PutU32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The id holds the type in its upper half and the service in the lower: Msg(1, 4) gives 0x10004.
// Note that expect takes the two the other way round, and the transcript writes "4/1".
CProperty* Msg(uint16_t type, uint16_t service) {
    auto* m = new CProperty;
    m->SetId(static_cast<uint32_t>(type) << 16 | service);
    return m;
}

CProperty* Child(CProperty* parent) {
    CProperty* c = nullptr;
    parent->AddProperty(c, 1);
    return c;
}

} // namespace

// One direction's CFB64 stream: IV and position carry over; the schedule is
// rebuilt only when the key bytes change (the link key seals the session
// key, then the session key runs the stream), as an engine keeps it.
struct FakeEngine::Stream {
    unsigned char iv[8] = {};
    int num = 0;
    BF_KEY schedule;
    uint8_t key[16] = {};
    size_t keyLength = 0;
    void Run(const uint8_t* k, size_t length, const uint8_t* in, uint8_t* out, size_t n, int enc) {
        length = std::min(length, sizeof key);
        // keyLength starts at 0, so the first key sets the schedule. A new key leaves iv and num
        // as they are.
        if (length != keyLength || memcmp(key, k, length) != 0) {
            memcpy(key, k, length);
            keyLength = length;
            BF_set_key(&schedule, static_cast<int>(length), key);
        }
        BF_cfb64_encrypt(in, out, static_cast<long>(n), &schedule, iv, &num, enc);
    }
};

FakeEngine::FakeEngine(const FakeEngineOptions& options) : m_opt(options) {
    m_enc = new Stream;
    m_dec = new Stream;
}

FakeEngine::~FakeEngine() {
    Stop();
    delete m_enc;
    delete m_dec;
}

bool FakeEngine::Start() {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free port; getsockname then tells which.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Order matters: the flag first, then shutdown to wake a blocked accept or recv, then join. The
// descriptors are closed only after the thread is gone, so that it can't use a number the system
// has given out again. A second call finds -1 in both and does nothing.
void FakeEngine::Stop() {
    m_stop = true;
    if (m_listen >= 0)
        shutdown(m_listen, SHUT_RDWR);
    int c = m_conn.load();
    if (c >= 0)
        shutdown(c, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
    c = m_conn.exchange(-1);
    if (c >= 0)
        close(c);
}

bool FakeEngine::WaitDone(int ms) {
    std::unique_lock<std::mutex> lock(m_mu);
    // Done says only that the script has ended, not that it went well.
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_done; });
}

std::vector<std::string> FakeEngine::Transcript() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_transcript;
}

std::string FakeEngine::Failure() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_failure;
}

std::string FakeEngine::User() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_user;
}

std::string FakeEngine::Password() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_password;
}

void FakeEngine::Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_failure.empty())
        m_failure = why;
}

namespace {

struct Io {
    int fd;
    std::atomic<bool>* stop;
    bool oneByte;
    // Received bytes, read ahead: one recv takes a whole small message
    // (header and body), as a plain echo's one read does, and a message is
    // cut where it landed. The buffer grows to the largest message.
    std::vector<uint8_t> in = std::vector<uint8_t>(64 * 1024);
    size_t start = 0;
    size_t end = 0;

    // Blocking reads until n bytes are held; the socket's receive time-out
    // ends a silent peer, and Stop's shutdown ends a wait at once.
    bool Fill(size_t n) {
        if (start == end)
            start = end = 0; // nothing held: the next message starts at the front
        // Makes room for n bytes from start on. With 65536 bytes, start at 65000 and n of 1000,
        // only 536 remain, so the held bytes move to the front; the buffer grows only if it is
        // smaller than n. The recv below thus has space to ask for.
        if (in.size() - start < n) {
            memmove(in.data(), in.data() + start, end - start);
            end -= start;
            start = 0;
            if (in.size() < n)
                in.resize(std::max(n, 2 * in.size()));
        }
        while (end - start < n) {
            if (stop->load())
                return false;
            const ssize_t r = recv(fd, in.data() + end, in.size() - end, 0);
            if (r <= 0)
                return false;
            end += static_cast<size_t>(r);
        }
        return true;
    }
    // The held bytes; valid until the next Fill.
    const uint8_t* Held() const { return in.data() + start; }
    void Consume(size_t n) { start += n; }
    bool ReadExact(uint8_t* p, size_t n) {
        if (!Fill(n))
            return false;
        memcpy(p, Held(), n);
        Consume(n);
        return true;
    }
    bool Write(const uint8_t* bytes, size_t size) {
        // One send per byte makes the client put messages together from small pieces; with
        // TCP_NODELAY the kernel does not hold them back to join them.
        size_t step = oneByte ? 1 : size;
        for (size_t off = 0; off < size; off += step) {
            size_t n = std::min(step, size - off);
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill
            // the test. A short send counts as a failure too.
            if (send(fd, bytes + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                return false;
        }
        return true;
    }
    bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }
};

} // namespace

void FakeEngine::Run() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept(m_listen, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
        Fail("accept");
    } else {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{kReadTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_conn = fd;
        // Stop sets m_stop before it reads m_conn, and here m_conn is set before m_stop is read.
        // Whatever the timing, at least one side sees the other and shuts the connection down.
        if (m_stop.load())
            shutdown(fd, SHUT_RDWR);
        Script();
    }
    std::lock_guard<std::mutex> lock(m_mu);
    m_done = true;
    m_cv.notify_all();
}

bool FakeEngine::Script() {
    Io io{m_conn.load(), &m_stop, m_opt.oneByteWrites};
    const uint8_t* sessionKey = m_opt.sessionKey;

    // Encodes one message in the current mode; the caller owns the tree.
    auto encode = [&](CProperty* m, std::vector<uint8_t>& out) {
        BYTE* enc = nullptr;
        DWORD n = 0;
        CProperty::Encode(m, enc, n, 0);
        // The tree is gone after encode or send, so callers pass a fresh one and don't touch it
        // again.
        delete m;
        if (!m_framed) {
            out.insert(out.end(), enc, enc + n);
        } else {
            PutU32(out, kFrameMagic);
            PutU32(out, n);
            // The cipher keeps the length, so n is right for both the header and the encrypted
            // bytes; the header itself stays plain.
            const size_t at = out.size();
            out.resize(at + n);
            m_enc->Run(sessionKey, 16, enc, out.data() + at, n, BF_ENCRYPT);
        }
        CProperty::FreeDescriptor(enc);
    };
    // Buffers kept from message to message, as an engine's would be.
    std::vector<uint8_t> sent, plain;
    bool echoing = false;
    auto send = [&](CProperty* m) {
        sent.clear();
        encode(m, sent);
        return io.Write(sent);
    };
    // The last message's encoding, as received (plain, or decrypted);
    // valid until the next receive.
    const uint8_t* received = nullptr;
    size_t receivedSize = 0;
    auto receive = [&]() -> CProperty* {
        if (!io.Fill(8))
            return nullptr;
        // Both forms start with 8 bytes and have the length of the rest at offset 4. For n = 20
        // the message takes 28 bytes: a plain one is decoded from all 28, a framed one from the 20
        // decrypted.
        const uint32_t n = GetU32(io.Held() + 4);
        // Refuses more than 64 MiB before Fill would grow its buffer for it.
        if (n > (64u << 20))
            return nullptr;
        const bool framed = m_framed;
        if (framed && GetU32(io.Held()) != kFrameMagic)
            return nullptr;
        if (!io.Fill(8 + static_cast<size_t>(n)))
            return nullptr;
        if (framed) {
            plain.resize(n);
            m_dec->Run(sessionKey, 16, io.Held() + 8, plain.data(), n, BF_DECRYPT);
            received = plain.data();
            receivedSize = n;
        } else {
            received = io.Held();
            receivedSize = 8 + static_cast<size_t>(n);
        }
        // Only moves the start; the bytes stay in place, so received holds until the next Fill.
        io.Consume(8 + static_cast<size_t>(n));
        auto* m = new CProperty;
        DWORD rest = 0;
        if (CProperty::Decode(m, received, static_cast<DWORD>(receivedSize), rest) !=
                PROP_DECODE_DONE ||
            rest != 0) {
            delete m;
            return nullptr;
        }
        // Echoed messages are not written down: an echo run sends many.
        if (echoing && (m->GetId() & 0xFFFF) == 7)
            return m;
        std::lock_guard<std::mutex> lock(m_mu);
        m_transcript.push_back(std::to_string(m->GetId() & 0xFFFF) + "/" +
                               std::to_string(m->GetId() >> 16));
        return m;
    };
    auto expect = [&](uint16_t service, uint16_t type) -> CProperty* {
        CProperty* m = receive();
        if (m == nullptr) {
            Fail("no message where " + std::to_string(service) + "/" + std::to_string(type) +
                 " was due");
            return nullptr;
        }
        if (m->GetId() != (static_cast<uint32_t>(type) << 16 | service)) {
            Fail("unexpected message " + std::to_string(m->GetId()));
            delete m;
            return nullptr;
        }
        return m;
    };
    // Keeps the connection open until the client closes it, Stop is called or nothing comes for 30
    // seconds.
    auto waitForEnd = [&] {
        uint8_t b;
        while (io.ReadExact(&b, 1)) {
        }
    };

    // 1. The logon request.
    CProperty* req = expect(4, 1);
    if (req == nullptr)
        return false;
    char* text = nullptr;
    DWORD version = 0;
    // The count is tested first, so the two children exist when they are read. A malformed request
    // is recorded, but the script goes on.
    if (req->GetPropertyArraySize() != 2 || req->GetProperty(0)->GetValue(7, text) != 1 ||
        strcmp(text, "Tarnview Dezo v1.0") != 0 || req->GetProperty(1)->GetValue(3, version) != 1 ||
        version != 0x10000)
        Fail("logon request malformed");
    CProperty::FreeDescriptor(text);
    delete req;

    switch (m_opt.fault) {
    case FakeEngineOptions::kStall:
        waitForEnd();
        return true;
    case FakeEngineOptions::kCloseAfterLogon:
        shutdown(io.fd, SHUT_RDWR);
        return true;
    case FakeEngineOptions::kResetAfterLogon: {
        // Lingering for zero seconds makes close send a reset. The exchange leaves -1, so Stop
        // doesn't close the descriptor again.
        linger l{1, 0};
        setsockopt(io.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(m_conn.exchange(-1));
        return true;
    }
    case FakeEngineOptions::kGarbage:
        io.Write(std::vector<uint8_t>{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', 'g', 'a'});
        waitForEnd();
        return true;
    case FakeEngineOptions::kGigaPlain: {
        std::vector<uint8_t> h;
        PutU32(h, 0x12344321);
        PutU32(h, 1u << 30);
        h.resize(h.size() + 64);
        io.Write(h);
        waitForEnd();
        return true;
    }
    case FakeEngineOptions::kErrorText:
    case FakeEngineOptions::kErrorNumber: {
        CProperty* e = Msg(4, 4);
        if (m_opt.fault == FakeEngineOptions::kErrorText)
            Child(e)->SetValue(7, "Engine is shutting down");
        else
            Child(e)->SetValue(3, static_cast<DWORD>(42));
        send(e);
        waitForEnd();
        return true;
    }
    default:
        break;
    }

    // 2. The reply; from its end on both directions are framed when it
    // carries a key.
    CProperty* reply = Msg(1, 4);
    Child(reply)->SetValue(7, "Test engine");
    Child(reply)->SetValue(3, static_cast<DWORD>(m_opt.version));
    // Below 0 the reply has neither the logon field nor a key, and both directions stay plain.
    if (m_opt.logonNeeded >= 0) {
        Child(reply)->SetValue(5, m_opt.logonNeeded);
        if (m_opt.encrypt) {
            CProperty* k = Child(reply);
            k->SetValue(5, 1);
            // Any length but 16 gets filler bytes, for a client that is expected to refuse it
            // below.
            std::vector<uint8_t> key = m_opt.keyLength == 16
                                           ? std::vector<uint8_t>(sessionKey, sessionKey + 16)
                                           : std::vector<uint8_t>(m_opt.keyLength, 7);
            std::vector<uint8_t> sealed(key.size());
            if (!key.empty())
                m_enc->Run(m_opt.linkKey, 16, key.data(), sealed.data(), key.size(), BF_ENCRYPT);
            Child(k)->SetValue(6, sealed.data(), static_cast<DWORD>(sealed.size()), 1);
        }
    }
    std::vector<uint8_t> out;
    encode(reply, out);
    // Set after the reply is encoded, so the message that carries the key is plain itself.
    m_framed = m_opt.logonNeeded >= 0 && m_opt.encrypt;
    if (m_opt.fault == FakeEngineOptions::kHugeFrame ||
        m_opt.fault == FakeEngineOptions::kGigaFrame) {
        PutU32(out, m_framed ? kFrameMagic : 0x12344321);
        // 0xFFFFFFF8 plus the 8 header bytes is 2^32, which wraps to 0 in 32 bits; the other
        // length is 1 GiB.
        PutU32(out, m_opt.fault == FakeEngineOptions::kHugeFrame ? 0xFFFFFFF8u : (1u << 30));
        out.resize(out.size() + 64);
        io.Write(out);
        waitForEnd();
        return true;
    }
    // Puts the next message behind the reply in the same buffer, so the client may find plain and
    // framed bytes in one read.
    if (m_opt.coalesce) {
        CProperty* list = Msg(6, 4);
        Child(Child(list))->SetValue(7, "first client");
        encode(list, out);
    }
    if (!io.Write(out))
        return false;
    if (m_opt.version != 0x10000 || (m_framed && m_opt.keyLength != 16)) {
        m_framed = false; // the client stays plain
        // The client refuses: type 3, then nothing.
        delete expect(4, 3);
        waitForEnd();
        return true;
    }

    // 3. Credentials.
    if (m_opt.logonNeeded == 1) {
        CProperty* cred = expect(4, 2);
        if (cred == nullptr)
            return false;
        // Child 0 is the user and child 1 the password; one that is missing leaves its string
        // unset.
        for (int i = 0; i < 2; ++i) {
            char* t = nullptr;
            CProperty* c = cred->GetProperty(i);
            if (c != nullptr && c->GetValue(7, t) == 1) {
                std::lock_guard<std::mutex> lock(m_mu);
                (i == 0 ? m_user : m_password) = t;
            }
            CProperty::FreeDescriptor(t);
        }
        delete cred;
        CProperty* result = Msg(2, 4);
        Child(result)->SetValue(3, static_cast<DWORD>(m_opt.access));
        send(result);
    }
    // 4. Module data and the clients list.
    delete expect(1, 8);
    delete expect(4, 5);
    send(Msg(9, 1));
    CProperty* list = Msg(6, 4);
    Child(Child(list))->SetValue(7, "client");
    send(list);
    // 5. Options: sections 0-2.
    delete expect(3, 24);
    CProperty* options = Msg(25, 3);
    for (DWORD id = 0; id < 3; ++id) {
        CProperty* s = nullptr;
        options->AddProperty(s, 0, id);
        if (s == nullptr)
            s = Child(options);
        s->SetId(id);
    }
    send(options);
    // 6, 7. Messenger options.
    delete expect(6, 26);
    delete expect(6, 28);
    send(Msg(27, 6));
    send(Msg(29, 6));
    delete expect(6, 30);
    delete expect(6, 32);
    send(Msg(31, 6));
    send(Msg(33, 6));
    // 8. The map.
    delete expect(2, 13);
    send(Msg(14, 2));

    // Sent without reading in between; the running number lets the client check order and loss.
    for (int i = 0; i < m_opt.floodAfterReady; ++i) {
        CProperty* m = Msg(1, 7);
        Child(m)->SetValue(3, static_cast<DWORD>(i));
        if (!send(m))
            break;
    }
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_transcript.push_back("ready");
    }
    // Afterwards: record what comes, echo service 7 when asked.
    echoing = m_opt.echo;
    for (;;) {
        CProperty* m = receive();
        if (m == nullptr)
            break;
        if (m_opt.echo && (m->GetId() & 0xFFFF) == 7) {
            // Plain, an echo sends back the encoding it received, checked by
            // the decode above; framed, it is encoded and encrypted again as
            // every other reply.
            bool sentBack;
            if (m_framed) {
                sentBack = send(m);
            } else {
                // received points into the read buffer, not into the tree, so it outlives m.
                delete m;
                sentBack = io.Write(received, receivedSize);
            }
            if (!sentBack)
                break;
        } else {
            delete m;
        }
    }
    return true;
}

} // namespace hvtest
