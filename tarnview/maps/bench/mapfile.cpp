// The map model under load, each figure beside its reference from the same
// run (rounds interleaved, medians compared; the median and range of the
// rounds' own ratios are shown beside):
//
// File: a map of 10,000 objects (100 submaps of static drawings and objects
// of a plug-in registered without its library) loaded from and saved to a
// file, beside a plain read (into a buffer in place) and a plain write of
// the same bytes, no sync on either side; each round takes the fastest of
// several plain reads and writes, so that one slow one does not move the
// floor. Goals: load within 20x, save within 4x. Also shown: the property
// trees' own encoding and decoding alone, which a save and a load that go
// through them cannot beat. TVMAPS_BENCH_ONLY=load or save times only that,
// for a profiler.
//
// Plug-in load: a map of 10,000 rikosh objects loaded (each object's proxy
// created on the module thread), beside 10,000 bare marshalled
// BrxCreateObject calls. Goal: within 1.5x.
//
// Status: status events through the event manager into a sink that applies
// the status rule to the map, beside a sink that only counts. Goal: at
// least 0.8x the counting sink's rate.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <ctime>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/mapservice.h"
#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/router.h"
#include "maps/mapdoc.h"
#include "platform/files.h"
#include "testing/bench.h"
#include "treeval/property.h"

using hvbench::Median;
using hvbench::NowNs;
using hvbench::Scratch;
using plat::DWORD;
using plat::WORD;

namespace {

int g_rounds = 5;
// Plain reads and writes per round; the fastest counts.
constexpr int kPlainTries = 5;

// The calling thread's processor time in nanoseconds.
int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Set from TVMAPS_BENCH_CPU: time the thread's processor time instead of the
// clock's, which on a machine shared with other work is the steadier figure.
bool g_cpuTime = false;

class MapService : public CServiceHandler, public IMapService {
public:
    IMapDocument* GetMapDocument() override { return m_pDoc; }
    void Set(CMapDoc* doc) {
        plat::CriticalSectionLock lock(&EngineLock);
        m_pDoc = doc;
    }

private:
    CMapDoc* m_pDoc = nullptr;
};

DWORD RegisterWithoutLibrary(CModuleMng& m) {
    auto* d = new CProperty(&EngineLock);
    const char* texts[] = {"Echo", "HALVERN Bench"};
    for (const char* t : texts) {
        CProperty* c = nullptr;
        d->AddProperty(c, 1);
        c->SetValue(PROP_SYNTAX_OCTETS, t);
    }
    CProperty* c = nullptr;
    d->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_INT, 0);
    d->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_UINT32, DWORD{0x10000});
    WORD n = 0;
    m.RegisterDescription(d, &n, 1);
    return CModuleMng::ModuleIdOfNumber(n);
}

// A stored plug-in object with a small component subtree.
CProperty* PlugInTree(DWORD module, WORD parent) {
    auto* t = new CProperty(&EngineLock);
    const int values[] = {parent, static_cast<int>(module << 16), 5, 6, 64};
    for (DWORD i = 0; i < 5; ++i) {
        CProperty* c = nullptr;
        t->AddProperty(c, 1);
        c->SetId(i);
        c->SetValue(PROP_SYNTAX_INT, values[i]);
    }
    CProperty* n = nullptr;
    t->AddProperty(n, 1);
    n->SetId(5);
    n->SetName("Name");
    n->SetValue(PROP_SYNTAX_OCTETS, "device");
    CProperty* component = nullptr;
    t->AddProperty(component, 1);
    component->SetId(6);
    for (int i = 0; i < 4; ++i) {
        CProperty* c = nullptr;
        component->AddProperty(c, 1);
        c->SetId(0x10000 | static_cast<DWORD>(i));
        c->SetName("Setting");
        c->SetValue(PROP_SYNTAX_OCTETS, "127.0.0.1");
    }
    return t;
}

void Save(CMapDoc& doc, const std::string& path) {
    plat::CFile file;
    file.Open(path.c_str(), plat::CFile::modeCreate | plat::CFile::modeWrite);
    plat::CArchive ar(&file, plat::CArchive::store, 64 * 1024);
    doc.Serialize(ar);
    ar.Close();
    file.Close();
}

void LoadInto(CMapDoc& doc, const std::string& path) {
    plat::CFile file;
    file.Open(path.c_str(), plat::CFile::modeRead | plat::CFile::shareDenyWrite);
    plat::CArchive ar(&file, plat::CArchive::load, 64 * 1024);
    doc.Serialize(ar);
    ar.Abort();
}

