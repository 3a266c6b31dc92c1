#pragma once
// postwell: the mail classes. Transports: CSMTPMail (an SMTP session on a
// worker thread of its own; messages are queued with Send and their outcome
// comes back as reports) and CMAPIMail (Simple MAPI through a provider
// library, one message per synchronous Send). Messages: CMAPIMsg (recipients,
// attachments, subject and text in Simple MAPI's record form) and CSMTPMsg
// (the same plus a sender and the formatted header and body).
#include <cstdint>
#include <ctime>

#include "platform/export.h"
#include "postwell/mapi.h"

class CSimpleMsg;
class CSMTPSession;
struct SMailReport;

class HV_EXPORT CSimpleMail {
public:
    CSimpleMail() = default;
    CSimpleMail(const CSimpleMail&) = delete;
    CSimpleMail& operator=(const CSimpleMail&) = delete;
    virtual ~CSimpleMail();

    // Appends a report {code, text}; the text keeps at most 127 bytes. 0
    // without a report queue.
    virtual int AddReport(unsigned long code, const char* text, unsigned long length);
    virtual int Create(unsigned long argc, char** argv);
    virtual void Destroy();
    // Takes the oldest report; the text is cut to size - 1 bytes and always
    // terminated. 0 when there is none.
    virtual int GetReport(unsigned long& code, char* buffer, unsigned long size);
    virtual unsigned long GetLastError();
    virtual int GetErrorStr(char* buffer, unsigned long size, unsigned long code);
    virtual int IsPending();
    virtual int Send(CSimpleMsg* message);

protected:
    struct ReportQueue;
    ReportQueue* m_pReports = nullptr;
};

class HV_EXPORT CSimpleMsg {
public:
    enum RECIPIENT_TYPE { RT_TO = 0 };

    CSimpleMsg() = default;
    CSimpleMsg(const CSimpleMsg&) = delete;
    CSimpleMsg& operator=(const CSimpleMsg&) = delete;
    virtual ~CSimpleMsg();

    virtual int AddRecipient(char* address, char* name, int index, RECIPIENT_TYPE type);
    virtual int AttachFile(const char* folder, const char* fileName);
    virtual int GetNumRecipients(RECIPIENT_TYPE type);
    virtual int GetRecipient(char*& address, char*& name, int index, RECIPIENT_TYPE type);
    virtual int GetNumFiles();
    virtual int GetFile(char*& folder, char*& fileName, int index);
    virtual int GetSubject(char*& subject);
    virtual int GetText(char*& text);
    virtual int SetSubject(const char* subject);
    virtual int SetText(const char* text);
};

class HV_EXPORT CMAPIMsg : public CSimpleMsg {
public:
    CMAPIMsg();
    ~CMAPIMsg() override;

    using CSimpleMsg::AddRecipient;
    int AttachFile(const char* folder, const char* fileName) override;
    int GetNumRecipients(RECIPIENT_TYPE type) override;
    int GetRecipient(char*& address, char*& name, int index, RECIPIENT_TYPE type) override;
    int GetNumFiles() override;
    int GetFile(char*& folder, char*& fileName, int index) override;
    int GetSubject(char*& subject) override;
    int GetText(char*& text) override;
    int SetSubject(const char* subject) override;
    int SetText(const char* text) override;
    // Appends a recipient (always a To recipient); its index, or -1 when
    // memory runs out.
    virtual int AddRecipient(const char* address, const char* name, RECIPIENT_TYPE type);

    // The record with the recipient and attachment arrays filled in.
    MapiMessage* GetMsg();

protected:
    MapiMessage* m_pMsg;
    unsigned long m_nRecipients = 0;
    MapiRecipDesc* m_pRecipients = nullptr;
    unsigned long m_nFiles = 0;
    MapiFileDesc* m_pFiles = nullptr;
    char** m_ppFolders = nullptr; // the folders given to AttachFile
};

// Where Format takes the time from (tests inject a fixed one).
class HV_EXPORT CMailClock {
public:
    virtual ~CMailClock();
    // Seconds since 1970 (the Date header and the boundary).
    virtual time_t Now() const;
    // The millisecond tick of the boundary.
    virtual int32_t TickMs() const;
};

class HV_EXPORT CSMTPMsg : public CMAPIMsg {
public:
    CSMTPMsg();
    ~CSMTPMsg() override;

