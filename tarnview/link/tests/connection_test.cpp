// The engine connection against the scripted test engine: the connect
// sequence plain and encrypted, logon levels, and the fault table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/optionsmng.h"
#include "engine/router.h"
#include "link/connection.h"
#include "link/remoteoptions.h"
#include "link_doubles.h"
#include "platform/message.h"
#include "recorder_window.h"
#include "testing/fakeengine.h"
#include "testing/stunnel.h"
#include "treeval/property.h"

namespace {

using linktest::StepDouble;
using plat::DWORD;

// Counts the echoes; those that carry a sender and a sequence number
// (Numbered) must come back in each sender's order.
struct Echo : CServiceHandler {
    std::atomic<int> count{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<size_t> bytes{0}; // payload bytes that came back
    uint32_t next[4] = {};
    int OnMessage(DWORD, CEngineSession*, CProperty* m) override {
        CProperty* c = m->GetProperty(0);
        plat::BYTE* data = nullptr;
        DWORD size = 0;
        if (c != nullptr && c->GetValue(PROP_SYNTAX_BINARY, data, size, 0) == 1 && size >= 8) {
            uint32_t sender = 0, seq = 0;
            memcpy(&sender, data, 4);
            memcpy(&seq, data + 4, 4);
            if (sender < 4 && seq != next[sender]++)
                ++outOfOrder;
            bytes += size;
        }
        delete m;
        ++count;
        return 1;
    }
};

// A service-7 message carrying its sender and sequence number, padded to
// `bytes`.
CProperty* Numbered(uint32_t sender, uint32_t seq, size_t bytes) {
    std::vector<uint8_t> payload(std::max<size_t>(bytes, 8), 0x5a);
    memcpy(payload.data(), &sender, 4);
    memcpy(payload.data() + 4, &seq, 4);
    CProperty* m = CreateEngineMessage(1, 7);
    CProperty* c = nullptr;
    m->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BINARY, payload.data(), static_cast<DWORD>(payload.size()), 1);
    return m;
}

hvtest::FakeEngineOptions Options() {
    hvtest::FakeEngineOptions o;
    for (int i = 0; i < 16; ++i) {
        o.linkKey[i] = static_cast<uint8_t>(0x10 + i);
        o.sessionKey[i] = static_cast<uint8_t>(i);
    }
    return o;
}

// An engine that echoes service 7 once ready.
hvtest::FakeEngineOptions EchoOptions(bool encrypt) {
    auto o = Options();
    o.encrypt = encrypt;
    o.echo = true;
    return o;
}

struct LinkTest : ::testing::Test {
    void SetUp() override {
        hwnd = plat::testing::MakeRecorderWindow(&recorder);
        ASSERT_NE(hwnd, nullptr);
        for (DWORD s : {1u, 2u, 6u}) {
            doubles[s].link = &link;
            doubles[s].service = s;
            MessageRouter.SetHandler(s, &doubles[s]);
        }
        MessageRouter.SetHandler(3, &remoteOptions);
        MessageRouter.SetHandler(7, &echo);
        MessageRouter.SetHandler(4, &link);
        link.SetNotifyWindow(hwnd);
        link.SetOptionsManager(&options);
        uint8_t key[16];
        for (int i = 0; i < 16; ++i)
            key[i] = static_cast<uint8_t>(0x10 + i);
        link.SetLinkKey(key, 16);
    }
    void TearDown() override {
        link.Destroy();
        for (DWORD s = 1; s <= 9; ++s)
            MessageRouter.SetHandler(s, nullptr);
        plat::DestroyWindow(hwnd);
    }
    void Pump() {
        plat::MSG msg;
        while (plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_REMOVE))
            plat::DispatchMessage(&msg);
    }
    std::vector<DWORD> States() {
        std::vector<DWORD> out;
        for (const auto& s : recorder.Take()) {
            if (s.message == CEngineConnection::ClientSockMessage())
                out.push_back(static_cast<DWORD>(s.wParam));
            else if (s.message == kMsgOptionsChanged || s.message == kMsgConnectionsChanged)
                other.push_back(s.message * 100 + static_cast<DWORD>(s.wParam));
        }
        return out;
    }
    // Pumps until the state list ends in `last` (or a time-out).
    std::vector<DWORD> WaitFor(DWORD last, int ms = 20000) {
        std::vector<DWORD> all;
        plat::testing::Eventually(
            [&] {
                Pump();
                auto s = States();
                all.insert(all.end(), s.begin(), s.end());
                return !all.empty() && all.back() == last;
            },
            ms);
        return all;
    }
    bool Connect(hvtest::FakeEngine& engine) {
        if (!engine.Start())
            return false;
        link.SetHost("127.0.0.1", engine.Port());
        return link.Create() == 1;
    }
    // The states without the repeats that the clients list posts.
    static std::vector<DWORD> Distinct(const std::vector<DWORD>& s) {
        std::vector<DWORD> out;
        for (DWORD x : s)
            if (out.empty() || out.back() != x)
                out.push_back(x);
        return out;
    }

