// The GUI pump against wxQueueEvent: four threads post to the GUI thread,
// which the wxWidgets loop serves; rate, p99 latency, and how late a 20 ms
// timer gets meanwhile. Then start to mapped frame with both echo plug-ins
// against a bare wxWidgets frame (the frame made in this process, and the
// program started afresh against a bare program), and the idle frame's CPU
// use.
#include <benchmark/benchmark.h>
#include <testing/bench.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

#include "app.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "guipump/guipump.h"
#include "mainframe.h"
#include "platform/message.h"

namespace {

constexpr int kThreads = 4, kEach = 5000;
constexpr plat::UINT kMsg = plat::WM_USER + 50;

std::vector<int64_t> g_latency;
std::atomic<int> g_received{0};

plat::LRESULT SinkProc(plat::HWND h, plat::UINT m, plat::WPARAM w, plat::LPARAM l) {
    if (m == kMsg) {
        g_latency.push_back(hvbench::NowNs() - static_cast<int64_t>(l));
        g_received.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return plat::DefWindowProc(h, m, w, l);
}

// Runs the loop until all arrived; a 20 ms timer measures its own lateness.
template <class Post> void Flood(benchmark::State& state, Post post) {
    int64_t worstLate = 0;
    std::vector<int64_t> all;
    for (auto _ : state) {
        g_latency.clear();
        g_latency.reserve(kThreads * kEach);
        g_received = 0;
        wxTimer timer;
        int64_t last = hvbench::NowNs();
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            const int64_t now = hvbench::NowNs();
            worstLate = std::max(worstLate, now - last - 20000000);
            last = now;
        });
        timer.Start(20);
        last = hvbench::NowNs();
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < kEach; ++i)
                    while (!post())
                        std::this_thread::yield();
            });
        while (g_received.load() < kThreads * kEach)
            wxTheApp->Yield(true) || (wxMilliSleep(0), true);
        for (auto& p : posters)
            p.join();
        timer.Stop();
        all.insert(all.end(), g_latency.begin(), g_latency.end());
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
    state.counters["p99_us"] = hvbench::PercentileUs(all, 99);
    state.counters["timer_late_ms"] = worstLate / 1e6;
}

void BM_PumpPostMessage(benchmark::State& state) {
    static plat::HWND hwnd = [] {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = SinkProc;
        wc.lpszClassName = "bench sink";
        plat::RegisterClass(&wc);
        return plat::CreateWindowEx(0, "bench sink", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                    nullptr);
    }();
    Flood(state, [] { return plat::PostMessage(hwnd, kMsg, 0, hvbench::NowNs()) != 0; });
}

wxDEFINE_EVENT(EVT_BENCH, wxThreadEvent);

void BM_WxQueueEvent(benchmark::State& state) {
    static wxEvtHandler* handler = [] {
        auto* h = new wxEvtHandler;
        h->Bind(EVT_BENCH, [](wxThreadEvent& e) {
            g_latency.push_back(hvbench::NowNs() - e.GetPayload<int64_t>());
            g_received.fetch_add(1, std::memory_order_relaxed);
        });
        return h;
    }();
    Flood(state, [] {
        auto* e = new wxThreadEvent(EVT_BENCH);
        e->SetPayload<int64_t>(hvbench::NowNs());
        wxQueueEvent(handler, e);
        return true;
    });
}

template <class F> bool Until(F f, int ms = 20000) {
    const int64_t end = hvbench::NowNs() + int64_t{ms} * 1000000;
    while (!f()) {
        if (hvbench::NowNs() > end)
            return false;
        wxTheApp->Yield(true);
        wxMilliSleep(1);
    }
    return true;
}

void BM_StartToMappedFrame(benchmark::State& state) {
    const std::string bin =
        std::string(getenv("HALVERN_TEST_BIN") ? getenv("HALVERN_TEST_BIN") : ".") + "/";
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    Application().SetupFolders(bin + "tarnview");
    RegistrySettings.WriteString("Module", "0", (bin + "rikosh.brx").c_str());
    RegistrySettings.WriteString("Module", "1", (bin + "icmp.brx").c_str());
    for (auto _ : state) {
        auto* frame = new CMainFrame;
        SetMainFrame(frame);
        frame->OnCreate();
        frame->Show();
        Until([&] { return frame->IsShownOnScreen(); });
        state.PauseTiming();
        state.counters["plugins"] = ModuleManager ? ModuleManager->GetPlugInCount() : 0;
        frame->Close(true);
        frame->DestroyModuleManager(0);
        SetMainFrame(nullptr);
        for (int i = 0; i < 5; ++i)
            wxTheApp->Yield(true);
        state.ResumeTiming();
    }
}

void BM_BareFrameMapped(benchmark::State& state) {
    for (auto _ : state) {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bare", wxDefaultPosition, wxSize(1024, 720));
        frame->Show();
        Until([&] { return frame->IsShownOnScreen(); });
        state.PauseTiming();
        frame->Destroy();
        for (int i = 0; i < 5; ++i)
            wxTheApp->Yield(true);
        state.ResumeTiming();
    }
}