    virtual int GetFrom(char*& from);
    virtual int SetFrom(const char* from);
    // Builds the header and the body; 1 on success. A formatted message keeps
    // its bytes (sending it again sends the same); a failed attempt leaves
    // nothing behind for the next one.
    virtual int Format();

    int GetHeader(char*& data, unsigned long& length);
    int GetBody(char*& data, unsigned long& length);
    // Null: the system clock. The clock must outlive the message.
    void SetClock(const CMailClock* clock) { m_pClock = clock; }

    // An address the SMTP dialogue can carry: no CR, LF, NUL, '<', '>',
    // blanks, and one '@' at least.
    static bool IsValidAddress(const char* address);

protected:
    int AddData(const void* data, unsigned long length, char*& buffer, unsigned long& used,
                unsigned long& capacity);
    bool EncodeBase64(const unsigned char* input, char* output, unsigned long length);
    void ResetData();

    char* m_pszFrom = nullptr;
    char* m_pHeader = nullptr;
    unsigned long m_nHeaderLength = 0;
    unsigned long m_nHeaderCapacity = 0;
    char* m_pBody = nullptr;
    unsigned long m_nBodyLength = 0;
    unsigned long m_nBodyCapacity = 0;

private:
    int FormatOnce();
    int AddHeader(const char* text);
    int AddBody(const char* text);
    int AddText(const char* text, unsigned long length);
    int AddFile(const char* folder, const char* fileName, const char* boundary);
    const CMailClock* m_pClock = nullptr;
    bool m_bFormatted = false;
};

// Time-outs of an SMTP session, in milliseconds.
struct SSMTPTimeouts {
    unsigned long connect = 60000;   // connect start to ready
    unsigned long waitRound = 20000; // one round of a caller's wait in Create/Destroy
    unsigned long waitRounds = 10;   // rounds before the caller gives up
    unsigned long command = 300000;  // a reply to each command of the dialogue
};

class HV_EXPORT CSMTPMail : public CSimpleMail {
public:
    explicit CSMTPMail(const SSMTPTimeouts& timeouts = SSMTPTimeouts());
    ~CSMTPMail() override;

    int AddReport(unsigned long code, const char* text, unsigned long length) override;
    // argc 2, argv {host (dotted IPv4), port (number or TCP service name)};
    // 1 when the session is ready.
    int Create(unsigned long argc, char** argv) override;
    void Destroy() override;
    int GetReport(unsigned long& code, char* buffer, unsigned long size) override;
    unsigned long GetLastError() override;
    int GetErrorStr(char* buffer, unsigned long size, unsigned long code) override;
    int IsPending() override;
    int Send(CSimpleMsg* message) override;
    // For a caller that closes while the server stalls: from now on Create
    // fails at once (3003) and Destroy closes the socket without QUIT, and a
    // wait of Create or Destroy in progress on another thread ends at once.
    // Any thread may call it; it holds for the life of the object.
    void Cancel();

protected:
    CSMTPSession* m_pSession;
};

struct SMAPIFuncAdd {
    void* hModule;
    LPMAPILOGON lpfnMAPILogon;
    LPMAPILOGOFF lpfnMAPILogoff;
    LPMAPISENDMAIL lpfnMAPISendMail;
};

class HV_EXPORT CMAPIMail : public CSimpleMail {
public:
    // The provider library; null: libhvmapi.so beside libpostwell.so.
    explicit CMAPIMail(const char* library = nullptr);
    ~CMAPIMail() override;

    // argc 2, argv {profile name, password}. 1 when logged on; 0 with the
    // reason in GetLastError (30 no provider, 31 argument count, else the
    // provider's code).
    int Create(unsigned long argc, char** argv) override;
    void Destroy() override;
    unsigned long GetLastError() override;
    int GetErrorStr(char* buffer, unsigned long size, unsigned long code) override;
    int Send(CSimpleMsg* message) override;

protected:
    void ResetData();
    int LoadMAPIModule(const char* library, SMAPIFuncAdd* table);
    void FreeMAPIModule(SMAPIFuncAdd* table);

    LHANDLE m_hSession = 0;
    SMAPIFuncAdd* m_pFunc;
    char m_szProfile[260];
    char m_szPassword[260];
    unsigned long m_dwLastError = 0;
    char* m_pszLibrary = nullptr;
};
