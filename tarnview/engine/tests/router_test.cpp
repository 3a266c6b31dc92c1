// The router's delivery rules as a table, and the session's wrapper and
// logon messages without a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/registry.h"
#include "engine/router.h"
#include "engine/servicehandler.h"
#include "engine/session.h"
#include "engine_test_util.h"
#include "treeval/property.h"

namespace {

// Counts what it receives and frees it.
struct Recorder : CServiceHandler {
    // Message ids in order of arrival, type in the high word and service in the low one: type 13
    // for service 2 is recorded as 0xD0002.
    std::vector<plat::DWORD> ids;
    // The message belongs to the handler once it is delivered, so it is deleted here. The node
    // counts in the dispatch test come out even only because of that.
    int OnMessage(plat::DWORD, CEngineSession*, CProperty* m) override {
        ids.push_back(m->GetId());
        delete m;
        return 1;
    }
    // Keeps the message instead of freeing it, so that a test can look into its tree after the
    // call. The destructor frees it.
    int Send(plat::DWORD, CEngineSession*, CProperty* m) override {
        ids.push_back(m->GetId());
        sent.push_back(m);
        return 1;
    }
    std::vector<CProperty*> sent;
    ~Recorder() override {
        for (auto* m : sent)
            delete m;
    }
};

// Counts the property nodes alive in the whole process, not those of one tree. Only the difference
// between two calls means anything, and a message that leaks or is freed twice shows up in it.
int LiveNodes() {
    SPropertyMemInfo info{};
    info.dwSize = sizeof info;
    CProperty::GetMemoryInfo(&info);
    return static_cast<int>(info.dwPropertyCount);
}

// Puts one recorder behind services 1 to 6. Service 7 is left without a handler on purpose, for
// the table row that needs a valid service nobody serves.
struct RouterTest : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(session.Reset(), 1);
        for (plat::DWORD s = 1; s <= 6; ++s)
            MessageRouter.SetHandler(s, &handler);
    }
    void TearDown() override {
        // The router is global and would keep pointers to a recorder that dies with the fixture,
        // so the handlers are taken out after each test.
        for (plat::DWORD s = 1; s <= 9; ++s)
            MessageRouter.SetHandler(s, nullptr);
    }
    CEngineSession session;
    Recorder handler;
};

// Each row is one message and the state of the session it arrives on. The type must be at most 35,
// the service must have a handler, the marker must be intact and the access table must allow the
// type at the session's level. Type 4 at the logon level passes, for example, while type 5 is
// refused there although service 4 has a handler.
TEST_F(RouterTest, DispatchByServiceSessionAndLevel) {
    struct Case {
        plat::WORD type, service;
        plat::DWORD level;
        bool corruptMarker;
        int delivered;
    } cases[] = {
        {1, 0, kLevelLink, false, 0},      {1, 10, kLevelLink, false, 0},
        {1, 0xFFFF, kLevelLink, false, 0}, {1, 7, kLevelLink, false, 0}, // valid, no handler
        {36, 1, kLevelLink, false, 0},     {0xFFFF, 1, kLevelAdministrator, false, 0},
        {0, 4, kLevelLink, false, 1},      {35, 6, kLevelLink, false, 1},
        {1, 4, kLevelLogon, false, 1},     {4, 4, kLevelLogon, false, 1},
        {5, 4, kLevelLogon, false, 0},     {8, 1, kLevelUser, false, 1},
        {5, 4, kLevelUser, false, 0},      {25, 3, kLevelUser, false, 0},
        {24, 3, kLevelUser, false, 1},     {11, 5, kLevelAdministrator, false, 0},
        {1, 4, kLevelLink, true, 0},       {1, 4, 4, false, 0}, // level out of range
    };
    const int before = LiveNodes();
    for (const auto& c : cases) {
        handler.ids.clear();
        session.SetAccessLevel(c.level);
        session.SetMarker(c.corruptMarker ? 0 : kSessionMarker);
        // Dispatch takes the message over whatever it returns, so nothing is deleted here, even
        // for a refused row.
        EXPECT_EQ(MessageRouter.Dispatch(0, &session, CreateEngineMessage(c.type, c.service)),
                  c.delivered)
            << c.type << "/" << c.service << " level " << c.level;
        EXPECT_EQ(handler.ids.size(), static_cast<size_t>(c.delivered));
    }
    // Type 1 for service 4 passes at the link level in the table above, so the missing session
    // alone is the reason for this refusal.
    EXPECT_EQ(MessageRouter.Dispatch(0, nullptr, CreateEngineMessage(1, 4)), 0);
    EXPECT_EQ(LiveNodes(), before); // every refused message was freed
}

