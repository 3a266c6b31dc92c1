/*
 * Tests a registry-style settings store that keeps each application's keys in a text file,
 * settings.conf, in a folder of its own. The tests drive it through the Reg functions and through
 * CWinAppProfile, then compare the answers with the text on disk. The fixture points
 * HALVERN_CONFIG_DIR at a temporary folder before a test and puts the variable back afterwards, so
 * the store must follow the environment as it is at each call. Helper processes play other
 * writers, readers and a writer that dies halfway, to show what survives on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "platform/base.h"
#include "platform/settings.h"
#include "sys_test_util.h"

using namespace plat;
using systest::Exists;
using systest::ModeOf;
using systest::ReadText;
using systest::WriteText;

namespace {

// The name serves both as a component of the key path and as the folder name on disk, and its
// space has to work in both.
constexpr const char* kApp = "Tarnview Dezo";

// Each test gets its own configuration folder.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("HALVERN_CONFIG_DIR");
        // An unset variable is kept as an empty string, which TearDown takes as the sign to unset
        // it again.
        m_old = old != nullptr ? old : "";
        setenv("HALVERN_CONFIG_DIR", m_dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (m_old.empty())
            unsetenv("HALVERN_CONFIG_DIR");
        else
            setenv("HALVERN_CONFIG_DIR", m_old.c_str(), 1);
    }

    std::string AppDir() const { return m_dir / kApp; }
    std::string File() const { return AppDir() + "/settings.conf"; }

    // Opens the section and makes it if it is missing; the caller must close the handle. A
    // backslash in the argument makes nested keys, as in "Bars\\Bar0". Failure is recorded with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    static HKEY Section(const char* section, REGSAM sam = KEY_READ | KEY_WRITE) {
        const std::string path = std::string("Software\\HALVERN\\") + kApp + "\\" + section;
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, sam, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    // Stores exactly the bytes given and adds no terminator. Text meant to carry one has to come
    // through Sz.
    static LONG Set(HKEY key, const char* name, DWORD type, const std::string& bytes) {
        return RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()));
    }

    // Asks twice: the first call has no buffer and yields the size, the second fetches the data.
    // If the first call fails, bytes keeps its old content, so callers must check the result.
    static LONG Get(HKEY key, const char* name, DWORD* type, std::string* bytes) {
        DWORD size = 0;
        LONG rc = RegQueryValueEx(key, name, nullptr, type, nullptr, &size);
        if (rc != ERROR_SUCCESS)
            return rc;
        bytes->assign(size, '\0');
        rc = RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()),
                             &size);
        bytes->resize(size);
        return rc;
    }

    // The 32-bit read of the registry settings object: a zeroed 4-byte buffer.
    static DWORD ReadDword(HKEY key, const char* name, DWORD dflt) {
        // The type is not asked for, so the size alone decides. A shorter value fills the low
        // bytes and leaves the rest zero; one longer than 4 bytes makes the query fail and gives
        // dflt.
        DWORD v = 0, size = 4;
        return RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) ==
                       ERROR_SUCCESS
                   ? v
                   : dflt;
    }

    systest::TempDir m_dir;
    std::string m_old;
};

// Holds every byte value once, zero and control characters included, so a binary value that loses
// or changes a byte on its way through the file shows up.
std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

// The size of a std::string leaves out its terminator, but registry text normally counts it, so it
// is appended as a real byte.
std::string Sz(const std::string& text) {
    return text + std::string(1, '\0');
}

} // namespace

TEST_F(Settings, EveryValueKindRoundTripsThroughTheFile) {
    // Several cases do not fit the plain form of their type: text without a terminator, with a
    // zero inside or with invalid UTF-8, and a two-byte REG_DWORD. They must still come back with
    // the same type and bytes, so nothing may be tidied up when writing.
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {"WorkingDir", REG_SZ, Sz("/home/op/maps")},
        {"Quoted \"name\" \\ with\ttab", REG_SZ, Sz("line1\nline2 \"q\" \\ \xC3\xA9 \x01")},
        {"Empty", REG_SZ, Sz("")},
        {"Thread0", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
        {"Main Window", REG_BINARY, AllBytes()},
        {"NoBytes", REG_BINARY, ""},
        {"Unterminated", REG_SZ, "abc"},
        {"Embedded zero", REG_SZ, std::string("a\0b\0", 4)},
        {"Not UTF-8", REG_SZ, Sz("\xff\xfe")},
        {"Short dword", REG_DWORD, "ab"},
        {"Expand", REG_EXPAND_SZ, Sz("$HOME")},
        {"", REG_SZ, Sz("the default value")},
    };
    HKEY key = Section("Module");
    for (const Case& c : cases)
        ASSERT_EQ(Set(key, c.name, c.type, c.bytes), ERROR_SUCCESS) << c.name;
    RegCloseKey(key);

    // Readable text, private file and folder.
    const std::string text = ReadText(File());
    EXPECT_NE(text.find("[Module]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"WorkingDir\"=\"/home/op/maps\"\n"), std::string::npos) << text;
    // The four bytes 01 00 00 00 are a little-endian 1, written as eight hex digits with the
    // highest first.
    EXPECT_NE(text.find("\"Thread0\"=dword:00000001\n"), std::string::npos) << text;
    // The value with the empty name appears as @ instead of a quoted name.
    EXPECT_NE(text.find("@=\"the default value\"\n"), std::string::npos) << text;
    EXPECT_EQ(ModeOf(File()), 0600u);
    EXPECT_EQ(ModeOf(AppDir()), 0700u);

    // Re-read from the disk: a hand edit of an unrelated line forces it.
    WriteText(File(), text + "; edited\n");
    // The mode is set again whatever WriteText leaves behind, because a file that others may write
    // is refused as unusable.
    chmod(File().c_str(), 0600);
    key = Section("module"); // names ignore case
    for (const Case& c : cases) {
        // 99 is not a type used by the cases, so a query that failed to fill in the type would be
        // noticed.
        DWORD type = 99;
        std::string bytes;
        ASSERT_EQ(Get(key, c.name, &type, &bytes), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
    DWORD type;
    std::string bytes;
    // Stored as Thread0: value names ignore case just as section names do.
    EXPECT_EQ(Get(key, "THREAD0", &type, &bytes), ERROR_SUCCESS);
    RegCloseKey(key);
}

// The rules the registry settings object relies on.
TEST_F(Settings, QuerySizesAndMissingKeys) {
    HKEY app = nullptr;
    const std::string appPath = std::string("Software\\HALVERN\\") + kApp;
    // Opening does not make keys, in contrast to RegCreateKeyEx below, and a lookup must not leave
    // a folder or file behind.
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, appPath.c_str(), 0, KEY_READ, &app),
              ERROR_FILE_NOT_FOUND); // nothing stored yet
    EXPECT_FALSE(Exists(File()));    // and looking made nothing

    DWORD disposition = 0;
    HKEY key = nullptr;
    const std::string path = appPath + "\\Settings";
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // The second create finds the key made by the first, even though that handle has been closed
    // and the section is still empty.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // A new empty section does not reach the file by itself. The flush writes it out, so it has to
    // come before the text is read.
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_NE(ReadText(File()).find("[Settings]"), std::string::npos); // an empty section is kept

    EXPECT_EQ(Set(key, "Text", REG_SZ, Sz("ab")), ERROR_SUCCESS);
    EXPECT_EQ(Set(key, "Long", REG_BINARY, "12345"), ERROR_SUCCESS);
    // The stored bytes are 61 62 00. Copied into the zeroed buffer and read as little-endian, they
    // give 0x00006261.
    EXPECT_EQ(ReadDword(key, "Text", 7), 0x00006261u); // shorter values zero-extend
    EXPECT_EQ(ReadDword(key, "Long", 7), 7u);          // longer ones give the default
    EXPECT_EQ(ReadDword(key, "Missing", 7), 7u);
    DWORD size = 2;
    BYTE small[2];
    EXPECT_EQ(RegQueryValueEx(key, "Long", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    // The size needed is reported even when the buffer is too small, so a caller can allocate 5
    // bytes and ask again.
    EXPECT_EQ(size, 5u);
    // A buffer without a size pointer is refused, as the call could not know how much fits.
    EXPECT_EQ(RegQueryValueEx(key, "Long", nullptr, nullptr, small, nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);

    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, (appPath + "\\Nothing").c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // The variable still held the closed handle from above, so null shows that a failed open
    // clears its output.
    EXPECT_EQ(key, nullptr);
    // The keys above the application key exist but hold nothing.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\halvern", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::string bytes;
    DWORD type;
    EXPECT_EQ(Get(key, "x", &type, &bytes), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Set(key, "x", REG_SZ, Sz("y")), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // A key opened relative to another one.
    ASSERT_EQ(RegOpenKeyEx(key, (std::string(kApp) + "\\Settings").c_str(), 0, KEY_READ, &sub),
              ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(sub, "Text", 0), 0x00006261u);
    RegCloseKey(sub);
    RegCloseKey(key);
}

// Reading a missing section makes it (callers create the section key to
// read), but the file is not rewritten for that alone: the empty sections go
// out with the next change, whoever makes it, or when the process ends.
TEST_F(Settings, SectionsMadeByReadingReachTheFileWithTheNextChangeOrAtExit) {
    CWinAppProfile profile;
    profile.SetRegistryKey("HALVERN");
    profile.SetProfileName(kApp);
    // The default comes back, and as a side effect the section Layout now exists in this process
    // only.
    EXPECT_EQ(profile.GetProfileInt("Layout", "Missing", 5), 5u);
    EXPECT_FALSE(Exists(File())); // nothing written, not even the file
    HKEY key = nullptr;
    const std::string app = std::string("Software\\HALVERN\\") + kApp;
    // This process sees the new key at once.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, (app + "\\Layout").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, app.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);

    // Another process changes the store meanwhile; then a change here adds
    // the pending section to what the other wrote.
    ASSERT_EQ(systest::RunHelper({"settings-write", kApp, "Options", "p", "2"}), 0);
    EXPECT_EQ(ReadText(File()).find("[Layout]"), std::string::npos);
    EXPECT_EQ(profile.GetProfileString("Bars", "Missing", "d"), "d");
    // This one change has to read the file again, keep p0 and p1 from the other process, and add
    // both pending sections along with Count. Writing from an older copy in memory would lose the
    // helper's values.
    ASSERT_TRUE(profile.WriteProfileInt("Settings", "Count", 3));
    const std::string text = ReadText(File());
    for (const char* part : {"[Layout]", "[Bars]", "[Settings]", "\"Count\"=dword:00000003",
                             "\"p0\"=dword:00000000", "\"p1\"=dword:00000001"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;

    // A section deleted while only pending stays deleted.
    EXPECT_EQ(profile.GetProfileInt("Gone", "x", 0), 0u);
    // A null value name deletes the whole section. The pending mark must go too, or the next write
    // would bring Gone back.
    ASSERT_TRUE(profile.WriteProfileString("Gone", nullptr, nullptr));
    EXPECT_EQ(ReadText(File()).find("[Gone]"), std::string::npos);

    // A process that only reads leaves the file as the reads made it when
    // it ends normally; one that dies first leaves it untouched.
    const std::string before = ReadText(File());
    // Exit code 43 is the helper's sign that it died after reading; its pending section Died is
    // lost with it.
    EXPECT_EQ(systest::RunHelper({"settings-read", kApp, "Died", "1"}), 43);
    EXPECT_EQ(ReadText(File()), before);
    // The last argument 0 lets the helper end normally, and its pending section Module is written
    // on the way out. Count must still be there, so the write at exit also builds on the current
    // file.
    EXPECT_EQ(systest::RunHelper({"settings-read", kApp, "Module", "0"}), 0);
    const std::string after = ReadText(File());
    EXPECT_NE(after.find("[Module]"), std::string::npos) << after;
    EXPECT_NE(after.find("\"Count\"=dword:00000003"), std::string::npos) << after;
    EXPECT_EQ(after.find("[Died]"), std::string::npos) << after;
}

TEST_F(Settings, DeletingValuesAndSections) {
    HKEY key = Section("Module");
    ASSERT_EQ(Set(key, "0", REG_SZ, Sz("/opt/a.brx")), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, "Thread0", REG_DWORD, std::string(4, '\0')), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key, "thread0"), ERROR_SUCCESS);
    std::string bytes;
    DWORD type;
    EXPECT_EQ(Get(key, "Thread0", &type, &bytes), ERROR_FILE_NOT_FOUND);
    // Deleting a value that is already gone is reported as missing, not as success.
    EXPECT_EQ(RegDeleteValue(key, "Thread0"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(key, "0", &type, &bytes), ERROR_SUCCESS);
    RegCloseKey(key);

    HKEY app = nullptr;
    const std::string appPath = std::string("Software\\HALVERN\\") + kApp;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, appPath.c_str(), 0, KEY_ALL_ACCESS, &app),
              ERROR_SUCCESS);
    // Making Bar0 makes its parent Bars as well, which gives the refusal below a key with
    // something under it.
    HKEY nested = Section("Bars\\Bar0");
    RegCloseKey(nested);
    // Deletion does not reach down into subkeys, so they have to be removed from the bottom up:
    // Bars\Bar0 first, then Bars.
    EXPECT_EQ(RegDeleteKey(app, "Bars"), ERROR_ACCESS_DENIED); // a key below it
    EXPECT_EQ(RegDeleteKey(app, "Bars\\Bar0"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(app, "Bars"), ERROR_SUCCESS);
    // Opened again on purpose, so that a live handle to Module exists while the key is deleted
    // through app.
    key = Section("Module");
    EXPECT_EQ(RegDeleteKey(app, "Module"), ERROR_SUCCESS);
    // A handle to a deleted key fails instead of bringing the key back.
    EXPECT_EQ(Get(key, "0", &type, &bytes), ERROR_KEY_DELETED);
    EXPECT_EQ(Set(key, "0", REG_SZ, Sz("x")), ERROR_KEY_DELETED);
    RegCloseKey(key);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyEx(app, "Module", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(app, "Module"), ERROR_FILE_NOT_FOUND);
    // The earlier Set through the old handle must not have put the section back on disk either.
    EXPECT_EQ(ReadText(File()).find("Module"), std::string::npos);
    // The application key and the keys above it are not deleted.
    HKEY company = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN", 0, KEY_ALL_ACCESS, &company),
              ERROR_SUCCESS);
    // The handle was opened with KEY_ALL_ACCESS, so the refusal comes from the key's place in the
    // tree and not from missing rights.
    EXPECT_EQ(RegDeleteKey(company, kApp), ERROR_ACCESS_DENIED);
    RegCloseKey(company);
    RegCloseKey(app);
}

TEST_F(Settings, BadHandlesNamesAndAccess) {
    HKEY key = Section("Options");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A handle is good for one close. The second close must be recognised as stale, and so must
    // the queries below.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    std::string bytes;
    DWORD type;
    EXPECT_EQ(Get(key, "x", &type, &bytes), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Set(key, "x", REG_SZ, Sz("y")), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueEx(reinterpret_cast<HKEY>(uintptr_t{12345}), "x", 0, REG_SZ, nullptr, 0),
              ERROR_INVALID_HANDLE);

    // Starts as a non-null value so that the first failed open proves the output is cleared.
    HKEY out = reinterpret_cast<HKEY>(uintptr_t{1});
    // A well-formed path outside the store looks missing when opened and is denied when created. A
    // malformed one gives the same error for both. The component below HALVERN becomes a folder
    // name, so ".." or a slash could lead out of the configuration folder, and a line break would
    // not fit a file read line by line.
    struct Case {
        HKEY root;
        const char* path;
        LONG open;
        LONG create;
    } cases[] = {
        {HKEY_LOCAL_MACHINE, "Software\\HALVERN\\x", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
        {HKEY_CURRENT_USER, "Software\\Other\\x", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
        {HKEY_CURRENT_USER, "Environment", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
        {HKEY_CURRENT_USER, "Software\\HALVERN\\..", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {HKEY_CURRENT_USER, "Software\\HALVERN\\a/b", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {HKEY_CURRENT_USER, "Software\\HALVERN\\App\\\\x", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {HKEY_CURRENT_USER, "Software\\HALVERN\\App\\bad\nname", ERROR_BAD_PATHNAME,
         ERROR_BAD_PATHNAME},
        {reinterpret_cast<HKEY>(uintptr_t{777}), "x", ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegOpenKeyEx(c.root, c.path, 0, KEY_READ, &out), c.open) << c.path;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(RegCreateKeyEx(c.root, c.path, 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
                  c.create)
            << c.path;
    }
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);

    // A key opened for reading cannot be changed through.
    HKEY ro = Section("Options", KEY_READ);
    EXPECT_EQ(Set(ro, "x", REG_SZ, Sz("y")), ERROR_ACCESS_DENIED);
    // No value x exists here, yet the answer is access denied and not file not found: the rights
    // of the handle are checked before the name is looked up.
    EXPECT_EQ(RegDeleteValue(ro, "x"), ERROR_ACCESS_DENIED);
    RegCloseKey(ro);
    // Absurd sizes are refused before anything is read.
    key = Section("Options");
    static const BYTE one = 1;
    // Just one byte stands behind the pointer, so the size has to be refused before the data is
    // copied.
    EXPECT_EQ(RegSetValueEx(key, "huge", 0, REG_BINARY, &one, kMaxSettingsValueSize + 1),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(key, "null", 0, REG_BINARY, nullptr, 5), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(Settings, ProfileFunctions) {
    CWinAppProfile profile;
    profile.SetProfileName(kApp);
    // Before the registry key is set: defaults, and writes fail.
    EXPECT_EQ(profile.GetProfileInt("Settings", "x", 5), 5u);
    EXPECT_FALSE(profile.WriteProfileInt("Settings", "x", 1));
    // The odd pointer and size make it visible that a failed call resets both, so a caller that
    // goes on to delete[] the result gets null.
    BYTE* data = reinterpret_cast<BYTE*>(1);
    UINT size = 9;
    EXPECT_FALSE(profile.GetProfileBinary("Layout", "Main Window", &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    profile.SetRegistryKey("HALVERN");
    EXPECT_TRUE(profile.WriteProfileString("Settings", "LogDir", "/var/log/x"));
    EXPECT_EQ(profile.GetProfileString("Settings", "LogDir"), "/var/log/x");
    EXPECT_EQ(profile.GetProfileString("Settings", "Missing", "dflt"), "dflt");
    // The profile functions read unsigned numbers, so -3 is stored as the DWORD 4294967293 and
    // becomes -3 again through the cast.
    EXPECT_TRUE(profile.WriteProfileInt("Settings", "Count", -3));
    EXPECT_EQ(static_cast<int>(profile.GetProfileInt("Settings", "Count", 0)), -3);
    // LogDir holds ten characters and a terminator, 11 bytes, which is more than a DWORD can take,
    // so the default 8 is returned.
    EXPECT_EQ(profile.GetProfileInt("Settings", "LogDir", 8), 8u); // not a DWORD
    // The elements not listed are zero, so this also checks that binary data is not cut at its
    // first zero byte.
    const BYTE placement[44] = {44, 0, 0, 0, 1};
    EXPECT_TRUE(profile.WriteProfileBinary("Layout", "Main Window", placement, sizeof placement));
    ASSERT_TRUE(profile.GetProfileBinary("Layout", "Main Window", &data, &size));
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(memcmp(data, placement, 44), 0);
    // The buffer returned by GetProfileBinary belongs to the caller and is released with delete[].
    delete[] data;
    EXPECT_FALSE(profile.GetProfileBinary("Settings", "LogDir", &data, &size)); // a text

    EXPECT_TRUE(profile.WriteProfileString("Settings", "LogDir", nullptr)); // one value
    EXPECT_EQ(profile.GetProfileString("Settings", "LogDir", "gone"), "gone");
    // Count shares the section with the deleted LogDir and must still be there; it goes when the
    // null name below removes the whole section.
    EXPECT_EQ(profile.GetProfileInt("Settings", "Count", 0), static_cast<UINT>(-3));
    EXPECT_TRUE(profile.WriteProfileString("Settings", nullptr, nullptr)); // the section
    EXPECT_EQ(profile.GetProfileInt("Settings", "Count", 0), 0u);
}

// Three writers change the same section at once, each with its own prefix: a0 to a24, b0 to b24
// and c0 to c24. If one of them rewrote the file from a copy read before another's change, that
// change would vanish, so reading and writing must be one locked step across processes as well as
// threads.
TEST_F(Settings, TwoProcessesAndAThreadNeverLoseEachOthersWrites) {
    HKEY key = Section("Options");
    RegCloseKey(key);
    const pid_t a = systest::StartHelper({"settings-write", kApp, "Options", "a", "25"});
    const pid_t b = systest::StartHelper({"settings-write", kApp, "Options", "b", "25"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::thread t([] {
        for (int i = 0; i < 25; ++i) {
            // The section is opened and closed for every value, so the opening of keys runs
            // against the other writers too.
            HKEY k = Section("Options");
            const DWORD v = static_cast<DWORD>(i);
            RegSetValueEx(k, ("c" + std::to_string(i)).c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&v), 4);
            RegCloseKey(k);
        }
    });
    t.join();
    int sa, sb;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    // A helper that failed or was killed must fail the test here, before its missing values are
    // taken for lost writes.
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    key = Section("Options");
    // Runs after all three writers have ended. The default 999 lies outside 0 to 24, so a missing
    // value cannot pass for a stored one.
    for (const char* prefix : {"a", "b", "c"})
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(ReadDword(key, (prefix + std::to_string(i)).c_str(), 999),
                      static_cast<DWORD>(i))
                << prefix << i;
    RegCloseKey(key);
}

TEST_F(Settings, ACrashMidWriteLeavesTheOldFile) {
    HKEY key = Section("Settings");
    ASSERT_EQ(Set(key, "WorkingDir", REG_SZ, Sz("/old")), ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string before = ReadText(File());
    // Exit code 42 is the helper's sign that it died in the middle of its write. The new content
    // goes to a temporary file first, which is why settings.conf must still match its old bytes.
    EXPECT_EQ(systest::RunHelper({"settings-crash", kApp, "Settings", "WorkingDir", "/new"}), 42);
    EXPECT_EQ(ReadText(File()), before);
    // The dead writer's temporary is still there...
    EXPECT_EQ(systest::ListDir(AppDir()).size(), 3u); // file, lock, temporary
    key = Section("Settings");
    std::string bytes;
    DWORD type;
    ASSERT_EQ(Get(key, "WorkingDir", &type, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, Sz("/old"));
    // ...until the next change cleans it up.
    ASSERT_EQ(Set(key, "TemplateDir", REG_SZ, Sz("/t")), ERROR_SUCCESS);
    // Down from three entries to two: the settings file and the lock remain.
    EXPECT_EQ(systest::ListDir(AppDir()).size(), 2u);
    RegCloseKey(key);
}

// A file that cannot be used is never overwritten: reads fail (callers use
// their defaults) and the first change keeps it aside before starting anew.
TEST_F(Settings, UnusableFilesAreKeptAndDefaultsUsed) {
    // Each text breaks one rule, and reason is a fragment that the reported explanation must
    // contain. "T" and "t" count as the same name, hence "twice", and so do the sections M and m.
    // The last text is well formed but has mode 0622, which lets group and others write.
    struct Case {
        const char* name;
        std::string text;
        unsigned mode;
        const char* reason;
    } cases[] = {
        {"foreign", "[Module]\n\"0\"=\"x\"\n", 0600, "line 1"},
        {"bad line", "HALVERN-SETTINGS 1\n[Module]\nrubbish\n", 0600, "line 3"},
        {"bad hex", "HALVERN-SETTINGS 1\n[Options]\n\"Map\"=hex:0g\n", 0600, "line 3"},
        {"short dword", "HALVERN-SETTINGS 1\n[M]\n\"T\"=dword:123\n", 0600, "dword"},
        {"open quote", "HALVERN-SETTINGS 1\n[M]\n\"T=\"x\n", 0600, "line 3"},
        {"bad escape", "HALVERN-SETTINGS 1\n[M]\n\"T\"=\"\\q\"\n", 0600, "line 3"},
        {"twice", "HALVERN-SETTINGS 1\n[M]\n\"T\"=\"a\"\n\"t\"=\"b\"\n", 0600, "twice"},
        {"twice section", "HALVERN-SETTINGS 1\n[M]\n[m]\n", 0600, "twice"},
        {"bad header", "HALVERN-SETTINGS 1\n[M\n", 0600, "line 2"},
        {"binary junk", std::string("\0\x01\x02", 3), 0600, "line 1"},
        {"others may write", "HALVERN-SETTINGS 1\n[M]\n\"T\"=\"a\"\n", 0622, "writable"},
    };
    // An empty file is merely an empty store.
    mkdir(AppDir().c_str(), 0700);
    // This is the one unusual file that is accepted, and the loop then overwrites it with the
    // first bad text.
    WriteText(File(), "");
    chmod(File().c_str(), 0600);
    EXPECT_EQ(GetSettingsFileStatus(kApp, nullptr, nullptr), ERROR_SUCCESS);
    // Counts the files kept aside so far, which decides the name the next copy must have.
    int kept = 0;
    for (const Case& c : cases) {
        mkdir(AppDir().c_str(), 0700);
        WriteText(File(), c.text);
        // Sets the mode outright, since the mode given when a file is created is reduced by the
        // umask.
        chmod(File().c_str(), c.mode);
        CWinAppProfile profile;
        profile.SetRegistryKey("HALVERN");
        profile.SetProfileName(kApp);
        std::string path, reason;
        // A broken file has a status of its own, separate from a missing one, and comes with its
        // path and a reason to show to a user.
        EXPECT_EQ(GetSettingsFileStatus(kApp, &path, &reason), ERROR_BADDB) << c.name;
        EXPECT_EQ(path, File());
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER,
                               (std::string("Software\\HALVERN\\") + kApp + "\\M").c_str(), 0,
                               KEY_READ, &key),
                  ERROR_BADDB)
            << c.name;
        EXPECT_EQ(ReadText(File()), c.text) << c.name; // reading changed nothing

        // The first change keeps the old file aside, byte for byte.
        EXPECT_TRUE(profile.WriteProfileInt("M", "Fresh", 1)) << c.name;
        // The first copy is settings.conf.corrupt, the second settings.conf.corrupt.1, and the
        // eleventh case ends with settings.conf.corrupt.10. Earlier copies must not be replaced.
        const std::string copy =
            File() + ".corrupt" + (kept > 0 ? "." + std::to_string(kept) : std::string());
        ++kept;
        EXPECT_EQ(ReadText(copy), c.text) << c.name;
        EXPECT_EQ(profile.GetProfileInt("M", "Fresh", 0), 1u) << c.name;
        // Values from the refused file are not carried over, even where a line such as "T"="a"
        // could have been read by itself.
        EXPECT_EQ(profile.GetProfileString("M", "T", "dflt"), "dflt") << c.name;
        EXPECT_EQ(GetSettingsFileStatus(kApp, nullptr, nullptr), ERROR_SUCCESS);
        // The new file gets the private mode, also in the case where the old one had 0622.
        EXPECT_EQ(ModeOf(File()), 0600u);
    }
}

TEST_F(Settings, UnwritableFolderFailsWritesAndKeepsDefaults) {
    // A configuration folder below a plain file can never be created.
    WriteText(m_dir / "plain", "x");
    // The application folder would have to lie below a plain file, so it cannot be made, whatever
    // rights the user has.
    setenv("HALVERN_CONFIG_DIR", (m_dir / "plain").c_str(), 1);
    CWinAppProfile profile;
    profile.SetRegistryKey("HALVERN");
    profile.SetProfileName(kApp);
    EXPECT_FALSE(profile.WriteProfileInt("Settings", "x", 1));
    EXPECT_EQ(profile.GetProfileInt("Settings", "x", 4), 4u);
    HKEY key = nullptr;
    // The test asks for some failure and leaves the exact code open; what matters is that no
    // handle comes back.
    EXPECT_NE(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN\\App\\S", 0, nullptr, 0,
                             KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ReadText(m_dir / "plain"), "x");

    if (geteuid() != 0) { // permissions do not stop root
        setenv("HALVERN_CONFIG_DIR", m_dir.path().c_str(), 1);
        ASSERT_TRUE(profile.WriteProfileInt("Settings", "x", 1));
        // Without write permission the folder takes no new entries, so the temporary file of the
        // next write cannot be made, although settings.conf itself is still writable by its owner.
        chmod(AppDir().c_str(), 0500);
        EXPECT_FALSE(profile.WriteProfileInt("Settings", "x", 2));
        // The failed write must not show in later reads: the value is still 1 from the disk, not
        // the 2 that was attempted.
        EXPECT_EQ(profile.GetProfileInt("Settings", "x", 0), 1u);
        // Entries cannot be removed from a read-only folder either, so the permission goes back
        // before the temporary folder is cleaned up.
        chmod(AppDir().c_str(), 0700);
    }
}

TEST_F(Settings, FolderFollowsTheEnvironment) {
    const std::string xdg = m_dir / "xdg";
    // Takes away the override set by SetUp, so that the XDG variable decides the folder. TearDown
    // restores the outer value.
    unsetenv("HALVERN_CONFIG_DIR");
    const char* oldXdg = getenv("XDG_CONFIG_HOME");
    const std::string saved = oldXdg != nullptr ? oldXdg : "";
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    std::string path;
    // The status is ignored because the path is what counts here; it is reported although no such
    // file exists.
    GetSettingsFileStatus("App", &path, nullptr);
    EXPECT_EQ(path, xdg + "/halvern/App/settings.conf");
    setenv("XDG_CONFIG_HOME", "relative/dir", 1); // ignored, as XDG says
    const char* home = getenv("HOME");
    GetSettingsFileStatus("App", &path, nullptr);
    // The fallback builds on HOME, so without that variable there is no path to compare with.
    if (home != nullptr) {
        EXPECT_EQ(path, std::string(home) + "/.config/halvern/App/settings.conf");
    }
    if (saved.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    // The application name becomes a folder name, so one that climbs out of the configuration
    // folder is refused here as it is for keys.
    EXPECT_EQ(GetSettingsFileStatus("../x", nullptr, nullptr), ERROR_BAD_PATHNAME);
}
