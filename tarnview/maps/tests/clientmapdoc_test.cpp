// The workspace document without windows: open, save and close through a
// recording stand-in for the windows, the event sink, progress, failures at
// save, and the map service of router entry 2.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/event.h"
#include "eventmng_fixture.h"
#include "engine/optionsmng.h"
#include "find_object.h"
#include "maps/clientmapdoc.h"
#include "maps/clientmapservice.h"
#include "maps_fixture.h"

namespace {

using enginetest::TempDir;
using mapstest::MapsEnv;
using plat::DWORD;
using plat::WORD;

std::vector<plat::BYTE> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records what the document asks of its windows; "open" map windows are a
// list of keys, most recently opened first.
class RecordingWindows : public IWorkspaceWindows {
public:
    void SetStatusText(const std::string& t) override { log.push_back("status " + t); }
    void SetProgress(int p) override { progress.push_back(p); }
    void PostObjectMessage(plat::UINT msg, WORD key, DWORD id) override {
        std::lock_guard<std::mutex> lock(m);
        posted.push_back({msg, key, id});
    }
    void ShowError(const std::string& t) override { errors.push_back(t); }
    void RefreshTitle() override { log.push_back("title"); }
    void ApplyMapViewOptions() override { log.push_back("views"); }
    int DisplayDepth() override { return depth; }
    void RefreshColourChoices() override { log.push_back("colours"); }
    void FillViews() override { log.push_back("fill"); }
    void ClearViews() override { log.push_back("clear"); }
    bool OpenMapWindow(WORD key) override {
        open.erase(std::remove(open.begin(), open.end(), key), open.end());
        open.insert(open.begin(), key);
        return true;
    }
    std::vector<WORD> CollectMapWindows(bool close) override {
        std::vector<WORD> keys = open;
        if (extraWindow)
            keys.insert(keys.begin() + 1, 0); // an event view between them
        if (close)
            open.clear();
        return keys;
    }
    void CloseMapWindow(WORD key) override {
        open.erase(std::remove(open.begin(), open.end(), key), open.end());
    }
    struct Post {
        plat::UINT msg;
        WORD key;
        DWORD id;
        bool operator==(const Post& o) const { return msg == o.msg && key == o.key && id == o.id; }
    };
    std::mutex m;
    std::vector<Post> posted;
    std::vector<std::string> log, errors;
    std::vector<int> progress;
    std::vector<WORD> open;
    bool extraWindow = false;
    int depth = 24;
};

class ClientMapDocTest : public ::testing::Test {
protected:
    void SetUp() override { OptionsManager = &options; }
    void TearDown() override { OptionsManager = nullptr; }

    std::unique_ptr<CClientMapDoc> NewDoc() {
        auto doc = std::make_unique<CClientMapDoc>(&windows);
        EXPECT_EQ(doc->InitMap(&env.m), 1);
        return doc;
    }
    CMapObject* Child(CSubmap* in, WORD module, WORD item, const std::string& name, int x, int y) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChild(module, item, id), 1);
        CMapObject* o = nullptr;
        in->LookupChild(o, id);
        o->SetName(name);
        o->SetX(x);
        o->SetY(y);
        return o;
    }
    static CMapObject* Find(CSubmap* in, const std::string& name) {
        return mapstest::FindByName(in, name);
    }

    MapsEnv env;
    COptionsMng options;
    RecordingWindows windows;
    TempDir dir;
};