// Pins the access table itself, so that a change to one entry fails here even if no dispatch row
// covers it. Types run from 0 to 35.
TEST_F(RouterTest, AccessTableAsData) {
    // The user level may deliver exactly these types.
    std::vector<int> user;
    std::vector<int> logon;
    for (int t = 0; t <= 35; ++t) {
        if (MessageAccessTable[t][kLevelUser])
            user.push_back(t);
        if (MessageAccessTable[t][kLevelLogon])
            logon.push_back(t);
        EXPECT_EQ(MessageAccessTable[t][kLevelLink], 1u) << t;
        EXPECT_EQ(MessageAccessTable[t][kLevelAdministrator], t == 0 || t == 11 ? 0u : 1u) << t;
    }
    EXPECT_EQ(user, (std::vector<int>{3, 4, 8, 12, 13, 19, 24, 26, 28, 30, 32, 34}));
    EXPECT_EQ(logon, (std::vector<int>{1, 2, 3, 4}));
}

// Send picks the handler of the session service, 4, and not the service in the message. The
// recorder serves both, so the first half cannot tell them apart; the second half does, as service
// 3 still has its handler when Send fails.
TEST_F(RouterTest, SendGoesToTheSessionServiceOrIsFreed) {
    handler.ids.clear();
    EXPECT_EQ(MessageRouter.Send(0, &session, CreateEngineMessage(13, 2)), 1);
    EXPECT_EQ(handler.ids, std::vector<plat::DWORD>{(13u << 16) | 2});
    MessageRouter.SetHandler(4, nullptr);
    // Counted only now because the recorder still holds the message of the first Send.
    const int before = LiveNodes();
    EXPECT_EQ(MessageRouter.Send(0, &session, CreateEngineMessage(24, 3)), 0);
    EXPECT_EQ(LiveNodes(), before);
}

