// The transport base with its report queue, and the message classes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "postwell/mail.h"

// Keeps a transport's reports in a first-in, first-out queue and builds MAPI messages out of C
// strings. The queue exists between Create and Destroy; outside that span AddReport and GetReport
// return 0. The remaining transport methods and the CSimpleMsg methods are defaults that report
// nothing done. CMAPIMsg copies the texts it is given into heap arrays that it owns, hands out
// pointers into them through its getters, and links the arrays into one MapiMessage when GetMsg is
// called.
struct SMailReport {
    unsigned long code;
    char text[128]; // at most 127 bytes, terminated
};

// Reached from the caller's thread and the session's worker.
struct CSimpleMail::ReportQueue {
    std::mutex mu;
    std::deque<SMailReport> reports;
};

CSimpleMail::~CSimpleMail() {
    // Virtual dispatch no longer reaches a derived class here, so this frees the report queue and
    // nothing else.
    CSimpleMail::Destroy();
}

int CSimpleMail::AddReport(unsigned long code, const char* text, unsigned long length) {
    if (!m_pReports)
        return 0;
    SMailReport r{};
    r.code = code;
    // The record starts zeroed and the copy stops at 127 bytes, so the terminator is already in
    // place. A text of 200 bytes loses its last 73; one with an early null ends there, whatever
    // length says.
    if (text && length)
        std::memcpy(r.text, text, std::min<size_t>(strnlen(text, length), sizeof r.text - 1));
    std::lock_guard lock(m_pReports->mu);
    m_pReports->reports.push_back(r);
    return 1;
}

int CSimpleMail::Create(unsigned long, char**) {
    if (!m_pReports)
        m_pReports = new (std::nothrow) ReportQueue;
    else {
        std::lock_guard lock(m_pReports->mu);
        // A repeated Create keeps the queue and its mutex but drops reports left unread.
        m_pReports->reports.clear();
    }
    return m_pReports ? 1 : 0;
}

void CSimpleMail::Destroy() {
    // The mutex goes with the queue, so no other thread may still be adding or reading reports.
    delete m_pReports;
    m_pReports = nullptr;
}

int CSimpleMail::GetReport(unsigned long& code, char* buffer, unsigned long size) {
    if (!m_pReports)
        return 0;
    std::lock_guard lock(m_pReports->mu);
    if (m_pReports->reports.empty())
        return 0;
    const SMailReport& r = m_pReports->reports.front();
    // The report is removed even when the buffer is null or too small, so a cut text cannot be
    // read again. With size 10, a text of 20 bytes yields 9 and a terminator.
    if (buffer && size) {
        std::memset(buffer, 0, size);
        std::memcpy(buffer, r.text, std::min<size_t>(std::strlen(r.text), size - 1));
    }
    code = r.code;
    m_pReports->reports.pop_front();
    return 1;
}

unsigned long CSimpleMail::GetLastError() {
    return 0;
}

int CSimpleMail::GetErrorStr(char*, unsigned long, unsigned long) {
    return 0;
}

int CSimpleMail::IsPending() {
    return 0;
}

int CSimpleMail::Send(CSimpleMsg*) {
    return 0;
}

// ------------------------------------------------------------------ messages

CSimpleMsg::~CSimpleMsg() = default;
// The failure value is -1 because 0 is a valid index for the first recipient.
int CSimpleMsg::AddRecipient(char*, char*, int, RECIPIENT_TYPE) {
    return -1;
}
int CSimpleMsg::AttachFile(const char*, const char*) {
    return 0;
}
int CSimpleMsg::GetNumRecipients(RECIPIENT_TYPE) {
    return 0;
}
int CSimpleMsg::GetRecipient(char*&, char*&, int, RECIPIENT_TYPE) {
    return 0;
}
int CSimpleMsg::GetNumFiles() {
    return 0;
}
int CSimpleMsg::GetFile(char*&, char*&, int) {
    return 0;
}
int CSimpleMsg::GetSubject(char*&) {
    return 0;
}
int CSimpleMsg::GetText(char*&) {
    return 0;
}
int CSimpleMsg::SetSubject(const char*) {
    return 0;
}
int CSimpleMsg::SetText(const char*) {
    return 0;
}

namespace {

// A private copy; null for null or empty text.
char* CopyText(const char* text) {
    // The copy comes from malloc, so its owner releases it with free. A failed allocation also
    // gives null.
    return text && *text ? strdup(text) : nullptr;
}

} // namespace

// Zeroed memory leaves the counts and pointers empty until they are set. If the allocation fails,
// the setters, the text getters and GetMsg return 0 or null.
CMAPIMsg::CMAPIMsg() : m_pMsg(static_cast<MapiMessage*>(std::calloc(1, sizeof(MapiMessage)))) {}

CMAPIMsg::~CMAPIMsg() {
    for (unsigned long i = 0; i < m_nRecipients; ++i) {
        std::free(m_pRecipients[i].lpszName);
        std::free(m_pRecipients[i].lpszAddress);
    }
    std::free(m_pRecipients);
    for (unsigned long i = 0; i < m_nFiles; ++i) {
        std::free(m_pFiles[i].lpszPathName);
        std::free(m_pFiles[i].lpszFileName);
        std::free(m_ppFolders[i]);
    }
    std::free(m_pFiles);
    std::free(m_ppFolders);
    // The recipient and file arrays that GetMsg links in were freed above through their own
    // members, so only the texts remain.
    if (m_pMsg) {
        std::free(m_pMsg->lpszSubject);
        std::free(m_pMsg->lpszNoteText);
        std::free(m_pMsg);
    }
}

