#pragma once
// tarnview's event manager: the engine's, which also takes the
// "EventManager" options over into its local event log.
#include <string>

#include "engine/eventmng.h"

class COptionsMng;

class CClientEventMng : public CEventMng {
public:
    // Reopens the local event log as the options name it: the file is the
    // location (a location beginning with "." follows the working folder)
    // and the file name, then the size and the save flag. An empty name with
    // saving on fails with error 3 (no path); with saving off the log
    // closes. 1 on success; on failure the error stays for the status line.
    int ApplyOptions(const COptionsMng& options, const std::string& workingDir);
};
