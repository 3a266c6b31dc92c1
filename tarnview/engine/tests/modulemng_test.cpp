/*
 * Runs the module manager through its life: describing built-in modules, registering descriptions,
 * counting usage, mapping saved ids, owning threads, loading plug-in files and remembering them in
 * the settings. The helpers at the top build bitmaps and description trees by hand, so that most
 * cases need no plug-in file. Before each fixture test the program's resource table is registered
 * (once per process) and load errors are sent to a global list instead of a box. Cases that load
 * real files copy them into a private folder and check that each failure leaves no library, thread
 * or description behind. Description trees are shared under EngineLock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/dib.h"
#include "engine/moduleloader.h"
#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/registry.h"
#include "engine/resources.h"
#include "engine/router.h"
#include "engine_test_util.h"
#include "module_fixture.h"
#include "platform/files.h"
#include "treeval/property.h"

using enginetest::Bytes;
using enginetest::PluginFiles;
using enginetest::PutU32;
using enginetest::ScopedConfigDir;
using enginetest::TempDir;
using enginetest::TestBin;
using enginetest::U32At;
using plat::BYTE;
using plat::DWORD;
using plat::WORD;

namespace {

// Bitmaps that the program's table holds beside the engine's: a sound one
// and two that lie about their size.
Bytes Dib(int width, int height, int bits, DWORD compression = 0, DWORD imageSize = 0,
          DWORD coloursUsed = 0, DWORD headerSize = 40) {
    // The buffer is at least 40 bytes even when the header claims only 12, because the fields
    // below are written at fixed offsets up to byte 35. A negative height keeps its bit pattern
    // through the cast and so stands for a top-down bitmap.
    Bytes b(headerSize < 40 ? 40 : headerSize, 0);
    PutU32(b, 0, headerSize);
    PutU32(b, 4, static_cast<DWORD>(width));
    PutU32(b, 8, static_cast<DWORD>(height));
    b[12] = 1;
    b[14] = static_cast<BYTE>(bits);
    PutU32(b, 16, compression);
    PutU32(b, 20, imageSize);
    PutU32(b, 32, coloursUsed);
    return b;
}

// Header bytes that are not set stay 0 while the filling is 0x5A, so pixel bytes can be told from
// header bytes when a bitmap is compared. A total below the current size would cut the bitmap.
Bytes Padded(Bytes b, size_t total) {
    b.resize(total, 0x5A);
    return b;
}

constexpr plat::UINT kGoodBitmap = 9001, kShortBitmap = 9002, kCoreBitmap = 9003;

const Bytes& GoodDib() {
    // Four pixels of 3 bytes make rows of 12 bytes, already a multiple of 4, so two rows give
    // exactly 40 + 24 = 64 bytes.
    static const Bytes b = Padded(Dib(4, 2, 24), 40 + 12 * 2);
    return b;
}
// A row takes 48 bytes, so 16 rows need 40 + 768 = 808 bytes, while this resource has only 40 +
// 144 = 184.
const Bytes& ShortDib() {
    // Claims 16 x 16 pixels at 24 bits and holds a few rows.
    static const Bytes b = Padded(Dib(16, 16, 24), 40 + 48 * 3);
    return b;
}
// Twenty bytes in all, with only the header size of 12 filled in. It is shorter than a 40-byte
// header, so nobody may read the usual fields from it.
const Bytes& CoreDib() {
    static const Bytes b = [] {
        Bytes c(12 + 8, 0);
        PutU32(c, 0, 12);
        return c;
    }();
    return b;
}

// The test program's resources: the engine's and the three above.
void RegisterProgramResources() {
    // The initialiser of a static runs once, however many tests call this. A failed registration
    // is therefore remembered too, and fails every later test of the fixture.
    static const bool done = [] {
        // Static because the table registered below holds a pointer into this vector for the rest
        // of the process.
        static std::vector<plat::RESOURCE_BITMAP> bitmaps(kEngineBitmaps.begin(),
                                                          kEngineBitmaps.end());
        bitmaps.push_back({kGoodBitmap, GoodDib().data(), static_cast<DWORD>(GoodDib().size())});
        bitmaps.push_back({kShortBitmap, ShortDib().data(), static_cast<DWORD>(ShortDib().size())});
        bitmaps.push_back({kCoreBitmap, CoreDib().data(), static_cast<DWORD>(CoreDib().size())});
        // Built after the last push_back: growing the vector may move its elements, and a data()
        // taken earlier would then point at freed memory.
        static const plat::RESOURCE_TABLE table = {
            plat::RESOURCE_TABLE_VERSION, kEngineStrings.data(),
            static_cast<plat::UINT>(kEngineStrings.size()), bitmaps.data(),
            static_cast<plat::UINT>(bitmaps.size())};
        return plat::RegisterModuleResources(&table) != nullptr;
    }();
    ASSERT_TRUE(done);
}

// GetValue hands out a text that has to be given back with FreeDescriptor, so it is copied first.
// A null node and a node without a text both give an empty string.
std::string Text(const CProperty* node) {
    std::string s;
    char* t = nullptr;
    if (node != nullptr && node->GetValue(PROP_SYNTAX_OCTETS, t)) {
        s = t;
        CProperty::FreeDescriptor(t);
    }
    return s;
}

// Gives an empty result for a null node and for one without binary data, such as a bitmap node
// that still holds its resource id as a number.
Bytes Binary(const CProperty* node) {
    BYTE* data = nullptr;
    DWORD length = 0;
    if (node == nullptr || !node->GetValue(PROP_SYNTAX_BINARY, data, length, 0))
        return {};
    return Bytes(data, data + length);
}

// A description as a remote engine sends it.
CProperty* Description(const char* name, const char* company, DWORD version, DWORD id = 0) {
    // The tree belongs to the caller until RegisterDescription accepts it; a refused one must be
    // deleted by the caller. With the default id of 0 the tests let the manager choose a number.
    auto* d = new CProperty(&EngineLock);
    d->SetId(id);
    // Passes the number of children so far as the last argument, so the order of the calls below
    // fixes the layout: name 0, company 1, an integer 2, version 3.
    const auto add = [d](auto fill) {
        CProperty* c = nullptr;
        d->AddProperty(c, 2, d->GetPropertyArraySize());
        fill(c);
    };
    add([&](CProperty* c) { c->SetValue(PROP_SYNTAX_OCTETS, name); });
    add([&](CProperty* c) { c->SetValue(PROP_SYNTAX_OCTETS, company); });
    add([&](CProperty* c) { c->SetValue(PROP_SYNTAX_INT, 0); });
    add([&](CProperty* c) { c->SetValue(PROP_SYNTAX_UINT32, version); });
    return d;
}

// The 1 clears the error once it has been read, so a second call in a row gives "No error.".
std::string LastErrorText(CModuleMng& m) {
    std::string text;
    m.GetLastErrorText(&text, 1);
    return text;
}

// Counts the usage transitions the manager reports.
class CountingModuleMng : public CModuleMng {
public:
    // Keeps the ids in the order of the reports, repeats included, so a test can tell the first
    // use from the last release.
    int OnModuleUsageChanged(DWORD moduleId) override {
        changed.push_back(moduleId);
        return 1;
    }
    std::vector<DWORD> changed;
};

// Gives its threads a window class that does not exist.
class WindowlessModuleMng : public CModuleMng {
public:
    // The requested class name is dropped. As the method is virtual, this reaches both the shared
    // thread made by Initialize and a thread made for a single plug-in.
    int CreateModuleThread(WORD* outIndex, const char*) override {
        return CModuleMng::CreateModuleThread(outIndex, "No Such Window Class");
    }
};

// Records what the loader would show in its "Load error!" box.
std::vector<std::string> g_loadErrors;
// The handler is a plain function pointer and cannot carry state, which is why the texts go to a
// global. Caption and text are joined with a bar so that one comparison covers both.
void RecordLoadError(const char* text, const char* caption) {
    g_loadErrors.push_back(std::string(caption) + "|" + text);
}

class ModuleMngTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterProgramResources();
        // The list is global and would otherwise still hold the messages of the test before, and
        // the tests compare its exact size.
        g_loadErrors.clear();
        SetModuleLoadErrorHandler(RecordLoadError);
    }
    // Without this the recorder would stay installed for tests outside the fixture.
    void TearDown() override { SetModuleLoadErrorHandler(nullptr); }
};

// The path identifies the library, so two copies of the same plug-in under different names are
// told apart.
bool IsLoaded(const std::string& path) {
    return plat::GetModuleHandle(path.c_str()) != nullptr;
}

} // namespace

// GetDibSize must give the bytes that a bitmap really occupies, or -1 when the header is not
// acceptable or the bytes at hand do not suffice.
TEST(Dib, SizesAreMeasuredAgainstTheirBytes) {
    struct Case {
        const char* what;
        Bytes header;
        size_t available;
        plat::LONGLONG size;
    };
    // The size is header, masks or colour table, then rows padded to 4 bytes. 8 bits, 2 x 2: 40 +
    // 256 * 4 + 2 rows of 4 = 1072. 1 bit, 9 wide: 2 bytes padded to 4, with two colours of 4
    // bytes, gives 40 + 8 + 4 = 52. Bit fields add three masks of 4 bytes: 40 + 12 + 2 rows of 4 =
    // 60. Spare bytes after the bitmap are not counted.
    const Case cases[] = {
        {"24 bits 16 x 16", Dib(16, 16, 24), 808, 808},
        {"32 bits has no colour table", Dib(2, 2, 32), 56, 56},
        {"8 bits, full table", Dib(2, 2, 8), 2000, 40 + 1024 + 8},
        {"8 bits, 3 colours used", Dib(2, 2, 8, 0, 0, 3), 100, 40 + 12 + 8},
        {"1 bit rows are padded", Dib(9, 1, 1), 52, 40 + 8 + 4},
        {"top-down", Dib(1, -2, 24), 48, 48},
        {"bit fields add their masks", Dib(2, 2, 16, 3), 60, 60},
        {"RLE8 states its length", Dib(2, 2, 8, 1, 10), 2000, 40 + 1024 + 10},
        {"a later header", Dib(1, 1, 32, 0, 0, 0, 124), 128, 128},
        {"one byte short", Dib(16, 16, 24), 807, -1},
        {"old core header", Dib(16, 16, 24, 0, 0, 0, 12), 808, -1},
        {"4 planes of nothing",
         [] {
             Bytes b = Dib(2, 2, 24);
             // Dib always writes one plane, so the count is changed by hand; anything but 1 has to
             // be refused even though 100 bytes would be plenty.
             b[12] = 2;
             return b;
         }(),
         100, -1},
        {"3 bits", Dib(2, 2, 3), 100, -1},
        {"no width", Dib(0, 2, 24), 100, -1},
        {"no height", Dib(2, 0, 24), 100, -1},
        {"top-down RLE", Dib(2, -2, 8, 1, 10), 2000, -1},
        {"RLE without a length", Dib(2, 2, 8, 1, 0), 2000, -1},
        {"RLE4 at 8 bits", Dib(2, 2, 8, 2, 10), 2000, -1},
        {"bit fields at 24 bits", Dib(2, 2, 24, 3), 100, -1},
        {"JPEG", Dib(2, 2, 24, 4, 10), 100, -1},
        {"more colours than 8 bits hold", Dib(2, 2, 8, 0, 0, 300), 5000, -1},
        {"huge", Dib(0x7FFFFFFF, 0x7FFFFFFF, 32), 1 << 20, -1},
        {"huge top-down", Dib(0x7FFFFFFF, static_cast<int>(0x80000001), 32), 1 << 20, -1},
        {"fewer bytes than a header", Bytes(20, 0), 20, -1},
    };
    // In the two huge cases a row is about 2^33 bytes and there are about 2^31 rows. The product
    // of nearly 2^64 does not fit a signed 64-bit number, so a size check that simply multiplies
    // would wrap round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.header;
        // The buffer really has as many bytes as the call claims, so GetDibSize is never told of
        // memory that is not there. The larger of the two sizes is taken so that a header is never
        // cut.
        bytes.resize(std::max(bytes.size(), c.available), 0);
        EXPECT_EQ(GetDibSize(bytes.data(), c.available), c.size);
    }
    EXPECT_EQ(GetDibSize(nullptr, 1000), -1);
}

TEST_F(ModuleMngTest, BuiltInModulesAndTheirPictures) {
    CModuleMng m;
    EXPECT_EQ(m.AddBuiltInModules(plat::GetModuleHandle(nullptr)), 1);
    struct Case {
        WORD id;
        const char* name;
        const char* items[2];
        plat::UINT bitmaps[4];
    };
    // The four bitmap ids of a row go small, large for item 0 and then small, large for item 1,
    // which is why the small one of item k is at 2 * k.
    const Case cases[] = {
        {512, "Standard Interactive Module", {"Submap", "Unknown"}, {4170, 4171, 4172, 4173}},
        {513, "Standard Static Module", {"Text", "Image"}, {4174, 4175, 4176, 4177}},
    };
    // Held for the whole loop because the description pointers point into the manager's own trees,
    // and plain pointers stay good only while nobody changes those.
    plat::EnterCriticalSection(&EngineLock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProperty* d = m.GetBuiltInDescription(c.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(m.GetDescription(c.id), d);
        EXPECT_EQ(GetModuleId(d), c.id);
        EXPECT_EQ(GetModuleName(d), c.name);
        EXPECT_EQ(GetModuleCompany(d), "HALVERN");
        // Built-in modules start with one use already counted, unlike plug-ins, which start at 0.
        EXPECT_EQ(GetModuleUsageCount(d), 1);
        EXPECT_EQ(GetModuleVersion(d), 0x10000u);
        EXPECT_NE(GetModuleRecord(d), nullptr);
        EXPECT_EQ(d->IsAutoDelete(), 0);
        for (DWORD k = 0; k < 2; ++k) {
            CProperty* item = GetModuleItem(d, k);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->GetId(), k);
            EXPECT_EQ(GetItemName(item), c.items[k]);
            const Bytes small = Binary(GetItemSmallBitmap(item));
            const Bytes large = Binary(GetItemLargeBitmap(item));
            ASSERT_EQ(small.size(), 40u + 48 * 15); // 16 x 15, rows of 48 bytes
            ASSERT_EQ(large.size(), 40u + 96 * 32);
            EXPECT_EQ(U32At(small, 4), 16u);
            EXPECT_EQ(U32At(small, 8), 15u);
            EXPECT_EQ(U32At(large, 4), 32u);
            EXPECT_EQ(U32At(large, 8), 32u);
            // The engine's table is indexed by id minus 4170, which relies on its entries lying in
            // id order without gaps. For item 1 of module 513 the id is 4176, hence entry 6.
            EXPECT_EQ(small, Bytes(kEngineBitmaps[(c.bitmaps[2 * k] - 4170)].bits,
                                   kEngineBitmaps[(c.bitmaps[2 * k] - 4170)].bits + small.size()));
        }
        EXPECT_EQ(GetModuleItem(d, 2), nullptr);
    }
    EXPECT_EQ(m.GetBuiltInDescription(514), nullptr);
    EXPECT_EQ(m.GetDescription(514), nullptr);
    plat::LeaveCriticalSection(&EngineLock);

    // Without bitmaps to be had, the items keep their resource ids.
    m.FreeBuiltInModules();
    EXPECT_EQ(m.GetBuiltInDescription(512), nullptr);
    m.AddBuiltInModules(nullptr);
    int id = 0;
    // The node holds a number rather than bytes now. Code that reads item pictures has to expect
    // both kinds of value.
    EXPECT_EQ(GetItemSmallBitmap(m.GetItemDescription(512, 0))->GetValue(PROP_SYNTAX_INT, id), 1);
    EXPECT_EQ(id, 4170);
}

TEST_F(ModuleMngTest, BitmapsThatDoNotFitTheirResourceKeepTheirIds) {
    CModuleMng m; // makes EngineLock
    CModule record;
    // The program's own handle leads to the table from RegisterProgramResources, where the three
    // hand-made bitmaps are.
    record.m_hLibrary = plat::GetModuleHandle(nullptr);
    record.CreateDescription("Pictures");
    CProperty* item = record.AddItem("Thing", kGoodBitmap, kShortBitmap);
    CProperty* other = record.AddItem("Other", kCoreBitmap, 9999);
    ASSERT_NE(item, nullptr);
    ASSERT_NE(other, nullptr);
    // The result is 1 although only one of the four bitmaps can be replaced: a picture that cannot
    // be used does not fail the module.
    EXPECT_EQ(ResolveModuleBitmaps(&record), 1);
    EXPECT_EQ(GetModuleRecord(record.m_pDescription), &record);
    EXPECT_EQ(Binary(GetItemSmallBitmap(item)), GoodDib());
    const auto id = [](const CProperty* node) {
        int v = 0;
        node->GetValue(PROP_SYNTAX_INT, v);
        return v;
    };
    EXPECT_EQ(id(GetItemLargeBitmap(item)), static_cast<int>(kShortBitmap));
    EXPECT_EQ(id(GetItemSmallBitmap(other)), static_cast<int>(kCoreBitmap));
    EXPECT_EQ(id(GetItemLargeBitmap(other)), 9999);
}

TEST_F(ModuleMngTest, ItemTypeNames) {
    CModuleMng m;
    m.AddBuiltInModules(plat::GetModuleHandle(nullptr));
    WORD number = 0;
    // Plug-in modules get their item names from the description, so this one is given an item by
    // hand. It becomes module 1024, the first plug-in id.
    CProperty* d = Description("Poller", "ACME", 1);
    CProperty* item = nullptr;
    d->AddProperty(item, 2, 0);
    CProperty* name = nullptr;
    item->AddProperty(name, 2, 0);
    name->SetValue(PROP_SYNTAX_OCTETS, "Poll Device");
    ASSERT_EQ(m.RegisterDescription(d, &number, 1), 1);
    // An unnamed item of a built-in module gives an empty text, whereas an unknown module, or an
    // unknown item of a plug-in, gives "Dummy". Items 5 and 9 of module 513 have names although
    // its description lists only items 0 and 1.
    const struct {
        DWORD id, item;
        const char* name;
    } cases[] = {
        {512, 0, "Submap"},  {512, 1, "Unknown"},      {512, 2, ""},
        {513, 0, "Text"},    {513, 1, "Image"},        {513, 4, ""},
        {513, 5, "Ellipse"}, {513, 9, "Spider"},       {513, 10, ""},
        {700, 0, "Dummy"},   {1024, 0, "Poll Device"}, {1024, 1, "Dummy"},
        {1030, 0, "Dummy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.GetItemTypeName(c.id, c.item), c.name) << c.id << "/" << c.item;
}

TEST_F(ModuleMngTest, RegisteringFindingAndRemovingDescriptions) {
    CModuleMng m;
    WORD n = 99;
    CProperty* a = Description("Alpha", "HALVERN Corporation", 0x10000);
    CProperty* b = Description("Beta", "HALVERN Corporation", 0x10000);
    CProperty* c = Description("Gamma", "ACME", 0x20001);
    // On success the manager owns the tree and writes the chosen number to n. The id is 1024 plus
    // that number, so Gamma with number 2 becomes 1026.
    ASSERT_EQ(m.RegisterDescription(a, &n, 1), 1);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(m.RegisterDescription(b, &n, 1), 1);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(m.RegisterDescription(c, &n, 1), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(GetModuleId(c), 1026u);
    EXPECT_EQ(m.GetPlugInCount(), 3u);
    for (WORD i = 0; i < 3; ++i)
        EXPECT_EQ(m.GetPlugInDescription(1024 + i), m.GetPlugInDescription(i));
    EXPECT_EQ(m.GetDescription(1025), b);
    EXPECT_EQ(m.GetModuleDescription(3), nullptr);

    DWORD id = 0;
    EXPECT_EQ(m.FindModule("Gamma", "ACME", 0x20001, &id), 1);
    EXPECT_EQ(id, 1026u);
    EXPECT_EQ(m.FindModule("gamma", "ACME", 0x20001, &id), 0);
    EXPECT_EQ(m.FindModule("Gamma", "ACME", 0x20002, &id), 0);

    // The same name, company and version again is refused; the caller keeps
    // its tree. Letter case makes another module.
    std::unique_ptr<CProperty> again(Description("Beta", "HALVERN Corporation", 0x10000));
    EXPECT_EQ(m.RegisterDescription(again.get(), &n, 1), 0);
    int code = 0;
    // The 0 leaves the error in place, so its text can still be read; LastErrorText then clears
    // it, and the next query returns 0.
    EXPECT_EQ(m.GetLastError(&code, 0), 1);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(LastErrorText(m), "Module has been already installled.");
    EXPECT_EQ(m.GetLastError(&code, 0), 0);
    EXPECT_EQ(GetModuleRecord(again.get()), nullptr);
    EXPECT_EQ(m.GetPlugInCount(), 3u);
    CProperty* beta = Description("beta", "HALVERN Corporation", 0x10000);
    ASSERT_EQ(m.RegisterDescription(beta, &n, 1), 1);
    EXPECT_EQ(m.RemoveModule(GetModuleId(beta)), 1);

    // Removing position 0 of three moves the others down; ids stay.
    EXPECT_EQ(m.RemoveModule(1024), 1);
    EXPECT_EQ(m.GetPlugInCount(), 2u);
    // GetModuleDescription takes a position, which shifts when an earlier module goes.
    // GetPlugInDescription takes an id or a number, which does not: Gamma is now at position 1 but
    // is still found under number 2.
    EXPECT_EQ(m.GetModuleDescription(0), b);
    EXPECT_EQ(m.GetModuleDescription(1), c);
    EXPECT_EQ(m.GetPlugInDescription(1025), b);
    EXPECT_EQ(m.GetPlugInDescription(2), c);
    EXPECT_EQ(m.GetPlugInDescription(1024), nullptr);
    EXPECT_EQ(m.RemoveModule(1024), 0);
    EXPECT_EQ(m.RemoveModule(5), 0);

    // Numbers are not reused while free ones remain.
    CProperty* d = Description("Delta", "ACME", 1);
    ASSERT_EQ(m.RegisterDescription(d, &n, 1), 1);
    // Number 3 went to "beta", which has been removed again. Both 0 and 3 are free at this point,
    // yet the search goes on from the last number given out.
    EXPECT_EQ(n, 4);

    m.RemoveAllModules();
    EXPECT_EQ(m.GetPlugInCount(), 0u);
    EXPECT_EQ(m.GetPlugInDescription(1025), nullptr);
}

TEST_F(ModuleMngTest, IdsFromOutsideNeverTakeAnotherModulesPlace) {
    CModuleMng m;
    WORD n = 0;
    // With a last argument of 0 the id in the tree is kept instead of a new number being chosen:
    // 1030 - 1024 = 6.
    ASSERT_EQ(m.RegisterDescription(Description("Alpha", "A", 1, 1030), &n, 0), 1);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(GetModuleId(m.GetPlugInDescription(1030)), 1030u);

    // Only ids from 1024 to 0xFFFF can belong to plug-ins. 0x10400 has to be checked before it is
    // narrowed: its low 16 bits are 0x0400, that is 1024, which is a valid and free id. An id in
    // use is refused with 2 even though name and company differ.
    const struct {
        const char* what;
        DWORD id;
        int error;
    } refused[] = {
        {"an id in use", 1030, 2},
        {"a built-in id", 512, 6},
        {"below the plug-ins", 700, 6},
        {"beyond 16 bits", 0x10400, 6},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        // The unique_ptr keeps the tree and frees it, because a refused description stays with the
        // caller.
        std::unique_ptr<CProperty> d(Description("Other", "B", 1, r.id));
        EXPECT_EQ(m.RegisterDescription(d.get(), &n, 0), 0);
        int code = 0;
        m.GetLastError(&code, 1);
        EXPECT_EQ(code, r.error);
        EXPECT_EQ(m.GetPlugInCount(), 1u);
        EXPECT_EQ(GetModuleName(m.GetPlugInDescription(1030)), "Alpha");
    }

    // The next number follows the one taken from outside; the last id wraps
    // the numbers round to 0.
    ASSERT_EQ(m.RegisterDescription(Description("Beta", "A", 1), &n, 1), 1);
    EXPECT_EQ(n, 7);
    ASSERT_EQ(m.RegisterDescription(Description("Top", "A", 1, 0xFFFF), &n, 0), 1);
    // 0xFFFF - 1024 is 64511, the highest number there is.
    EXPECT_EQ(n, kModuleNumberCount - 1);
    ASSERT_EQ(m.RegisterDescription(Description("Wrapped", "A", 1), &n, 1), 1);
    // Alpha holds number 6 and not 0, so the first number after the wrap is free.
    EXPECT_EQ(n, 0);

    // Every id in the table can still be removed by RemoveAllModules.
    m.RemoveAllModules();
    EXPECT_EQ(m.GetPlugInCount(), 0u);
}

TEST_F(ModuleMngTest, UsageCounts) {
    CountingModuleMng m;
    m.AddBuiltInModules(plat::GetModuleHandle(nullptr));
    WORD n = 0;
    ASSERT_EQ(m.RegisterDescription(Description("Alpha", "A", 1), &n, 1), 1);
    // Looks the description up and reads its count under one hold of the lock, so that the pointer
    // cannot go stale in between.
    const auto usage = [&](DWORD id) {
        plat::CriticalSectionLock lock(&EngineLock);
        return GetModuleUsageCount(m.GetDescription(id));
    };

    EXPECT_EQ(m.AddRefModule(1024), 1);
    EXPECT_EQ(m.AddRefModule(1024), 1);
    EXPECT_EQ(usage(1024), 2);
    // Two uses but one report: only the step from 0 to 1 counts as a change, not the one from 1 to
    // 2.
    EXPECT_EQ(m.changed, (std::vector<DWORD>{1024}));
    EXPECT_EQ(m.ReleaseModule(1024), 1);
    EXPECT_EQ(m.ReleaseModule(1024), 1);
    // Going from 2 to 1 is silent as well; the second entry comes from the step from 1 to 0.
    EXPECT_EQ(m.changed, (std::vector<DWORD>{1024, 1024}));
    // One release too many stores -1 and reports nothing.
    EXPECT_EQ(m.ReleaseModule(1024), 1);
    EXPECT_EQ(usage(1024), -1);
    EXPECT_EQ(m.changed.size(), 2u);

    // The built-in modules start at 1.
    EXPECT_EQ(m.AddRefModule(512), 1);
    EXPECT_EQ(usage(512), 2);
    // A built-in module goes from 1 to 2 here, which is no change between used and unused, so
    // nothing is reported.
    EXPECT_EQ(m.changed.size(), 2u);

    EXPECT_EQ(m.AddRefModule(1100), 0);
    EXPECT_EQ(m.ReleaseModule(600), 0);
}

TEST_F(ModuleMngTest, ModuleListOfAMapFile) {
    Bytes saved;
    {
        CModuleMng m;
        m.AddBuiltInModules(plat::GetModuleHandle(nullptr));
        WORD n = 0;
        m.RegisterDescription(Description("Alpha", "HALVERN Corporation", 0x10000), &n, 1);
        m.RegisterDescription(Description("Beta", "X", 0x20001), &n, 1);
        m.RegisterDescription(Description("Gamma", "X", 0x30000), &n, 1);
        plat::CMemFile file;
        plat::CArchive ar(&file, plat::CArchive::store);
        EXPECT_EQ(m.Serialize(ar), 1);
        // The archive has to be closed before the bytes are taken, or what it still buffers would
        // be missing from the file.
        ASSERT_TRUE(ar.Close());
        const std::vector<BYTE> bytes = file.Detach();
        saved.assign(bytes.begin(), bytes.end());
    }
    // A 4-byte count, then for each plug-in a 4-byte id, the name and the company with a length
    // byte in front of each, and a 4-byte version. Numbers have their lowest byte first, so
    // version 0x10000 is stored as 00 00 01 00. Existing map files depend on this layout.
    const Bytes expected = {
        3,    0,    0,   0,                                     // count (no built-ins)
        0x00, 0x04, 0,   0,   5,   'A',  'l',  'p',  'h',  'a', // 1024 "Alpha"
        19,   'H',  'A', 'L', 'V', 'E',  'R',  'N',  ' ',  'C', 'o', 'r',  'p',  'o',  'r',
        'a',  't',  'i', 'o', 'n', 0x00, 0x00, 0x01, 0x00, // company, 1.0
        0x01, 0x04, 0,   0,   4,   'B',  'e',  't',  'a',  1,   'X', 0x01, 0x00, 0x02, 0x00, // 1025
        0x02, 0x04, 0,   0,   5,   'G',  'a',  'm',  'm',  'a', 1,   'X',  0x00, 0x00, 0x03,
        0x00, // 1026
    };
    EXPECT_EQ(saved, expected);

    // Another installation: Beta and Alpha under other ids, Gamma in
    // another version.
    CModuleMng m;
    // The ids here are Delta 1024, Beta 1025, Alpha 1026 and Gamma 1027. Saved modules are matched
    // by name, company and version, so the saved id 1024 leads to 1026, and Delta, which holds
    // 1024 here, is not mistaken for Alpha.
    WORD n = 0;
    m.RegisterDescription(Description("Delta", "Y", 1), &n, 1);
    m.RegisterDescription(Description("Beta", "X", 0x20001), &n, 1);
    m.RegisterDescription(Description("Alpha", "HALVERN Corporation", 0x10000), &n, 1);
    m.RegisterDescription(Description("Gamma", "X", 0x30001), &n, 1);
    plat::CMemFile file(saved.data(), static_cast<plat::UINT>(saved.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    EXPECT_EQ(m.Serialize(ar), 1);
    DWORD id = 0;
    EXPECT_EQ(m.MapSavedModuleId(1024, &id), 1);
    EXPECT_EQ(id, 1026u);
    EXPECT_EQ(m.MapSavedModuleId(1025, &id), 1);
    EXPECT_EQ(id, 1025u);
    // Not installed in this version: its objects become unknown objects.
    id = 77;
    // The saved 1026 was Gamma in version 0x30000, and 0x30001 does not match. That 1026 is a
    // valid id here, namely Alpha's, must not matter. The output is left alone on failure, as the
    // 77 shows.
    EXPECT_EQ(m.MapSavedModuleId(1026, &id), 0);
    EXPECT_EQ(id, 77u);
    // The list leaves out built-in modules, so there is no entry for their ids to be mapped by.
    EXPECT_EQ(m.MapSavedModuleId(512, &id), 0);
    m.ClearSavedModuleIds();
    EXPECT_EQ(m.MapSavedModuleId(1024, &id), 0);

    // A record cut inside its second entry: the first still maps, the read
    // fails.
    const Bytes cut(saved.begin(), saved.begin() + 40);
    plat::CMemFile cutFile(cut.data(), static_cast<plat::UINT>(cut.size()));
    plat::CArchive cutAr(&cutFile, plat::CArchive::load);
    // The count and Alpha's entry take 4 + 4 + 6 + 20 + 4 = 38 bytes, so the 40 bytes end two
    // bytes into Beta's id. A caller that gets 0 may therefore still find a part of the map
    // filled.
    EXPECT_EQ(m.Serialize(cutAr), 0);
    EXPECT_EQ(m.MapSavedModuleId(1024, &id), 1);
    EXPECT_EQ(m.MapSavedModuleId(1025, &id), 0);
}

TEST_F(ModuleMngTest, ModuleThreads) {
    CModuleMng m;
    ASSERT_EQ(m.Initialize(&MessageRouter), 1);
    CModuleThread* shared = m.GetModuleThread(0);
    ASSERT_NE(shared, nullptr);
    // The window is made on the new thread, so it can be asked for only after the thread has
    // reported that it is ready.
    EXPECT_TRUE(shared->WaitUntilReady(10000));
    EXPECT_NE(shared->GetWindow(), nullptr);
    EXPECT_EQ(shared->GetRouter(), &MessageRouter);
    EXPECT_EQ(shared->GetActivationPause(), 20u);

    WORD index = 0;
    // Initialize has already taken index 0 for the shared thread, so 31 more fill the map of 32.
    for (WORD i = 1; i < 32; ++i) {
        ASSERT_EQ(m.CreateModuleThread(&index, kModuleWindowClass), 1);
        EXPECT_EQ(index, i);
    }
    // A 33rd thread.
    EXPECT_EQ(m.CreateModuleThread(&index, kModuleWindowClass), 0);
    int code = 0;
    m.GetLastError(&code, 1);
    EXPECT_EQ(code, 5);
    // The GetLastError call above passed 1 and cleared the error, so the text belongs to code 0
    // again.
    EXPECT_EQ(LastErrorText(m), "No error.");
    EXPECT_EQ(m.GetModuleThread(32), nullptr);

    // A thread removed from a full map gives its index back.
    EXPECT_EQ(m.DestroyModuleThread(5), 1);
    EXPECT_EQ(m.GetModuleThread(5), nullptr);
    EXPECT_EQ(m.DestroyModuleThread(5), 0);
    ASSERT_EQ(m.CreateModuleThread(&index, kModuleWindowClass), 1);
    // Index 5 is the only free one, so the search has to find a gap in the middle and not just
    // count upwards.
    EXPECT_EQ(index, 5);

    m.SetActivationDelay(0);
    // Thread 31 was running before the delay was set, so the new value has to reach existing
    // threads and not only those made later.
    EXPECT_EQ(m.GetModuleThread(31)->GetActivationPause(), 0u);
    m.Shutdown();
    EXPECT_EQ(m.GetModuleThread(0), nullptr);
    EXPECT_EQ(m.GetModuleThread(31), nullptr);
}

TEST_F(ModuleMngTest, APlugInIsInstalledFromItsFile) {
    PluginFiles files;
    const std::string path = files.Copy("brxtest.brx", "brxtest.brx");
    CModuleMng m;
    ASSERT_EQ(m.Initialize(&MessageRouter), 1);
    m.AddBuiltInModules(plat::GetModuleHandle(nullptr));

    WORD n = 99;
    // The last argument of 0 puts the plug-in on the shared thread 0; with 1 it gets a thread of
    // its own.
    ASSERT_EQ(m.LoadModule(path.c_str(), &n, 0), 1) << LastErrorText(m);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(IsLoaded(path));
    {
        plat::CriticalSectionLock lock(&EngineLock);
        CProperty* d = m.GetPlugInDescription(1024);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(GetModuleId(d), 1024u);
        EXPECT_EQ(GetModuleName(d), "Test Echo Module");
        EXPECT_EQ(GetModuleCompany(d), "HALVERN Corporation");
        EXPECT_EQ(GetModuleVersion(d), 0x10000u);
        EXPECT_EQ(GetModuleUsageCount(d), 0);
        EXPECT_EQ(d->IsAutoDelete(), 0);
        EXPECT_EQ(d->GetCriticalSection(), &EngineLock);
        CModule* record = GetModuleRecord(d);
        ASSERT_NE(record, nullptr);
        // Record and description point at each other, so either leads to the other, and both have
        // to go together.
        EXPECT_EQ(record->m_pDescription, d);
        EXPECT_EQ(record->m_strPath, path);
        EXPECT_EQ(record->m_wThreadIndex, 0);
        for (int i = 0; i < CModule::EntryPointCount; ++i)
            EXPECT_NE(record->m_pEntryPoints[i], nullptr) << i;

        CProperty* item = GetModuleItem(d, 0);
        EXPECT_EQ(GetItemName(item), "Test Echo");
        EXPECT_EQ(GetModuleItem(d, 1), nullptr);
        // The bitmaps come from the plug-in's own resource table.
        const struct {
            CProperty* node;
            plat::UINT id;
            DWORD side;
        } bitmaps[] = {{GetItemSmallBitmap(item), 106, 16}, {GetItemLargeBitmap(item), 105, 32}};
        for (const auto& b : bitmaps) {
            const Bytes bits = Binary(b.node);
            // Rows of 24-bit pixels are rounded up to 4 bytes: 48 for a side of 16 and 96 for 32,
            // which gives 808 and 3112 bytes.
            ASSERT_EQ(bits.size(), 40u + ((b.side * 3 + 3) & ~3u) * b.side) << b.id;
            EXPECT_EQ(U32At(bits, 0), 40u);
            EXPECT_EQ(U32At(bits, 4), b.side);
            EXPECT_EQ(bits[14], 24);
            plat::HRSRC res = plat::FindResource(record->m_hLibrary, b.id, plat::RT_BITMAP);
            ASSERT_NE(res, nullptr);
            const auto* raw = static_cast<const BYTE*>(
                plat::LockResource(plat::LoadResource(record->m_hLibrary, res)));
            EXPECT_EQ(bits, Bytes(raw, raw + bits.size()));
        }
    }
    EXPECT_EQ(m.GetThreadOfModule(1024), m.GetModuleThread(0));
    EXPECT_EQ(m.GetItemTypeName(1024, 0), "Test Echo");

    // The very same file again: the started library gives the installed
    // description back, and that is all that happens.
    CProperty* installed = m.GetPlugInDescription(1024);
    EXPECT_EQ(m.LoadModule(path.c_str(), &n, 0), 0);
    int code = 0;
    m.GetLastError(&code, 1);
    // A repeated load of the installed file is reported as a duplicate, and the installed module
    // has to survive the failed attempt untouched.
    EXPECT_EQ(code, 2);
    EXPECT_EQ(m.GetPlugInCount(), 1u);
    EXPECT_EQ(m.GetPlugInDescription(1024), installed);
    {
        plat::CriticalSectionLock lock(&EngineLock);
        EXPECT_EQ(GetModuleName(installed), "Test Echo Module");
        EXPECT_EQ(installed->IsAutoDelete(), 0);
    }
    EXPECT_TRUE(IsLoaded(path));

    // Another file with the same module: started, refused, cleaned up and
    // unloaded.
    const std::string copy = files.Copy("brxtest.brx", "brxtest-copy.brx");
    // A thread of its own is asked for, so that the checks below also show that a refused load
    // takes its new thread down again.
    EXPECT_EQ(m.LoadModule(copy.c_str(), &n, 1), 0);
    m.GetLastError(&code, 1);
    // The caller sees the general loading error here, not the 2 that the same file gave above.
    EXPECT_EQ(code, 4);
    EXPECT_EQ(m.GetPlugInCount(), 1u);
    EXPECT_FALSE(IsLoaded(copy));
    EXPECT_EQ(m.GetModuleThread(1), nullptr);
    EXPECT_TRUE(IsLoaded(path));

    // Removing it cleans it up on its thread and unloads it.
    EXPECT_EQ(m.RemoveModule(1024), 1);
    EXPECT_EQ(m.GetPlugInCount(), 0u);
    EXPECT_FALSE(IsLoaded(path));

    // Installed again on a thread of its own, with the next number.
    ASSERT_EQ(m.LoadModule(path.c_str(), &n, 1), 1) << LastErrorText(m);
    // Number 0 is free again after the removal, but numbering goes on, so the module becomes 1025.
    EXPECT_EQ(n, 1);
    WORD own = 0;
    {
        plat::CriticalSectionLock lock(&EngineLock);
        own = GetModuleRecord(m.GetPlugInDescription(1025))->m_wThreadIndex;
    }
    EXPECT_NE(own, 0);
    ASSERT_NE(m.GetModuleThread(own), nullptr);
    EXPECT_EQ(m.GetThreadOfModule(1025), m.GetModuleThread(own));
    EXPECT_EQ(m.RemoveModule(1025), 1);
    // A thread made for a single module goes together with that module.
    EXPECT_EQ(m.GetModuleThread(own), nullptr);
    EXPECT_FALSE(IsLoaded(path));
    // Neither refusal in this test is shown to the user: both files have all their entry points,
    // and the duplicates are reported through the error code alone.
    EXPECT_TRUE(g_loadErrors.empty());
}

TEST_F(ModuleMngTest, FilesThatCannotBeInstalledLeaveNothingBehind) {
    PluginFiles files;
    CModuleMng m;
    ASSERT_EQ(m.Initialize(&MessageRouter), 1);
    WORD n = 0;
    int code = 0;

    // Eight of the nine entry points.
    const std::string missing = files.Copy("brxtest_missing.brx", "missing.brx");
    EXPECT_EQ(m.LoadModule(missing.c_str(), &n, 1), 0);
    m.GetLastError(&code, 1);
    EXPECT_EQ(code, 4);
    ASSERT_EQ(g_loadErrors.size(), 1u);
    // The text up to " from " is fixed; what follows contains the path of the scratch folder,
    // which is looked for separately below.
    EXPECT_EQ(g_loadErrors[0].substr(0, g_loadErrors[0].find(" from ")),
              "Load error!|Can't load function address BrxActivateObject");
    EXPECT_NE(g_loadErrors[0].find(missing + "! Terminating ..."), std::string::npos);
    EXPECT_FALSE(IsLoaded(missing));
    EXPECT_EQ(m.GetModuleThread(1), nullptr);

    // Not a library, not there, and files that others could change.
    {
        std::ofstream f(files / "notes.brx");
        f << "not a plug-in\n";
    }
    // Given ordinary permissions, so that it is the content that makes the load fail and not the
    // file mode.
    chmod((files / "notes.brx").c_str(), 0644);
    const std::string open = files.Copy("brxtest.brx", "open.brx");
    // A file that others may write, inside a private folder. The next case is the reverse: a file
    // with good permissions in a folder that others may write. Each must be enough for a refusal.
    chmod(open.c_str(), 0666);
    TempDir shared;
    chmod(shared.path().c_str(), 0777);
    const std::string inShared = shared / "brxtest.brx";
    std::filesystem::copy_file(TestBin() + "/brxtest.brx", inShared);
    chmod(inShared.c_str(), 0755);
    for (const std::string& path :
         {files / "notes.brx", files / "absent.brx", open, inShared, std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(m.LoadModule(path.c_str(), &n, 0), 0);
        m.GetLastError(&code, 1);
        EXPECT_EQ(code, 4);
        if (!path.empty()) {
            EXPECT_FALSE(IsLoaded(path));
        }
    }
    // Still the one message from the missing entry point: these files fail earlier, with an error
    // code but without a box.
    EXPECT_EQ(g_loadErrors.size(), 1u);
    EXPECT_EQ(m.GetPlugInCount(), 0u);

    // No thread left to be had.
    const std::string good = files.Copy("brxtest.brx", "good.brx");
    WORD index = 0;
    // Runs until the manager refuses, so it does not depend on how many threads are possible.
    while (m.CreateModuleThread(&index, kModuleWindowClass)) {
    }
    EXPECT_EQ(m.LoadModule(good.c_str(), &n, 1), 0);
    m.GetLastError(&code, 1);
    // Code 5 tells a lack of threads from a bad file, which gives 4. This file is a good one, and
    // it must still not stay loaded.
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(IsLoaded(good));
    EXPECT_EQ(m.GetPlugInCount(), 0u);
}

TEST_F(ModuleMngTest, AThreadWithoutItsWindowFailsTheLoad) {
    PluginFiles files;
    const std::string path = files.Copy("brxtest.brx", "brxtest.brx");
    WindowlessModuleMng m;
    ASSERT_EQ(m.Initialize(&MessageRouter), 1);
    ASSERT_NE(m.GetModuleThread(0), nullptr);
    // Initialize succeeds and the thread object exists even though its window could not be made,
    // so the failure shows only when a plug-in is to be started there.
    EXPECT_EQ(m.GetModuleThread(0)->GetWindow(), nullptr);
    WORD n = 0;
    // With 0 the plug-in would use the shared thread, with 1 a new one. Neither has a window, and
    // in the second case the new thread must be gone again afterwards.
    for (int own : {0, 1}) {
        SCOPED_TRACE(own);
        EXPECT_EQ(m.LoadModule(path.c_str(), &n, own), 0);
        int code = 0;
        m.GetLastError(&code, 1);
        EXPECT_EQ(code, 4);
        EXPECT_FALSE(IsLoaded(path));
        EXPECT_EQ(m.GetModuleThread(1), nullptr);
    }
    EXPECT_EQ(m.GetPlugInCount(), 0u);
}

TEST_F(ModuleMngTest, InstalledPlugInsAreRememberedInTheSettings) {
    ScopedConfigDir config;
    PluginFiles files;
    const std::string path = files.Copy("brxtest.brx", "brxtest.brx");
    {
        CModuleMng m;
        ASSERT_EQ(m.Initialize(&MessageRouter), 1);
        // A stale longer list from an earlier run.
        for (const char* name : {"0", "1", "2"})
            RegistrySettings.WriteString("Module", name, "/old/plugin.brx");
        // Entry 2 gets a thread flag as well, because saving a shorter list has to remove both
        // values of an old entry.
        RegistrySettings.WriteDword("Module", "Thread2", 1);
        // A description from a remote engine has no file to load again.
        WORD n = 0;
        ASSERT_EQ(m.RegisterDescription(Description("Remote", "R", 1), &n, 1), 1);
        ASSERT_EQ(m.LoadModule(path.c_str(), &n, 1), 1) << LastErrorText(m);
        m.SetWorkingFolder("/home/op/plugins");
        EXPECT_EQ(m.SaveToRegistry(), 1);
        // Comes after saving, and the list read below must still hold the plug-in: removing
        // modules does not change what was saved.
        m.RemoveAllModules();
    }
    EXPECT_EQ(RegistrySettings.ReadString("Module", "WorkingDir"), "/home/op/plugins");
    // The remote description was registered first, yet the file is saved as entry 0. Entries are
    // counted on their own and without gaps, not by module number.
    EXPECT_EQ(RegistrySettings.ReadString("Module", "0"), path);
    // The default of 7 cannot be mistaken for a saved flag, so a 1 here was really written, and
    // the 7 expected for entry 2 means that its value is gone.
    EXPECT_EQ(RegistrySettings.ReadDword("Module", "Thread0", 7), 1u);
    EXPECT_EQ(RegistrySettings.ReadString("Module", "1", "none"), "none");
    EXPECT_EQ(RegistrySettings.ReadString("Module", "2", "none"), "none");
    EXPECT_EQ(RegistrySettings.ReadDword("Module", "Thread2", 7), 7u);

    // A listed file that has gone is skipped; the ones after it still load.
    RegistrySettings.WriteString("Module", "0", (files / "gone.brx").c_str());
    RegistrySettings.WriteString("Module", "1", path.c_str());
    CModuleMng m;
    ASSERT_EQ(m.Initialize(&MessageRouter), 1);
    // The result is 1 although the first listed file could not be loaded, so it does not tell that
    // every plug-in is there.
    EXPECT_EQ(m.LoadFromRegistry(), 1);
    EXPECT_EQ(m.GetWorkingFolder(), "/home/op/plugins");
    EXPECT_EQ(m.GetPlugInCount(), 1u);
    // Declared after the manager, so it is released first and is not held while the manager is
    // destroyed.
    plat::CriticalSectionLock lock(&EngineLock);
    EXPECT_EQ(GetModuleName(m.GetModuleDescription(0)), "Test Echo Module");
}

TEST_F(ModuleMngTest, ErrorTextsAndReplies) {
    CModuleMng m;
    // Codes outside the known range, negative ones included, share one text and must not be used
    // to index a table. Code 0 has a text too, but the call returns 0 for it.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "No error."},
        {1, "Too many installed modules."},
        {3, "No module installed."},
        {4, "Loading module error."},
        {5, "Too many threads."},
        {6, "Invalid module index."},
        {7, "Unknown error."},
        {10, "Unknown error."},
        {-3, "Unknown error."},
    };
    for (const auto& c : cases) {
        m.SetLastError(c.code);
        std::string text;
        EXPECT_EQ(m.GetLastErrorText(&text, 1), c.code != 0 ? 1 : 0);
        EXPECT_EQ(text, c.text);
    }

    class Recorder : public CServiceHandler {
    public:
        // Takes the message over and frees it with the recorder, so the sender must not delete it
        // after a successful Send.
        int Send(DWORD, CEngineSession*, CProperty* message) override {
            reply.reset(message);
            return 1;
        }
        std::unique_ptr<CProperty> reply;
    } connection;
    CMessageRouter router;
    router.SetHandler(ServiceSession, &connection);
    ASSERT_EQ(m.Initialize(&router), 1);
    CProperty* message = CreateEngineMessage(8, ServiceModules);
    CProperty* c = nullptr;
    message->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_OCTETS, "install");
    EXPECT_EQ(m.SendErrorReply(0, nullptr, message), 1);
    ASSERT_NE(connection.reply, nullptr);
    EXPECT_EQ(GetMessageType(connection.reply.get()), 8);
    EXPECT_EQ(GetMessageService(connection.reply.get()), ServiceModules);
    // The reply has the type and service of the request, so the sender can match it, but the
    // "install" child is gone and the error text is the only one.
    ASSERT_EQ(connection.reply->GetPropertyArraySize(), 1u);
    EXPECT_EQ(Text(connection.reply->GetProperty(0)), "Unknown error.");
    // The router is declared after the manager and is destroyed before it, so the manager has to
    // stop using it here.
    m.Shutdown();
}