    plat::testing::Recorder recorder;
    plat::HWND hwnd = nullptr;
    StepDouble doubles[7];
    Echo echo;
    COptionsMng options;
    CEngineConnection link;
    CRemoteOptions remoteOptions{options, link};
    std::vector<DWORD> other;
};

TEST_F(LinkTest, ConnectSequencePlainAndEncrypted) {
    struct Case {
        const char* name;
        bool encrypt;
        int logon;
        DWORD access;
        bool coalesce;
        bool oneByte;
        int readOnly;
    } cases[] = {
        {"plain, no [2]", false, -1, 0, false, false, 0},
        {"encrypted, no logon", true, 0, 0, false, false, 0},
        {"encrypted, administrator", true, 1, 1, false, false, 0},
        {"encrypted, user", true, 1, 2, false, false, 1},
        {"plain logon (no [3])", false, 1, 1, false, false, 0},
        {"reply and first frame in one write", true, 0, 0, true, false, 0},
        {"one byte per write", true, 1, 1, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = Options();
        o.encrypt = c.encrypt;
        o.logonNeeded = c.logon;
        o.access = c.access;
        o.coalesce = c.coalesce;
        o.oneByteWrites = c.oneByte;
        hvtest::FakeEngine engine(o);
        other.clear();
        options.SetReadOnlyWorkspace(1 - c.readOnly);
        ASSERT_TRUE(Connect(engine));
        std::vector<DWORD> states = WaitFor(c.logon == 1 ? kStateLogonNeeded : kStateReady);
        if (c.logon == 1) {
            ASSERT_EQ(link.SendLogon("admin", "pw"), 1);
            auto more = WaitFor(kStateReady);
            states.insert(states.end(), more.begin(), more.end());
        }
        std::vector<DWORD> want = {4, 7};
        if (c.logon == 1)
            want.push_back(8);
        for (DWORD s = 9; s <= 14; ++s)
            want.push_back(s);
        EXPECT_EQ(Distinct(states), want);
        EXPECT_TRUE(engine.WaitDone(1) || engine.Transcript().back() == "ready");
        EXPECT_EQ(engine.Failure(), "");
        EXPECT_EQ(link.IsEncrypted(), c.encrypt && c.logon >= 0);
        int ro = -1;
        options.GetReadOnlyWorkspace(ro);
        EXPECT_EQ(ro, c.readOnly);
        // 1031 for the General section after the logon, then per engine section.
        for (DWORD section : {3u, 0u, 1u, 2u})
            EXPECT_NE(std::find(other.begin(), other.end(), kMsgOptionsChanged * 100 + section),
                      other.end())
                << section;
        EXPECT_NE(std::find(other.begin(), other.end(), kMsgConnectionsChanged * 100), other.end());
        if (c.logon == 1) {
            EXPECT_EQ(engine.User(), "admin");
            EXPECT_EQ(engine.Password(), "pw");
        }
        CProperty* clients = link.CopyClients();
        ASSERT_NE(clients, nullptr);
        delete clients;
        EXPECT_TRUE(link.IsRemoteWorkspace());
        link.Destroy();
        EXPECT_FALSE(link.IsRemoteWorkspace());
        engine.Stop();
    }
}

TEST_F(LinkTest, FaultsEndInADefinedState) {
    using F = hvtest::FakeEngineOptions;
    struct Case {
        const char* name;
        F::Fault fault;
        uint32_t version;
        size_t keyLength;
        DWORD state;
        const char* text;
    } cases[] = {
        {"version 0x10001", F::kNone, 0x10001, 16, 6,
         "Unsupported engine protocol version 0x10001."},
        {"0-byte key", F::kNone, 0x10000, 0, 6, "Session key could not be decrypted."},
        {"15-byte key", F::kNone, 0x10000, 15, 6, "Session key could not be decrypted."},
        {"100-byte key", F::kNone, 0x10000, 100, 6, "Session key could not be decrypted."},
        {"garbage", F::kGarbage, 0x10000, 16, 6, nullptr},
        {"N = 0xFFFFFFF8", F::kHugeFrame, 0x10000, 16, 6, "Protocol error: frame too large."},
        {"N = 1 GiB", F::kGigaFrame, 0x10000, 16, 6, "Protocol error: frame too large."},
        {"P = 1 GiB", F::kGigaPlain, 0x10000, 16, 6, "Protocol error: message too large."},
        {"type 4 text", F::kErrorText, 0x10000, 16, 6, "Engine is shutting down"},
        {"type 4 number", F::kErrorNumber, 0x10000, 16, 6, "Uknown error."},
        {"orderly close", F::kCloseAfterLogon, 0x10000, 16, 2, nullptr},
        {"reset", F::kResetAfterLogon, 0x10000, 16, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = Options();
        o.fault = c.fault;
        o.version = c.version;
        o.keyLength = c.keyLength;
        hvtest::FakeEngine engine(o);
        ASSERT_TRUE(Connect(engine));
        auto states = WaitFor(c.state);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), c.state);
        EXPECT_EQ(states.front(), 4u);
        if (c.text != nullptr) {
            EXPECT_EQ(link.GetLastErrorText(), c.text);
        }
        // The link stays a remote workspace until the window disconnects.
        EXPECT_TRUE(link.IsRemoteWorkspace());
        const bool refused = c.keyLength != 16 || c.version != 0x10000;
        if (refused) {
            EXPECT_TRUE(plat::testing::Eventually([&] { return engine.Transcript().size() >= 2; }));
        }
        link.Destroy();
        engine.Stop();
        if (refused) {
            auto t = engine.Transcript();
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[1], "4/3"); // refused
        }
    }
}