// Reads the whole file into buf, which holds its size.
void ReadInto(const std::string& path, char* buf, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t at = 0;
    while (at < size) {
        const ssize_t n = read(fd, buf + at, size - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    close(fd);
}

size_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::vector<char> PlainRead(const std::string& path) {
    std::vector<char> b(FileSize(path));
    ReadInto(path, b.data(), b.size());
    return b;
}

// A read of the file into memory new to the process, timed apart from
// unmapping it. On this kind of virtual machine its page faults cost ten
// times the copy, so it is shown beside the figures, not used as their floor.
double FreshReadMs(const std::string& path) {
    const int64_t t0 = g_cpuTime ? ThreadCpuNs() : NowNs();
    const size_t size = FileSize(path);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    ReadInto(path, static_cast<char*>(p), size);
    const double ms = static_cast<double>((g_cpuTime ? ThreadCpuNs() : NowNs()) - t0) / 1e6;
    munmap(p, size);
    return ms;
}

void PlainWrite(const std::string& path, const std::vector<char>& b) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t n = write(fd, b.data() + at, b.size() - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    close(fd);
}

// Times f in milliseconds; setup and teardown are not timed.
double TimeMs(const std::function<void()>& f) {
    const int64_t t0 = g_cpuTime ? ThreadCpuNs() : NowNs();
    f();
    return static_cast<double>((g_cpuTime ? ThreadCpuNs() : NowNs()) - t0) / 1e6;
}

// The fastest of kPlainTries timings, each in milliseconds from f.
double Fastest(const std::function<double()>& f) {
    double best = f();
    for (int i = 1; i < kPlainTries; ++i)
        best = std::min(best, f());
    return best;
}

void Report(const char* what, double measured, double reference, const char* unit,
            bool higherIsBetter, double goal) {
    const double ratio = reference > 0 ? measured / reference : 0;
    printf("%-34s %10.2f %s  reference %10.2f %s  ratio %.2f (goal %s %.2f)\n", what, measured,
           unit, reference, unit, ratio, higherIsBetter ? ">=" : "<=", goal);
}

// The same with the rounds' own ratios beside it: each round's figure over
// its own reference, taken moments apart, which the machine's other work
// moves less than it moves either figure alone.
void Report(const char* what, const std::vector<double>& measured,
            const std::vector<double>& reference, const char* unit, bool higherIsBetter,
            double goal) {
    Report(what, Median(measured), Median(reference), unit, higherIsBetter, goal);
    std::vector<double> ratios;
    for (size_t i = 0; i < measured.size() && i < reference.size(); ++i)
        if (reference[i] > 0)
            ratios.push_back(measured[i] / reference[i]);
    if (ratios.empty())
        return;
    printf("%-34s paired rounds: median ratio %.2f, range %.2f-%.2f (%zu rounds)\n", "",
           Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), ratios.size());
}

// Encodes every object tree below s, as a save does; keeps the bytes in
// kept, if given.
void EncodeAll(CSubmap* s, std::vector<std::string>* kept = nullptr) {
    auto one = [&](const CMapObject* o) {
        plat::BYTE* bytes = nullptr;
        DWORD length = 0;
        CProperty::Encode(o->GetRoot(), bytes, length, 0);
        if (kept != nullptr && bytes != nullptr)
            kept->emplace_back(reinterpret_cast<const char*>(bytes), length);
        CProperty::FreeDescriptor(bytes);
    };
    one(s);
    for (int category = 4; category >= 1; --category) {
        IMapObject::Position at = 0;
        WORD index = 0;
        CMapObject* o = nullptr;
        s->GetFirstChildPosition(category, at);
        while (at != 0 && s->GetNextChild(at, index, o)) {
            if (o->IsSubmap())
                EncodeAll(static_cast<CSubmap*>(o), kept);
            else
                one(o);
        }
    }
}

void FileBench(CModuleMng& m, const Scratch& dir) {
    const DWORD plugIn = RegisterWithoutLibrary(m);
    CMapDoc doc;
    doc.InitMap(&m);
    CSubmap* root = doc.GetRootSubmap();
    const WORD kinds[] = {0, 1, 3, 5, 6, 7};
    int objects = 1;
    for (int s = 0; s < 100; ++s) {
        DWORD id = 0;
        root->CreateChild(512, 0, id);
        CMapObject* o = nullptr;
        root->LookupChild(o, id);
        auto* sub = static_cast<CSubmap*>(o);
        WORD key = 0;
        sub->GetSubmapKey(key);
        ++objects;
        for (int i = 0; i < 99; ++i, ++objects) {
            if (i % 3 == 0) {
                CProperty* t = PlugInTree(plugIn, key);
                sub->InsertFromTree(t, id, 0, 0);
                delete t;
            } else {
                sub->CreateChildAt(513, kinds[i % 6], i, i, id);
            }
        }
    }
    const std::string path = dir / "big.tma", plain = dir / "plain.tma";
    Save(doc, path);
    const std::vector<char> bytes = PlainRead(path);
    std::vector<double> load, read, save, write, fresh;
    std::vector<char> buffer(bytes.size());
    // TVMAPS_BENCH_ONLY=load or save times that alone, for a profiler.
    const char* only = getenv("TVMAPS_BENCH_ONLY");
    if (only != nullptr) {
        for (int r = 0; r < g_rounds; ++r) {
            if (strcmp(only, "load") == 0) {
                auto* loaded = new CMapDoc;
                loaded->InitMap(&m);
                load.push_back(TimeMs([&] { LoadInto(*loaded, path); }));
                delete loaded;
            } else {
                save.push_back(TimeMs([&] { Save(doc, dir / "saved.tma"); }));
            }
        }
        printf("%s: median %.2f ms\n", only, Median(load.empty() ? save : load));
        return;
    }
    for (int r = 0; r < g_rounds; ++r) {
        read.push_back(
            Fastest([&] { return TimeMs([&] { ReadInto(path, buffer.data(), buffer.size()); }); }));
        fresh.push_back(Fastest([&] { return FreshReadMs(path); }));
        auto* loaded = new CMapDoc;
        loaded->InitMap(&m);
        load.push_back(TimeMs([&] { LoadInto(*loaded, path); }));
        delete loaded;
        write.push_back(Fastest([&] { return TimeMs([&] { PlainWrite(plain, bytes); }); }));
        save.push_back(TimeMs([&] { Save(doc, dir / "saved.tma"); }));
    }
    {
        // What was timed must also be right: the saved and the reloaded map
        // give the very bytes of the first save.
        CMapDoc reloaded;
        reloaded.InitMap(&m);
        LoadInto(reloaded, path);
        Save(reloaded, dir / "reloaded.tma");
        if (PlainRead(dir / "saved.tma") != bytes || PlainRead(dir / "reloaded.tma") != bytes) {
            printf("the saved map differs from the first save\n");
            exit(1);
        }
    }
    printf("map of %d objects, %zu bytes\n", objects, bytes.size());
    Report("load 10,000 objects", load, read, "ms", false, 20);
    Report("save 10,000 objects", save, write, "ms", false, 4);
    printf("(the plain read into memory new to the process: %.2f ms)\n", Median(fresh));
    // What the save cannot go below while it encodes each tree: the
    // encoding alone, under the document's lock as the save takes it.
    std::vector<double> encode;
    for (int r = 0; r < g_rounds; ++r)
        encode.push_back(TimeMs([&] {
            plat::CriticalSectionLock lock(doc.GetLock());
            EncodeAll(doc.GetRootSubmap());
        }));
    printf("(the trees' own encoding alone: %.2f ms, %.2fx the plain write)\n", Median(encode),
           Median(encode) / Median(write));
    // What the load cannot go below while it builds each tree: decoding
    // the trees alone from their encodings in memory.
    std::vector<std::string> encodings;
    EncodeAll(doc.GetRootSubmap(), &encodings);
    std::vector<double> decode;
    for (int r = 0; r < g_rounds; ++r) {
        std::vector<CProperty*> trees(encodings.size());
        decode.push_back(TimeMs([&] {
            for (size_t i = 0; i < encodings.size(); ++i) {
                trees[i] = new CProperty(&EngineLock);
                DWORD rest = 0;
                CProperty::Decode(trees[i], encodings[i].data(),
                                  static_cast<DWORD>(encodings[i].size()), rest);
            }
        }));
        for (CProperty* t : trees)
            delete t;
    }
    printf("(the trees' own decoding alone: %.2f ms, %.2fx the plain read)\n", Median(decode),
           Median(decode) / Median(read));
}

void PlugInBench(CModuleMng& m, MapService& service, const Scratch& dir) {
    const char* bin = getenv("HALVERN_TEST_BIN");
    const std::string from = std::string(bin != nullptr ? bin : ".") + "/rikosh.brx";
    const std::string to = dir / "rikosh.brx";
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(dir.path.c_str(), 0700);
    chmod(to.c_str(), 0755);
    WORD number = 0;
    if (!m.LoadModule(to.c_str(), &number, 1)) {
        printf("rikosh.brx did not load from %s\n", from.c_str());
        return;
    }
    const DWORD rikosh = CModuleMng::ModuleIdOfNumber(number);
    CModuleThread* thread = m.GetThreadOfModule(rikosh);
    CModule* record = nullptr;
    {
        plat::CriticalSectionLock lock(&EngineLock);
        record = GetModuleRecord(m.GetPlugInDescription(rikosh));
    }
    constexpr int kObjects = 10000;
    const std::string path = dir / "rikosh.tma";
    {
        CMapDoc doc;
        doc.InitMap(&m);
        for (int i = 0; i < kObjects; ++i) {
            DWORD id = 0;
            doc.GetRootSubmap()->CreateChild(static_cast<WORD>(rikosh), 0, id);
        }
        Save(doc, path);
    }
    printf("map of %d rikosh objects, %zu bytes\n", kObjects, FileSize(path));
    std::vector<double> load, bare;
    for (int r = 0; r < g_rounds; ++r) {
        std::vector<void*> handles(kObjects);
        bare.push_back(TimeMs([&] {
            for (void*& h : handles)
                thread->CallCreateObject(record, 0, &h);
        }));
        for (void* h : handles)
            thread->CallFreeObject(record, h);
        auto* doc = new CMapDoc;
        doc->InitMap(&m);
        service.Set(doc);
        load.push_back(TimeMs([&] { LoadInto(*doc, path); }));
        m.ClearActivationQueues();
        service.Set(nullptr);
        delete doc;
    }
    Report("load 10,000 rikosh objects", load, bare, "ms", false, 1.5);
    m.RemoveModule(rikosh);
}

class CountingSink : public CEventSink {
public:
    explicit CountingSink(std::function<void(CProperty*)> also = nullptr)
        : m_also(std::move(also)) {
        m_bAcceptInternal = true;
    }
    int OnEvent(CProperty* event) override {
        if (m_also)
            m_also(event);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_count >= m_target)
            m_done.notify_all();
        return 1;
    }
    void Expect(long n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
        m_target = n;
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [&] { return m_count >= m_target; });
    }

