// Live events: four threads hand events to the frame's event manager, and
// the GUI thread shows them. The event bar's "Current" against the same
// manager into a counting sink (the floor of the road), and against a plain
// wxListCtrl that takes each event with InsertItem(0, ...); while "Current"
// fills, a 20 ms timer measures how late the GUI loop lets it get.
#include <benchmark/benchmark.h>
#include <testing/bench.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/eventsink.h"
#include "engine/registry.h"
#include "eventview.h"
#include "guipump/guipump.h"
#include "mainframe.h"
#include "treeval/property.h"

namespace {

constexpr int kThreads = 4, kEach = 5000, kTotal = kThreads * kEach;

CMainFrame* g_frame = nullptr;

// Four threads, each kEach events into the frame's event manager.
void Produce() {
    std::vector<std::thread> threads;
    const plat::DWORD now = static_cast<plat::DWORD>(time(nullptr));
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, now] {
            static const plat::DWORD codes[] = {40, 150, 300, 600};
            for (int i = 0; i < kEach; ++i) {
                CProperty* e = nullptr;
                const std::string msg = "Device event " + std::to_string(i);
                if (BuildEvent(e, codes[i % 4], now + i, 0x00010004, msg.c_str(),
                               ("host-" + std::to_string(t)).c_str()) == 1)
                    EventManager->AddEvent(e);
            }
        });
    for (auto& th : threads)
        th.join();
}

// Runs the GUI loop, as the program does, until done() holds; the worst
// lateness of a 20 ms timer meanwhile, in ns.
template <class Done> int64_t Serve(Done done) {
    int64_t worst = 0;
    wxEventLoop loop;
    wxTimer timer, check;
    int64_t last = hvbench::NowNs();
    const int64_t end = last + int64_t{60} * 1000000000;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const int64_t now = hvbench::NowNs();
        worst = std::max(worst, now - last - 20000000);
        last = now;
    });
    check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (done() || hvbench::NowNs() > end)
            loop.Exit();
    });
    timer.Start(20);
    check.Start(2);
    last = hvbench::NowNs();
    std::thread producer(Produce);
    loop.Run();
    producer.join();
    timer.Stop();
    check.Stop();
    return worst;
}

void BM_CurrentLive(benchmark::State& state) {
    CEventBar* bar = g_frame->GetEventBar();
    shell::g_bWorkspaceOpen = true;
    bar->AddDefaultViewers();
    CEventView* current = bar->GetViewerById(0);
    int64_t worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bar->ClearViewers();
        state.ResumeTiming();
        // Shown: every row counted by the list control itself.
        worst = std::max(worst, Serve([&] { return current->GetItemCount() >= kTotal; }));
        if (current->GetItemCount() < kTotal)
            state.counters["missing"] = kTotal - current->GetItemCount();
    }
    state.SetItemsProcessed(state.iterations() * kTotal);
    state.counters["timer_late_ms"] = worst / 1e6;
    bar->Reset();
    shell::g_bWorkspaceOpen = false;
}

class CountingSink : public CEventSink {
public:
    int OnEvent(CProperty*) override {
        m_count.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    std::atomic<int> m_count{0};
};

void BM_CountingSink(benchmark::State& state) {
    CountingSink sink;
    EventManager->RegisterSink(&sink);
    int64_t worst = 0;
    for (auto _ : state) {
        sink.m_count = 0;
        worst = std::max(worst, Serve([&] { return sink.m_count.load() >= kTotal; }));
    }
    state.SetItemsProcessed(state.iterations() * kTotal);
    // The same loop with no GUI work: how late the machine alone makes it.
    state.counters["timer_late_ms"] = worst / 1e6;
    EventManager->UnregisterSink(&sink);
}

// Each event copied and handed to the GUI thread, which inserts it on top
// of a plain report list with its five texts.
class PlainListSink : public CEventSink {
public:
    explicit PlainListSink(wxListCtrl* list) : m_list(list) {}
    int OnEvent(CProperty* event) override {
        CProperty* copy = DuplicateEvent(event);
        if (copy == nullptr)
            return 0;
        wxTheApp->CallAfter([this, copy] {
            shell::EventRow row;
            shell::RowFromEvent(copy, row);
            delete copy;
            const long at = m_list->InsertItem(0, shell::GetEventClassText(row.code));
            m_list->SetItem(at, 1, std::to_string(row.time));
            m_list->SetItem(at, 2, std::to_string(row.time));
            m_list->SetItem(at, 3, wxString::FromUTF8(row.source));
            m_list->SetItem(at, 4, wxString::FromUTF8(row.message));
            ++m_shown;
        });
        return 1;
    }
    wxListCtrl* m_list;
    int m_shown = 0;
};

void BM_PlainListCtrl(benchmark::State& state) {
    auto* list = new wxListCtrl(g_frame, wxID_ANY, wxDefaultPosition, wxSize(600, 200),
                                wxLC_REPORT | wxLC_SINGLE_SEL);
    for (const char* title : {"Type", "Date", "Time", "Source", "Message"})
        list->AppendColumn(title);
    PlainListSink sink(list);
    EventManager->RegisterSink(&sink);
    for (auto _ : state) {
        state.PauseTiming();
        list->DeleteAllItems();
        sink.m_shown = 0;
        state.ResumeTiming();
        Serve([&] { return sink.m_shown >= kTotal; });
    }
    state.SetItemsProcessed(state.iterations() * kTotal);
    EventManager->UnregisterSink(&sink);
    list->Destroy();
}

} // namespace

BENCHMARK(BM_CountingSink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurrentLive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainListCtrl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    static int wxArgc = 1;
    static char name[] = "events_bench";
    static char* wxArgv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit())
        return 1;
    plat::guipump::InstallGuiPump();
    const std::string bin =
        std::string(getenv("HALVERN_TEST_BIN") ? getenv("HALVERN_TEST_BIN") : ".") + "/";
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    RegistrySettings.WriteString("Module", nullptr, nullptr);
    Application().SetupFolders(bin + "tarnview");
    g_frame = new CMainFrame;
    SetMainFrame(g_frame);
    g_frame->OnCreate();
    g_frame->SetSize(1000, 700);
    g_frame->Show();
    const int rc = hvbench::RatioMain(
        argc, argv,
        {{"BM_CurrentLive", "BM_CountingSink"}, {"BM_CurrentLive", "BM_PlainListCtrl"}});
    g_frame->Close(true);
    g_frame->DestroyModuleManager(0);
    SetMainFrame(nullptr);
    for (int i = 0; i < 5; ++i)
        wxTheApp->Yield(true);
    plat::guipump::RemoveGuiPump();
    wxEntryCleanup();
    return rc;
}