// Wrapper a encrypts and wrapper b decrypts, each with its own stream state under the same key, as
// two ends of a link would.
TEST(SessionCrypt, StreamsCarryOverAndRandomIsExact) {
    CSessionCrypt a, b;
    ASSERT_EQ(a.Init(), 1);
    ASSERT_EQ(b.Init(), 1);
    unsigned char r[16];
    memset(r, 0xEE, sizeof r);
    ASSERT_EQ(a.RandomBytes(r, 15), 1);
    EXPECT_EQ(r[15], 0xEE); // the module rounds up to words; only 15 are copied
    const unsigned char key[16] = {1, 2, 3};
    const unsigned char plain[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    unsigned char* c1 = nullptr;
    unsigned char* c2 = nullptr;
    plat::DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(a.Encrypt(plain, 8, key, 16, c1, n1), 1);
    ASSERT_EQ(a.Encrypt(plain, 8, key, 16, c2, n2), 1);
    ASSERT_EQ(n1, 8u);
    EXPECT_NE(memcmp(c1, c2, 8), 0); // one continuing stream
    unsigned char* d = nullptr;
    plat::DWORD nd = 0;
    // The pieces are decrypted in the order they were encrypted. The stream of b has to advance in
    // step with that of a, so c2 could not be read before c1.
    for (unsigned char* c : {c1, c2}) {
        ASSERT_EQ(b.Decrypt(c, 8, key, 16, d, nd), 1);
        EXPECT_EQ(memcmp(d, plain, 8), 0);
        b.FreeBuffer(d);
    }
    a.FreeBuffer(c1);
    a.FreeBuffer(c2);
    // A second Release must do no harm, and a released wrapper must refuse to encrypt.
    a.Release();
    a.Release();
    EXPECT_EQ(a.Encrypt(plain, 8, key, 16, c1, n1), 0);
}

// The engine's reply built as the engine would, with the key under the link
// key on the engine's own stream (a second wrapper).
CProperty* LogonReply(plat::DWORD version, int need, int withKey, CSessionCrypt* engine,
                      const unsigned char* linkKey, const std::vector<unsigned char>& key) {
    // The children are read by position: [0] name, [1] version, [2] whether a logon is needed, [3]
    // a flag with the encrypted key as its child. A negative need ends the reply after the
    // version, and withKey is then ignored.
    CProperty* m = CreateEngineMessage(kMsgLogon, ServiceSession);
    CProperty* c = nullptr;
    m->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_OCTETS, "engine");
    m->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_UINT32, version);
    if (need < 0)
        return m;
    m->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BOOLEAN, need);
    if (withKey) {
        CProperty* k = nullptr;
        m->AddProperty(k, 1);
        k->SetValue(PROP_SYNTAX_BOOLEAN, 1);
        k->AddProperty(c, 1);
        unsigned char* out = nullptr;
        plat::DWORD n = 0;
        // An empty key is not encrypted but stored as a binary value of length 0, which gives the
        // table its 0-byte row.
        if (!key.empty() && engine->Encrypt(key.data(), key.size(), linkKey, 16, out, n) == 1) {
            c->SetValue(PROP_SYNTAX_BINARY, out, n, 1);
            engine->FreeBuffer(out);
        } else if (key.empty()) {
            c->SetValue(PROP_SYNTAX_BINARY, "", 0, 1);
        }
    }
    return m;
}