// Saved and opened again: objects with names and positions, the submap
// windows in their order with their states, the options; a path without
// ".tmw" gets it appended.
TEST_F(ClientMapDocTest, SavedWorkspaceOpensWithObjectsWindowsAndOptions) {
    auto doc = NewDoc();
    CSubmap* root = doc->GetRootSubmap();
    auto* sub = static_cast<CSubmap*>(Child(root, 512, 0, "Site B", 40, 50));
    Child(root, 513, 1, "caption", 120, 30);
    Child(sub, 513, 1, "inner", 7, 9);
    WORD subKey = 0;
    sub->GetSubmapKey(subKey);
    sub->m_bPaneShown = 0;
    sub->m_nSplitterWidth = 222;
    root->m_bPaneShown = 1;
    windows.OpenMapWindow(0);
    windows.OpenMapWindow(subKey); // on top
    windows.extraWindow = true;
    options.SetMapSize(1200, 900);
    options.SetLockObjectPosition(1);
    options.SetEventLogFileName("plant.tlg");

    ASSERT_EQ(doc->SaveAll(dir / "plant"), 1) << doc->GetSaveError();
    EXPECT_EQ(doc->GetPathName(), dir / "plant.tmw");
    for (const char* ext : {".tmw", ".tma", ".top"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / "plant").append(ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }
    doc->CloseMap();
    doc.reset();
    windows.open.clear();
    options.SetMapSize(300, 300);
    options.SetLockObjectPosition(0);

    doc = NewDoc();
    ASSERT_EQ(doc->OnOpenDocument(dir / "plant.tmw"), 1)
        << ::testing::PrintToString(windows.errors);
    EXPECT_EQ(doc->GetWorkspaceName(), "plant");
    CMapObject* caption = Find(doc->GetRootSubmap(), "caption");
    CMapObject* inner = Find(doc->GetRootSubmap(), "inner");
    ASSERT_NE(caption, nullptr);
    ASSERT_NE(inner, nullptr);
    int x = 0, y = 0;
    caption->GetX(x);
    caption->GetY(y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(120, 30));
    // The windows come back with the stored one on top; the event view's 0
    // opens the root map, which was open anyway.
    EXPECT_EQ(windows.open, (std::vector<WORD>{subKey, 0}));
    CSubmap* again = nullptr;
    ASSERT_TRUE(doc->LookupSubmap(subKey, again));
    EXPECT_EQ(again->m_nSplitterWidth, 222);
    EXPECT_EQ(again->m_bPaneShown, 0);
    EXPECT_EQ(doc->GetRootSubmap()->m_bPaneShown, 1);
    int w = 0, h = 0, lock = 0;
    options.GetMapSize(w, h);
    options.GetLockObjectPosition(lock);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1200, 900));
    EXPECT_EQ(doc->m_bLockObjectPosition, 1);
    std::string log;
    options.GetEventLogFileName(log);
    EXPECT_EQ(log, "plant.tlg");
    EXPECT_FALSE(doc->IsModified());

    // Closing empties the bar and gives the EventManager section its
    // defaults.
    doc->CloseMap();
    EXPECT_EQ(windows.log.back(), "clear");
    options.GetEventLogFileName(log);
    EXPECT_NE(log, "plant.tlg");
}

// A workspace file without record 32 is local; without an options file only
// the root map's window opens; a document not made by the opener refuses;
// a remote workspace cannot open yet and its files stay.
TEST_F(ClientMapDocTest, OpenCases) {
    auto doc = NewDoc();
    Child(doc->GetRootSubmap(), 513, 1, "t", 1, 1);
    ASSERT_EQ(doc->SaveAll(dir / "a.tmw"), 1);
    doc.reset();
    // No record 32 at all.
    ASSERT_EQ(SaveWorkspaceFiles(dir / "b.tmw", {}, false, {}), 1);
    std::filesystem::copy_file(dir / "a.tma", dir / "b.tma");
    std::filesystem::remove(dir / "b.top");
    {
        CWorkspaceFileData data;
        ASSERT_EQ(ReadWorkspaceFile(dir / "b.tmw", data), 1);
    }
    windows.open.clear();
    doc = NewDoc();
    ASSERT_EQ(doc->OnOpenDocument(dir / "b.tmw"), 1);
    EXPECT_FALSE(doc->IsRemote());
    EXPECT_NE(Find(doc->GetRootSubmap(), "t"), nullptr);
    EXPECT_EQ(windows.open, std::vector<WORD>{0});
    doc.reset();

    doc = NewDoc();
    doc->m_bWorkspace = 0;
    EXPECT_EQ(doc->OnOpenDocument(dir / "a.tmw"), 0);
    EXPECT_EQ(windows.errors.back(), "Unsupported file format: " + (dir / "a.tmw"));
    doc.reset();

    CWorkspaceFileData remote{kWorkspaceRemote, 4000, "10.0.0.9"};
    CWorkspaceOptionsData none;
    ASSERT_EQ(SaveWorkspaceFiles(dir / "r.tmw", remote, true, none), 1);
    const auto bytes = ReadBytes(dir / "r.tmw");
    doc = NewDoc();
    EXPECT_EQ(doc->OnOpenDocument(dir / "r.tmw"), 0);
    EXPECT_EQ(ReadBytes(dir / "r.tmw"), bytes);

    // A missing map file fails the open and names the file.
    doc = NewDoc();
    std::filesystem::remove(dir / "a.tma");
    EXPECT_EQ(doc->OnOpenDocument(dir / "a.tmw"), 0);
    EXPECT_NE(windows.errors.back().find(dir / "a.tma"), std::string::npos);
}