TEST_F(LinkTest, EngineOptionsTakeSectionsZeroToTwoOnly) {
    // Four children: ids 0, 3, 1, then 2. Section 3 (local) is never taken,
    // nor anything past the third child.
    CProperty* m = CreateEngineMessage(kMsgOptions, ServiceOptions);
    for (DWORD id : {0u, 3u, 1u, 2u}) {
        CProperty* c = nullptr;
        m->AddProperty(c, 0, id);
        CProperty* v = nullptr;
        c->AddProperty(v, 1);
        v->SetValue(PROP_SYNTAX_UINT32, static_cast<DWORD>(100 + id));
    }
    CProperty* before2 = options.GetSection(2);
    CProperty* before3 = options.GetSection(3);
    EXPECT_EQ(remoteOptions.OnMessage(0, &link, m), 1);
    EXPECT_EQ(options.GetSection(3), before3);
    EXPECT_EQ(options.GetSection(2), before2);
    DWORD v = 0;
    ASSERT_NE(options.GetSection(1)->GetProperty(0), nullptr);
    options.GetSection(1)->GetProperty(0)->GetValue(PROP_SYNTAX_UINT32, v);
    EXPECT_EQ(v, 101u);
    Pump();
    States();
    EXPECT_EQ(other, (std::vector<DWORD>{kMsgOptionsChanged * 100, kMsgOptionsChanged * 100 + 1}));
    // Type 24 from the engine is refused.
    EXPECT_EQ(remoteOptions.OnMessage(0, &link, CreateEngineMessage(kMsgOptionsRequest, 3)), 0);
}

TEST_F(LinkTest, AppliedSectionAndSaveGoToTheEngine) {
    hvtest::FakeEngine engine(Options());
    ASSERT_TRUE(Connect(engine));
    WaitFor(kStateReady);
    EXPECT_EQ(remoteOptions.SendOptions(3), 0); // General stays local
    EXPECT_EQ(remoteOptions.SendOptions(1), 1);
    EXPECT_TRUE(plat::testing::Eventually([&] {
        auto t = engine.Transcript();
        return !t.empty() && t.back() == "3/25";
    }));
    // The engine General page's Save: the map service's type 21.
    EXPECT_EQ(remoteOptions.SaveRemoteWorkspace(), 1);
    EXPECT_TRUE(plat::testing::Eventually([&] {
        auto t = engine.Transcript();
        return !t.empty() && t.back() == "2/21";
    }));
    link.Destroy();
    engine.Stop();
}

