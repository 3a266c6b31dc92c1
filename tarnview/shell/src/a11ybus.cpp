#include "a11ybus.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool Executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// libdbus runs its own build's dbus-launch first, then looks along PATH as
// execvp does (an empty entry is the current folder; no PATH, the default).
bool DbusLaunchInstalled(const BusLookupEnv& env) {
    if (Executable("/usr/bin/dbus-launch"))
        return true;
    const std::string_view path = env.pathSet ? std::string_view(env.path) : "/bin:/usr/bin";
    for (size_t start = 0;;) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = end > start ? path.substr(start, end - start) : ".";
        std::string candidate(dir);
        candidate += "/dbus-launch";
        if (Executable(candidate))
            return true;
        if (end == path.size())
            return false;
        start = end + 1;
    }
}

} // namespace

BusLookupEnv BusLookupEnv::FromProcess() {
    BusLookupEnv env;
    env.noAtBridge = Env("NO_AT_BRIDGE");
    env.atSpiAddress = Env("AT_SPI_BUS_ADDRESS");
    env.sessionAddress = Env("DBUS_SESSION_BUS_ADDRESS");
    env.runtimeDir = Env("XDG_RUNTIME_DIR");
    env.pathSet = getenv("PATH") != nullptr;
    env.path = Env("PATH");
    env.display = Env("DISPLAY");
    env.wayland = Env("WAYLAND_DISPLAY");
    return env;
}

bool NoAccessibilityBusReachable(const BusLookupEnv& env,
                                 const std::function<bool()>& rootAnnouncesBus) {
    if (!env.noAtBridge.empty() || !env.atSpiAddress.empty() || !env.sessionAddress.empty())
        return false;
    // Only the X11 lookup is known here.
    if (env.display.empty() || !env.wayland.empty())
        return false;
    if (!env.runtimeDir.empty() && Exists(env.runtimeDir + "/bus"))
        return false;
    if (DbusLaunchInstalled(env))
        return false;
    return !rootAnnouncesBus();
}

bool RootWindowAnnouncesAccessibilityBus(void* connection) {
    auto* display = static_cast<Display*>(connection);
    // An atom never made means no window ever carried the property.
    const Atom name = XInternAtom(display, "AT_SPI_BUS", True);
    if (name == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool announced =
        XGetWindowProperty(display, DefaultRootWindow(display), name, 0, 0, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) != Success ||
        type != None;
    if (data != nullptr)
        XFree(data);
    return announced;
}

BridgeStartChoice::BridgeStartChoice() {
    m_leftOut = NoAccessibilityBusReachable(BusLookupEnv::FromProcess(), [this] {
        m_display = XOpenDisplay(nullptr);
        // A display that cannot be asked: the bridge looks for itself.
        return m_display == nullptr || RootWindowAnnouncesAccessibilityBus(m_display);
    });
    if (m_leftOut)
        m_leftOut = setenv("NO_AT_BRIDGE", "1", 1) == 0;
}

void BridgeStartChoice::Finish() {
    // Set last, the variable is at the environment's end: taking it away
    // moves no other under a thread reading it.
    if (m_leftOut)
        unsetenv("NO_AT_BRIDGE");
    m_leftOut = false;
    if (m_display != nullptr)
        XCloseDisplay(static_cast<Display*>(m_display));
    m_display = nullptr;
}

} // namespace shell