// A program started afresh until its window with this title is mapped on the
// display, watched from outside: the whole start (loading, wxWidgets and GTK
// set-up, the program's own start-up) as the operator waits for it. Returns
// nanoseconds, or -1 when no such window came within 30 s.
int64_t StartUntilMapped(const std::string& program, const std::vector<std::string>& args,
                         const std::string& title) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return -1;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom nameAtom = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    auto property = [&](Window w, Atom name, Atom type) {
        Atom actual;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d, w, name, 0, 256, False, type, &actual, &format, &n, &after,
                               &data) == Success &&
            data != nullptr) {
            if (format == 32 && n > 0)
                out = std::to_string(*reinterpret_cast<unsigned long*>(data));
            else if (format == 8)
                out.assign(reinterpret_cast<char*>(data), n);
        }
        if (data != nullptr)
            XFree(data);
        return out;
    };
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int64_t t0 = hvbench::NowNs();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        XCloseDisplay(d);
        return -1;
    }
    int64_t took = -1;
    while (took < 0 && hvbench::NowNs() - t0 < int64_t{30} * 1000000000) {
        if (XPending(d) == 0) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != MapNotify)
            continue;
        const Window w = e.xmap.window;
        if (property(w, pidAtom, XA_CARDINAL) == std::to_string(pid) &&
            property(w, nameAtom, utf8) == title)
            took = hvbench::NowNs() - t0;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(d);
    return took;
}

int64_t Median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// tarnview with both echo plug-ins, from its start to its main frame mapped,
// against a bare wxWidgets program with one frame, started the same way. The
// two start in turn, so a changing load on the machine meets both alike;
// the medians and their ratio are the figures.
void BM_ProgramStartVsBareProgram(benchmark::State& state) {
    const std::string bin =
        std::string(getenv("HALVERN_TEST_BIN") ? getenv("HALVERN_TEST_BIN") : ".") + "/";
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    RegistrySettings.WriteString("Module", nullptr, nullptr);
    RegistrySettings.WriteString("Module", "0", (bin + "rikosh.brx").c_str());
    RegistrySettings.WriteString("Module", "1", (bin + "icmp.brx").c_str());
    if (const char* cfg = getenv("HALVERN_CONFIG_DIR"))
        setenv("XDG_DATA_HOME", (std::string(cfg) + "/data").c_str(), 1);
    std::vector<int64_t> program, bare;
    for (auto _ : state) {
        const int64_t b = StartUntilMapped(bin + "tvshell_bareframe", {}, "bare");
        const int64_t p = StartUntilMapped(bin + "tarnview", {"--nosplash"}, "Tarnview Dezo");
        if (b < 0 || p < 0) {
            state.SkipWithError("a window was not mapped");
            break;
        }
        bare.push_back(b);
        program.push_back(p);
        state.SetIterationTime((b + p) / 1e9);
    }
    const double pm = Median(program) / 1e6, bm = Median(bare) / 1e6;
    state.counters["program_ms"] = pm;
    state.counters["bare_ms"] = bm;
    state.counters["ratio"] = bm > 0 ? pm / bm : 0;
}

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The frame left alone for 30 s with its loop running as the program's does,
// with the plug-ins of the start-up row (range 1) or none (range 0).
void BM_IdleFrameCpu(benchmark::State& state) {
    const std::string bin =
        std::string(getenv("HALVERN_TEST_BIN") ? getenv("HALVERN_TEST_BIN") : ".") + "/";
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    RegistrySettings.WriteString("Module", nullptr, nullptr);
    if (state.range(0) != 0) {
        RegistrySettings.WriteString("Module", "0", (bin + "rikosh.brx").c_str());
        RegistrySettings.WriteString("Module", "1", (bin + "icmp.brx").c_str());
    }
    auto* frame = new CMainFrame;
    SetMainFrame(frame);
    frame->OnCreate();
    frame->Show();
    Until([&] { return frame->IsShownOnScreen(); });
    // The frame's first layout and painting come after it is shown: let them
    // pass before the idle time is measured.
    {
        wxEventLoop settle;
        wxTimer stop;
        stop.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { settle.Exit(); });
        stop.StartOnce(3000);
        settle.Run();
    }
    for (auto _ : state) {
        const double cpu0 = CpuSeconds();
        const int64_t t0 = hvbench::NowNs();
        wxEventLoop loop;
        wxTimer stop;
        stop.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
        stop.StartOnce(30000);
        loop.Run();
        const double wall = (hvbench::NowNs() - t0) / 1e9;
        state.counters["cpu_percent"] = 100.0 * (CpuSeconds() - cpu0) / wall;
    }
    frame->Close(true);
    frame->DestroyModuleManager(0);
    SetMainFrame(nullptr);
}

} // namespace

BENCHMARK(BM_PumpPostMessage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WxQueueEvent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PumpPostMessage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WxQueueEvent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StartToMappedFrame)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareFrameMapped)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ProgramStartVsBareProgram)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK(BM_IdleFrameCpu)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    static int wxArgc = 1;
    static char name[] = "shell_bench";
    static char* wxArgv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit())
        return 1;
    plat::guipump::InstallGuiPump();
    // The frames made in this process are no start-up figure: wxWidgets
    // counts a frame as shown before GTK maps it, and the process start is
    // left out; BM_ProgramStartVsBareProgram gives the ratio of the goal.
    const int rc = hvbench::RatioMain(argc, argv, {{"BM_PumpPostMessage", "BM_WxQueueEvent"}});
    plat::guipump::RemoveGuiPump();
    wxEntryCleanup();
    return rc;
}