TEST_F(LinkTest, RefusedConnectAndBadHost) {
    // A port nobody listens on: bind, take the port, close.
    hvtest::FakeEngine engine(Options());
    ASSERT_TRUE(engine.Start());
    int port = engine.Port();
    engine.Stop();
    link.SetHost("127.0.0.1", port);
    ASSERT_EQ(link.Create(), 1);
    auto states = WaitFor(3);
    EXPECT_EQ(Distinct(states), (std::vector<DWORD>{4, 3}));
    EXPECT_NE(link.GetSocketError(), 0u);
    link.SetHost("engine.example", port);
    ASSERT_EQ(link.Create(), 1); // ends the running link first
    EXPECT_EQ(WaitFor(5), std::vector<DWORD>{5});
    EXPECT_FALSE(link.IsRemoteWorkspace());
}

TEST_F(LinkTest, StalledEngineDestroyInBound) {
    auto o = Options();
    o.fault = hvtest::FakeEngineOptions::kStall;
    hvtest::FakeEngine engine(o);
    ASSERT_TRUE(Connect(engine));
    WaitFor(7);
    // Messages queued from this thread are dropped unsent.
    for (int i = 0; i < 10; ++i)
        MessageRouter.Send(0, &link, CreateEngineMessage(1, 7));
    const auto start = plat::GetTickCount64();
    link.Destroy();
    EXPECT_LT(plat::GetTickCount64() - start, 5000u);
    EXPECT_FALSE(link.IsRemoteWorkspace());
    engine.Stop();
}

TEST_F(LinkTest, SendersWhileTheEngineFloods) {
    auto o = Options();
    o.floodAfterReady = 2000;
    o.echo = true;
    hvtest::FakeEngine engine(o);
    ASSERT_TRUE(Connect(engine));
    WaitFor(kStateReady);
    // Each sender writes its own messages; a large one (every tenth) that
    // the socket does not take at once leaves its rest queued in the socket,
    // and whatever is sent after it queues behind: each sender's order holds.
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t)
        senders.emplace_back([this, t] {
            for (uint32_t i = 0; i < 250; ++i)
                MessageRouter.Send(0, &link, Numbered(t, i, i % 10 == 9 ? 70000 : 16));
        });
    // Entries 2, 3 and 6 go away meanwhile.
    for (DWORD s : {2u, 3u, 6u})
        MessageRouter.SetHandler(s, nullptr);
    for (auto& t : senders)
        t.join();
    EXPECT_TRUE(plat::testing::Eventually([&] { return echo.count.load() >= 3000; }, 30000))
        << echo.count.load();
    EXPECT_EQ(echo.outOfOrder.load(), 0);
    // Destroy mid-burst, large queued messages among them.
    for (int i = 0; i < 200; ++i)
        MessageRouter.Send(0, &link,
                           i % 10 == 0 ? Numbered(9, 0, 70000) : CreateEngineMessage(1, 7));
    link.Destroy();
    engine.Stop();
}

// Each echo's handler sends the next request from the connection thread,
// which then waits for its answer in the read; one large request in four
// leaves a rest queued in the socket (no wait then). Meanwhile another
// thread sends its own. Every answer comes back whole and in each sender's
// order, plain and encrypted; Destroy from another thread mid-chain ends in
// bound.
struct ChainEcho : Echo {
    CEngineConnection* link = nullptr;
    std::atomic<uint32_t> left{0};
    uint32_t sent = 0;
    int OnMessage(DWORD id, CEngineSession* session, CProperty* m) override {
        CProperty* c = m->GetProperty(0);
        plat::BYTE* data = nullptr;
        DWORD size = 0;
        const bool chained = c != nullptr && c->GetValue(PROP_SYNTAX_BINARY, data, size, 0) == 1 &&
                             size >= 4 && data[0] == 0;
        Echo::OnMessage(id, session, m);
        if (chained && left.load() > 0) {
            --left;
            static const size_t sizes[] = {16, 1000, 3, 200000};
            const uint32_t i = ++sent;
            MessageRouter.Send(0, link, Numbered(0, i, sizes[i % 4]));
        }
        return 1;
    }
};

