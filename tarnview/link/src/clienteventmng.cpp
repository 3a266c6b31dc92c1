/*
 * Applies the event log options in order, file name, size, then on or off, returning 0 at the
 * first step that fails.
 */
#include "link/clienteventmng.h"

#include "engine/optionsmng.h"
#include "maps/mapdoc.h"
#include "platform/files.h"

int CClientEventMng::ApplyOptions(const COptionsMng& options, const std::string& workingDir) {
    ClearError();
    int save = 0, kb = 0;
    std::string name, folder;
    options.GetSaveEventsToFile(save);
    options.GetEventLogFileName(name);
    options.GetEventLogLocation(folder);
    if (!name.empty()) {
        folder = ResolvePath(workingDir, folder);
        // Without the slash, "/logs" and "a.txt" would join as "/logsa.txt"; an empty folder stays
        // empty.
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        if (SetLogFileName((folder + name).c_str()) != 1)
            return 0;
    } else if (save == 1) {
        SetError(plat::ERROR_PATH_NOT_FOUND, plat::FormatSystemMessage(plat::ERROR_PATH_NOT_FOUND));
        return 0;
    } else if (EnableLog(0) != 1) {
        return 0;
    }
    options.GetEventLogFileSize(kb);
    // Negative sizes become 0, since the cast would turn -1 into 4294967295.
    return SetLogFileSize(static_cast<plat::DWORD>(kb > 0 ? kb : 0)) == 1 &&
                   EnableLog(save == 1 ? 1 : 0) == 1
               ? 1
               : 0;
}
