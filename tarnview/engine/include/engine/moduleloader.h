#pragma once
// Loading a plug-in file and binding its nine entry points by name.
#include <string>

#include "platform/types.h"

class CModule;

// The text and caption of the box that names a missing entry point.
using ModuleLoadErrorHandler = void (*)(const char* text, const char* caption);
// Null restores the default, which writes the text to stderr.
void SetModuleLoadErrorHandler(ModuleLoadErrorHandler handler);

// Loads the file into the record and binds the entry points in order: 1, or
// 0 with the record's handle clear. A file that is not a regular file owned
// by this user or root, or that others may change (the file or its folder
// writable by group or others), is refused (ERROR_ACCESS_DENIED) before it is
// opened: its code would run in the engine. A missing entry point is
// reported through the handler ("Load error!") and the library freed.
int LoadModuleLibrary(const char* path, CModule* record);
// Frees the record's library once and clears its handle and entry points.
void FreeModuleLibrary(CModule* record);