TEST_F(LinkTest, AnswersToWhatHandlersSendComeBackWholeAndInOrder) {
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        hvtest::FakeEngine engine(EchoOptions(encrypt));
        ChainEcho chain;
        chain.link = &link;
        MessageRouter.SetHandler(7, &chain);
        ASSERT_TRUE(Connect(engine));
        WaitFor(kStateReady);
        const uint32_t rounds = encrypt ? 60 : 300;
        chain.left = rounds;
        MessageRouter.Send(0, &link, Numbered(0, 0, 16));
        std::thread other([this] {
            for (uint32_t i = 0; i < 100; ++i)
                MessageRouter.Send(0, &link, Numbered(1, i, 24));
        });
        other.join();
        EXPECT_TRUE(plat::testing::Eventually(
            [&] { return chain.count.load() >= static_cast<int>(rounds + 101); }, 60000))
            << chain.count.load();
        EXPECT_EQ(chain.outOfOrder.load(), 0);
        EXPECT_EQ(chain.next[0], rounds + 1);
        EXPECT_EQ(chain.next[1], 100u);
        EXPECT_EQ(engine.Failure(), "");
        // An endless chain, destroyed from here while it runs.
        chain.left = UINT32_MAX;
        MessageRouter.Send(0, &link, Numbered(0, ++chain.sent, 16));
        const int seen = chain.count.load();
        EXPECT_TRUE(
            plat::testing::Eventually([&] { return chain.count.load() > seen + 20; }, 30000));
        const auto start = plat::GetTickCount64();
        link.Destroy();
        EXPECT_LT(plat::GetTickCount64() - start, 5000u);
        EXPECT_FALSE(link.IsRemoteWorkspace());
        engine.Stop();
        MessageRouter.SetHandler(7, &echo);
    }
}

// Messages larger than the send buffers the link keeps, and small ones
// between them, come back whole and in order, plain and encrypted.
TEST_F(LinkTest, MessagesPastTheKeptBuffersComeBackWhole) {
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        hvtest::FakeEngine engine(EchoOptions(encrypt));
        echo.count = 0;
        echo.bytes = 0;
        echo.next[0] = 0;
        ASSERT_TRUE(Connect(engine));
        WaitFor(kStateReady);
        const size_t sizes[] = {5u << 20, 16, (5u << 20) + 3, 100};
        size_t total = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            total += sizes[i];
            EXPECT_EQ(MessageRouter.Send(0, &link, Numbered(0, i, sizes[i])), 1);
        }
        EXPECT_TRUE(plat::testing::Eventually([&] { return echo.count.load() >= 4; }, 60000))
            << echo.count.load();
        EXPECT_EQ(echo.outOfOrder.load(), 0);
        EXPECT_EQ(echo.bytes.load(), total);
        EXPECT_EQ(engine.Failure(), "");
        link.Destroy();
        engine.Stop();
    }
}

// The advised deployment: the link through a TLS tunnel of stunnel4, with
// logon and the Blowfish session inside it; the engine's going away reaches
// the link through the tunnel.
TEST_F(LinkTest, ThroughAStunnelTunnel) {
    auto o = Options();
    o.logonNeeded = 1;
    o.echo = true;
    hvtest::FakeEngine engine(o);
    ASSERT_TRUE(engine.Start());
    hvtest::StunnelPair tunnel(engine.Port());
    ASSERT_TRUE(tunnel.Ok()) << tunnel.Error();
    link.SetHost("127.0.0.1", tunnel.Port());
    ASSERT_EQ(link.Create(), 1);
    std::vector<DWORD> states = WaitFor(kStateLogonNeeded);
    ASSERT_EQ(link.SendLogon("admin", "pw"), 1);
    auto more = WaitFor(kStateReady);
    states.insert(states.end(), more.begin(), more.end());
    EXPECT_EQ(Distinct(states), (std::vector<DWORD>{4, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(engine.Failure(), "");
    EXPECT_EQ(engine.User(), "admin");
    EXPECT_TRUE(link.IsEncrypted());
    for (int i = 0; i < 20; ++i)
        MessageRouter.Send(0, &link, CreateEngineMessage(1, 7));
    EXPECT_TRUE(plat::testing::Eventually([&] { return echo.count.load() >= 20; }, 30000))
        << echo.count.load();
    // The client end checked the server's certificate and both ends carried it.
    const std::string log = tunnel.Log();
    EXPECT_NE(log.find("Certificate accepted"), std::string::npos) << log;
    EXPECT_NE(log.find("[engine-server] accepted connection"), std::string::npos) << log;
    // The engine ends; the tunnel passes the close on.
    engine.Stop();
    EXPECT_EQ(Distinct(WaitFor(kStateDisconnectedByEngine)).back(), kStateDisconnectedByEngine);
    EXPECT_TRUE(link.IsRemoteWorkspace());
    link.Destroy();
    tunnel.Stop();
}

} // namespace
