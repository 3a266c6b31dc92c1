// Simple MAPI mail: a provider library loaded at run time, one logon per
// Create, one synchronous hand-off per Send.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/module.h"
#include "postwell/mail.h"

namespace {

constexpr unsigned long kErrNoProvider = 30;
constexpr unsigned long kErrArgs = 31;

// Our own provider, in the folder this library was loaded from.
std::string DefaultLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DefaultLibrary), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            return path.substr(0, slash + 1) + "libhvmapi.so";
    }
    return "libhvmapi.so";
}

} // namespace

// Both members are heap copies freed in the destructor. The table may be null when calloc fails,
// which is why its users test m_pFunc first.
CMAPIMail::CMAPIMail(const char* library)
    : m_pFunc(static_cast<SMAPIFuncAdd*>(std::calloc(1, sizeof(SMAPIFuncAdd)))),
      m_pszLibrary(strdup(library ? library : DefaultLibrary().c_str())) {
    ResetData();
}

CMAPIMail::~CMAPIMail() {
    // Must precede the frees, as the logoff goes through the table.
    CMAPIMail::Destroy();
    std::free(m_pFunc);
    std::free(m_pszLibrary);
}

void CMAPIMail::ResetData() {
    m_hSession = 0;
    m_dwLastError = 0;
    std::memset(m_szProfile, 0, sizeof m_szProfile);
    explicit_bzero(m_szPassword, sizeof m_szPassword);
    // Wipes the module handle without unloading it, so a loaded provider has to go through
    // FreeMAPIModule first.
    if (m_pFunc)
        std::memset(m_pFunc, 0, sizeof *m_pFunc);
}

int CMAPIMail::LoadMAPIModule(const char* library, SMAPIFuncAdd* table) {
    if (!library || !table)
        return 0;
    plat::HMODULE module = plat::LoadLibraryEx(library, nullptr, 8);
    if (!module)
        return 0;
    table->hModule = module;
    table->lpfnMAPILogon = reinterpret_cast<LPMAPILOGON>(plat::GetProcAddress(module, "MAPILogon"));
    table->lpfnMAPILogoff =
        reinterpret_cast<LPMAPILOGOFF>(plat::GetProcAddress(module, "MAPILogoff"));
    table->lpfnMAPISendMail =
        reinterpret_cast<LPMAPISENDMAIL>(plat::GetProcAddress(module, "MAPISendMail"));
    // All three or none: a table missing one entry is unloaded, so a non-null hModule after a load
    // means each pointer can be called.
    if (!table->lpfnMAPILogon || !table->lpfnMAPILogoff || !table->lpfnMAPISendMail) {
        FreeMAPIModule(table);
        return 0;
    }
    return 1;
}

// Zeroing the table after the unload makes a repeated call harmless and leaves no pointer into
// unmapped code.
void CMAPIMail::FreeMAPIModule(SMAPIFuncAdd* table) {
    if (table && table->hModule)
        plat::FreeLibrary(static_cast<plat::HMODULE>(table->hModule));
    if (table)
        std::memset(table, 0, sizeof *table);
}

int CMAPIMail::Create(unsigned long argc, char** argv) {
    if (m_pFunc && m_pFunc->hModule)
        Destroy(); // a second Create starts afresh
    CSimpleMail::Create(argc, argv);
    if (argc != 2 || !argv) {
        m_dwLastError = kErrArgs;
        return 0;
    }
    const char* profile = argv[0] ? argv[0] : "";
    const char* password = argv[1] ? argv[1] : "";
    // The strcpy calls below check no bounds; 259 characters and the terminator take 260 bytes.
    if (std::strlen(profile) > 259 || std::strlen(password) > 259)
        return 0;
    std::strcpy(m_szProfile, profile);
    std::strcpy(m_szPassword, password);
    m_hSession = 0;
    if (!m_pFunc || !LoadMAPIModule(m_pszLibrary, m_pFunc)) {
        explicit_bzero(m_szPassword, sizeof m_szPassword);
        m_dwLastError = kErrNoProvider;
        return 0;
    }
    LHANDLE session = 0;
    m_dwLastError =
        m_pFunc->lpfnMAPILogon(0, m_szProfile, m_szPassword, MAPI_NEW_SESSION, 0, &session);
    // The password is needed for the logon only.
    explicit_bzero(m_szPassword, sizeof m_szPassword);
    if (m_dwLastError != 0) {
        // A refused logon is a failure, and its code is what the caller reads.
        FreeMAPIModule(m_pFunc);
        return 0;
    }
    m_hSession = session;
    return 1;
}

void CMAPIMail::Destroy() {
    if (m_pFunc && m_pFunc->hModule) {
        // The logoff runs code inside the provider, so it comes before the unload.
        if (m_hSession)
            m_pFunc->lpfnMAPILogoff(m_hSession, 0, 0, 0);
        FreeMAPIModule(m_pFunc);
    }
    // This also zeroes m_dwLastError: read the code of a failure before calling Destroy.
    ResetData();
    CSimpleMail::Destroy();
}

unsigned long CMAPIMail::GetLastError() {
    return m_dwLastError;
}

int CMAPIMail::GetErrorStr(char*, unsigned long, unsigned long) {
    return 0; // the library has no texts for these codes
}

int CMAPIMail::Send(CSimpleMsg* message) {
    if (!m_hSession || !m_pFunc || !m_pFunc->lpfnMAPISendMail) {
        m_dwLastError = kErrNoProvider;
        return 0;
    }
    // A null message and one of another type both give null here, and end as
    // MAPI_E_INVALID_MESSAGE.
    auto* mapi = dynamic_cast<CMAPIMsg*>(message);
    MapiMessage* record = mapi ? mapi->GetMsg() : nullptr;
    if (!record) {
        m_dwLastError = MAPI_E_INVALID_MESSAGE;
        return 0;
    }
    // An SMTP message's sender goes as the originator.
    MapiRecipDesc originator{};
    // The record belongs to the message, while the originator lives on this stack frame. The old
    // pointer is put back after the call, whatever its result, or the record would point at a dead
    // local.
    MapiRecipDesc* saved = record->lpOriginator;
    char* from = nullptr;
    auto* smtp = dynamic_cast<CSMTPMsg*>(message);
    if (smtp && smtp->GetFrom(from) && *from) {
        originator.ulRecipClass = MAPI_ORIG;
        originator.lpszAddress = from;
        record->lpOriginator = &originator;
    }
    const MAPI_ULONG r = m_pFunc->lpfnMAPISendMail(m_hSession, 0, record, 0, 0);
    record->lpOriginator = saved;
    if (r != 0) {
        m_dwLastError = r;
        return 0;
    }
    return 1;
}
