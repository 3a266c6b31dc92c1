/*
 * Maps the Windows module calls onto the dynamic loader and finds strings and bitmaps in tables
 * that libraries export or register. Each object gets a record under a numeric id, which is the
 * handle, and a second index finds the record by link map; both are guarded by one mutex. A record
 * may exist without a reference, so calls that use it first check that the object is still loaded
 * and hold it open meanwhile. Loading and the final dlclose in FreeLibrary run outside the mutex,
 * since library code may call back in.
 */
#include "platform/module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base.h"

namespace plat {

namespace {

// One loaded object. Handles are ids, never addresses, so a stale or forged
// handle is recognised instead of followed.
struct Module {
    DWORD id = 0;
    void* lm = nullptr; // the object's link map: its identity while loaded
    void* dl = nullptr; // our dlopen handle while references are counted
    UINT refs = 0;      // references taken by LoadLibraryEx and GetModuleHandleEx
    bool program = false;
    bool pinned = false; // never unloaded (registered or pinned)
    // Also the name given to dlopen with RTLD_NOLOAD to find the object again, which is why it is
    // kept resolved.
    std::string path;
    // Points into the library's own data, so it may be read only while the library is loaded.
    const RESOURCE_TABLE* table = nullptr;
};

// Guards both maps and g_nextId. It is not recursive: a function here that locks it must not be
// called with it held.
std::mutex g_mutex;
// A std::map keeps its elements in place when others are added, so a Module pointer or reference
// stays good until its own record is erased.
std::map<DWORD, Module> g_modules;
std::map<void*, DWORD> g_byLinkMap;
DWORD g_nextId = 2; // 1 is the program
// Kept per thread and written only on failure; a later success leaves the old text in place.
thread_local std::string t_loadError;

void* LinkMapOf(void* dlHandle) {
    void* lm = nullptr;
    if (dlinfo(dlHandle, RTLD_DI_LINKMAP, &lm) != 0)
        return nullptr;
    return lm;
}

// The link map of the object holding addr, and its file name.
void* LinkMapAt(const void* addr, std::string* name) {
    Dl_info info{};
    void* lm = nullptr;
    if (addr == nullptr || dladdr1(addr, &info, &lm, RTLD_DL_LINKMAP) == 0)
        return nullptr;
    if (name != nullptr)
        *name = info.dli_fname != nullptr ? info.dli_fname : "";
    return lm;
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink doesn't end the text with a zero, so the length comes from n. A failure gives an
    // empty path.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The program's record, made on first use (g_mutex held).
Module& Program() {
    auto it = g_modules.find(1);
    if (it != g_modules.end())
        return it->second;
    Module m;
    m.id = 1;
    m.program = true;
    m.pinned = true;
    // A null name gives a handle for the main program, through which its symbols are looked up.
    // The handle is kept for the life of the process.
    m.dl = dlopen(nullptr, RTLD_LAZY);
    m.lm = m.dl != nullptr ? LinkMapOf(m.dl) : nullptr;
    m.path = ProgramPath();
    if (m.lm != nullptr)
        g_byLinkMap[m.lm] = 1;
    return g_modules.emplace(1, std::move(m)).first->second;
}

Module* Find(HMODULE h) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0)
        return &Program();
    // Ids are 32 bits wide. Without this check a value such as 0x100000002 would be cut to 2 and
    // match an unrelated module.
    if (v > 0xFFFFFFFFu)
        return nullptr;
    auto it = g_modules.find(static_cast<DWORD>(v));
    return it == g_modules.end() ? nullptr : &it->second;
}

HMODULE HandleOf(const Module& m) {
    return reinterpret_cast<HMODULE>(uintptr_t{m.id});
}

// The table a module exports, only when the symbol is its own and not one
// of a library it uses.
const RESOURCE_TABLE* ExportedTable(void* dl, void* lm) {
    void* sym = dlsym(dl, kResourceTableSymbol);
    // dlsym on a handle also searches the libraries the object depends on, so a plugin without a
    // table could otherwise be given the one of a library it links to.
    if (sym == nullptr || LinkMapAt(sym, nullptr) != lm)
        return nullptr;
    const auto* t = static_cast<const RESOURCE_TABLE*>(sym);
    return t->version == RESOURCE_TABLE_VERSION ? t : nullptr;
}

std::string RealPath(const std::string& path) {
    // A bare name is left for the loader's search; realpath would look for it in the working
    // directory.
    if (path.find('/') == std::string::npos)
        return path;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return path;
    std::string out = real;
    // realpath allocates the result with malloc when its second argument is null, so it is
    // released with free.
    free(real);
    return out;
}

Module& AddModule(void* lm, const std::string& path) {
    Module m;
    // Ids count upwards and are not handed out again when a module is erased, so an old handle
    // doesn't come to mean a newer library.
    m.id = g_nextId++;
    m.lm = lm;
    m.path = RealPath(path);
    g_byLinkMap[lm] = m.id;
    return g_modules.emplace(m.id, std::move(m)).first->second;
}

void EraseModule(DWORD id) {
    auto it = g_modules.find(id);
    if (it == g_modules.end())
        return;
    // Both indexes must lose the record together: a link map left behind would lead to an id with
    // no module.
    g_byLinkMap.erase(it->second.lm);
    g_modules.erase(it);
}

// A module that no reference holds may have been unloaded since it was
// seen: it is looked up again, and forgotten when it is gone. On success
// *hold is a dlopen handle that keeps it loaded until closed (or null when
// the module needs none). (g_mutex held.)
bool StillLoaded(Module* m, void** hold) {
    *hold = nullptr;
    if (m->program || m->pinned || m->refs > 0)
        return true;
    void* h = dlopen(m->path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // The path may by now lead to another object, loaded after the first one went. Only the same
    // link map counts as the module that was recorded.
    if (h != nullptr && LinkMapOf(h) == m->lm) {
        *hold = h;
        // A module first seen by name or address was recorded without its table, so the table is
        // looked up here, when a handle is at hand.
        if (m->table == nullptr)
            m->table = ExportedTable(h, m->lm);
        return true;
    }
    if (h != nullptr)
        dlclose(h);
    // From here the caller's Module pointer is dangling: after a false result it must not be
    // touched.
    EraseModule(m->id);
    return false;
}

bool IsElf(const char* path) {
    // O_NONBLOCK keeps the open from hanging should the path name a FIFO.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true; // unknown: let the loader's own error stand
    char magic[4] = {};
    const ssize_t n = read(fd, magic, 4);
    close(fd);
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF would be read as part of it. A file shorter than four bytes is not ELF.
    return n == 4 && memcmp(magic,
                            "\x7f"
                            "ELF",
                            4) == 0;
}

// Runs use on the module's table with the mutex held and the library kept loaded, so the table can
// be read throughout the call. For a bad handle use still runs, with a null table and *err already
// set, which lets the callback report the reason. The callback must not call anything that locks
// g_mutex.
template <typename F> auto WithTable(HMODULE h, DWORD* err, F&& use) {
    std::lock_guard<std::mutex> g(g_mutex);
    Module* m = Find(h);
    void* hold = nullptr;
    if (m == nullptr || !StillLoaded(m, &hold)) {
        *err = ERROR_INVALID_HANDLE;
        return use(static_cast<const RESOURCE_TABLE*>(nullptr));
    }
    auto result = use(m->table);
    if (hold != nullptr)
        dlclose(hold);
    return result;
}

const RESOURCE_STRING* FindString(const RESOURCE_TABLE* t, UINT id) {
    if (t == nullptr || t->strings == nullptr)
        return nullptr;
    // A linear search in which the first match wins. An entry with a null text is passed over, as
    // if the id were missing.
    for (UINT i = 0; i < t->stringCount; ++i)
        if (t->strings[i].id == id && t->strings[i].text != nullptr)
            return &t->strings[i];
    return nullptr;
}

// Why a resource was not found: a bad handle, a module without a table, or
// no such id.
DWORD MissingResourceError(const RESOURCE_TABLE* t, DWORD err) {
    if (err == ERROR_INVALID_HANDLE)
        return err;
    return t == nullptr ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND;
}

// True when r is an entry of t's bitmap array.
bool IsBitmapEntry(const RESOURCE_TABLE* t, HRSRC r) {
    if (t == nullptr || t->bitmaps == nullptr || r == nullptr)
        return false;
    const uintptr_t base = reinterpret_cast<uintptr_t>(t->bitmaps);
    const uintptr_t p = reinterpret_cast<uintptr_t>(r);
    // The handle is compared as a number and not followed until it passes. If an entry took 24
    // bytes, base + 48 would be the third entry, while base + 50 would fail the remainder test.
    return p >= base && p < base + t->bitmapCount * sizeof(RESOURCE_BITMAP) &&
           (p - base) % sizeof(RESOURCE_BITMAP) == 0;
}

} // namespace

HMODULE LoadLibraryEx(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    // LOAD_WITH_ALTERED_SEARCH_PATH is accepted but changes nothing below; any other flag is
    // refused.
    if (hFile != nullptr || (dwFlags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) {
        t_loadError = "unsupported load flags";
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        t_loadError = "no library name";
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const bool isPath = strchr(lpLibFileName, '/') != nullptr;
    if (isPath) {
        // Checked ahead of dlopen so that a missing file and a folder get their own error codes. A
        // bare name skips this, as only the loader knows where it will look.
        struct stat st;
        if (stat(lpLibFileName, &st) != 0) {
            t_loadError = std::string(lpLibFileName) + ": " + strerror(errno);
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            t_loadError = std::string(lpLibFileName) + ": not a file";
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    // The loader runs the library's initialisers, which may call back here:
    // no lock is held across it.
    void* dl = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        // Read before the checks below, because dlerror reports the latest failure and then clears
        // it.
        const char* e = dlerror();
        t_loadError = e != nullptr ? e : "cannot load";
        // The cause is worked out afterwards from the file: unreadable gives access denied,
        // readable but not ELF gives bad format, and the rest, such as a missing dependency, gives
        // module not found. For a bare name there is no file to examine.
        if (isPath && access(lpLibFileName, R_OK) != 0)
            SetLastError(ERROR_ACCESS_DENIED);
        else if (isPath && !IsElf(lpLibFileName))
            SetLastError(ERROR_BAD_EXE_FORMAT);
        else
            SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* lm = LinkMapOf(dl);
    std::lock_guard<std::mutex> g(g_mutex);
    Module& program = Program();
    if (lm == program.lm) { // the program itself
        // The program's record is never counted, so the extra dlopen count is given back at once.
        dlclose(dl);
        return HandleOf(program);
    }
    const std::string path = isPath || lm == nullptr ? RealPath(lpLibFileName)
                                                     : RealPath(static_cast<link_map*>(lm)->l_name);
    auto it = g_byLinkMap.find(lm);
    Module* m;
    // The record may already exist even on a first load, for instance when the library's
    // initialiser called RegisterModuleResources during the dlopen above.
    if (it != g_byLinkMap.end()) {
        m = &g_modules[it->second];
        if (m->refs == 0 && !m->pinned) {
            // Seen before without a reference: it may be another object
            // loaded where an unloaded one was, so learn it anew.
            m->path = path;
            m->table = nullptr;
        }
    } else {
        m = &AddModule(lm, path);
    }
    if (m->dl == nullptr)
        m->dl = dl;
    // Every reference holds one dlopen count; dlopen gives the same handle
    // for one object, so one kept handle releases them all.
    ++m->refs;
    if (m->table == nullptr)
        m->table = ExportedTable(dl, lm);
    return HandleOf(*m);
}

HMODULE LoadLibrary(LPCSTR lpLibFileName) {
    return LoadLibraryEx(lpLibFileName, nullptr, 0);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    void* toClose = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        Module* m = hLibModule != nullptr ? Find(hLibModule) : nullptr;
        if (m == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The program and modules known only by name or address hold no counted reference. Calling
        // dlclose for them would take away a count that belongs to someone else.
        if (m->program || m->refs == 0)
            return TRUE; // nothing counted: it stays
        // Copied out because the record may be erased below, and dlclose has to wait until the
        // mutex is free: it can run the library's finalisers, which may call back here.
        toClose = m->dl;
        if (--m->refs == 0) {
            // A pinned record outlives its references, but the handle is about to be closed for
            // the last time, so it is not kept.
            if (m->pinned)
                m->dl = nullptr;
            else
                EraseModule(m->id);
        }
    }
    if (toClose != nullptr && dlclose(toClose) != 0) {
        const char* e = dlerror();
        t_loadError = e != nullptr ? e : "cannot unload";
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Windows passes an ordinal as a pointer value below 0x10000. Such a value is not the address
    // of a string and must not be read.
    if (lpProcName == nullptr || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        t_loadError = "exports are found by name only";
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    Module* m = Find(hModule);
    void* hold = nullptr;
    if (m == nullptr || !StillLoaded(m, &hold)) {
        t_loadError = "no such module";
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* dl = hold != nullptr ? hold : m->dl;
    void* sym = dl != nullptr ? dlsym(dl, lpProcName) : nullptr;
    if (sym == nullptr) {
        const char* e = dlerror();
        t_loadError = e != nullptr ? e : std::string(lpProcName) + ": not found";
    } else if (LinkMapAt(sym, nullptr) != m->lm) {
        t_loadError = std::string(lpProcName) + ": defined in another library";
        sym = nullptr;
    }
    if (hold != nullptr)
        dlclose(hold);
    if (sym == nullptr)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return sym;
}

std::string GetLastLoadErrorText() {
    return t_loadError;
}

HMODULE GetModuleHandle(LPCSTR lpModuleName) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (lpModuleName == nullptr)
        return HandleOf(Program());
    const std::string name = lpModuleName;
    for (auto& [id, m] : g_modules) {
        const size_t slash = m.path.find_last_of('/');
        const std::string base = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
        if (m.path == name || base == name) {
            void* hold = nullptr;
            // On false the record under the loop's iterator has been erased, so the loop can't go
            // on. The loader is asked below instead.
            if (!StillLoaded(&m, &hold))
                break;
            if (hold != nullptr)
                dlclose(hold);
            return HandleOf(m);
        }
    }
    // A library linked at start, not seen yet.
    void* h = dlopen(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* lm = LinkMapOf(h);
    auto it = g_byLinkMap.find(lm);
    HMODULE out = it != g_byLinkMap.end()
                      ? HandleOf(g_modules[it->second])
                      : HandleOf(AddModule(lm, static_cast<link_map*>(lm)->l_name));
    // Gives back the count taken by the lookup: a handle from this function carries no reference.
    dlclose(h);
    return out;
}

BOOL GetModuleHandleEx(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
    if (phModule == nullptr)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    *phModule = nullptr;
    HMODULE h;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        std::string name;
        // With the from-address flag lpModuleName is an address inside the module, not a string.
        void* lm = LinkMapAt(lpModuleName, &name);
        if (lm == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        std::lock_guard<std::mutex> g(g_mutex);
        Module& program = Program();
        if (lm == program.lm) {
            *phModule = HandleOf(program);
            return TRUE;
        }
        auto it = g_byLinkMap.find(lm);
        h = HandleOf(it != g_byLinkMap.end() ? g_modules[it->second] : AddModule(lm, name));
    } else {
        // Called without the mutex, since GetModuleHandle locks it itself. For that reason the
        // record is looked up again below: it may have been erased in between.
        h = GetModuleHandle(lpModuleName);
        if (h == nullptr)
            return FALSE;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    Module* m = Find(h);
    if (m == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (!m->program && (dwFlags & (GET_MODULE_HANDLE_EX_FLAG_PIN |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) == 0) {
        // A counted reference, as a LoadLibraryEx would take.
        void* dl = dlopen(m->path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        // Another object may now be loaded under this path; counting it would leave the reference
        // on the wrong library.
        if (dl == nullptr || LinkMapOf(dl) != m->lm) {
            if (dl != nullptr)
                dlclose(dl);
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (m->dl == nullptr)
            m->dl = dl;
        ++m->refs;
    }
    if (!m->program && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && !m->pinned) {
        // RTLD_NODELETE together with RTLD_NOLOAD marks the object already loaded as one that
        // dlclose won't unload. The mark stays, so this handle can be closed straight away.
        void* dl = dlopen(m->path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        if (dl != nullptr)
            dlclose(dl);
        m->pinned = true;
    }
    *phModule = h;
    return TRUE;
}

BOOL GetModuleFileName(HMODULE hModule, std::string* path) {
    if (path == nullptr)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::lock_guard<std::mutex> g(g_mutex);
    Module* m = Find(hModule);
    void* hold = nullptr;
    if (m == nullptr || !StillLoaded(m, &hold)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (hold != nullptr)
        dlclose(hold);
    *path = m->path;
    return TRUE;
}

DWORD GetModuleFileName(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!GetModuleFileName(hModule, &path))
        return 0;
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equal length is too long as well, because the closing zero needs a byte. A 10-byte path with
    // nSize 10 is cut to at most 9 bytes and returns 10; with nSize 11 it fits and also returns
    // 10. A result equal to nSize therefore means the path was cut.
    if (path.size() >= nSize) {
        const size_t n = Utf8CutLength(path, nSize - 1);
        memcpy(lpFilename, path.data(), n);
        lpFilename[n] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    memcpy(lpFilename, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

HMODULE RegisterModuleResources(const RESOURCE_TABLE* table) {
    if (table == nullptr || table->version != RESOURCE_TABLE_VERSION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name;
    // The table's own address tells which module it belongs to, so the caller passes no handle.
    void* lm = LinkMapAt(table, &name);
    if (lm == nullptr) { // not inside any loaded object
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    Module& program = Program();
    if (lm == program.lm) {
        // The program's table comes only from here; unlike a library's, it is not looked up by
        // symbol.
        program.table = table;
        return HandleOf(program);
    }
    auto it = g_byLinkMap.find(lm);
    Module& m = it != g_byLinkMap.end() ? g_modules[it->second] : AddModule(lm, name);
    // The table must outlive every use: its library is never unloaded.
    if (void* dl = dlopen(m.path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
        dlclose(dl);
    m.pinned = true;
    m.table = table;
    return HandleOf(m);
}

int LoadString(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD err = ERROR_RESOURCE_NAME_NOT_FOUND;
    // The text is copied inside the callback, while the library is held, so the caller's buffer
    // doesn't depend on the module staying loaded.
    return WithTable(hInstance, &err, [&](const RESOURCE_TABLE* t) -> int {
        const RESOURCE_STRING* s = FindString(t, uID);
        if (s == nullptr) {
            lpBuffer[0] = '\0';
            SetLastError(MissingResourceError(t, err));
            return 0;
        }
        const std::string_view text(s->text);
        // One byte is kept for the closing zero. With cchBufferMax 1 the limit is 0, so the buffer
        // gets an empty string and the result is 0, the same value as for a missing id.
        const size_t n = Utf8CutLength(text, static_cast<size_t>(cchBufferMax) - 1);
        memcpy(lpBuffer, text.data(), n);
        lpBuffer[n] = '\0';
        return static_cast<int>(n);
    });
}

BOOL LoadString(HINSTANCE hInstance, UINT uID, std::string* text) {
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD err = ERROR_RESOURCE_NAME_NOT_FOUND;
    return WithTable(hInstance, &err, [&](const RESOURCE_TABLE* t) -> BOOL {
        const RESOURCE_STRING* s = FindString(t, uID);
        if (s == nullptr) {
            text->clear();
            SetLastError(MissingResourceError(t, err));
            return FALSE;
        }
        *text = s->text;
        return TRUE;
    });
}

HRSRC FindResource(HMODULE hModule, UINT id, UINT type) {
    if (type != RT_BITMAP) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    DWORD err = ERROR_RESOURCE_NAME_NOT_FOUND;
    return WithTable(hModule, &err, [&](const RESOURCE_TABLE* t) -> HRSRC {
        if (t == nullptr) {
            SetLastError(err == ERROR_INVALID_HANDLE ? err : ERROR_RESOURCE_DATA_NOT_FOUND);
            return nullptr;
        }
        // Entries without bits or with size 0 count as missing. The returned handle is the address
        // of the table entry, which LoadResource and SizeofResource check against the same
        // module's table.
        for (UINT i = 0; t->bitmaps != nullptr && i < t->bitmapCount; ++i)
            if (t->bitmaps[i].id == id && t->bitmaps[i].bits != nullptr && t->bitmaps[i].size > 0)
                return reinterpret_cast<HRSRC>(const_cast<RESOURCE_BITMAP*>(&t->bitmaps[i]));
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    });
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    DWORD err = ERROR_INVALID_HANDLE;
    return WithTable(hModule, &err, [&](const RESOURCE_TABLE* t) -> HGLOBAL {
        if (!IsBitmapEntry(t, hResInfo)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // Nothing is copied: the result points straight at the bits in the module's data, so there
        // is nothing for the caller to free.
        return const_cast<BYTE*>(reinterpret_cast<const RESOURCE_BITMAP*>(hResInfo)->bits);
    });
}

LPVOID LockResource(HGLOBAL hResData) {
    // LoadResource already returned the address of the data, so locking has nothing left to do and
    // null passes through.
    return hResData;
}

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    DWORD err = ERROR_INVALID_HANDLE;
    return WithTable(hModule, &err, [&](const RESOURCE_TABLE* t) -> DWORD {
        if (!IsBitmapEntry(t, hResInfo)) {
            // Zero can only mean failure for a handle from FindResource, which doesn't return
            // empty bitmaps.
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        return reinterpret_cast<const RESOURCE_BITMAP*>(hResInfo)->size;
    });
}

} // namespace plat
