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

// Asks an X display (Xlib's Display) for an accessibility bus announced on
// its root window.
bool RootWindowAnnouncesAccessibilityBus(void* display);

// Leaves GTK's bridge out of the start (NO_AT_BRIDGE=1) when no bus is
// reachable. Finish() once GTK has opened its display: programs started from
// this one then look for themselves, and the connection that asked the
// display closes only now, since closing an X server's last client resets it
// (as Xvfb does) under GTK's feet.
class BridgeStartChoice {
public:
    BridgeStartChoice();
    ~BridgeStartChoice() { Finish(); }
    BridgeStartChoice(const BridgeStartChoice&) = delete;
    BridgeStartChoice& operator=(const BridgeStartChoice&) = delete;
    bool LeftOut() const { return m_leftOut; }
    void Finish();

private:
    bool m_leftOut = false;
    void* m_display = nullptr;
};

} // namespace shell
