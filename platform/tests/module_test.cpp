/*
 * Loads small shared libraries through the platform's module calls and checks the handles,
 * exports, strings and bitmaps they give, as well as the errors for bad input. The test program
 * takes part as a module too, once it has registered a static resource table of its own. Whether a
 * library is really in memory is asked of the dynamic loader directly, so reference counts are not
 * judged by the code under test. The tests can share one process, so each has to free the
 * libraries it loaded: a leftover reference would break the residency checks of another test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>

#include "platform/base.h"
#include "platform/module.h"
#include "sys_test_util.h"

using namespace plat;

namespace {

// The result holds a directory, so the loader opens that very file and does not search for a bare
// name.
std::string Fixture(const char* name) {
    return systest::TestBin() + "/tests/modules/" + name;
}

const RESOURCE_STRING kProgramStrings[] = {{57344, "Tarnview Dezo"}, {4010, "Unknown error."}};
// Just a 40-byte header whose first byte gives its own size. The rest is zero and there are no
// pixels.
const BYTE kProgramDib[40] = {40};
const RESOURCE_BITMAP kProgramBitmaps[] = {{1001, kProgramDib, sizeof kProgramDib}};
// The counts 2 and 1 are written by hand and must follow the two arrays. The table has static
// storage because registration finds the owning module from the table's address.
const RESOURCE_TABLE kProgramTable = {RESOURCE_TABLE_VERSION, kProgramStrings, 2, kProgramBitmaps,
                                      1};

bool IsResident(const std::string& path) {
    // RTLD_NOLOAD finds a library only if it is already loaded, but success still adds a
    // reference. Without the dlclose below, the check itself would keep the library in memory.
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

} // namespace

TEST(Modules, TheProgramRegistersItsOwnResources) {
    const HMODULE program = GetModuleHandle(nullptr);
    ASSERT_NE(program, nullptr);
    // No module is named here: the result is the module whose image contains the table. The lookup
    // by address below must agree.
    EXPECT_EQ(RegisterModuleResources(&kProgramTable), program);
    HMODULE viaAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCSTR>(&kProgramTable), &viaAddress));
    EXPECT_EQ(viaAddress, program);

    char buf[64];
    // The result counts the characters without the terminator: "Tarnview Dezo" has 13.
    EXPECT_EQ(LoadString(nullptr, 57344, buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "Tarnview Dezo");
    std::string text;
    EXPECT_TRUE(LoadString(program, 4010, &text));
    EXPECT_EQ(text, "Unknown error.");
    const HRSRC r = FindResource(nullptr, 1001, RT_BITMAP);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, r), 40u);
    // The locked pointer is the registered array itself, not a copy, so no one has to free it.
    EXPECT_EQ(LockResource(LoadResource(nullptr, r)), kProgramDib);
    EXPECT_TRUE(FreeLibrary(program)); // the program stays

    std::string path;
    ASSERT_TRUE(GetModuleFileName(nullptr, &path));
    // Tied to the name of the test executable, so renaming the build target breaks this line.
    EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "platform_module_test");
    EXPECT_EQ(RegisterModuleResources(nullptr), nullptr);
    const RESOURCE_TABLE onStack = kProgramTable; // not inside any module
    EXPECT_EQ(RegisterModuleResources(&onStack), nullptr);
}

TEST(Modules, LoadStringCutsAtCharactersAndTerminates) {
    const HMODULE h =
        LoadLibraryEx(Fixture("libhvtest_res.so").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(h, nullptr) << GetLastLoadErrorText();
    // The size includes the terminator, and results count bytes. "Hello" in 5 bytes leaves room
    // for 4, giving "Hell". String 2 is 7 bytes long, with two letters of two bytes each: size 5
    // has room for "Gr" and the whole third letter, 4 bytes, while size 4 has room for only half
    // of it, so the text stops at 2.
    struct Case {
        UINT id;
        int size;
        int result;
        const char* text;
    } cases[] = {
        {1, 64, 5, "Hello"},
        {1, 6, 5, "Hello"},
        {1, 5, 4, "Hell"}, // cut, terminated
        {1, 1, 0, ""},
        {2, 64, 7,
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {2, 5, 4, "Gr\xC3\xBC"},
        {2, 4, 2, "Gr"}, // never half a character
        {3, 8, 0, ""},
        {4, 8, 0, ""},  // no text
        {99, 8, 0, ""}, // no such id
    };
    for (const Case& c : cases) {
        char buf[64];
        // With no zero byte in the buffer beforehand, the comparison passes only if the call wrote
        // a terminator, also in the cases that return 0.
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(LoadString(h, c.id, buf, c.size), c.result) << c.id << "/" << c.size;
        EXPECT_STREQ(buf, c.text) << c.id << "/" << c.size;
    }
    SetLastError(0);
    char buf[8];
    EXPECT_EQ(LoadString(h, 99, buf, sizeof buf), 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A missing buffer or a size of zero or less gives 0. In Win32 a size of 0 asks for a pointer
    // to the text instead, so callers cannot rely on that here.
    EXPECT_EQ(LoadString(h, 1, nullptr, 8), 0);
    EXPECT_EQ(LoadString(h, 1, buf, 0), 0);
    EXPECT_EQ(LoadString(h, 1, buf, -1), 0);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(Modules, LoadBindUnload) {
    const std::string path = Fixture("libhvtest_res.so");
    // The library must be absent at the start, or the check after the last FreeLibrary would prove
    // nothing.
    EXPECT_FALSE(IsResident(path));
    const HMODULE h = LoadLibrary(path.c_str());
    ASSERT_NE(h, nullptr) << GetLastLoadErrorText();
    // Loading again counts a reference and gives the same handle.
    const HMODULE again = LoadLibraryEx(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(again, h);
    // The handle it found for itself while loading is the same one.
    auto ctorHandle = reinterpret_cast<HMODULE (*)()>(GetProcAddress(h, "HvTestCtorHandle"));
    ASSERT_NE(ctorHandle, nullptr);
    EXPECT_EQ(ctorHandle(), h);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "HvTestAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(h, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The text names the symbol that was looked for, so a caller can show which export is missing.
    EXPECT_NE(GetLastLoadErrorText().find("NoSuchFunction"), std::string::npos);
    EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr); // ordinals

    char name[4096];
    const DWORD n = GetModuleFileName(h, name, sizeof name);
    // The returned length excludes the terminator, so it can be used directly to build the string.
    EXPECT_EQ(std::string(name, n).substr(std::string(name, n).find_last_of('/') + 1),
              "libhvtest_res.so");
    EXPECT_EQ(GetModuleHandle("libhvtest_res.so"), h);
    char small[8];
    // A result equal to the buffer size means the path was cut: 7 characters and a terminator fill
    // the 8 bytes. Callers must compare the result with the size to notice it.
    EXPECT_EQ(GetModuleFileName(h, small, sizeof small), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(strlen(small), 7u);

    std::string text;
    EXPECT_TRUE(LoadString(h, 1, &text));
    const HRSRC r = FindResource(h, 163, RT_BITMAP);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(h, r), 44u);
    const BYTE* dib = static_cast<const BYTE*>(LockResource(LoadResource(h, r)));
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib[0], 40);                               // the info header's size field
    EXPECT_EQ(FindResource(h, 164, RT_BITMAP), nullptr); // no bits
    EXPECT_EQ(FindResource(h, 999, RT_BITMAP), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // Bitmap 163 exists, but the type is checked as well, and a wrong type has its own error,
    // distinct from an unknown id.
    EXPECT_EQ(FindResource(h, 163, RT_STRING), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // A resource handle of another module, or a forged one, is refused.
    EXPECT_EQ(SizeofResource(nullptr, r), 0u);
    EXPECT_EQ(LoadResource(h, reinterpret_cast<HRSRC>(const_cast<BYTE*>(dib))), nullptr);

    // Two loads were made, so two frees are needed, although both returned the same handle value.
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_TRUE(IsResident(path)); // one reference left
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_FALSE(IsResident(path)); // unloaded with the last one
    // The handle is dead now.
    EXPECT_FALSE(FreeLibrary(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(h, "HvTestAnswer"), nullptr);
    // For the same dead handle GetProcAddress reports a missing module, while FreeLibrary and
    // LoadString report an invalid handle. Code that tests the error must keep them apart.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(LoadString(h, 1, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FindResource(h, 163, RT_BITMAP), nullptr);
    EXPECT_EQ(GetModuleFileName(h, name, sizeof name), 0u);
}

TEST(Modules, ExportsAndResourcesOfADependencyAreNotTheModules) {
    const HMODULE h = LoadLibrary(Fixture("hvtest_plain.brx").c_str());
    ASSERT_NE(h, nullptr) << GetLastLoadErrorText();
    auto plain = reinterpret_cast<int (*)()>(GetProcAddress(h, "HvTestPlainAnswer"));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain(), 43);
    // A plain dlsym on the plug-in's handle also searches the libraries it depends on and would
    // find this symbol. The lookup must therefore check which module a symbol came from.
    EXPECT_EQ(GetProcAddress(h, "HvTestAnswer"), nullptr); // the library's, not the plug-in's
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    std::string text;
    EXPECT_FALSE(LoadString(h, 1, &text));
    // The plug-in has no resource table at all, which is a different error from a table that lacks
    // the id.
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_EQ(FindResource(h, 163, RT_BITMAP), nullptr);
    // The library it pulled in is known by name, with its own table.
    const HMODULE dep = GetModuleHandle("libhvtest_res.so");
    ASSERT_NE(dep, nullptr);
    EXPECT_NE(dep, h);
    EXPECT_TRUE(LoadString(dep, 1, &text));
    EXPECT_EQ(text, "Hello");
    EXPECT_TRUE(FreeLibrary(h));
    // Unloading the plug-in took the library along; its handle noticed.
    EXPECT_FALSE(IsResident(Fixture("libhvtest_res.so")));
    EXPECT_FALSE(LoadString(dep, 1, &text));
}

TEST(Modules, LoadFailures) {
    systest::TempDir dir;
    systest::WriteText(dir / "notalib.brx", "this is text, not a library");
    // Each kind of failure has its own error: nothing found, a file that is not a library, and a
    // directory. An empty path counts as not found.
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir / "missing.brx", ERROR_MOD_NOT_FOUND},
        {"MAPI32.DLL", ERROR_MOD_NOT_FOUND}, // a bare name nobody has
        {dir / "notalib.brx", ERROR_BAD_EXE_FORMAT},
        {dir.path(), ERROR_ACCESS_DENIED},
        {"", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryEx(c.path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr)
            << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        EXPECT_FALSE(GetLastLoadErrorText().empty()) << c.path;
    }
    EXPECT_EQ(LoadLibrary(nullptr), nullptr);
    // The file itself loads in the other tests, so the flag value 0x2 is the cause of the refusal.
    EXPECT_EQ(LoadLibraryEx(Fixture("libhvtest_res.so").c_str(), nullptr, 0x2), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Forged handles.
    const HMODULE forged = reinterpret_cast<HMODULE>(uintptr_t{0xDEAD});
    EXPECT_FALSE(FreeLibrary(forged));
    EXPECT_EQ(GetProcAddress(forged, "x"), nullptr);
    EXPECT_EQ(LoadString(forged, 1, nullptr, 0), 0);
    std::string s;
    EXPECT_FALSE(LoadString(forged, 1, &s));
    EXPECT_EQ(FindResource(forged, 1, RT_BITMAP), nullptr);
    EXPECT_EQ(SizeofResource(forged, nullptr), 0u);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetModuleHandle("libnothing-here.so"), nullptr);
    // Starts as a non-null value, so the null checked below shows that the failed call cleared it.
    HMODULE out = forged;
    EXPECT_FALSE(GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, &out));
    EXPECT_EQ(out, nullptr);
}
