// Applying the Event Manager and engine General pages: what is stored, where
// it goes next, and the trailing '/' that only a local log folder gets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/optionsmng.h"
#include "engine/router.h"
#include "link/connection.h"
#include "link/optionsapply.h"
#include "link/remoteoptions.h"
#include "treeval/property.h"

namespace {

using plat::DWORD;

// Records the hook calls in order: the sections handed to the send hook, and those handed to the
// local one. An empty list means that the hook was not called.
struct Applied {
    std::vector<int> sent;
    std::vector<unsigned> local;
};

// The flag is captured by value but the record by reference, so the Applied must outlive the
// COptionsPagesApply that holds these hooks. The send hook returns 1 to report success.
COptionsPagesApply::Hooks HooksFor(bool remote, Applied& a) {
    return {[remote] { return remote; },
            [&a](int s) {
                a.sent.push_back(s);
                return 1;
            },
            [&a](unsigned s) { a.local.push_back(s); }};
}

// Each row starts from a fresh store, fills the page from it, makes one edit and applies it. A
// change goes either to the send hook or to the local one, depending on the remote flag, and an
// unchanged page goes to neither.
TEST(OptionsApply, EventManagerPage) {
    struct Case {
        const char* name;
        bool remote;
        std::function<void(EventMngPageValues&)> edit;
        // 1 when a value differed and was stored, 0 when the page matched the store.
        int result;
        const char* folder; // as stored and shown; null: the store's default
        std::vector<int> sent;
        std::vector<unsigned> local;
    } cases[] = {
        {"unchanged", false, [](EventMngPageValues&) {}, 0, nullptr, {}, {}},
        {"unchanged remote", true, [](EventMngPageValues&) {}, 0, nullptr, {}, {}},
        {"local folder gets '/'",
         false,
         [](auto& p) { p.folder = "/var/log/tv"; },
         1,
         "/var/log/tv/",
         {},
         {1}},
        {"local folder with '/'",
         false,
         [](auto& p) { p.folder = "/var/log/tv/"; },
         1,
         "/var/log/tv/",
         {},
         {1}},
        {"empty folder stays empty", false, [](auto& p) { p.folder.clear(); }, 1, "", {}, {1}},
        {"remote folder as typed",
         true,
         [](auto& p) { p.folder = "C:\\Logs"; },
         1,
         "C:\\Logs",
         {1},
         {}},
        {"remote folder without '/'",
         true,
         [](auto& p) { p.folder = "/srv/log"; },
         1,
         "/srv/log",
         {1},
         {}},
        {"size only", false, [](auto& p) { p.fileSize = 128; }, 1, nullptr, {}, {1}},
        {"save and sources, remote",
         true,
         [](auto& p) {
             // Two values change in one apply, yet the section is sent once.
             p.saveToFile = 1;
             p.sources = 1;
         },
         1,
         nullptr,
         {1},
         {}},
        {"file name", false, [](auto& p) { p.fileName = "Tarnview.tlg"; }, 1, nullptr, {}, {1}},
    };
    for (const Case& c : cases) {
        COptionsMng store;
        std::string defaultFolder;
        // Read before the apply, which may replace the folder. Rows with a null folder are
        // compared with this value.
        store.GetEventLogLocation(defaultFolder);
        Applied a;
        COptionsPagesApply apply(store, HooksFor(c.remote, a));
        EventMngPageValues page;
        apply.UpdateEventMngPage(page);
        // Set for the unchanged rows too, so their result of 0 has to come from comparing the
        // values and not from this flag.
        page.modified = true;
        c.edit(page);
        EXPECT_EQ(apply.ApplyEventMngPage(page), c.result) << c.name;
        // A successful apply clears the flag; when nothing differed it stays as it was.
        EXPECT_EQ(page.modified, c.result == 0) << c.name;
        std::string folder;
        store.GetEventLogLocation(folder);
        const std::string want = c.folder != nullptr ? c.folder : defaultFolder;
        EXPECT_EQ(folder, want) << c.name;
        // The page has to show the folder as stored: after a local "/var/log/tv", both hold
        // "/var/log/tv/".
        EXPECT_EQ(page.folder, want) << c.name;
        EXPECT_EQ(a.sent, c.sent) << c.name;
        EXPECT_EQ(a.local, c.local) << c.name;
        // Every edited value is in the store.
        EventMngPageValues stored;
        // A second page filled from the store shows what was really kept, apart from what the
        // edited page still displays.
        apply.UpdateEventMngPage(stored);
        EXPECT_EQ(stored.fileName, page.fileName) << c.name;
        EXPECT_EQ(stored.fileSize, page.fileSize) << c.name;
        EXPECT_EQ(stored.saveToFile, page.saveToFile) << c.name;
        EXPECT_EQ(stored.sources, page.sources) << c.name;
    }
}

// Differs from the event page in two ways: a local change is stored with no hook called, and the
// folder is kept as typed even when local, so "/srv/maps" gains no '/'.
TEST(OptionsApply, EngineGeneralPage) {
    struct Case {
        const char* name;
        bool remote;
        std::function<void(EngineGeneralPageValues&)> edit;
        int result;
        std::vector<int> sent;
    } cases[] = {
        {"unchanged", true, [](EngineGeneralPageValues&) {}, 0, {}},
        {"local: stored, nothing sent", false, [](auto& p) { p.folder = "/srv/maps"; }, 1, {}},
        {"remote folder as typed", true, [](auto& p) { p.folder = "D:\\Maps"; }, 1, {2}},
        {"remote flags",
         true,
         [](auto& p) {
             // Three flags in one apply still give a single send of section 2.
             p.encryptConnection = 0;
             p.userAuthorization = 0;
             p.saveOnClose = 0;
         },
         1,
         {2}},
        {"remote name", true, [](auto& p) { p.workspaceName = "Other.tmw"; }, 1, {2}},
    };
    for (const Case& c : cases) {
        COptionsMng store;
        Applied a;
        COptionsPagesApply apply(store, HooksFor(c.remote, a));
        EngineGeneralPageValues page;
        apply.UpdateEngineGeneralPage(page);
        page.modified = true;
        c.edit(page);
        // Copied before the apply, which takes the page itself and could rewrite it. Comparing the
        // store with the page afterwards would hide such a rewrite.
        const EngineGeneralPageValues typed = page;
        EXPECT_EQ(apply.ApplyEngineGeneralPage(page), c.result) << c.name;
        EXPECT_EQ(page.modified, c.result == 0) << c.name;
        EngineGeneralPageValues stored;
        apply.UpdateEngineGeneralPage(stored);
        EXPECT_EQ(stored.folder, typed.folder) << c.name; // never rewritten
        EXPECT_EQ(stored.workspaceName, typed.workspaceName) << c.name;
        EXPECT_EQ(stored.saveOnClose, typed.saveOnClose) << c.name;
        EXPECT_EQ(stored.userAuthorization, typed.userAuthorization) << c.name;
        EXPECT_EQ(stored.encryptConnection, typed.encryptConnection) << c.name;
        EXPECT_EQ(a.sent, c.sent) << c.name;
        EXPECT_TRUE(a.local.empty()) << c.name;
    }
}

// What a remote apply puts on the link: one type 25 with the changed section,
// its folder as typed.
TEST(OptionsApply, RemoteFolderGoesAsTypedOnTheWire) {
    struct Outbox : CServiceHandler {
        // Keeps the message instead of passing it on, and so takes ownership; the test deletes it
        // at the end.
        int Send(DWORD, CEngineSession*, CProperty* m) override {
            messages.push_back(m);
            return 1;
        }
        std::vector<CProperty*> messages;
    } outbox;
    ASSERT_EQ(MessageRouter.SetHandler(ServiceSession, &outbox), 1);
    COptionsMng store;
    CEngineConnection link;
    CRemoteOptions remote(store, link);
    // Uses the real SendOptions as the send hook, so the test covers the path from the page
    // through the store to the message.
    COptionsPagesApply apply(
        store,
        {[] { return true; }, [&](int s) { return remote.SendOptions(s); }, [](unsigned) {}});
    EventMngPageValues page;
    apply.UpdateEventMngPage(page);
    page.folder = "C:\\Logs";
    EXPECT_EQ(apply.ApplyEventMngPage(page), 1);
    // The router outlives this test but outbox does not, so the handler is taken out before the
    // ASSERT lines below, which can leave the function early.
    MessageRouter.SetHandler(ServiceSession, nullptr);
    ASSERT_EQ(outbox.messages.size(), 1u);
    CProperty* m = outbox.messages[0];
    EXPECT_EQ(GetMessageType(m), kMsgOptions);
    ASSERT_EQ(m->GetPropertyArraySize(), 1u);
    const CProperty* section = m->GetProperty(0);
    EXPECT_EQ(section->GetId(), DWORD(COptionsMng::SectionEventManager));
    bool found = false;
    // Looks for the folder by value among the section's properties, so the test does not depend on
    // its position. Each text read is a copy that FreeDescriptor releases, and t starts as null in
    // each round so that no earlier pointer is released twice.
    for (DWORD i = 0; i < section->GetPropertyArraySize(); ++i) {
        char* t = nullptr;
        if (section->GetProperty(i)->GetValue(PROP_SYNTAX_OCTETS, t) == 1 && t != nullptr)
            found = found || std::string(t) == "C:\\Logs";
        CProperty::FreeDescriptor(t);
    }
    EXPECT_TRUE(found);
    delete m;
}

} // namespace
