/*
 * Opens a plug-in library and fills a module record with its entry points, all of them or none.
 * The path is resolved and the file's type, owner and write bits are checked before the library is
 * loaded. A missing entry point is reported through a replaceable handler, and the library is then
 * released again.
 */
#include "engine/moduleloader.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/modulemng.h"
#include "framework/brx.h"
#include "platform/base.h"
#include "platform/module.h"

using namespace plat;

namespace {

void DefaultLoadErrorHandler(const char* text, const char* caption) {
    fprintf(stderr, "%s %s\n", caption, text);
}

std::atomic<ModuleLoadErrorHandler> g_handler{DefaultLoadErrorHandler};

// Whether code in the file may run in the engine: a regular file owned by
// this user or root, and neither it nor its folder writable by anyone else.
bool MayLoad(const char* path, std::string* resolved) {
    char buf[PATH_MAX];
    if (realpath(path, buf) == nullptr) {
        plat::SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *resolved = buf;
    // The slash stays in: "/a/b.so" gives "/a/", and "/b.so" gives "/" instead of an empty name.
    const std::string folder = resolved->substr(0, resolved->find_last_of('/') + 1);
    struct stat file {};
    struct stat dir {};
    if (stat(buf, &file) != 0 || stat(folder.c_str(), &dir) != 0) {
        plat::SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    const uid_t me = geteuid();
    const auto trusted = [me](const struct stat& st) {
        // Mode 0755 passes, while 0775 fails on the group write bit.
        return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    if (!S_ISREG(file.st_mode) || !trusted(file) || !trusted(dir)) {
        plat::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

} // namespace

void SetModuleLoadErrorHandler(ModuleLoadErrorHandler handler) {
    // Null brings the default back, so the stored handler can be called without a null check.
    g_handler.store(handler != nullptr ? handler : DefaultLoadErrorHandler);
}

int LoadModuleLibrary(const char* path, CModule* record) {
    if (path == nullptr || record == nullptr)
        return 0;
    record->m_hLibrary = nullptr;
    std::string resolved;
    if (!MayLoad(path, &resolved))
        return 0;
    // Opens the resolved name, the one the checks were made on, not the caller's path.
    record->m_hLibrary = LoadLibraryEx(resolved.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (record->m_hLibrary == nullptr)
        return 0;
    // Names and addresses share one index, so both arrays must keep the same order.
    for (int i = 0; i < CModule::EntryPointCount; ++i) {
        record->m_pEntryPoints[i] = GetProcAddress(record->m_hLibrary, kBrxEntryPointNames[i]);
        if (record->m_pEntryPoints[i] == nullptr) {
            const std::string text = std::string("Can't load function address ") +
                                     kBrxEntryPointNames[i] + " from " + path + "! Terminating ...";
            g_handler.load()(text.c_str(), "Load error!");
            FreeModuleLibrary(record);
            return 0;
        }
    }
    return 1;
}

void FreeModuleLibrary(CModule* record) {
    if (record == nullptr)
        return;
    if (record->m_hLibrary != nullptr)
        FreeLibrary(record->m_hLibrary);
    // With the handle cleared, a second call does not release the library again.
    record->m_hLibrary = nullptr;
    for (FARPROC& entry : record->m_pEntryPoints)
        entry = nullptr;
}
