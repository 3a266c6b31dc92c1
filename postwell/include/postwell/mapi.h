#pragma once
// The Simple MAPI records and entry points as the mail provider libraries
// publish them, in the form CMAPIMail loads (ULONG is 32 bits there, so it is
// uint32_t here; handles are pointer-sized).
#include <cstdint>

extern "C" {

using MAPI_ULONG = uint32_t;
using LHANDLE = uintptr_t;

struct MapiRecipDesc {
    MAPI_ULONG ulReserved;
    MAPI_ULONG ulRecipClass; // MAPI_TO ...
    char* lpszName;
    char* lpszAddress;
    MAPI_ULONG ulEIDSize;
    void* lpEntryID;
};

struct MapiFileDesc {
    MAPI_ULONG ulReserved;
    MAPI_ULONG flFlags;
    MAPI_ULONG nPosition;
    char* lpszPathName; // the file to attach
    char* lpszFileName; // the name the recipient sees
    void* lpFileType;
};

struct MapiMessage {
    MAPI_ULONG ulReserved;
    char* lpszSubject;
    char* lpszNoteText;
    char* lpszMessageType;
    char* lpszDateReceived;
    char* lpszConversationID;
    MAPI_ULONG flFlags;
    MapiRecipDesc* lpOriginator;
    MAPI_ULONG nRecipCount;
    MapiRecipDesc* lpRecips;
    MAPI_ULONG nFileCount;
    MapiFileDesc* lpFiles;
};

using LPMAPILOGON = MAPI_ULONG (*)(uintptr_t ulUIParam, char* lpszProfileName, char* lpszPassword,
                                   MAPI_ULONG flFlags, MAPI_ULONG ulReserved, LHANDLE* lplhSession);
using LPMAPILOGOFF = MAPI_ULONG (*)(LHANDLE lhSession, uintptr_t ulUIParam, MAPI_ULONG flFlags,
                                    MAPI_ULONG ulReserved);
using LPMAPISENDMAIL = MAPI_ULONG (*)(LHANDLE lhSession, uintptr_t ulUIParam,
                                      MapiMessage* lpMessage, MAPI_ULONG flFlags,
                                      MAPI_ULONG ulReserved);

} // extern "C"

inline constexpr MAPI_ULONG MAPI_ORIG = 0;
inline constexpr MAPI_ULONG MAPI_TO = 1;
inline constexpr MAPI_ULONG MAPI_NEW_SESSION = 0x00000002;

inline constexpr MAPI_ULONG SUCCESS_SUCCESS = 0;
inline constexpr MAPI_ULONG MAPI_E_FAILURE = 2;
inline constexpr MAPI_ULONG MAPI_E_LOGIN_FAILURE = 3;
inline constexpr MAPI_ULONG MAPI_E_INSUFFICIENT_MEMORY = 5;
inline constexpr MAPI_ULONG MAPI_E_ATTACHMENT_NOT_FOUND = 11;
inline constexpr MAPI_ULONG MAPI_E_ATTACHMENT_OPEN_FAILURE = 12;
inline constexpr MAPI_ULONG MAPI_E_BAD_RECIPTYPE = 15;
inline constexpr MAPI_ULONG MAPI_E_INVALID_MESSAGE = 17;
inline constexpr MAPI_ULONG MAPI_E_INVALID_SESSION = 19;
inline constexpr MAPI_ULONG MAPI_E_INVALID_RECIPS = 25;