private:
    std::function<void(CProperty*)> m_also;
    std::mutex m_mutex;
    std::condition_variable m_done;
    long m_count = 0, m_target = 0;
};

void StatusBench(CModuleMng& m) {
    const DWORD plugIn = RegisterWithoutLibrary(m);
    CMapDoc doc;
    doc.InitMap(&m);
    constexpr int kObjects = 1000;
    for (int i = 0; i < kObjects; ++i) {
        CProperty* t = PlugInTree(plugIn, 0);
        DWORD id = 0;
        doc.GetRootSubmap()->InsertFromTree(t, id, 0, 0);
        delete t;
    }
    CEventMng events;
    events.Create();
    CountingSink counting;
    CountingSink status([&](CProperty* event) {
        WORD key = 0;
        DWORD id = 0;
        doc.ApplyEventStatus(event, key, id);
    });
    constexpr long kEvents = 100000;
    auto run = [&](CountingSink& sink) {
        events.RegisterSink(&sink);
        sink.Expect(kEvents);
        const double ms = TimeMs([&] {
            for (long i = 0; i < kEvents; ++i) {
                CProperty* e = nullptr;
                const DWORD code = i % 2 ? 512 : 32;
                BuildEvent(e, code, 0, static_cast<int>(i % kObjects), "Device contacted.", "d");
                while (!events.AddEvent(e)) {
                    // The intake is full: give the manager a moment.
                    BuildEvent(e, code, 0, static_cast<int>(i % kObjects), "Device contacted.",
                               "d");
                    plat::Sleep(1);
                }
            }
            sink.Wait();
        });
        events.UnregisterSink(&sink);
        return static_cast<double>(kEvents) / ms * 1000.0;
    };
    std::vector<double> withRule, bare;
    for (int r = 0; r < g_rounds; ++r) {
        bare.push_back(run(counting));
        withRule.push_back(run(status));
    }
    events.Destroy();
    Report("status changes per second", withRule, bare, "/s", true, 0.8);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            parts.emplace_back(argv[i]);
    auto wanted = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    g_cpuTime = getenv("TVMAPS_BENCH_CPU") != nullptr;
    if (const char* rounds = getenv("TVMAPS_BENCH_ROUNDS"))
        g_rounds = std::max(1, atoi(rounds));
    Scratch dir;
    CMessageRouter router;
    MapService service;
    CModuleMng m;
    m.Initialize(&router);
    router.SetHandler(ServiceMap, &service);
    if (wanted("file"))
        FileBench(m, dir);
    if (wanted("plugin"))
        PlugInBench(m, service, dir);
    if (wanted("status"))
        StatusBench(m);
    router.SetHandler(ServiceMap, nullptr);
    m.Shutdown();
    return 0;
}
