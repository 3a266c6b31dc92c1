#pragma once
// Whether GTK's accessibility bridge can reach a bus at all. Where none is
// reachable, looking for one costs a fork of the whole program (libdbus
// runs dbus-launch to start a session bus) at every start, and still ends
// without a bus.
#include <functional>
#include <string>

namespace shell {

// The environment the bridge and libdbus read.
struct BusLookupEnv {
    std::string noAtBridge;     // NO_AT_BRIDGE
    std::string atSpiAddress;   // AT_SPI_BUS_ADDRESS
    std::string sessionAddress; // DBUS_SESSION_BUS_ADDRESS
    std::string runtimeDir;     // XDG_RUNTIME_DIR
    std::string path;           // PATH
    bool pathSet = false;
    std::string display; // DISPLAY
    std::string wayland; // WAYLAND_DISPLAY
    static BusLookupEnv FromProcess();
};

// True only when no bus can be found: no address given, no session bus
// socket in the runtime folder, no dbus-launch to start one, an X display
// (and no Wayland) whose root window announces no accessibility bus. The
// root window is asked last, only when everything else has failed.
bool NoAccessibilityBusReachable(const BusLookupEnv& env,
                                 const std::function<bool()>& rootAnnouncesBus);

// Asks the X display for an accessibility bus announced on its root window;
// true also when the display cannot be asked.
bool RootWindowAnnouncesAccessibilityBus();

// Sets NO_AT_BRIDGE=1 for GTK's start when no bus is reachable; true when it
// did. The caller takes it away again once GTK has started, so that programs
// started from this one keep their own lookup.
bool LeaveOutUnreachableAccessibilityBridge();

} // namespace shell