// A remote workspace saved while not connected names no engine: kind 1.
TEST_F(ClientMapDocTest, RemoteWorkspaceSavedUnconnectedWritesLocal) {
    auto doc = NewDoc();
    doc->SetWorkspaceData({kWorkspaceRemote, 4000, "10.0.0.9"});
    ASSERT_EQ(doc->SaveAll(dir / "r.tmw"), 1);
    CWorkspaceFileData data;
    data.kind = 0;
    ASSERT_EQ(ReadWorkspaceFile(dir / "r.tmw", data), 1);
    EXPECT_EQ(data.kind, kWorkspaceLocal);
    EXPECT_TRUE(data.host.empty());
    EXPECT_FALSE(doc->IsRemote());
}

// Class 512 keeps the status word's upper bits and posts 1026; a class
// below 32 posts 1027 whatever windows there are; nothing once closing.
TEST_F(ClientMapDocTest, EventsSetStatusAndPostToTheMainWindow) {
    auto doc = NewDoc();
    const DWORD plugIn = env.RegisterWithoutLibrary("Plug");
    CMapObject* o = Child(doc->GetRootSubmap(), static_cast<WORD>(plugIn), 0, "dev", 0, 0);
    DWORD id = 0;
    o->GetId(id);
    o->SetStatus(0x5400 | 32);
    const int cookie = static_cast<int>(id >> 16);
    auto send = [&](DWORD code) {
        CProperty* event = nullptr;
        ASSERT_TRUE(BuildEvent(event, code, 0, cookie, "m", "dev"));
        // From another thread, as the event manager calls it.
        std::thread([&] { EXPECT_EQ(doc->OnEvent(event), 1); }).join();
        delete event;
    };
    send(0x8000 | 512);
    DWORD status = 0;
    o->GetStatus(status);
    EXPECT_EQ(status, 0x5400u | 512);
    send(7);
    o->GetStatus(status);
    EXPECT_EQ(status, 0x5400u | 512);
    EXPECT_EQ(windows.posted, (std::vector<RecordingWindows::Post>{{kMsgObjectStatus, 0, id},
                                                                   {kMsgObjectWindow, 0, id}}));
    doc->CloseMap();
    send(256);
    send(7);
    EXPECT_EQ(windows.posted.size(), 2u);
    o->GetStatus(status);
    EXPECT_EQ(status, 0x5400u | 512);
}

// Every local open makes the document an event sink, with or without an
// options file, and the close takes it out again.
TEST_F(ClientMapDocTest, ALocalOpenWithoutOptionsFileTakesEvents) {
    const DWORD plugIn = env.RegisterWithoutLibrary("Plug");
    {
        auto doc = NewDoc();
        Child(doc->GetRootSubmap(), static_cast<WORD>(plugIn), 0, "dev", 5, 5);
        ASSERT_EQ(doc->SaveAll(dir / "e.tmw"), 1);
    }
    std::filesystem::remove(dir / "e.top");
    enginetest::TestEventMng events;
    ASSERT_EQ(events.Create(), 1);
    auto doc = std::make_unique<CClientMapDoc>(&windows, &events);
    ASSERT_EQ(doc->InitMap(&env.m), 1);
    ASSERT_EQ(doc->OnOpenDocument(dir / "e.tmw"), 1);
    CMapObject* dev = Find(doc->GetRootSubmap(), "dev");
    ASSERT_NE(dev, nullptr);
    DWORD id = 0;
    dev->GetId(id);
    auto post = [&](DWORD code) {
        CProperty* event = nullptr;
        ASSERT_TRUE(BuildEvent(event, code, 0, static_cast<int>(id >> 16), "m", "dev"));
        events.AddEvent(event); // queued for the manager thread, which owns it
        events.Flush();
    };
    post(256);
    {
        std::lock_guard<std::mutex> lock(windows.m);
        EXPECT_EQ(windows.posted, (std::vector<RecordingWindows::Post>{{kMsgObjectStatus, 0, id}}));
    }
    doc->CloseMap();
    post(512);
    EXPECT_EQ(windows.posted.size(), 1u);
    DWORD status = 0;
    dev->GetStatus(status);
    EXPECT_EQ(status & kStatusLevelMask, 256u);
    doc.reset();
    events.Destroy();
}

