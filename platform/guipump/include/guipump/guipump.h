#pragma once
// The GUI thread's message pump as a GLib source. Installed once on the GUI
// thread, it watches that thread's queue descriptor and socket set, wakes for
// its window timers, and dispatches at most kGuiPumpBatch messages per turn,
// so the loop goes back to GTK between batches. It runs below GTK's input and
// redraw priorities: a flood of worker messages never freezes the window. It
// may recurse, so modal loops that a handler starts keep delivering.
#include <glib.h>

#include "platform/export.h"

namespace plat::guipump {

// Below GDK's redraw (G_PRIORITY_HIGH_IDLE + 20), above wxWidgets' idle.
inline constexpr int kGuiPumpPriority = G_PRIORITY_HIGH_IDLE + 30;
inline constexpr unsigned kGuiPumpBatch = 256;

// Attaches the pump of the calling thread's queue to the context (null: the
// default one). Returns the source id; a second install on the same thread
// gives the first one's id.
HV_EXPORT unsigned InstallGuiPump(GMainContext* context = nullptr);
// Detaches it (on the thread that installed it).
HV_EXPORT void RemoveGuiPump();
// Messages dispatched by the pump so far (for tests and benchmarks).
HV_EXPORT unsigned long long GuiPumpDispatched();

} // namespace plat::guipump
