#pragma once
// Modules: loading libraries and plug-ins (dlopen with RTLD_NOW |
// RTLD_LOCAL), finding their exports, and the resources (strings and
// bitmaps) that each module carries in a table of its own.
//
// Resources. A module describes its resources in a RESOURCE_TABLE:
//  - a loadable module (a plug-in, or a library the program loads) exports
//    its table as
//        extern "C" HV_EXPORT const plat::RESOURCE_TABLE HvResourceTable = {...};
//    and LoadLibraryEx finds it;
//  - the program, and libraries linked to it at start, call
//    RegisterModuleResources(&table) once before their resources are used
//    (a library's table stays valid for the life of the process).
// A module finds its own handle with GetModuleHandleEx(FROM_ADDRESS, ...) on
// one of its addresses; the program's handle is GetModuleHandle(nullptr).
// Bitmaps are packed DIBs (BITMAPINFOHEADER, colours, pixels; no file
// header); checking their contents is the caller's business.
#include <string>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

using FARPROC = void*;
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = HANDLE;

inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
inline constexpr UINT RT_BITMAP = 2;
inline constexpr UINT RT_STRING = 6;

struct RESOURCE_STRING {
    UINT id;
    const char* text; // UTF-8
};

struct RESOURCE_BITMAP {
    UINT id;
    const BYTE* bits; // a packed DIB
    DWORD size;
};

inline constexpr DWORD RESOURCE_TABLE_VERSION = 1;

struct RESOURCE_TABLE {
    DWORD version; // RESOURCE_TABLE_VERSION
    const RESOURCE_STRING* strings;
    UINT stringCount;
    const RESOURCE_BITMAP* bitmaps;
    UINT bitmapCount;
};

// The exported name of a loadable module's table.
inline constexpr const char* kResourceTableSymbol = "HvResourceTable";

// Loads a library by path (or by name through the library search path).
// Loading a loaded library again returns the same handle and counts one
// more reference. Fails with ERROR_MOD_NOT_FOUND (missing file, or a
// library it needs is missing), ERROR_BAD_EXE_FORMAT (not a library) or
// ERROR_ACCESS_DENIED. LOAD_WITH_ALTERED_SEARCH_PATH is accepted: a module
// finds the libraries beside it through its own RUNPATH ($ORIGIN).
HV_EXPORT HMODULE LoadLibraryEx(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HV_EXPORT HMODULE LoadLibrary(LPCSTR lpLibFileName);
// Drops one reference; the last one unloads the library and the handle
// becomes invalid. The program and libraries linked at start stay.
HV_EXPORT BOOL FreeLibrary(HMODULE hLibModule);
// An export of this very module, never one of a library it uses
// (ERROR_PROC_NOT_FOUND); ERROR_MOD_NOT_FOUND for a bad handle.
HV_EXPORT FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// The linker's or loader's text for the calling thread's last failed load
// or look-up, for messages.
HV_EXPORT std::string GetLastLoadErrorText();

// nullptr: the program. A name: a loaded module by file name or path.
HV_EXPORT HMODULE GetModuleHandle(LPCSTR lpModuleName);
// FROM_ADDRESS: the module holding the address (lpModuleName is then an
// address). Without UNCHANGED_REFCOUNT a reference is counted, which
// FreeLibrary gives back; PIN keeps the module for the life of the process.
HV_EXPORT BOOL GetModuleHandleEx(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
// The module's full path. A buffer too small gets the path cut to nSize - 1
// characters and terminated, the result is nSize and the last error
// ERROR_INSUFFICIENT_BUFFER. 0 on failure.
HV_EXPORT DWORD GetModuleFileName(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
HV_EXPORT BOOL GetModuleFileName(HMODULE hModule, std::string* path);

// Registers the table of the module that holds it (the program, or a library
// linked at start). Returns that module's handle, or nullptr.
HV_EXPORT HMODULE RegisterModuleResources(const RESOURCE_TABLE* table);

// Copies string id into the buffer, cut to cchBufferMax - 1 bytes at a
// character boundary and terminated; returns the bytes copied, 0 when the
// string does not exist (ERROR_RESOURCE_NAME_NOT_FOUND). hInstance nullptr:
// the program.
HV_EXPORT int LoadString(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
// The whole string.
HV_EXPORT BOOL LoadString(HINSTANCE hInstance, UINT uID, std::string* text);

// Bitmap resources (RT_BITMAP) by id.
HV_EXPORT HRSRC FindResource(HMODULE hModule, UINT id, UINT type);
HV_EXPORT HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
HV_EXPORT LPVOID LockResource(HGLOBAL hResData);
HV_EXPORT DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);

} // namespace plat