int CMAPIMsg::AddRecipient(const char* address, const char* name, RECIPIENT_TYPE) {
    auto* grown = static_cast<MapiRecipDesc*>(
        std::realloc(m_pRecipients, (m_nRecipients + 1) * sizeof(MapiRecipDesc)));
    // On failure realloc leaves the old array intact, and the member still owns it.
    if (!grown)
        return -1;
    m_pRecipients = grown;
    MapiRecipDesc& r = m_pRecipients[m_nRecipients];
    // The slot realloc added holds indeterminate bytes, so it is cleared before its fields are
    // set.
    r = MapiRecipDesc{};
    r.ulRecipClass = MAPI_TO;
    r.lpszName = CopyText(name);
    r.lpszAddress = CopyText(address);
    return static_cast<int>(m_nRecipients++);
}

int CMAPIMsg::AttachFile(const char* folder, const char* fileName) {
    auto* grown =
        static_cast<MapiFileDesc*>(std::realloc(m_pFiles, (m_nFiles + 1) * sizeof(MapiFileDesc)));
    if (!grown)
        return -1;
    m_pFiles = grown;
    auto* folders = static_cast<char**>(std::realloc(m_ppFolders, (m_nFiles + 1) * sizeof(char*)));
    // The file array already has its extra slot, but the count has not moved: the destructor
    // ignores that slot and the next call reuses it.
    if (!folders)
        return -1;
    m_ppFolders = folders;
    // The record names the file itself, as providers read it; the folder is
    // kept beside it for GetFile.
    std::string path = folder ? folder : "";
    // Folder "/tmp" or "/tmp/" with "a.txt" gives "/tmp/a.txt"; without a folder the path is just
    // "a.txt".
    if (fileName && *fileName) {
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += fileName;
    }
    MapiFileDesc& f = m_pFiles[m_nFiles];
    f = MapiFileDesc{};
    f.nPosition = 0xFFFFFFFFu;
    f.lpszPathName = CopyText(path.c_str());
    f.lpszFileName = CopyText(fileName);
    m_ppFolders[m_nFiles] = CopyText(folder);
    return static_cast<int>(m_nFiles++);
}

int CMAPIMsg::GetNumRecipients(RECIPIENT_TYPE) {
    return static_cast<int>(m_nRecipients);
}

int CMAPIMsg::GetRecipient(char*& address, char*& name, int index, RECIPIENT_TYPE) {
    if (index < 0 || static_cast<unsigned long>(index) >= m_nRecipients)
        return 0;
    // The caller borrows these pointers and must not free them. Either is null if it was added as
    // null or empty.
    address = m_pRecipients[index].lpszAddress;
    name = m_pRecipients[index].lpszName;
    return 1;
}

int CMAPIMsg::GetNumFiles() {
    return static_cast<int>(m_nFiles);
}

int CMAPIMsg::GetFile(char*& folder, char*& fileName, int index) {
    if (index < 0 || static_cast<unsigned long>(index) >= m_nFiles)
        return 0;
    folder = m_ppFolders[index];
    fileName = m_pFiles[index].lpszFileName;
    return 1;
}

int CMAPIMsg::GetSubject(char*& subject) {
    if (!m_pMsg || !m_pMsg->lpszSubject)
        return 0;
    subject = m_pMsg->lpszSubject;
    return 1;
}

int CMAPIMsg::GetText(char*& text) {
    if (!m_pMsg || !m_pMsg->lpszNoteText)
        return 0;
    text = m_pMsg->lpszNoteText;
    return 1;
}

int CMAPIMsg::SetSubject(const char* subject) {
    // Copying before the old subject is freed lets the argument point into that subject. Null or
    // empty text returns 0 and keeps the old one, so a subject cannot be cleared this way.
    char* copy = CopyText(subject);
    if (!copy || !m_pMsg)
        return 0;
    std::free(m_pMsg->lpszSubject);
    m_pMsg->lpszSubject = copy;
    return 1;
}

int CMAPIMsg::SetText(const char* text) {
    char* copy = CopyText(text);
    if (!copy || !m_pMsg)
        return 0;
    std::free(m_pMsg->lpszNoteText);
    m_pMsg->lpszNoteText = copy;
    return 1;
}

MapiMessage* CMAPIMsg::GetMsg() {
    if (!m_pMsg)
        return nullptr;
    // Adding a recipient or file may move its array, so call this again after the last addition:
    // an earlier result can hold a stale pointer and count. The message stays owned by this
    // object.
    if (m_nRecipients) {
        m_pMsg->nRecipCount = static_cast<MAPI_ULONG>(m_nRecipients);
        m_pMsg->lpRecips = m_pRecipients;
    }
    if (m_nFiles) {
        m_pMsg->nFileCount = static_cast<MAPI_ULONG>(m_nFiles);
        m_pMsg->lpFiles = m_pFiles;
    }
    return m_pMsg;
}
