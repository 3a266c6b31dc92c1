#pragma once
// The File menu's recent-file popup, filled from the application's list.
#include <string>
#include <vector>

class wxMenuBar;

// Replaces the popup's items with the list's (the greyed "Recent File"
// placeholder when it is empty).
void SyncRecentFileMenu(wxMenuBar* bar, const std::vector<std::string>& list);
// The commands of the popup's entries.
inline constexpr int kRecentFileLastCommand = 57616 + 3;
