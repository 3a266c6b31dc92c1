#pragma once
// Settings in place of the registry. The keys below
// HKEY_CURRENT_USER\Software\HALVERN\<application> live in one text file per
// application:
//   $HALVERN_CONFIG_DIR/<application>/settings.conf, or else
//   $XDG_CONFIG_HOME/halvern/<application>/settings.conf (~/.config/...).
// The folder is private (0700), the file too (0600). Every change takes an
// exclusive lock on settings.lock beside it, reads the file again, applies
// the change and writes a complete new file that is synced and renamed over
// the old one, so two processes never lose each other's changes and a crash
// leaves the old or the new file, never a mix. Reads need no lock.
//
// The file is readable text:
//   HALVERN-SETTINGS 1
//   [Module]
//   "WorkingDir"="/home/op/maps"
//   "Thread0"=dword:00000001
//   [Layout]
//   "Module Bar"=hex:01,00,00,00
// Texts are quoted with \\ \" \n \r \t and \xHH escapes; values of other
// types or odd contents are written as hex(<type>):... bytes.
//
// A file that cannot be used (bad syntax, not ours, writable by others,
// unreadable) is never overwritten: reads fail with ERROR_BADDB, so callers
// fall back to their defaults, and the reason is given once on stderr and
// by GetSettingsFileStatus. The first change afterwards moves that file
// aside to settings.conf.corrupt (or .corrupt.1, .2, ... so no earlier copy
// is replaced) and starts a fresh store.
//
// Names of keys and values compare without regard to ASCII case; the
// application name is a folder name and is taken exactly as given. Only the
// HKEY_CURRENT_USER\Software\HALVERN branch exists; every result is a Windows
// error code (ERROR_SUCCESS = 0).
#include <string>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest value the store takes (ERROR_INVALID_PARAMETER above).
inline constexpr DWORD kMaxSettingsValueSize = 16u << 20;

HV_EXPORT LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                            HKEY* phkResult);
// Creates the key and any missing keys above it; an existing key is opened.
// A new key exists in this process at once and reaches the file with the
// next change of the store, RegFlushKey, or the normal end of the process,
// so that reading a missing section does not rewrite the file.
HV_EXPORT LONG RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                              DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                              HKEY* phkResult, DWORD* lpdwDisposition);
HV_EXPORT LONG RegCloseKey(HKEY hKey);
// Writes the keys of hKey's store that so far exist only in this process.
HV_EXPORT LONG RegFlushKey(HKEY hKey);
// lpData null: the size in *lpcbData. A buffer smaller than the value:
// ERROR_MORE_DATA with the size in *lpcbData. A null or empty name is the
// key's default value.
HV_EXPORT LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                               BYTE* lpData, DWORD* lpcbData);
// Stores the bytes as given (a REG_SZ caller includes the terminating zero).
HV_EXPORT LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                             const BYTE* lpData, DWORD cbData);
HV_EXPORT LONG RegDeleteValue(HKEY hKey, LPCSTR lpValueName);
// Deletes a key with its values; a key that has keys below it is refused
// with ERROR_ACCESS_DENIED, as is the application key itself.
HV_EXPORT LONG RegDeleteKey(HKEY hKey, LPCSTR lpSubKey);

// The settings file of an application and whether it can be used:
// ERROR_SUCCESS (also for a file that does not exist yet), or the reason it
// cannot (ERROR_BADDB for bad contents, ERROR_ACCESS_DENIED, ...) with a
// readable explanation.
HV_EXPORT DWORD GetSettingsFileStatus(LPCSTR lpszApp, std::string* path, std::string* reason);

// The profile functions of the application object, over the same store
// (HKEY_CURRENT_USER\Software\<registry key>\<profile name>). Before
// SetRegistryKey, reads give their defaults and writes fail.
class HV_EXPORT CWinAppProfile {
public:
    CWinAppProfile() = default;
    virtual ~CWinAppProfile() = default;

    void SetRegistryKey(LPCSTR lpszRegistryKey);
    void SetProfileName(LPCSTR lpszProfileName);
    const std::string& GetProfileName() const { return m_strProfileName; }
    const std::string& GetRegistryKey() const { return m_strRegistryKey; }

    // A REG_DWORD value, else the default.
    UINT GetProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, int nDefault);
    BOOL WriteProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, int nValue);
    // A REG_SZ value, else the default (empty for null).
    std::string GetProfileString(LPCSTR lpszSection, LPCSTR lpszEntry,
                                 LPCSTR lpszDefault = nullptr);
    // lpszEntry null deletes the whole section; lpszValue null deletes the entry.
    BOOL WriteProfileString(LPCSTR lpszSection, LPCSTR lpszEntry, LPCSTR lpszValue);
    // A REG_BINARY value in a new[] buffer that the caller delete[]s.
    BOOL GetProfileBinary(LPCSTR lpszSection, LPCSTR lpszEntry, BYTE** ppData, UINT* pBytes);
    BOOL WriteProfileBinary(LPCSTR lpszSection, LPCSTR lpszEntry, const BYTE* pData, UINT nBytes);

private:
    HKEY GetSectionKey(LPCSTR lpszSection);
    std::string m_strRegistryKey;
    std::string m_strProfileName;
};

namespace testhooks {
// Called by every settings write at each step ("temp-written": the new file
// is complete and synced but not yet renamed over the old one). Tests use it
// to crash a writer at that point. Null removes the hook.
HV_EXPORT void SetSettingsWriteHook(void (*hook)(const char* stage));
// Parses settings text as a file would be read; on success *canonical is the
// text the store would write back for it, else *reason says why not.
HV_EXPORT bool ParseSettingsText(const std::string& text, std::string* canonical,
                                 std::string* reason);
} // namespace testhooks

} // namespace plat
