#pragma once
// Connects the open workspace to the windows that show it: the map windows
// of the main frame, the workspace bar and its event-sources window. The
// workspace document, the bar and the map frames know each other only
// through the narrow hooks filled here.
class CMainFrame;
class wxWindow;

// Fills the workspace hooks, the frame's map hooks and the bar's map
// commands, and hosts the event-sources window in the bar. Called once the
// frame has its bars.
void ConnectWorkspaceWindows(CMainFrame* frame);

// The options' Map page alone in a modal properties sheet (the workspace
// wizard's "Map properties...").
void ShowMapOptions(wxWindow* parent);
