#pragma once
// Pieces of the workspace document that need no windows: the progress of a
// map load and the order in which map windows come back.
#include <string>
#include <vector>

#include "maps/workspacefile.h"
#include "platform/types.h"

class CMapDoc;

// The status-bar progress of a map load. It moves only when the percentage
// grew by more than 1 since it last moved, so a load redraws the bar at
// most about 50 times whatever the number of objects.
class CLoadProgress {
public:
    // A load of total bytes begins; 0 means no load runs.
    void Start(plat::ULONGLONG total) {
        m_total = total;
        m_last = 0;
    }
    void Stop() { m_total = 0; }
    bool IsRunning() const { return m_total != 0; }
    // The percentage to show after reading up to position, or -1 when the
    // bar stays where it is (always -1 when no load runs).
    int Step(plat::ULONGLONG position);

private:
    plat::ULONGLONG m_total = 0;
    int m_last = 0;
};

// The map windows to open on restore, in opening order: the stored order
// lists the most recently active window first, so it opens last and ends on
// top. A stored 0 (also what any window without a map stored) names the
// root map.
std::vector<plat::WORD> WindowsToOpen(const std::vector<plat::WORD>& storedOrder,
                                      plat::WORD rootKey);

// Record 32 from the document: one entry per submap, in key order, with the
// window state its submap keeps; then the keys of the open child windows as
// the caller lists them, most recently active first (0 for one that shows
// no map). Call with every open map window's state written back first.
CMapWindowsRecord CollectMapWindows(const CMapDoc& doc, const std::vector<plat::WORD>& openWindows);
// Each stored state goes into the submap with its key; entries of submaps
// the map no longer has are dropped. The number applied.
int ApplyMapWindows(CMapDoc& doc, const CMapWindowsRecord& record);

// The checks of a new workspace's name and location before the wizard goes
// on: a name (no '/', not "." or "..") and a location are needed, the
// workspace must not exist yet, and a file must be creatable there (made
// exclusively and removed again). path is location/name with ".tmw" unless
// the name ends in it; message is what the page shows when it stays.
enum class NewWorkspaceCheck { Ok, BadName, BadLocation, Exists, CannotCreate };
struct NewWorkspaceResult {
    NewWorkspaceCheck result = NewWorkspaceCheck::Ok;
    std::string path;
    std::string message;
};
NewWorkspaceResult CheckNewWorkspace(const std::string& location, const std::string& name);