// A load moves the progress only by more than one percent at a time.
TEST_F(ClientMapDocTest, LoadProgressMovesInStepsOfMoreThanOnePercent) {
    auto doc = NewDoc();
    for (int i = 0; i < 600; ++i)
        Child(doc->GetRootSubmap(), 513, 1, "t" + std::to_string(i), i, i);
    ASSERT_EQ(doc->SaveAll(dir / "big.tmw"), 1);
    doc.reset();
    windows.progress.clear();
    doc = NewDoc();
    ASSERT_EQ(doc->OnOpenDocument(dir / "big.tmw"), 1);
    ASSERT_FALSE(windows.progress.empty());
    EXPECT_LE(windows.progress.size(), 50u);
    EXPECT_GE(windows.progress.front(), 2);
    for (size_t i = 1; i < windows.progress.size(); ++i)
        EXPECT_GE(windows.progress[i] - windows.progress[i - 1], 2);
    EXPECT_GE(windows.progress.back(), 95);
    // With no load running a report changes nothing.
    windows.progress.clear();
    EXPECT_EQ(doc->ReportProgress(100), 1);
    EXPECT_TRUE(windows.progress.empty());
}

// Failures at save: the three old files stay byte for byte, 0 comes back,
// the document stays modified and the failed file is named.
TEST_F(ClientMapDocTest, AFailedSaveKeepsTheOldFiles) {
    auto doc = NewDoc();
    Child(doc->GetRootSubmap(), 513, 1, "first", 1, 1);
    ASSERT_EQ(doc->SaveAll(dir / "w.tmw"), 1);
    const auto oldTma = ReadBytes(dir / "w.tma"), oldTmw = ReadBytes(dir / "w.tmw"),
               oldTop = ReadBytes(dir / "w.top");
    for (int i = 0; i < 200; ++i)
        Child(doc->GetRootSubmap(), 513, 1, "more" + std::to_string(i), i, i);
    doc->SetModifiedFlag(true);
    auto unchanged = [&] {
        EXPECT_EQ(ReadBytes(dir / "w.tma"), oldTma);
        EXPECT_EQ(ReadBytes(dir / "w.tmw"), oldTmw);
        EXPECT_EQ(ReadBytes(dir / "w.top"), oldTop);
        EXPECT_TRUE(doc->IsModified());
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            n += e.is_regular_file();
        EXPECT_EQ(n, 3u); // no temporary left behind
    };
    {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = oldTma.size() + 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const int rc = doc->SaveAll(std::string());
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(doc->GetSaveError().rfind(dir / "w.tma", 0), 0u) << doc->GetSaveError();
        EXPECT_GT(doc->GetSaveError().size(), (dir / "w.tma: ").size());
    }
    unchanged();
}

// Root writes into any folder, so as root the save runs in a child that
// has dropped to nobody, on the same document; the parent checks the files.
TEST_F(ClientMapDocTest, ASaveIntoAReadOnlyFolderKeepsTheOldFiles) {
    auto doc = NewDoc();
    ASSERT_EQ(doc->SaveAll(dir / "w.tmw"), 1);
    const auto oldTma = ReadBytes(dir / "w.tma"), oldTmw = ReadBytes(dir / "w.tmw"),
               oldTop = ReadBytes(dir / "w.top");
    Child(doc->GetRootSubmap(), 513, 1, "more", 1, 1);
    doc->SetModifiedFlag(true);
    const bool root = geteuid() == 0;
    const uid_t nobody = 65534;
    if (root) {
        ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    int rc = -1;
    bool modified = false;
    std::string error;
    if (!root) {
        rc = doc->SaveAll(std::string());
        modified = doc->IsModified();
        error = doc->GetSaveError();
    } else {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
                _exit(2);
            const int r = doc->SaveAll(std::string());
            const char m = doc->IsModified() ? 1 : 0;
            const std::string e = doc->GetSaveError();
            const bool ok = write(fds[1], &r, sizeof r) == sizeof r && write(fds[1], &m, 1) == 1 &&
                            write(fds[1], e.data(), e.size()) == static_cast<ssize_t>(e.size());
            _exit(ok ? 0 : 3);
        }
        close(fds[1]);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_GE(got.size(), sizeof rc + 1);
        std::memcpy(&rc, got.data(), sizeof rc);
        modified = got[sizeof rc] != 0;
        error = got.substr(sizeof rc + 1);
    }
    chmod(dir.path().c_str(), 0700);
    if (root) {
        ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error.rfind(dir / "w.tma", 0), 0u) << error;
    EXPECT_TRUE(modified);
    EXPECT_EQ(ReadBytes(dir / "w.tma"), oldTma);
    EXPECT_EQ(ReadBytes(dir / "w.tmw"), oldTmw);
    EXPECT_EQ(ReadBytes(dir / "w.top"), oldTop);
}

