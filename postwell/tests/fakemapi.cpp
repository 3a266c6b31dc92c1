// A stand-in Simple MAPI provider for the loader's tests; it records the
// calls it gets in the file named by POSTWELL_FAKEMAPI_LOG.
#include <cstdio>
#include <cstdlib>

#include "platform/export.h"
#include "postwell/mapi.h"

namespace {
// Opens, appends and closes for each line, so a test in the same process can read the file as soon
// as the call returns. Without the variable, or when the file cannot be opened, the call goes
// unrecorded.
void Log(const char* text) {
    if (const char* path = std::getenv("POSTWELL_FAKEMAPI_LOG"))
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", text);
            std::fclose(f);
        }
}
} // namespace

extern "C" {

HV_EXPORT MAPI_ULONG MAPILogon(uintptr_t, char* profile, char* password, MAPI_ULONG, MAPI_ULONG,
                               LHANDLE* session) {
    char line[600];
    std::snprintf(line, sizeof line, "logon %s %s", profile ? profile : "",
                  password ? password : "");
    Log(line);
#ifdef FAKEMAPI_REFUSE
    *session = 0;
    // The refused logon is in the log too, since the line is written before the build variant
    // decides the result.
    return MAPI_E_LOGIN_FAILURE;
#else
    *session = 77;
    // The 77 comes back in the lines "send 77" and "logoff 77" when the caller passes its session
    // on.
    return SUCCESS_SUCCESS;
#endif
}

HV_EXPORT MAPI_ULONG MAPILogoff(LHANDLE session, uintptr_t, MAPI_ULONG, MAPI_ULONG) {
    char line[64];
    std::snprintf(line, sizeof line, "logoff %lu", static_cast<unsigned long>(session));
    Log(line);
    return SUCCESS_SUCCESS;
}

#ifndef FAKEMAPI_NOSEND
// Logs the first recipient and the first file, with a dash where there is none.
HV_EXPORT MAPI_ULONG MAPISendMail(LHANDLE session, uintptr_t, MapiMessage* m, MAPI_ULONG,
                                  MAPI_ULONG) {
    char line[1024];
    std::snprintf(line, sizeof line, "send %lu %s to=%s file=%s",
                  static_cast<unsigned long>(session), m->lpszSubject ? m->lpszSubject : "",
                  m->nRecipCount ? m->lpRecips[0].lpszAddress : "-",
                  m->nFileCount ? m->lpFiles[0].lpszPathName : "-");
    Log(line);
    return SUCCESS_SUCCESS;
}
#endif

} // extern "C"
