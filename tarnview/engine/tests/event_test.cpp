/*
 * Checks how event trees are built, read, packed into 256-byte records, unpacked and refilled, and
 * that the base service handler frees the message it gets. A tree keeps the code as its root's id,
 * and children 0 to 3 hold the source id, time, message and source name. Trees come back from the
 * engine as raw pointers the caller must delete, so the tests wrap them in Tree. Most checks go
 * through the engine's own readers, while the record layout is checked against bytes written by
 * hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/event.h"
#include "engine/servicehandler.h"
#include "engine_test_util.h"

using enginetest::Bytes;
using enginetest::PutU32;
using plat::BYTE;
using plat::DWORD;
using plat::WORD;

namespace {

struct TreeDeleter {
    void operator()(CProperty* p) const { delete p; }
};
using Tree = std::unique_ptr<CProperty, TreeDeleter>;

Tree Build(DWORD code, DWORD time, int cookie, const std::string& message,
           const std::string& name) {
    CProperty* e = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. Callers therefore test the tree themselves where it matters.
    EXPECT_EQ(BuildEvent(e, code, time, cookie, message.c_str(), name.c_str()), 1);
    return Tree(e);
}

// A plug-in's notification: cookie, time and message, no source name.
Tree Notification(DWORD code, const char* message) {
    Tree n(new CProperty(nullptr));
    n->SetId(code);
    CProperty* c = nullptr;
    n->AddProperty(c, 1);
    // The low word is the source index and the high word the key, so this cookie reads back as
    // index 3, key 2.
    c->SetValue(PROP_SYNTAX_INT, 0x00020003);
    n->AddProperty(c, 1);
    c->SetId(1);
    c->SetValue(PROP_SYNTAX_UINT32, DWORD{1000});
    n->AddProperty(c, 1);
    c->SetId(2);
    // Without a message, child 2 still exists with its id but has no value, which differs from an
    // empty message.
    if (message)
        c->SetValue(PROP_SYNTAX_OCTETS, message);
    return n;
}

std::string Message(const CProperty* e) {
    // The reader leaves its output alone when it refuses, so this marker tells a missing message
    // from an empty one.
    std::string s = "<none>";
    GetEventMessage(e, s);
    return s;
}

std::string Source(const CProperty* e) {
    std::string s;
    GetEventSourceName(e, s);
    return s;
}

// Counts live property nodes across the process, so it means something only when compared with an
// earlier count.
DWORD LiveNodes() {
    SPropertyMemInfo info{};
    info.dwSize = sizeof info;
    CProperty::GetMemoryInfo(&info);
    return info.dwPropertyCount;
}

} // namespace

// The cases sit on both sides of each class boundary. Only the low ten bits count: the last case
// has every higher bit set, yet its low bits are 300, which falls in 256 to 511 and gives Warning.
// Levels below 32 share class 64 with 64 to 127.
TEST(Event, ClassesFollowTheLevel) {
    const struct {
        DWORD code;
        DWORD cls;
        const char* name;
    } cases[] = {
        {0, 64, "Unknown"},      {31, 64, "Unknown"},         {32, 32, "OK"},
        {63, 32, "OK"},          {64, 64, "Unknown"},         {70, 64, "Unknown"},
        {127, 64, "Unknown"},    {128, 128, "Informational"}, {255, 128, "Informational"},
        {256, 256, "Warning"},   {511, 256, "Warning"},       {512, 512, "Critical"},
        {1023, 512, "Critical"}, {(1u << 16) | 32, 32, "OK"}, {0xFFFFFC00u | 300, 256, "Warning"}};
    for (const auto& c : cases) {
        EXPECT_EQ(EventClass(c.code), c.cls) << c.code;
        EXPECT_STREQ(EventClassName(EventClass(c.code)), c.name) << c.code;
    }
    // 0x3E0 is all five class bits together (512 + 256 + 128 + 64 + 32), which is no single class
    // and so has no name.
    EXPECT_STREQ(EventClassName(0x3E0), "");
}

TEST(Event, BuildEventMakesTheTreeTheReadersRead) {
    Tree e = Build((1u << 16) | 512, 1234567890, (5 << 16) | 7, "Link down", "router-1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetCriticalSection(), nullptr);
    ASSERT_EQ(e->GetPropertyArraySize(), 4u);
    const int syntax[4] = {PROP_SYNTAX_INT, PROP_SYNTAX_UINT32, PROP_SYNTAX_OCTETS,
                           PROP_SYNTAX_OCTETS};
    // Position, id and syntax are pinned together, since a reader refuses a child of another
    // syntax.
    for (DWORD i = 0; i < 4; ++i) {
        EXPECT_EQ(e->GetProperty(i)->GetId(), i);
        EXPECT_EQ(e->GetProperty(i)->GetValueSyntax(), syntax[i]);
    }
    DWORD code = 0, time = 0;
    WORD index = 0, key = 0;
    EXPECT_EQ(GetEventCode(e.get(), code), 1);
    EXPECT_EQ(code, (1u << 16) | 512);
    EXPECT_EQ(GetEventTime(e.get(), time), 1);
    EXPECT_EQ(time, 1234567890u);
    EXPECT_EQ(GetEventSourceId(e.get(), index, key), 1);
    // The cookie was 0x00050007: low word 7 is the index, high word 5 the key.
    EXPECT_EQ(index, 7);
    EXPECT_EQ(key, 5);
    EXPECT_EQ(Message(e.get()), "Link down");
    EXPECT_EQ(Source(e.get()), "router-1");
}

TEST(Event, ReadersRefuseMissingChildrenAndOtherSyntaxes) {
    Tree wrong(new CProperty(nullptr));
    for (DWORD i = 0; i < 4; ++i) {
        CProperty* c = nullptr;
        wrong->AddProperty(c, 1);
        c->SetId(i);
        c->SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{1}); // no reader wants this
    }
    Tree empty(new CProperty(nullptr));
    // Three ways to have nothing readable: no tree, a tree without children, and one whose
    // children have the right ids but the wrong syntax. Outputs start with odd values so that any
    // write on refusal shows.
    for (const CProperty* e :
         {static_cast<const CProperty*>(nullptr), static_cast<const CProperty*>(empty.get()),
          static_cast<const CProperty*>(wrong.get())}) {
        DWORD time = 77;
        WORD index = 5, key = 6;
        std::string text = "kept";
        EXPECT_EQ(GetEventTime(e, time), 0);
        EXPECT_EQ(time, 77u);
        EXPECT_EQ(GetEventSourceId(e, index, key), 0);
        EXPECT_EQ(index, 5);
        EXPECT_EQ(key, 6);
        EXPECT_EQ(GetEventMessage(e, text), 0);
        EXPECT_EQ(FormatEventTime(e, text), 0);
        EXPECT_EQ(text, "kept");
        // The exception among the readers: it returns 0 but still writes a fallback name. It must
        // come after the check for "kept", as it overwrites the same string.
        EXPECT_EQ(GetEventSourceName(e, text), 0);
        EXPECT_EQ(text, "Unknown");
    }
    DWORD code = 9;
    EXPECT_EQ(GetEventCode(nullptr, code), 0);
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(DuplicateEvent(nullptr), nullptr);
    EXPECT_EQ(SetEventSourceName(nullptr, "x"), 0);
}

TEST(Event, TheRecordHasItsFieldsAtTheirOffsets) {
    Tree e = Build((1u << 16) | 32, 0x01020304, (5 << 16) | 7, "Link down", "router-1");
    Bytes expected(256, 0);
    // Four different bytes in the time make a swapped byte order visible. Everything not set here,
    // such as bytes 4 to 15 and 24 to 31, must be zero in the record.
    PutU32(expected, 0, 0x01020304);
    PutU32(expected, 16, (1u << 16) | 32);
    PutU32(expected, 20, (5u << 16) | 7);
    memcpy(expected.data() + 32, "router-1", 8);
    memcpy(expected.data() + 64, "Link down", 9);

    // On success the block is allocated with new[] and belongs to the caller.
    BYTE* block = nullptr;
    DWORD size = 0;
    ASSERT_EQ(MakeEventLogRecord(e.get(), block, size), 1);
    ASSERT_EQ(size, 256u);
    EXPECT_EQ(Bytes(block, block + size), expected);
    delete[] block;

    // The 0xAA fill shows that the encoder clears the whole size it is told, including the 44
    // bytes after the record.
    Bytes buffer(300, 0xAA);
    ASSERT_EQ(EncodeEvent(e.get(), buffer.data(), 300), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 256), expected);
    EXPECT_EQ(Bytes(buffer.begin() + 256, buffer.end()), Bytes(44, 0)); // all zero-filled

    CProperty* d = nullptr;
    ASSERT_EQ(DecodeEvent(d, expected.data()), 1);
    // Takes ownership before d is reused: the refused decode of 255 bytes below resets d to null,
    // which would lose the only pointer to this tree.
    Tree decoded(d);
    DWORD code = 0;
    GetEventCode(decoded.get(), code);
    EXPECT_EQ(code, (1u << 16) | 32); // the full code is kept
    EXPECT_EQ(Message(decoded.get()), "Link down");
    EXPECT_EQ(Source(decoded.get()), "router-1");
    EXPECT_EQ(DecodeEvent(d, expected.data(), 255), 0);
    EXPECT_EQ(d, nullptr);
}

TEST(Event, TextsAreCutToTheirFields) {
    // The name field holds 32 bytes and the message field 192, with no terminator when full. 31
    // letters plus this character make 33 bytes, so a plain cut at 32 would keep half of it; the
    // result is the 31 letters alone. 30 letters plus it fill the field exactly and survive.
    const std::string e2 = "\xC3\xA9"; // two bytes
    const struct {
        std::string name;
        std::string message;
        std::string nameBack;
        std::string messageBack;
    } cases[] = {
        {std::string(31, 'n'), std::string(191, 'm'), std::string(31, 'n'), std::string(191, 'm')},
        {std::string(32, 'n'), std::string(192, 'm'), std::string(32, 'n'), std::string(192, 'm')},
        {std::string(40, 'n'), std::string(200, 'm'), std::string(32, 'n'), std::string(192, 'm')},
        // A character that would cross the end of a field is left out whole.
        {std::string(31, 'n') + e2, std::string(191, 'm') + e2, std::string(31, 'n'),
         std::string(191, 'm')},
        {std::string(30, 'n') + e2, "", std::string(30, 'n') + e2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name.size() << "/" << c.message.size());
        Tree e = Build(512, 1, 0, c.message, c.name);
        Bytes record(256, 0xAA);
        ASSERT_EQ(EncodeEvent(e.get(), record.data(), 256), 1);
        CProperty* d = nullptr;
        ASSERT_EQ(DecodeEvent(d, record.data()), 1);
        Tree decoded(d);
        EXPECT_EQ(Source(decoded.get()), c.nameBack);
        EXPECT_EQ(Message(decoded.get()), c.messageBack);
    }
}

// A tree refilled record after record, each against the one before, is
// the tree a fresh decode of the record gives: texts that differ only after
// their end, texts that end where the other goes on, fields filled to their
// end, other characters.
TEST(Event, ARefilledTreeIsTheDecodedRecord) {
    // Writes the bytes directly instead of through BuildEvent, whose C strings couldn't carry
    // anything after a terminating zero.
    auto record = [](DWORD code, DWORD time, const std::string& name, const std::string& message) {
        Bytes r(256, 0);
        PutU32(r, 0, time);
        PutU32(r, 16, code);
        // Adding the time changes the source id whenever the time changes: time 1 gives
        // 0x00050008, so index 8, key 5.
        PutU32(r, 20, 0x00050007 + time);
        memcpy(r.data() + 32, name.data(), std::min<size_t>(name.size(), 32));
        memcpy(r.data() + 64, message.data(), std::min<size_t>(message.size(), 192));
        return r;
    };
    // Built with a length, because a "\0" literal would convert to an empty string.
    const std::string zero(1, '\0');
    // Order matters, since each record is a step from the one before. The second keeps both texts
    // and changes only bytes behind their end; the seventh changes only the last byte of a full
    // message.
    const Bytes records[] = {
        record(32, 1, "router-1", "Link down"),
        record(32, 2, "router-1" + zero + "old", "Link down" + zero + "left over"),
        record(64, 2, "router-1", "Link down again"),
        record(64, 3, "router-1", "Link down"),
        record(64, 3, "router-12", "Link"),
        record(64, 4, std::string(32, 'n'), std::string(192, 'm')),
        record(64, 4, std::string(32, 'n'), std::string(191, 'm') + "x"),
        record(64, 4, std::string(31, 'n') + zero, std::string(191, 'm') + zero),
        record(128, 5, "h\xC3\xB4te", "\xE2\x82\xAC \xC3\xA9t\xC3\xA9"),
        record(128, 5, "h\xC3\xB4te", "\xE2\x82\xAC \xC3\xA9t\xC3\xA9" + zero + "x"),
        record(256, 6, "", ""),
        record(256, 7, "router-1", "Link up"),
    };
    CProperty* e = nullptr;
    ASSERT_EQ(DecodeEvent(e, records[0].data()), 1);
    Tree tree(e);
    for (size_t i = 1; i < std::size(records); ++i) {
        SCOPED_TRACE(i);
        // The third argument must be the record the tree currently holds, so the loop starts at 1
        // and always passes the neighbour before.
        ASSERT_EQ(RefillEvent(tree.get(), records[i].data(), records[i - 1].data()), 1);
        CProperty* d = nullptr;
        ASSERT_EQ(DecodeEvent(d, records[i].data()), 1);
        Tree decoded(d);
        Bytes got(256), want(256);
        // Both trees are encoded again rather than compared with the raw record, whose leftover
        // bytes behind a text are not part of the event.
        ASSERT_EQ(EncodeEvent(tree.get(), got.data(), 256), 1);
        ASSERT_EQ(EncodeEvent(decoded.get(), want.data(), 256), 1);
        EXPECT_EQ(got, want);
        EXPECT_EQ(Message(tree.get()), Message(decoded.get()));
        EXPECT_EQ(Source(tree.get()), Source(decoded.get()));
    }
}

TEST(Event, RecordsAreRefusedWithoutEveryField) {
    Tree notification = Notification(256, "no source name");
    Tree noMessage = Notification(256, nullptr);
    // With the name supplied, the message is the only field this event lacks.
    SetEventSourceName(noMessage.get(), "host");
    Tree complete = Build(256, 1, 0, "m", "host");
    const struct {
        const char* what;
        const CProperty* event;
        DWORD size;
    } cases[] = {{"no source name", notification.get(), 256},
                 {"no message", noMessage.get(), 256},
                 {"null", nullptr, 256},
                 {"buffer of 255 bytes", complete.get(), 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buffer(c.size, 0xAA);
        EXPECT_EQ(EncodeEvent(c.event, buffer.data(), c.size), 0);
        // A refused encode still clears the buffer, so no old bytes remain in it.
        EXPECT_EQ(buffer, Bytes(c.size, 0));
        BYTE* block = nullptr;
        DWORD size = 0;
        // MakeEventLogRecord takes no buffer size from the caller, so the short-buffer case
        // doesn't apply to it.
        if (c.size == 256) {
            EXPECT_EQ(MakeEventLogRecord(c.event, block, size), 0);
            EXPECT_EQ(block, nullptr);
        }
    }
}

TEST(Event, DuplicateAndSourceNames) {
    Tree n = Notification(256, nullptr);
    // The copy is complete even though the original has neither name nor message: the gaps become
    // "Unknown" and an empty text.
    Tree copy(DuplicateEvent(n.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(Source(copy.get()), "Unknown");
    EXPECT_EQ(Message(copy.get()), "");
    WORD index = 0, key = 0;
    EXPECT_EQ(GetEventSourceId(copy.get(), index, key), 1);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(key, 2);
    EXPECT_NE(copy.get(), n.get());

    // The drain names the source: child 3 is added, then replaced.
    EXPECT_EQ(SetEventSourceName(n.get(), "switch"), 1);
    ASSERT_EQ(n->GetPropertyArraySize(), 4u);
    EXPECT_EQ(n->GetProperty(3)->GetId(), 3u);
    EXPECT_EQ(Source(n.get()), "switch");
    EXPECT_EQ(SetEventSourceName(n.get(), "hub"), 1);
    EXPECT_EQ(n->GetPropertyArraySize(), 4u);
    EXPECT_EQ(Source(n.get()), "hub");

    // A tree that lacks the message child keeps the name at position 3.
    Tree shortTree(new CProperty(nullptr));
    CProperty* c = nullptr;
    shortTree->AddProperty(c, 1);
    EXPECT_EQ(SetEventSourceName(shortTree.get(), "x"), 1);
    // The tree had one child, so positions 1 and 2 are filled in to keep the name at 3. The filler
    // at 2 doesn't count as a message, as the last check shows.
    EXPECT_EQ(shortTree->GetPropertyArraySize(), 4u);
    EXPECT_EQ(Source(shortTree.get()), "x");
    EXPECT_EQ(Message(shortTree.get()), "<none>");
}

TEST(Event, TimesAreFormattedInLocalTime) {
    const char* old = getenv("TZ");
    // Copied before setenv, which may invalidate the text old points to. Afterwards old only tells
    // whether the variable existed.
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 978307200 is midnight on 1 January 2001 UTC, and 3661 seconds add one hour, one minute and
    // one second.
    Tree e = Build(32, 978307200 + 3661, 0, "", ""); // 2001-01-01 01:01:01 UTC
    std::string text;
    EXPECT_EQ(FormatEventTimeAs(e.get(), text, "%d. %b %Y %H:%M:%S"), 1);
    EXPECT_EQ(text, "01. Jan 2001 01:01:01");
    EXPECT_EQ(FormatEventTime(e.get(), text), 1);
    // Only the year is required here, leaving the default format otherwise open.
    EXPECT_NE(text.find("2001"), std::string::npos);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library caches the zone, so it must be reread for later tests in this process.
    tzset();
}

TEST(ServiceHandler, TheBaseAnswersZeroAndFreesTheMessage) {
    CServiceHandler handler;
    // Taken before any tree is built, so returning to this count means every node of the message
    // was freed.
    const DWORD before = LiveNodes();
    for (int i = 0; i < 2; ++i) {
        Tree message = Build((11u << 16) | 5, 1, 0, "m", "s");
        ASSERT_GT(LiveNodes(), before);
        // release() gives the tree to the handler, through OnMessage in the first round and Send
        // in the second. Keeping ownership here would delete it twice.
        EXPECT_EQ(i == 0 ? handler.OnMessage(0, nullptr, message.release())
                         : handler.Send(0, nullptr, message.release()),
                  0);
        EXPECT_EQ(LiveNodes(), before);
    }
    EXPECT_EQ(handler.OnMessage(0, nullptr, nullptr), 0);
}
