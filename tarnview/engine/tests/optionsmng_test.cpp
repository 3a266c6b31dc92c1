/*
 * Checks the options manager on three levels: single options in its property tree, the typed
 * getters and setters over them, and the packed byte image of each section that is saved to and
 * loaded from the settings. Several options are flag words which an image spreads out into one
 * 32-bit field per flag, so the tests compare both forms. Expected images are built by hand from
 * small encoders rather than by the manager, so a change of the stored layout shows up. The
 * settings tests first open a scoped configuration folder, and the last tests cover replies
 * through the global router and section replacement from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/optionsmng.h"
#include "engine/registry.h"
#include "engine/router.h"
#include "engine_test_util.h"
#include "treeval/property.h"

using enginetest::Bytes;
using enginetest::ScopedConfigDir;
using enginetest::TempDir;
using plat::BYTE;
using plat::DWORD;

namespace {

// Copies the image into the type the encoders below return, so that the two can be compared
// directly.
Bytes Image(COptionsMng& o, DWORD section) {
    const std::vector<BYTE> v = o.StoreSectionImage(section);
    return Bytes(v.begin(), v.end());
}

// Encodes each value as four bytes, lowest first, whatever the byte order of the host: 800 is
// 0x320 and becomes 20 03 00 00.
Bytes U32s(std::initializer_list<DWORD> values) {
    Bytes b;
    for (DWORD v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Encodes a text as its length in bytes followed by the bytes, without a terminator. An empty text
// is the single byte 0; 300 characters of 'n' get the prefix FF 2C 01, since 300 is 0x12C.
Bytes Str(const std::string& s) {
    Bytes b;
    if (s.size() < 255) {
        b.push_back(static_cast<uint8_t>(s.size()));
    } else {
        // FF marks the long form, so a length of exactly 255 has to take this branch too.
        b.push_back(0xFF);
        b.push_back(static_cast<uint8_t>(s.size()));
        b.push_back(static_cast<uint8_t>(s.size() >> 8));
    }
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The option must exist, as the pointer is used unchecked. The odd start value cannot be mistaken
// for a default or a flag word.
int OptionInt(COptionsMng& o, DWORD section, DWORD position) {
    int v = -12345;
    o.GetOption(section, position)->GetValue(PROP_SYNTAX_INT, v);
    return v;
}

// A stand-in for the engine connection: the router's service-4 handler.
class RecordingConnection : public CServiceHandler {
public:
    // Messages accepted by Send belong to this object, so a test may read them until it goes out
    // of scope but must not delete them.
    ~RecordingConnection() override {
        for (CProperty* m : sent)
            delete m;
    }
    int Send(DWORD, CEngineSession*, CProperty* message) override {
        sent.push_back(message);
        return 1;
    }
    std::vector<CProperty*> sent;
};

} // namespace

TEST(Options, AFreshManagerHoldsTheDefaults) {
    COptionsMng o;
    // The start values differ from the expected defaults, so a getter that writes nothing is
    // noticed.
    int w = 0, h = 0, gx = 0, gy = 0, visible = 9, snap = 9, lock = 9, colour = 0;
    EXPECT_EQ(o.GetMapSize(w, h), 1);
    o.GetGridSpacing(gx, gy);
    o.GetGridFlags(visible, snap);
    o.GetLockObjectPosition(lock);
    o.GetStaticObjectColor(colour);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    EXPECT_EQ(gx, 30);
    EXPECT_EQ(gy, 30);
    EXPECT_EQ(visible, 0);
    EXPECT_EQ(snap, 0);
    EXPECT_EQ(lock, 0);
    EXPECT_EQ(colour, 2);

    std::string name = "x", location, workspace, workspaceLocation;
    int size = 0, sources = 9, save = 9;
    o.GetEventLogFileName(name);
    o.GetEventLogLocation(location);
    o.GetEventLogFileSize(size);
    o.GetEventSources(sources);
    o.GetSaveEventsToFile(save);
    EXPECT_EQ(name, "");
    EXPECT_EQ(location, "Log/");
    EXPECT_EQ(size, 64);
    EXPECT_EQ(sources, 0);
    EXPECT_EQ(save, 0);
    // The event flags hold save-to-file in bit 0, all sources in bit 1 and custom sources in bit
    // 2. The default 2 therefore reads as sources 0 and save 0 above.
    EXPECT_EQ(OptionInt(o, COptionsMng::SectionEventManager, 3), 2);

    o.GetEngineWorkspaceName(workspace);
    o.GetEngineWorkspaceLocation(workspaceLocation);
    EXPECT_EQ(workspace, "TvEngine.tmw");
    EXPECT_EQ(workspaceLocation, "Map/");
    // 7 sets three flags: save on close (1), user authorization (2) and encryption (4).
    EXPECT_EQ(OptionInt(o, COptionsMng::SectionSecurity, 2), 7);

    // 0x17 is bits 0, 1, 2 and 4. Bit 1 is the welcome screen and bit 2 the activation delay; bit
    // 3, read-only, is clear, which is why the getter below gives 0.
    EXPECT_EQ(OptionInt(o, COptionsMng::SectionGeneral, 0), 0x17);
    int readOnly = 9, delay = 9;
    DWORD ms = 0;
    EXPECT_EQ(o.GetReadOnlyWorkspace(readOnly), 1);
    EXPECT_EQ(readOnly, 0);
    EXPECT_EQ(o.GetDelayObjectActivation(delay, ms), 1);
    EXPECT_EQ(delay, 1);
    EXPECT_EQ(ms, 20u);
    EXPECT_EQ(o.GetOption(COptionsMng::SectionGeneral, 1)->GetValueSyntax(), PROP_SYNTAX_UINT32);

    // Sections are unnamed nodes found by id; options by position.
    EXPECT_EQ(o.GetSection(4), nullptr);
    // The Map section ends at position 5. Loops over a section rely on the null pointer past its
    // last option.
    EXPECT_EQ(o.GetOption(COptionsMng::SectionMap, 6), nullptr);
    EXPECT_EQ(o.GetSection(2)->GetId(), 2u);
    EXPECT_EQ(o.GetSection(2)->IsAutoDelete(), 0);
}

// A default location is stored as finished text when the defaults are applied, so changing the
// base folder alone does not move it. The base is given without a trailing slash and the join
// supplies one.
TEST(Options, DefaultLocationsFollowTheBaseFolder) {
    COptionsMng o;
    o.SetBaseFolder("/home/op/.local/share/halvern/tarnview");
    std::string log = "unchanged";
    o.GetEventLogLocation(log);
    EXPECT_EQ(log, "Log/"); // until the owner applies the defaults again
    o.SetDefaultEventManagerOptions();
    o.SetDefaultSecurityOptions();
    std::string map;
    o.GetEventLogLocation(log);
    o.GetEngineWorkspaceLocation(map);
    EXPECT_EQ(log, "/home/op/.local/share/halvern/tarnview/Log/");
    EXPECT_EQ(map, "/home/op/.local/share/halvern/tarnview/Map/");
}

// Each case writes a whole flag word, calls one setter and compares the whole word, so a setter
// that disturbs a neighbouring bit fails.
TEST(Options, FlagSettersChangeOnlyTheirBits) {
    struct Case {
        const char* what;
        DWORD section, position;
        int before;
        void (*set)(COptionsMng&);
        int after;
    };
    // Setters differ in what counts as on. Save-to-file and engine save want exactly 1, so 2 or 3
    // clears the bit; grid, lock and read-only look at the lowest bit, so 3 or 5 sets it. Event
    // sources take 0 or 1 for one of two exclusive bits, and 7 clears both: word 7 becomes 1.
    const Case cases[] = {
        {"sources custom on 3", 1, 3, 3, [](COptionsMng& o) { o.SetEventSources(1); }, 5},
        {"sources all on 5", 1, 3, 5, [](COptionsMng& o) { o.SetEventSources(0); }, 3},
        {"sources 7 clears both", 1, 3, 7, [](COptionsMng& o) { o.SetEventSources(7); }, 1},
        {"save events 2 clears", 1, 3, 3, [](COptionsMng& o) { o.SetSaveEventsToFile(2); }, 2},
        {"save events 1 sets", 1, 3, 2, [](COptionsMng& o) { o.SetSaveEventsToFile(1); }, 3},
        {"engine save 3 clears", 2, 2, 7, [](COptionsMng& o) { o.SetEngineSaveOnClose(3); }, 6},
        {"authorization 0 clears", 2, 2, 7, [](COptionsMng& o) { o.SetUserAuthorization(0); }, 5},
        {"grid flags use bit 0", 0, 4, 0, [](COptionsMng& o) { o.SetGridFlags(2, 3); }, 2},
        {"lock uses bit 0", 0, 4, 3, [](COptionsMng& o) { o.SetLockObjectPosition(5); }, 7},
        {"read-only uses bit 0", 3, 0, 0x17, [](COptionsMng& o) { o.SetReadOnlyWorkspace(3); },
         0x1F},
        {"welcome off", 3, 0, 0x17, [](COptionsMng& o) { o.SetShowWelcomeScreen(2); }, 0x15},
        {"delay off keeps others", 3, 0, 0x1F,
         [](COptionsMng& o) { o.SetDelayObjectActivation(0, 5); }, 0x1B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new manager per case keeps the result of one row out of the next.
        COptionsMng o;
        o.GetOption(c.section, c.position)->SetValue(PROP_SYNTAX_INT, c.before);
        c.set(o);
        EXPECT_EQ(OptionInt(o, c.section, c.position), c.after);
    }

    // A flags option without a value counts as 0.
    COptionsMng o;
    // The default 7 already contains the encryption bit. Clearing it first makes the 4 below prove
    // that the setter wrote the bit and brought back no others.
    o.GetOption(COptionsMng::SectionSecurity, 2)->ClearValue();
    o.SetEncryptConnection(1);
    EXPECT_EQ(OptionInt(o, COptionsMng::SectionSecurity, 2), 4);
}

// Callers must preset their outputs, because an option without a value writes nothing. The return
// value does not always tell: the map and event log getters still answer 1, while the read-only
// and connect dialog getters answer 0.
TEST(Options, GettersLeaveTheirOutputsWhenAnOptionHasNoValue) {
    COptionsMng o;
    // The inner loop stops at the null pointer past the last option, so it needs no count of
    // options per section.
    for (DWORD s = 0; s < COptionsMng::SectionCount; ++s)
        for (DWORD p = 0; CProperty* option = o.GetOption(s, p); ++p)
            option->ClearValue();
    int a = 11, b = 12;
    EXPECT_EQ(o.GetMapSize(a, b), 1);
    EXPECT_EQ(o.GetGridFlags(a, b), 1);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, 12);
    std::string text = "kept";
    EXPECT_EQ(o.GetEventLogLocation(text), 1);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(o.GetEventSources(a), 1);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(o.GetReadOnlyWorkspace(a), 0);
    EXPECT_EQ(o.GetShowConnectDialog(a), 0);
    EXPECT_EQ(a, 11);

    // Flags without a delay: the flag is given, the answer is 0.
    o.SetSaveWorkspaceOnClose(1);
    // 4 is the delay bit alone. The milliseconds at position 1 are still cleared, so the flag
    // arrives as 1 while ms keeps its 77.
    o.GetOption(COptionsMng::SectionGeneral, 0)->SetValue(PROP_SYNTAX_INT, 4);
    DWORD ms = 77;
    EXPECT_EQ(o.GetDelayObjectActivation(a, ms), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(ms, 77u);

    // Neither source bit: the choice stays.
    o.GetOption(COptionsMng::SectionEventManager, 3)->SetValue(PROP_SYNTAX_INT, 1);
    a = 9;
    o.GetEventSources(a);
    EXPECT_EQ(a, 9);
}

TEST(Options, SectionImagesHaveTheirBytes) {
    COptionsMng o;
    // Six options become eight fields: width, height, the two spacings, grid visible, snap, colour
    // and lock. The lock flag comes last although it shares its word with the two grid flags.
    EXPECT_EQ(Image(o, 0), U32s({800, 600, 30, 30, 0, 0, 2, 0}));
    EXPECT_EQ(Image(o, 1), Cat({Str(""), Str("Log/"), U32s({64, 0, 0})}));
    EXPECT_EQ(Image(o, 2), Cat({Str("TvEngine.tmw"), Str("Map/"), U32s({1, 1, 1})}));
    // The milliseconds sit between the flags: bits 0, 1 and 2 of the word, then 20, then read-only
    // and bit 4.
    EXPECT_EQ(Image(o, 3), U32s({1, 1, 1, 20, 0, 1}));
    EXPECT_EQ(Image(o, 3).size(), 24u);

    // The mirrored codes and texts never go into an image.
    o.SetEventManagerError(5);
    o.SetEventManagerStatus("Running");
    o.SetEngineWorkspaceError(3);
    o.SetEngineWorkspaceStatus("Opened");
    EXPECT_EQ(Image(o, 1), Cat({Str(""), Str("Log/"), U32s({64, 0, 0})}));
    EXPECT_EQ(Image(o, 2), Cat({Str("TvEngine.tmw"), Str("Map/"), U32s({1, 1, 1})}));

    // Changed values, a long text (three-byte prefix) and a UTF-8 one.
    const std::string longName(300, 'n');
    o.SetMapSize(1024, 768);
    o.SetGridFlags(1, 1);
    o.SetLockObjectPosition(1);
    o.SetEventLogFileName(longName);
    // The length prefix counts bytes, not characters: the umlaut takes two in UTF-8, so these 19
    // characters are stored with the length 20.
    o.SetEventLogLocation("/var/log/Störungen/");
    o.SetSaveEventsToFile(1);
    o.SetEventSources(1);
    o.SetEncryptConnection(0);
    // The 250 is stored even though the flag is off, as the General image below shows.
    o.SetDelayObjectActivation(0, 250);
    o.SetReadOnlyWorkspace(1);
    EXPECT_EQ(Image(o, 0), U32s({1024, 768, 30, 30, 1, 1, 2, 1}));
    EXPECT_EQ(Image(o, 1), Cat({Str(longName), Str("/var/log/Störungen/"), U32s({64, 1, 1})}));
    EXPECT_EQ(Image(o, 2), Cat({Str("TvEngine.tmw"), Str("Map/"), U32s({1, 1, 0})}));
    EXPECT_EQ(Image(o, 3), U32s({1, 1, 0, 250, 1, 1}));

    // Every image reads back into a fresh manager byte for byte.
    COptionsMng copy;
    // The copy starts from the defaults, so a changed value can only have reached it through the
    // image.
    for (DWORD s = 0; s < COptionsMng::SectionCount; ++s) {
        const Bytes image = Image(o, s);
        EXPECT_EQ(copy.LoadSectionImage(s, image.data(), static_cast<DWORD>(image.size())), 1);
        EXPECT_EQ(Image(copy, s), image) << "section " << s;
    }
}

// Loading is not all or nothing. Fields are applied in order until the bytes run out; those
// already read stay, the later ones keep their former values, and the result is 0.
TEST(Options, AnImageThatEndsEarlyKeepsWhatItHad) {
    COptionsMng o;
    // Values other than the defaults show that the unread fields are kept, not reset.
    o.SetGridFlags(1, 0);
    o.SetStaticObjectColor(7);
    // A Map image cut after the grid spacing.
    const Bytes cut = U32s({1280, 1024, 10, 20});
    EXPECT_EQ(o.LoadSectionImage(0, cut.data(), static_cast<DWORD>(cut.size())), 0);
    int w = 0, h = 0, gx = 0, gy = 0, visible = 0, snap = 9, colour = 0;
    o.GetMapSize(w, h);
    o.GetGridSpacing(gx, gy);
    o.GetGridFlags(visible, snap);
    o.GetStaticObjectColor(colour);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 1024);
    EXPECT_EQ(gx, 10);
    EXPECT_EQ(gy, 20);
    EXPECT_EQ(visible, 1);
    EXPECT_EQ(snap, 0);
    EXPECT_EQ(colour, 7);

    // An EventManager image whose second text claims more than is left.
    Bytes damaged = Cat({Str("events.tlg"), Bytes{40, 'x', 'y'}});
    // The first text is complete and is taken. The second announces 40 bytes with only two left,
    // so the old location stays.
    EXPECT_EQ(o.LoadSectionImage(1, damaged.data(), static_cast<DWORD>(damaged.size())), 0);
    std::string name, location;
    o.GetEventLogFileName(name);
    o.GetEventLogLocation(location);
    EXPECT_EQ(name, "events.tlg");
    EXPECT_EQ(location, "Log/");

    // A field that ends the image gives no value to its neighbour.
    o.GetOption(COptionsMng::SectionMap, 1)->ClearValue();
    // With the neighbours cleared, a stray write past the end of the image would show as a value
    // being set.
    o.GetOption(COptionsMng::SectionGeneral, 1)->ClearValue();
    const Bytes widthOnly = U32s({640});
    const Bytes flagsOnly = U32s({1, 1, 0});
    o.LoadSectionImage(0, widthOnly.data(), 4);
    o.LoadSectionImage(3, flagsOnly.data(), 12);
    EXPECT_EQ(o.GetOption(COptionsMng::SectionMap, 1)->IsValueSet(), 0);
    EXPECT_EQ(o.GetOption(COptionsMng::SectionGeneral, 1)->IsValueSet(), 0);
    // From 0x17 the three fields rewrite bits 0 to 2 as 1, 1, 0, which gives 0x13; bit 4 lies
    // beyond the cut and stays.
    EXPECT_EQ(OptionInt(o, COptionsMng::SectionGeneral, 0), 0x13);

    // Half a width changes nothing.
    const Bytes crumbs = {1, 2, 3};
    EXPECT_EQ(o.LoadSectionImage(0, crumbs.data(), 3), 0);
    o.GetMapSize(w, h);
    // 640 is still the width from the four-byte image above, since three bytes do not make a
    // field.
    EXPECT_EQ(w, 640);
}

TEST(Options, SettingsRoundTrip) {
    ScopedConfigDir config;
    {
        COptionsMng o;
        o.SetMapSize(1600, 1200);
        o.SetEventLogFileName("ops.tlg");
        o.SetEventLogFileSize(512);
        o.SetUserAuthorization(0);
        o.SetShowWelcomeScreen(0);
        EXPECT_EQ(o.SaveToRegistry(), 1);

        std::vector<BYTE> general, security;
        ASSERT_EQ(RegistrySettings.ReadBinary("Options", "General", &general), 1);
        ASSERT_EQ(RegistrySettings.ReadBinary("Options", "Security", &security), 1);
        EXPECT_EQ(general.size(), 24u);
        EXPECT_EQ(Bytes(security.begin(), security.end()),
                  Cat({Str("TvEngine.tmw"), Str("Map/"), U32s({1, 0, 1})}));
    }
    // The expected state is set up anew with the same calls, so the loaded manager is compared
    // with the intended values and not with the object that did the saving.
    COptionsMng saved;
    saved.SetMapSize(1600, 1200);
    saved.SetEventLogFileName("ops.tlg");
    saved.SetEventLogFileSize(512);
    saved.SetUserAuthorization(0);
    saved.SetShowWelcomeScreen(0);

    COptionsMng loaded;
    // The result counts the sections loaded: 4 here, and 0 when nothing is stored.
    EXPECT_EQ(loaded.LoadFromRegistry(), 4);
    for (DWORD s = 0; s < COptionsMng::SectionCount; ++s)
        EXPECT_EQ(Image(loaded, s), Image(saved, s)) << "section " << s;
}

TEST(Options, MissingOrUnusableSettingsLeaveTheSections) {
    ScopedConfigDir config;
    COptionsMng defaults;

    // Nothing stored yet.
    COptionsMng o;
    EXPECT_EQ(o.LoadFromRegistry(), 0);
    for (DWORD s = 0; s < COptionsMng::SectionCount; ++s)
        EXPECT_EQ(Image(o, s), Image(defaults, s));

    // A value of another type, and one too short to hold a field.
    RegistrySettings.WriteString("Options", "Map", "800x600");
    // Two bytes cannot fill the first four-byte field, so no General option may change.
    const BYTE crumbs[] = {7, 0};
    RegistrySettings.WriteBinary("Options", "General", crumbs, sizeof crumbs);
    o.LoadFromRegistry();
    EXPECT_EQ(Image(o, 0), Image(defaults, 0));
    EXPECT_EQ(Image(o, 3), Image(defaults, 3));

    // A settings file that cannot be read at all.
    {
        // The inner scope closes the stream, which puts the bytes into the file before the next
        // manager loads it.
        std::ofstream f(config.SettingsFile(), std::ios::trunc | std::ios::binary);
        f << "\x01\x02 not a settings file";
    }
    COptionsMng fromBroken;
    EXPECT_EQ(fromBroken.LoadFromRegistry(), 0);
    for (DWORD s = 0; s < COptionsMng::SectionCount; ++s)
        EXPECT_EQ(Image(fromBroken, s), Image(defaults, s));
}

// The id of the given tree selects the section to replace. On success the manager takes over that
// very tree, not a copy; on failure it stays with the caller, which is why the first one is held
// by a unique_ptr.
TEST(Options, ReplaceSection) {
    COptionsMng o;
    const Bytes before = Image(o, 0);

    // No section 7: nothing changes and the caller keeps its tree.
    std::unique_ptr<CProperty> stray(new CProperty);
    stray->SetId(7);
    DWORD id = 0;
    EXPECT_EQ(o.ReplaceSection(stray.get(), &id), 0);
    // The id is reported for a refused tree as well.
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(Image(o, 0), before);

    // A Map section as a remote engine sends it.
    auto* map = new CProperty(nullptr);
    map->SetId(0);
    // Values go in by position. The 3 is the flag word with grid visible and snap on and lock off,
    // and 4 is the colour, hence the ending 1, 1, 4, 0 in the image below.
    const int values[] = {1920, 1080, 15, 15, 3, 4};
    for (int v : values) {
        CProperty* c = nullptr;
        // The new child comes back through c, ready to be given its value.
        map->AddProperty(c, 1);
        c->SetValue(PROP_SYNTAX_INT, v);
    }
    EXPECT_EQ(o.ReplaceSection(map, &id), 1);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(o.GetSection(0), map);
    EXPECT_EQ(map->IsAutoDelete(), 0);
    // The new tree must take on the lock shared by the sections, down to its single options;
    // otherwise readers and a later replacement would not exclude each other.
    EXPECT_EQ(map->GetCriticalSection(), o.GetSection(1)->GetCriticalSection());
    EXPECT_EQ(map->GetProperty(5)->GetCriticalSection(), o.GetSection(1)->GetCriticalSection());
    EXPECT_EQ(Image(o, 0), U32s({1920, 1080, 15, 15, 1, 1, 4, 0}));
}

// An error reply keeps the last child of the request, here the 42, as its first and adds the error
// text as its second. SendErrorReply takes over the request, so the test does not delete it.
TEST(Options, ErrorReplyGoesBackThroughTheRouter) {
    RecordingConnection connection;
    // The router is global and holds a plain pointer to this local object, so the handler is
    // removed again before the checks, some of which can leave the test early.
    MessageRouter.SetHandler(ServiceSession, &connection);
    COptionsMng o;
    CProperty* message = CreateEngineMessage(25, ServiceOptions);
    CProperty* c = nullptr;
    message->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_OCTETS, "request");
    message->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_UINT32, DWORD{42});
    EXPECT_EQ(o.SendErrorReply(0, nullptr, message), 1);
    MessageRouter.SetHandler(ServiceSession, nullptr);

    ASSERT_EQ(connection.sent.size(), 1u);
    CProperty* reply = connection.sent[0];
    // The high word is the message number of the request and the low word is 3.
    EXPECT_EQ(reply->GetId(), (25u << 16) | 3u);
    ASSERT_EQ(reply->GetPropertyArraySize(), 2u);
    DWORD kept = 0;
    EXPECT_EQ(reply->GetProperty(0)->GetValue(PROP_SYNTAX_UINT32, kept), 1);
    EXPECT_EQ(kept, 42u);
    char* text = nullptr;
    ASSERT_EQ(reply->GetProperty(1)->GetValue(PROP_SYNTAX_OCTETS, text), 1);
    EXPECT_STREQ(text, "Unknown error.");
    // Reading a text into a char pointer hands out memory that the reader must release this way.
    CProperty::FreeDescriptor(text);

    // Without an engine connection the reply is dropped, not leaked.
    EXPECT_EQ(o.SendErrorReply(0, nullptr, CreateEngineMessage(25, ServiceOptions)), 1);
}

// The remote engine link replaces sections on its own thread while the GUI
// reads the options.
TEST(Options, SectionsReplacedOnAnotherThreadAreReadWhole) {
    COptionsMng o;
    // Equal width and height before the thread starts, so the rule tested below holds from the
    // first read on.
    o.SetMapSize(0, 0);
    std::atomic<bool> done{false};
    std::thread link([&] {
        // Each new section carries the same number as width and height, so a pair that differs
        // must mix two sections.
        for (int i = 1; i <= 300; ++i) {
            auto* map = new CProperty(nullptr);
            for (int p = 0; p < 6; ++p) {
                CProperty* c = nullptr;
                map->AddProperty(c, 1);
                c->SetValue(PROP_SYNTAX_INT, p < 2 ? i : 0);
            }
            DWORD id = 0;
            o.ReplaceSection(map, &id);
        }
        done = true;
    });
    int mismatches = 0;
    while (!done) {
        // Two different start values make a read that writes nothing count as a mismatch too.
        int w = -1, h = -2;
        o.GetMapSize(w, h);
        if (w != h)
            ++mismatches;
        // The result is dropped. The call is here to walk the whole section while the other thread
        // swaps it.
        o.StoreSectionImage(0);
    }
    // The thread uses locals of this test by reference and must end before they do; destroying a
    // std::thread that was not joined would also terminate the program.
    link.join();
    EXPECT_EQ(mismatches, 0);
    int w = 0, h = 0;
    o.GetMapSize(w, h);
    // 300 is the number of the last replacement, so the swaps really reached the Map section.
    EXPECT_EQ(w, 300);
}
