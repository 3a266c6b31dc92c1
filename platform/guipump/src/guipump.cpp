#include "guipump/guipump.h"

#include "platform/message.h"

namespace plat::guipump {
namespace {

struct PumpSource {
    GSource base;
    gpointer queueTag;
    gpointer epollTag;
    // FALSE while messages may still be waiting: the descriptor is not armed
    // then and would not wake the loop.
    BOOL armed;
    unsigned long long dispatched;
};

thread_local PumpSource* t_source = nullptr;
thread_local unsigned t_sourceId = 0;

gint TimerTimeout() {
    const DWORD ms = detail::ThreadTimerTimeout();
    return ms == INFINITE ? -1 : static_cast<gint>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
}

gboolean Prepare(GSource* source, gint* timeout) {
    auto* pump = reinterpret_cast<PumpSource*>(source);
    *timeout = -1;
    if (!pump->armed)
        return TRUE;
    *timeout = TimerTimeout();
    return *timeout == 0;
}

gboolean Check(GSource* source) {
    auto* pump = reinterpret_cast<PumpSource*>(source);
    if (!pump->armed)
        return TRUE;
    if (g_source_query_unix_fd(source, pump->queueTag) != 0 ||
        g_source_query_unix_fd(source, pump->epollTag) != 0)
        return TRUE;
    return TimerTimeout() == 0;
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* pump = reinterpret_cast<PumpSource*>(source);
    // Cleared first: a modal loop started by a handler below re-enters this
    // source and must see that input may be waiting.
    pump->armed = FALSE;
    unsigned n = 0;
    MSG msg;
    while (n < kGuiPumpBatch && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ++n;
        // WM_QUIT belongs to loops of the platform's own; the GUI thread's
        // loop is GLib's and ends by its own means.
        if (msg.message != WM_QUIT)
            DispatchMessage(&msg);
    }
    pump->dispatched += n;
    detail::ServiceThreadPoll();
    if (n < kGuiPumpBatch)
        pump->armed = detail::ArmThreadQueue();
    return G_SOURCE_CONTINUE;
}

void Finalize(GSource*) {}

GSourceFuncs kFuncs = {Prepare, Check, Dispatch, Finalize, nullptr, nullptr};

} // namespace

unsigned InstallGuiPump(GMainContext* context) {
    if (t_source != nullptr)
        return t_sourceId;
    GSource* source = g_source_new(&kFuncs, sizeof(PumpSource));
    auto* pump = reinterpret_cast<PumpSource*>(source);
    pump->armed = FALSE;
    pump->dispatched = 0;
    pump->queueTag = g_source_add_unix_fd(source, detail::ThreadQueueFd(), G_IO_IN);
    pump->epollTag = g_source_add_unix_fd(source, detail::ThreadEpollFd(), G_IO_IN);
    g_source_set_priority(source, kGuiPumpPriority);
    g_source_set_can_recurse(source, TRUE);
    g_source_set_name(source, "halvern-gui-pump");
    t_sourceId = g_source_attach(source, context);
    t_source = pump;
    return t_sourceId;
}

void RemoveGuiPump() {
    if (t_source == nullptr)
        return;
    g_source_destroy(&t_source->base);
    g_source_unref(&t_source->base);
    t_source = nullptr;
    t_sourceId = 0;
}

unsigned long long GuiPumpDispatched() {
    return t_source != nullptr ? t_source->dispatched : 0;
}

} // namespace plat::guipump
