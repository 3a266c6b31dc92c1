#pragma once
// The mail messenger: mails each report to every recipient that wants its
// kind, over an SMTP session of the mail library.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/types.h"
#include "postwell/mail.h"
#include "reports/messenger.h"

class CRegistrySettings;

namespace reports {

struct MailRecipient {
    std::string name;
    std::string address;
    plat::DWORD flags = 0;       // bit 0 daily, 1 weekly, 2 monthly, 3 urgent
    plat::DWORD subjectMode = 0; // 1: the custom urgent subject
    std::string subject;
};

// "dwmu" with "." for each clear bit.
std::string FormatReportFlags(plat::DWORD flags);

class CMailMng : public CDeliveryPart {
public:
    explicit CMailMng(const ReportClock& clock = SystemReportClock::Get(),
                      const SSMTPTimeouts& timeouts = SSMTPTimeouts());
    virtual ~CMailMng() = default;

    int Create(std::recursive_mutex* lock);
    // Opens a session and closes it again: 1 when the server greeted.
    int Connect();
    // One mail per report and interested recipient, then one status line per
    // mail. A server that cannot be reached gives one failure line and 0.
    // The wait for the queue to drain is bounded and ends early on Stop.
    int SendReports(CReportBatch& batch);
    // Ends a running wait of SendReports, and of the session under it, at
    // once and for good (closing while SMTP stalls). Any thread.
    void Stop() {
        m_stop = true;
        m_conn->Cancel();
    }
    virtual void ReportStatus(bool ok, const std::string& text) {
        (void)ok;
        (void)text;
    }

    int IsEnabled() const;
    void SetEnabled(int on);
    void SetServer(const std::string& server, const std::string& port);
    void SetRecipients(const std::vector<MailRecipient>& recipients);
    std::string GetServer() const;
    std::string GetPort() const;
    std::vector<MailRecipient> GetRecipients() const;
    // The option image: u32 enabled, u32 save-password (always 1), the
    // server, the port (read only when that u32 is 1), u32 n, then n x {name,
    // address, u32 flags, u32 subject mode, subject}. A cut image keeps what
    // was read: the fields before the cut and the recipients read whole.
    void Serialize(plat::CArchive& ar);
    // The image as a binary value of the settings' "Options" (the
    // messenger's name followed by "Mail" or "WWW"); a load refreshes the
    // page. Page hooks: nothing here; a client with pages fills them.
    int LoadOptions(CRegistrySettings& settings, const std::string& name);
    int SaveOptions(CRegistrySettings& settings, const std::string& name);
    virtual void UpdatePage() {}
    virtual void UpdatePageStatus() {}
    int GetLastError() const;
    std::string GetErrorText() const;
    // The options as the remote engine exchanges them (service 6): ids 0
    // flags (int: bit 0 enabled, bit 1 save password), 1 server, 2 port, 3
    // the recipient count (uint32) with one node per recipient {name,
    // address, flags, subject mode, subject}, 4 {engine error, engine
    // status}. Appends a copy of every node (index < 0) or of the one at
    // that index; the number appended.
    int AddOptionNodes(CProperty* parent, int index) const;
    // Takes over the values of a node of that id; a value missing or of
    // another type keeps the option; the recipients become those whose five
    // values were read. 1.
    int ReplaceOption(const CProperty* node, plat::DWORD id);
    int GetStatusText(std::string& out) const;
    // tarnview@<this host's FQDN>: the server must see a mailbox.
    const std::string& GetSender() const { return m_sender; }
    void SetSendWaitMs(unsigned long ms) { m_sendWaitMs = ms; }

private:
    const ReportClock* m_clock;
    SSMTPTimeouts m_timeouts;
    std::unique_ptr<CSMTPMail> m_conn;
    int m_enabled = 0;
    std::string m_server;
    std::string m_port;
    std::vector<MailRecipient> m_recipients;
    std::string m_sender;
    plat::DWORD m_statusTime = 0;
    int m_sent = 0;
    unsigned long m_lastError = 0;
    unsigned long m_sendWaitMs = 600000;
    std::atomic<bool> m_stop{false};
};

class CMailMessenger : public CEventMessenger {
public:
    explicit CMailMessenger(const ReportClock& clock = SystemReportClock::Get(),
                            const SSMTPTimeouts& timeouts = SSMTPTimeouts());
    using CEventMessenger::Create;
    int Create(std::recursive_mutex* lock, const std::string& templateDir);
    // 1 disabled, else 0: a messenger whose last run failed is tried again
    // at the next run (its error shows in the status text).
    int GetState(int& state) override;
    int SendReports(CReportBatch& batch) override { return m_mail.SendReports(batch); }
    void Stop() override { m_mail.Stop(); }
    CMailMng& Mail() { return m_mail; }

private:
    class Delivery final : public CMailMng {
    public:
        Delivery(CMailMessenger& owner, const ReportClock& clock, const SSMTPTimeouts& t)
            : CMailMng(clock, t), m_owner(owner) {}
        void ReportStatus(bool ok, const std::string& text) override {
            if (m_owner.Owner())
                m_owner.Owner()->PostEvent(ok, text, "Mail Messenger");
        }

    private:
        CMailMessenger& m_owner;
    };
    Delivery m_mail;
};

} // namespace reports