// Router entry 2: messages from another thread queue with one wake-up and
// drain on the GUI thread; without a document they are dropped.
TEST_F(ClientMapDocTest, MapServiceQueuesOffTheGuiThread) {
    auto doc = NewDoc();
    CClientMapService service;
    std::atomic<int> wakes{0};
    service.m_wake = [&] { ++wakes; };
    EXPECT_EQ(service.GetMapDocument(), nullptr);
    EXPECT_EQ(service.OnMessage(0, nullptr, CreateEngineMessage(14, ServiceMap)), 0);
    service.SetDocument(doc.get());
    EXPECT_EQ(service.GetMapDocument(), doc.get());
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(service.OnMessage(0, nullptr, CreateEngineMessage(19, ServiceMap)), 1);
    }).join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(service.GetQueuedCount(), 3u);
    EXPECT_EQ(service.ProcessQueuedMessages(), 1);
    EXPECT_EQ(service.GetQueuedCount(), 0u);
    EXPECT_EQ(service.GetHandledCount(), 3u);
    // Queued and left: the service deletes them when it goes.
    std::thread([&] { service.OnMessage(0, nullptr, CreateEngineMessage(19, ServiceMap)); }).join();
    service.SetDocument(nullptr);
    EXPECT_EQ(service.ProcessQueuedMessages(), 0);
    EXPECT_EQ(service.GetMapDocument(), nullptr);
}

} // namespace

// The title follows the modified flag only when it changes; the display's
// colours send a palette display to halftone; without windows an add only
// makes and activates the object.
TEST_F(ClientMapDocTest, TitleColoursAndAddsWithoutWindows) {
    auto doc = NewDoc();
    doc->SetModifiedFlag(false);
    windows.log.clear();
    doc->SetModifiedFlag(true);
    doc->SetModifiedFlag(true);
    doc->SetModifiedFlag(false);
    doc->SetModifiedFlag(false);
    EXPECT_EQ(windows.log, (std::vector<std::string>{"title", "title"}));

    struct Case {
        int depth, colour, expected;
        std::vector<std::string> log;
    } cases[] = {
        {24, 2, 2, {"colours"}},
        {8, 2, 0, {"views", "colours"}},
        {8, 0, 0, {"colours"}},
        {4, 1, 0, {"views", "colours"}},
    };
    for (const Case& c : cases) {
        windows.depth = c.depth;
        options.SetStaticObjectColor(c.colour);
        windows.log.clear();
        doc->OnSysColorChange();
        int colour = -1;
        ASSERT_TRUE(options.GetStaticObjectColor(colour));
        EXPECT_EQ(colour, c.expected) << c.depth << "/" << c.colour;
        EXPECT_EQ(windows.log, c.log) << c.depth << "/" << c.colour;
    }

    options.SetLockObjectPosition(1);
    doc->ApplyMapOptions();
    EXPECT_EQ(doc->m_bLockObjectPosition, 1);
    EXPECT_EQ(doc->m_bLockPositions, 1);
    options.SetLockObjectPosition(0);
    doc->ApplyMapOptions();
    EXPECT_EQ(doc->m_bLockPositions, 0);

    CClientMapDoc bare;
    ASSERT_EQ(bare.InitMap(&env.m), 1);
    DWORD id = 0;
    ASSERT_EQ(bare.AddObject(bare.GetRootSubmap(), 513, 0, 30, 40, id, 1), 1);
    CMapObject* o = nullptr;
    EXPECT_TRUE(bare.GetRootSubmap()->LookupChild(o, id));
    // Only submaps of the document itself.
    EXPECT_EQ(bare.AddObject(doc->GetRootSubmap(), 513, 0, 30, 40, id, 1), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(doc->UpdateObject(doc->GetRootSubmap(), 0x10004, 0), 1);
}