TEST(EngineSession, LogonReplyTable) {
    unsigned char linkKey[16];
    for (int i = 0; i < 16; ++i)
        linkKey[i] = static_cast<unsigned char>(0x10 + i);
    struct Case {
        const char* name;
        plat::DWORD version;
        int need, withKey;
        size_t keyLength;
        bool link;
        bool ok;
        int needOut, encOut;
    } cases[] = {
        {"plain, no logon", 0x10000, -1, 0, 0, true, true, 0, 0},
        {"version 0x10001", 0x10001, -1, 0, 0, true, false, 0, 0},
        {"logon, no key", 0x10000, 1, 0, 0, true, true, 1, 0},
        {"16-byte key", 0x10000, 0, 1, 16, true, true, 0, 1},
        {"15-byte key", 0x10000, 0, 1, 15, true, false, 0, 0},
        {"100-byte key", 0x10000, 1, 1, 100, true, false, 1, 0},
        {"0-byte key", 0x10000, 0, 1, 0, true, false, 0, 0},
        {"no link key", 0x10000, 0, 1, 16, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        CEngineSession s;
        ASSERT_EQ(s.Reset(), 1);
        // Without a link key on the session the engine still encrypts under linkKey, so the reply
        // is well formed and only the session is unable to read it.
        if (c.link)
            s.SetLinkKey(linkKey, 16);
        // A new engine wrapper for each row starts its stream at the beginning, as the new session
        // does. One shared by all rows would be further along than the session's from the second
        // key on.
        CSessionCrypt engine;
        ASSERT_EQ(engine.Init(), 1);
        std::vector<unsigned char> key(c.keyLength);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<unsigned char>(i);
        CProperty* m = LogonReply(c.version, c.need, c.withKey, &engine, linkKey, key);
        // Starting at -1 shows that ReadLogonReply really writes need: the plain reply has no such
        // child, yet 0 is expected.
        int need = -1, enc = -1;
        EXPECT_EQ(s.ReadLogonReply(m, need, enc), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(need, c.needOut) << c.name;
            if (c.need >= 0) {
                EXPECT_EQ(enc, c.encOut) << c.name;
            }
        }
        // Only an accepted reply with a key leaves a session key behind. A refused one, such as
        // the 15-byte key, must leave none, not a partial one.
        if (c.ok && c.encOut == 1) {
            ASSERT_EQ(s.GetSessionKeyLength(), 16u);
            EXPECT_EQ(memcmp(s.GetSessionKey(), key.data(), 16), 0);
        } else {
            EXPECT_EQ(s.GetSessionKey(), nullptr) << c.name;
        }
        delete m;
    }
}

// The recorder stands in for the connection as the handler of service 4 and catches three messages
// in order: a plain request, the credentials, and a request that proposes a key.
TEST(EngineSession, RequestAndCredentialsGoThroughTheRouter) {
    Recorder wire;
    MessageRouter.SetHandler(4, &wire);
    CEngineSession s;
    ASSERT_EQ(s.Reset(), 1);
    unsigned char linkKey[16] = {9};
    s.SetLinkKey(linkKey, 16);
    ASSERT_EQ(s.SendLogonRequest(0, 0), 1);
    ASSERT_EQ(s.SendLogon("op", "secret"), 1);
    ASSERT_EQ(s.SendLogonRequest(0, 1), 1);
    // The router must not keep a pointer to wire, which is local to this test.
    MessageRouter.SetHandler(4, nullptr);
    ASSERT_EQ(wire.sent.size(), 3u);
    CProperty* req = wire.sent[0];
    EXPECT_EQ(req->GetPropertyArraySize(), 2u);
    char* text = nullptr;
    ASSERT_EQ(req->GetProperty(0)->GetValue(PROP_SYNTAX_OCTETS, text), 1);
    EXPECT_STREQ(text, "Tarnview Dezo v1.0");
    CProperty::FreeDescriptor(text);
    plat::DWORD version = 0;
    ASSERT_EQ(req->GetProperty(1)->GetValue(PROP_SYNTAX_UINT32, version), 1);
    EXPECT_EQ(version, 0x10000u);

    // The name needs 3 of its 8 bytes, but "secret" needs 7 with its terminator and has 4.
    // ReadCredentials still returns true, so a caller has to initialize the buffers and cannot
    // tell from the result that a part was dropped.
    char user[8] = "", password[4] = "";
    EXPECT_TRUE(CEngineSession::ReadCredentials(wire.sent[1], user, sizeof user, password,
                                                sizeof password));
    EXPECT_STREQ(user, "op");
    EXPECT_STREQ(password, ""); // too long for the buffer: left untouched

    // A proposed key: [3] = 1 with the key under the link key.
    CProperty* prop = wire.sent[2];
    ASSERT_EQ(prop->GetPropertyArraySize(), 4u);
    plat::BYTE* data = nullptr;
    plat::DWORD length = 0;
    ASSERT_EQ(prop->GetProperty(3)->GetProperty(0)->GetValue(PROP_SYNTAX_BINARY, data, length, 0),
              1);
    EXPECT_EQ(length, 16u);
    // The sender keeps the key it proposed, so both ends can use it.
    EXPECT_EQ(s.GetSessionKeyLength(), 16u);
}

TEST(EngineSession, LinkKeyComesOnlyFromTheSettings) {
    enginetest::TempDir dir;
    setenv("HALVERN_CONFIG_DIR", dir.path().c_str(), 1);
    CRegistrySettings settings("linkkeytest");
    CEngineSession s;
    EXPECT_FALSE(LoadLinkKey(settings, s)); // none built in
    EXPECT_FALSE(s.HasLinkKey());
    // One byte short of the required 16: a stored key of the wrong length counts as no key.
    const plat::BYTE fifteen[15] = {1};
    settings.WriteBinary("Engine Link", "Link Key", fifteen, 15);
    EXPECT_FALSE(LoadLinkKey(settings, s));
    const plat::BYTE sixteen[16] = {1, 2};
    settings.WriteBinary("Engine Link", "Link Key", sixteen, 16);
    EXPECT_TRUE(LoadLinkKey(settings, s));
    EXPECT_TRUE(s.HasLinkKey());
}

} // namespace
